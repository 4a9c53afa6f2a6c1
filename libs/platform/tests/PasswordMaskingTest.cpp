#include "HVPlatform.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace {

TEST(PasswordMaskingTest, ReplacesEveryPasswordValueAndNothingElse)
{
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {R"({"user":"a b","password":"s3cret","port":5060})", R"({"user":"a b","password":"*","port":5060})"},
        {R"({"password":""})", R"({"password":"*"})"},
        {R"({"a":{"password":"p1"},"b":[{"password":"p2"}],"password":"p3"})",
         R"({"a":{"password":"*"},"b":[{"password":"*"}],"password":"*"})"},
        // Escaped quote: the value ends at that quote, as the text says.
        {R"({"password":"ab\"cd","k":"v"})", R"({"password":"*"cd","k":"v"})"},
        {R"(text "password":"x" text)", R"(text "password":"*" text)"},
        {R"("password":"password":"x")", R"("password":"*":"x")"},
        {"{\"password\":\"a\nb\",\"password\":\"c\"}", "{\"password\":\"a\nb\",\"password\":\"*\"}"},
        {"\"password\":\"a\x00\xff\"\x00"s, "\"password\":\"*\"\x00"s},
        // Left alone.
        {R"({"password" :"x"})", R"({"password" :"x"})"},
        {R"({"password": "x"})", R"({"password": "x"})"},
        {R"({"password":12,"p":null})", R"({"password":12,"p":null})"},
        {R"({"password":{"v":"x"}})", R"({"password":{"v":"x"}})"},
        {R"({"Password":"x","PASSWORD":"y"})", R"({"Password":"x","PASSWORD":"y"})"},
        {R"({"mypassword":"x","password2":"y"})", R"({"mypassword":"x","password2":"y"})"},
        {R"({password:"x"})", R"({password:"x"})"},
        {"{\"password\":\"a\rb\"}", "{\"password\":\"a\rb\"}"},
        {R"({"password":"no end)", R"({"password":"no end)"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(hideSecretInfo(input), expected) << input;
}

// The masking is the substitution of the expression below; the scanner must
// agree with it on any text (short texts only: the expression recurses).
TEST(PasswordMaskingTest, AgreesWithTheRegularExpressionOnRandomTexts)
{
    const std::regex pattern(R"((")(password)(":")([^\n\r]*?)("))");
    const std::string pieces[] = {"\"password\":\"", "\"", "password", ":", "\n", "\r", "x", "\\\"", " ", "{"};
    std::mt19937 random(1234);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text += pieces[pick(random)];
        ASSERT_EQ(hideSecretInfo(text), std::regex_replace(text, pattern, "$1$2$3*$5")) << text;
    }
}

TEST(PasswordMaskingTest, HandlesA64MiBMessage)
{
    constexpr std::size_t kSize = 64u << 20;
    const std::string head = R"({"user":"u","password":")";
    const std::string tail = R"(","k":"v"})";
    std::string message = head;
    message.append(kSize - head.size() - tail.size(), 'x');
    message += tail;
    EXPECT_EQ(hideSecretInfo(message), head + "*" + tail);

    // Many values in one message.
    const std::string item = R"({"password":"abc","n":1},)";
    std::string many;
    many.reserve(kSize);
    while (many.size() + item.size() <= kSize)
        many += item;
    const std::string masked = hideSecretInfo(many);
    EXPECT_EQ(masked.size(), many.size() - 2 * (many.size() / item.size()));
    EXPECT_EQ(masked.substr(0, 2 * (item.size() - 2)), R"({"password":"*","n":1},{"password":"*","n":1},)");
}

} // namespace
