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
        {R"(text "password":"x" text)", R"(text "password":"*" text)"},
        {R"("password":"password":"x")", R"("password":"*":"x")"},
        {"\"password\":\"a\x00\xff\"\x00"s, "\"password\":\"*\"\x00"s},
        // Blanks around the colon, as JSON writers put them.
        {R"({"password": "x"})", R"({"password": "*"})"},
        {R"({"password" :"x"})", R"({"password" :"*"})"},
        {"{\n  \"password\"\t:\r\n  \"x y\",\n  \"k\": \"v\"\n}", "{\n  \"password\"\t:\r\n  \"*\",\n  \"k\": \"v\"\n}"},
        // Escapes: the value runs to its real closing quote.
        {R"({"password":"ab\"cd","k":"v"})", R"({"password":"*","k":"v"})"},
        {R"({"password": "a\\","k":"v"})", R"({"password": "*","k":"v"})"},
        {R"({"password":"a\\\"b\\","k":"v"})", R"({"password":"*","k":"v"})"},
        {R"({"password":"\u0041\/\n","k":"v"})", R"({"password":"*","k":"v"})"},
        {"{\"password\":\"a\nb\",\"password\":\"c\"}", "{\"password\":\"*\",\"password\":\"*\"}"},
        {"{\"password\":\"a\rb\"}", "{\"password\":\"*\"}"},
        // Numbers, which the engine reads as text.
        {R"({"password":12,"p":null})", R"({"password":*,"p":null})"},
        {R"({"password": -1.5e+3})", R"({"password": *})"},
        // A value cut short is hidden to the end.
        {R"({"password":"no end)", R"({"password":"*)"},
        {R"({"password": "no end\")", R"({"password": "*)"},
        {R"({"password": 123)", R"({"password": *)"},
        // Left alone.
        {R"({"password":{"v":"x"}})", R"({"password":{"v":"x"}})"},
        {R"({"password":true,"p":null})", R"({"password":true,"p":null})"},
        {R"({"Password":"x","PASSWORD":"y"})", R"({"Password":"x","PASSWORD":"y"})"},
        {R"({"mypassword":"x","password2":"y"})", R"({"mypassword":"x","password2":"y"})"},
        {R"({password:"x"})", R"({password:"x"})"},
        {R"({"user":"password","k":"v"})", R"({"user":"password","k":"v"})"},
        {R"({"password")", R"({"password")"},
        {R"({"password": )", R"({"password": )"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(hideSecretInfo(input), expected) << input;
}

// The masking is the substitution of the expression below; the scanner must
// agree with it on any text (short texts only: the expression recurses).
TEST(PasswordMaskingTest, AgreesWithTheRegularExpressionOnRandomTexts)
{
    // Key, blanks, colon, blanks, then a string (escapes included; closed, or
    // running to the end) or a number. For a number groups 2 and 4 are empty.
    const std::regex pattern(
        R"(("password"[ \t\r\n]*:[ \t\r\n]*)(?:(")((?:[^"\\]|\\[\s\S])*)(?:(")|\\?$)|([-0-9][-+.eE0-9]*)))");
    const std::string pieces[] = {"\"password\"", "\"password\":\"", ":", "\"", "\\", "\\\"", " ", "\n",
                                  "\r",           "\t",              "x", "1",  "-",  "{",    ","};
    std::mt19937 random(1234);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int i = 0; i < 40000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text += pieces[pick(random)];
        ASSERT_EQ(hideSecretInfo(text), std::regex_replace(text, pattern, "$1$2*$4")) << text;
    }
}

TEST(PasswordMaskingTest, HandlesA64MiBMessage)
{
    constexpr std::size_t kSize = 64u << 20;
    const std::string head = R"({"user":"u","password": ")";
    const std::string tail = R"(","k":"v"})";
    std::string message = head;
    message.append(kSize - head.size() - tail.size(), 'x');
    message += tail;
    EXPECT_EQ(hideSecretInfo(message), head + "*" + tail);

    // A value of backslashes before its closing quote.
    std::string escaped = head;
    escaped.append((kSize - head.size() - tail.size()) & ~std::size_t(1), '\\');
    escaped += tail;
    EXPECT_EQ(hideSecretInfo(escaped), head + "*" + tail);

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
