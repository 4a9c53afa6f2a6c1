#include "HVMasking.h"

#include "HVJsonString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// A page's message is masked as the JSON it is: every "password" whole,
// whatever its type or however its key is spelled; a proxy's user
// information whole, whatever stands before it; every other string (keys
// too) by the value grammar, its escapes read. Nothing else changes.
TEST(PasswordMaskingTest, AMessageIsMaskedAsTheJsonItIs)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"user":"a b","password":"s3cret","port":5060})", R"({"user":"a b","password":"*","port":5060})"},
        {R"({"password":""})", R"({"password":"*"})"},
        {R"({"a":{"password":"p1"},"b":[{"password":"p2"}],"password":"p3"})",
         R"({"a":{"password":"*"},"b":[{"password":"*"}],"password":"*"})"},
        {"{\n  \"password\"\t:\r\n  \"x y\",\n  \"k\": \"v\"\n}", "{\n  \"password\"\t:\r\n  \"*\",\n  \"k\": \"v\"\n}"},
        // Escapes: the value runs to its real closing quote.
        {R"({"password":"ab\"cd","k":"v"})", R"({"password":"*","k":"v"})"},
        {R"({"password":"a\\\"b\\","k":"v"})", R"({"password":"*","k":"v"})"},
        {R"({"password":"\u0022\/\\","k":"v"})", R"({"password":"*","k":"v"})"},
        // Every other type, nested ones whole.
        {R"({"password":-1.5e+3,"p":null})", R"({"password":"*","p":null})"},
        {R"({"password":true})", R"({"password":"*"})"},
        {R"({"password":["pw",{"password":"]}"}],"k":"v"})", R"({"password":"*","k":"v"})"},
        {R"({"password": [["a"], {"b": [1]}] ,"k":"v"})", R"({"password": "*" ,"k":"v"})"},
        // A key written with escapes, as the engine's reader decodes it.
        {R"({"pass\u0077ord":"x","k":"v"})", R"({"pass\u0077ord":"*","k":"v"})"},
        {R"({"pass\u0057ord":"x","pass\\u0077ord":"y"})", R"({"pass\u0057ord":"x","pass\\u0077ord":"y"})"},
        // A request dressed as an engine's log record is a page's message all the same.
        {R"({"event":{"data":["global [INFO ] 2026-12-16 10:11:12,123.456 - a"]},"id":"1","request":{"args":)"
         R"({"password":"Pq\"7 x","proxy":"px:Pr\"8@127.0.0.1:5999"}},"z":{"name":"log","objectId":"softphone"}})",
         R"({"event":{"data":["global [INFO ] 2026-12-16 10:11:12,123.456 - a"]},"id":"1","request":{"args":)"
         R"({"password":"*","proxy":"127.0.0.1:5999"}},"z":{"name":"log","objectId":"softphone"}})"},
        // A proxy's user information whole, whatever stands before it.
        {R"({"proxy":"sip:Ps1@127.0.0.1:5999"})", R"({"proxy":"127.0.0.1:5999"})"},
        {R"({"proxy":"sips:Ps2@h","k":"sip:alice@h"})", R"({"proxy":"h","k":"sip:alice@h"})"},
        {R"({"proxy":"SIP:Ps3@h"})", R"({"proxy":"h"})"},
        {R"({"proxy":"sip:u:Ps4@h"})", R"({"proxy":"h"})"},
        {R"({"proxy":"px:Ps5\u0040x@h"})", R"({"proxy":"h"})"},
        {R"({"pro\u0078y":"Ps6@h"})", R"({"pro\u0078y":"h"})"},
        {R"({"proxy":"127.0.0.1:5999"})", R"({"proxy":"127.0.0.1:5999"})"},
        // Any other string by the value grammar: a user name alone stays, but a URL's.
        {R"({"url":"https://alice:s3cret@host:8443/files","v":"1"})", R"({"url":"https://host:8443/files","v":"1"})"},
        {R"({"url":"https:\/\/alice:s3cret@host\/files"})", R"({"url":"https:\/\/host\/files"})"},
        {R"({"url":"https://u:p\u0040host/x"})", R"({"url":"https:\/\/host\/x"})"},
        {R"({"url":"https://token@host"})", R"({"url":"https://host"})"},
        {R"({"url":"https://host/path?mail=a@b"})", R"({"url":"https://host/path?mail=a@b"})"},
        {R"({"to":"\"Alice\" <SIPS:alice:pw@host>"})", R"({"to":"\"Alice\" <SIPS:host>"})"},
        {R"({"domain":"dx:K d@sip.halvo.test","to":"sip:alice@host"})",
         R"({"domain":"sip.halvo.test","to":"sip:alice@host"})"},
        {R"({"u:Pk1@h":1})", R"({"h":1})"},
        {R"(["u:p@h", 1, "a@b"])", R"(["h", 1, "a@b"])"},
        // Left alone.
        {R"({"Password":"x","mypassword":"y","user":"password"})", R"({"Password":"x","mypassword":"y","user":"password"})"},
        {R"( [1, -2.5e+3, true, null, {"a": [{}, []]}, "\u00e9\n"] )",
         R"( [1, -2.5e+3, true, null, {"a": [{}, []]}, "\u00e9\n"] )"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(maskedJson(input).value_or("not JSON"), expected) << input;
        // Its head: the masked text's first bytes.
        for (const std::size_t size : {std::size_t{0}, std::size_t{7}, expected.size() / 2})
            EXPECT_EQ(maskedJson(input, size).value_or("not JSON"), expected.substr(0, size)) << input;
    }
    // A text that is not JSON is none, whatever it holds.
    for (const std::string text : {R"({"password":"Sec"ret9"})", R"({"proxy":"px:Sec"ret9@h"})", "{\"password\":\"a\tb\"}",
                                   R"({"password":"x",})", R"({"password":"x")", "", "[01]", "{} {}"})
        EXPECT_FALSE(maskedJson(text)) << text;
}

// A text of no known grammar: strings as JSON strings are masked, a
// "password" key's value whole, every other token by the value grammar, so
// that a blank or a line break ends one; cut short, its last token goes.
TEST(PasswordMaskingTest, ATextIsMaskedTokenByToken)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"(text "password":"x" text)", R"(text "password":"*" text)"},
        {R"("password":"password":"x")", R"("password":"*":"x")"},
        {R"(k {"password": 12, "p": [1]} {"password":{"a":"}"}})", R"(k {"password": *, "p": [1]} {"password":*})"},
        {R"({"password":"no end)", R"({"password":"*)"},
        {R"(a "px:P w@h" b)", R"(a "h" b)"},
        {R"(a "px:P\"w@h" b)", R"(a "h" b)"},
        {"downloading of user:pw@h:9/x to \"/tmp/y\"", "downloading of h:9/x to \"/tmp/y\""},
        {"//user:pw@host/x //u@h", "//host/x //h"},
        {"sip:alice:pw@host sip:alice@host", "sip:host sip:alice@host"},
        // A SIP message keeps its request line and headers.
        {"REGISTER sip:sip.halvo.test SIP/2.0\r\nFrom: <sip:alice@sip.halvo.test>;tag=1\r\n"
         "Route: <sip:px:Pw1@127.0.0.1:5060;lr>\r\nAuthorization: Digest username=\"alice\", uri=\"sip:h\"\r\n",
         "REGISTER sip:sip.halvo.test SIP/2.0\r\nFrom: <sip:alice@sip.halvo.test>;tag=1\r\n"
         "Route: <sip:127.0.0.1:5060;lr>\r\nAuthorization: Digest username=\"alice\", uri=\"sip:h\"\r\n"},
        // A path with a colon before an '@' reads as user information.
        {"/home/u/a@b /tmp:x/y@z", "/home/u/a@b z"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(hideSecretInfo(text), expected) << text;

    const std::pair<std::string, std::string> cut[] = {
        {"Via: SIP/2.0/UDP 127.0.0.1:5060", "Via: SIP/2.0/UDP *"},
        {R"(a "px:Pw)", "a *"},
        {R"(a "px:Pw\)", "a *"},
        {"a b ", "a b "},
        {"a bc", "a bc"},
        {R"({"password":"no end)", R"({"password":"*)"},
    };
    for (const auto& [text, expected] : cut)
        EXPECT_EQ(hideSecretInfo(text, true), expected) << text;
}

// A value as a program holds it, JSON escapes decoded: a quote or a blank
// in it is the password's; a proxy loses all before its last '@'.
TEST(PasswordMaskingTest, AValueLosesItsUserInformationByItsGrammar)
{
    const std::pair<std::string, std::string> values[] = {
        {R"(https://uq:Qt6quo"x@host/p.zip)", "https://host/p.zip"},
        {"https://ut:Tw\" \t\r\nx@host/p.zip", "https://host/p.zip"},
        {R"(sip:px:Pq"w x@127.0.0.1:9)", "sip:127.0.0.1:9"},
        {"px:Pw\"\tq@127.0.0.1:9", "127.0.0.1:9"},
        {R"(<sip:a"b:Pw"@host>)", R"(<sip:host>)"},
        {R"("Al ice" <sip:al:Pw@host>)", R"("Al ice" <sip:host>)"},
        {"https://token@host", "https://host"},
        // Left alone.
        {"https://host/p.zip", "https://host/p.zip"},
        {"sip:alice@host", "sip:alice@host"},
        {"alice smith@host", "alice smith@host"},
        {R"("Bob" <sip:bob@host>)", R"("Bob" <sip:bob@host>)"},
        {"", ""},
    };
    for (const auto& [value, expected] : values)
        EXPECT_EQ(hideValueUserInfo(value), expected) << value;
    const std::pair<std::string, std::string> proxies[] = {
        {"sip:P1@h:5999", "h:5999"}, {"SIPS:u:P2@h", "h"}, {"px:P@3@h", "h"}, {"h:5999", "h:5999"}, {"", ""},
    };
    for (const auto& [value, expected] : proxies)
        EXPECT_EQ(hideProxyUserInfo(value), expected) << value;
}

// The pieces a password may hold, as a JSON string may spell each one.
struct Piece {
    const char* name;
    const char* raw;     // in a JSON string as a writer may leave it; null: none
    const char* escaped; // as a JSON escape
    const char* value;   // decoded
};

// Every kind of piece a password's grammar must not stop at, also first.
const Piece kPieces[] = {
    {"slash", "/", "\\/", "/"},
    {"backslash", nullptr, "\\\\", "\\"},
    {"colon", ":", "\\u003a", ":"},
    {"blank", " ", "\\u0020", " "},
    {"quote", nullptr, "\\\"", "\""},
    {"at", "@", "\\u0040", "@"},
};

// An '@' followed by what ends a token or an authority elsewhere.
const Piece kAtPieces[] = {
    {"at, blank", "@ ", "@\\u0020", "@ "},
    {"at, tab", "@\t", "@\\t", "@\t"},
    {"at, quote", nullptr, "@\\\"", "@\""},
    {"at, escaped quote", nullptr, "@\\\\\\\"", "@\\\""},
    {"at, DEL", "@\x7f", "\\u0040\\u007f", "@\x7f"},
    {"at, hash", "@#", "@\\u0023", "@#"},
    {"at, slash", "@/", "\\u0040\\/", "@/"},
};

// Every sequence of 1 to `longest` pieces: the names joined by " + ", and
// the pieces' raw spellings (the escaped one where a piece has none), their
// escaped spellings and their values, each concatenated.
struct Sequence {
    std::string name, raw, escaped, value;
};

std::vector<Sequence> sequencesOf(const std::vector<Piece>& pieces, std::size_t longest)
{
    std::vector<Sequence> all{{}};
    for (std::size_t from = 0, length = 1; length <= longest; ++length) {
        const std::size_t to = all.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const Piece& piece : pieces) {
                const Sequence& shorter = all[i];
                all.push_back({shorter.name + (shorter.name.empty() ? "" : " + ") + piece.name,
                               shorter.raw + (piece.raw ? piece.raw : piece.escaped), shorter.escaped + piece.escaped,
                               shorter.value + piece.value});
            }
        }
        from = to;
    }
    all.erase(all.begin());
    return all;
}

// Within a JSON string a password runs from the colon after its user name
// (empty or not) to the last '@' of the string whatever it holds, raw or
// escaped: blanks, tabs, DEL, quotes, backslashes, colons, '#', '?', '/',
// '@' (followed by any of them) and non-ASCII text, alone, in pairs and in
// threes, first, in the middle and last; a proxy's user information goes
// whole. A string with raw control characters is no JSON.
TEST(PasswordMaskingTest, APasswordRunsToTheLastAtOfItsStringInEverySpelling)
{
    std::vector<Piece> pieces(std::begin(kPieces), std::end(kPieces));
    pieces.insert(pieces.end(), {
        {"tab", "\t", "\\t", "\t"},
        {"DEL", "\x7f", "\\u007f", "\x7f"},
        {"hash", "#", "\\u0023", "#"},
        {"question mark", "?", "\\u003f", "?"},
        {"quote and blank", nullptr, "\\\" ", "\" "},
        {"non-ASCII", "\xc3\xa9\xe2\x82\xac", "\\u00e9\\u20ac", "\xc3\xa9\xe2\x82\xac"},
    });
    pieces.insert(pieces.end(), std::begin(kAtPieces), std::end(kAtPieces));
    // Where a password goes: its user information's start (to its colon) and
    // the host after its '@', and what is left of the value.
    struct Place {
        const char* key;
        const char* user;
        const char* host;
        const char* left;
    };
    const Place places[] = {
        {"proxy", ":", "@127.0.0.1:9", "127.0.0.1:9"},
        {"proxy", "sip:px:", "@127.0.0.1:9;transport=UDP", "127.0.0.1:9;transport=UDP"},
        {"proxy", "sip:", "@127.0.0.1:9", "127.0.0.1:9"},
        {"domain", "dx:", "@sip.halvo.test", "sip.halvo.test"},
        {"to", "sip::", "@127.0.0.1:9", "sip:127.0.0.1:9"},
        {"url", "https://du:", "@127.0.0.1:1/p/HalvoSoftphone-Win.zip", "https://127.0.0.1:1/p/HalvoSoftphone-Win.zip"},
        {"route", "<sips:px:", "@127.0.0.1:9;lr>", "<sips:127.0.0.1:9;lr>"},
        {"log", "Invalid route URI: sip:px:", "@127.0.0.1:9", "127.0.0.1:9"},
    };
    // Thousands of cases: the first few that fail are shown, and their count.
    std::size_t failed = 0;
    const auto check = [&failed](const std::string& got, const std::string& expected, const std::string& input,
                                 const std::string& name) {
        if (got == expected)
            return;
        if (++failed <= 20)
            ADD_FAILURE() << name << ": " << input << "\n  gives " << got << "\n  not   " << expected;
    };
    // The password around the pieces: they go first, in the middle or last.
    const std::pair<const char*, const char*> around[] = {{"", "Kr02x"}, {"Kr02", "x"}, {"Kr02x", ""}};
    for (const Sequence& sequence : sequencesOf(pieces, 3)) {
        for (const auto& [front, back] : around) {
            for (const Place& place : places) {
                for (const std::string* spelling : {&sequence.raw, &sequence.escaped}) {
                    if (spelling == &sequence.escaped && sequence.raw == sequence.escaped)
                        continue;
                    const std::string content = place.user + (front + *spelling + back) + place.host;
                    const std::string message =
                        std::string(R"({"id":"7",")") + place.key + R"(":")" + content + R"(","k":"v"})";
                    // What is left, written back with escapes where the string had any.
                    const std::string left = content.find('\\') == std::string::npos
                                                 ? std::string(place.left)
                                                 : HV::JsonString::encoded(place.left);
                    const std::string expected = isJsonText(message)
                                                     ? std::string(R"({"id":"7",")") + place.key + R"(":")" + left +
                                                           R"(","k":"v"})"
                                                     : "not JSON";
                    check(maskedJson(message).value_or("not JSON"), expected, message, sequence.name);
                }
            }
        }
    }
    EXPECT_EQ(failed, 0u);

    const std::pair<std::string, std::string> values[] = {
        // A user name before a domain that holds user information: the
        // account's log form.
        {"alice@dx:Kd01@sip.halvo.test", "sip.halvo.test"},
        {"alice@dx:K\"d 01@sip.halvo.test:5060", "sip.halvo.test:5060"},
        // A SIP user part may hold '@', '/', '?' and '#' before its colon; a
        // URL's user name ends at them, its password does not.
        {"sip:alice@host?x=a/b:Pw@h;lr", "sip:h;lr"},
        {"https://host/a:b@c", "https://host/a:b@c"},
        {"https://host:8443/a?b=c@d", "https://d"},
        {"alice@host:5060/x", "alice@host:5060/x"},
        // Only a URL's scheme has an authority after "//": a proxy's "px:" is
        // its user name, and so is "http:" before one slash.
        {"px://Pa@ss w@h", "h"},
        {"http:/u:p@h/x", "h/x"},
        {"HTTPS:\\\\u@h/x", "HTTPS:\\\\h/x"},
        // A name-addr's quoted display name may hold a colon and '<'.
        {R"("A:l <i>" <sip:al:Pw@host>)", R"("A:l <i>" <sip:host>)"},
    };
    for (const auto& [value, expected] : values)
        EXPECT_EQ(hideValueUserInfo(value), expected) << value;
}

// Each line as Secrets::mask leaves it.
template <std::size_t N>
void expectMasked(const std::pair<std::string, std::string> (&lines)[N])
{
    for (const auto& [line, expected] : lines) {
        const std::optional<std::string> masked = HV::Secrets::mask(line);
        EXPECT_EQ(masked.value_or(line), expected) << line;
    }
}

// A secret the program holds is masked in any line, written as it is, with
// JSON escapes or percent-encoded; overlapping ones as one.
TEST(PasswordMaskingTest, HeldSecretsAreMaskedInEverySpelling)
{
    const std::string untouched = "nothing held here: Hs1 9x, %41 \\u0041";
    EXPECT_FALSE(HV::Secrets::mask(untouched));
    HV::Secrets::hold("Hs1-\"q\" \xc3\xa9\xf0\x9f\x98\x80#/%");
    HV::Secrets::hold("abab-Hs2");
    HV::Secrets::hold("Hs3"); // too short to hold
    HV::Secrets::holdUserInfo("sip:px:Kp01\"q@127.0.0.1:9");
    HV::Secrets::holdUserInfo("https://du:Ku12#x@127.0.0.1:1/p/HalvoSoftphone-Win.zip");
    HV::Secrets::holdUserInfo("dx:Kd01 y@sip.halvo.test");
    HV::Secrets::holdUserInfo("https://host/x?a=b@c"); // no user information
    // Also as pjsip writes it back: "%41" read, a blank escaped.
    HV::Secrets::holdUserInfo("px:Kq%41r z@127.0.0.1:9");
    const std::pair<std::string, std::string> lines[] = {
        {"Route: <sip:px:KqAr%20z@127.0.0.1:9;lr>, KqAr z, Kq%41r z", "Route: <sip:px:*@127.0.0.1:9;lr>, *, *"},
        {"raw Hs1-\"q\" \xc3\xa9\xf0\x9f\x98\x80#/% end", "raw * end"},
        {R"(json Hs1-\"q\"\u0020\u00E9\ud83d\ude00\u0023\/% end)", "json * end"},
        {"percent Hs1-%22q%22%20%c3%a9%F0%9F%98%80%23/%25 end", "percent * end"},
        {"twice Hs1-\"q\" \xc3\xa9\xf0\x9f\x98\x80#/%Hs1-\"q\" \xc3\xa9\xf0\x9f\x98\x80#/%.", "twice *."},
        // Overlapping ones; one within a longer word stays.
        {"overlapping abab-abab-Hs2 and ababab-Hs2", "overlapping abab-* and ababab-Hs2"},
        {"Invalid route URI: sip:px:Kp01\"q@127.0.0.1:9;transport=UDP",
         "Invalid route URI: sip:px:*@127.0.0.1:9;transport=UDP"},
        {"Port number was not a decimal number: Ku12", "Port number was not a decimal number: *"},
        {"domain dx:Kd01 y@sip.halvo.test", "domain dx:*@sip.halvo.test"},
        {"Hs3 and a@c stay", "Hs3 and a@c stay"},
    };
    expectMasked(lines);
    EXPECT_FALSE(HV::Secrets::mask(untouched));
}

// The secret held for a value is its password by the value's grammar: from
// the colon after its user name (empty or not) to the value's last '@',
// whatever its pieces are ('/', backslash, ':', blank, quote, '@' and an '@'
// followed by what ends a token elsewhere), alone and in pairs, first, in the
// middle and last.
TEST(PasswordMaskingTest, TheSecretHeldIsThePasswordUpToTheLastAt)
{
    std::vector<Piece> pieces(std::begin(kPieces), std::end(kPieces));
    pieces.insert(pieces.end(), std::begin(kAtPieces), std::end(kAtPieces));
    // A user information's start and host, and a line of a library that shows the value.
    const struct {
        const char* user;
        const char* host;
        const char* line;
    } forms[] = {
        {":", "@127.0.0.1:9", "Invalid route URI: sip:"},
        {"px:", "@127.0.0.1:9", "Invalid route URI: sip:"},
        {"https://du:", "@127.0.0.1:1/x.zip", "Could not resolve "},
    };
    std::size_t failed = 0;
    std::size_t number = 0;
    for (const Sequence& sequence : sequencesOf(pieces, 2)) {
        // The pieces first, in the middle and last; a number of its own in
        // each password, so that no secret held before stands in its lines.
        for (int place = 0; place < 3; ++place) {
            const std::string base = "K" + std::to_string(++number);
            const std::string front = place == 0 ? "" : place == 1 ? base : base + "w";
            const std::string back = place == 0 ? base + "w" : place == 1 ? "w" : "";
            for (const auto& form : forms) {
                const std::string value = form.user + (front + sequence.value + back) + form.host;
                HV::Secrets::holdUserInfo(value);
                // As the library's line shows it, and in a JSON string as a writer leaves it.
                const std::pair<std::string, std::string> lines[] = {
                    {form.line + value + ";lr", form.line + (form.user + ("*" + std::string(form.host))) + ";lr"},
                    {R"({"k":")" + (form.user + (front + sequence.raw + back)) + form.host + "\"}",
                     R"({"k":")" + (form.user + ("*" + std::string(form.host))) + "\"}"},
                };
                for (const auto& [line, expected] : lines) {
                    const std::string masked = HV::Secrets::mask(line).value_or(line);
                    // A secret held for an earlier value (the part of one
                    // before its '#', such as @\"@) may take the '@' after
                    // the password along.
                    std::string alsoAt = expected;
                    alsoAt.erase(alsoAt.find("*@") + 1, 1);
                    if (masked != expected && masked != alsoAt && ++failed <= 20)
                        ADD_FAILURE() << sequence.name << ": " << line << "\n  gives " << masked;
                }
            }
        }
    }
    EXPECT_EQ(failed, 0u);
}

// A line that a library cut short shows no piece of a secret the cut split:
// a held secret's beginning at its end (in any spelling, an escape the cut
// split included) becomes "*", and so does a last token with a colon, a
// slash or a backslash, which the cut may have split before an '@' or within
// an escape; the rest is masked as in a whole line.
TEST(PasswordMaskingTest, ALineCutShortShowsNoPieceOfASecretTheCutSplit)
{
    HV::Secrets::holdUserInfo("px:Zq7Vk3Pw9Tx5MabC@127.0.0.1:9");
    HV::Secrets::holdUserInfo("px:/Cu@t x9@127.0.0.1:9");
    const std::pair<std::string, std::string> lines[] = {
        // The proxy's Route header cut within its password.
        {"CSeq: 2 ACK\r\nRoute: <sip:px:Zq7Vk3Pw9Tx5M", "CSeq: 2 ACK\r\nRoute: *"},
        {"Route: <sip:px:%2FCu%40t%20", "Route: *"},
        // A held secret's beginning, where no colon shows it.
        {"tag /Cu@t x", "tag *"},
        {"tag %2FCu%40t%20x", "tag *"},
        {R"(tag \/Cu\u0040t\u00)", "tag *"},
        {"a Zq7Vk3Pw9Tx5MabC tag Zq", "a * tag *"},
        {"a Zq7Vk3Pw9Tx5MabC:9 b", "a *:9 b"},
        {"CSeq: 2 ACK", "CSeq: 2 ACK"},
        // An address with a colon, cut before an '@' that may follow.
        {"Via: SIP/2.0/UDP 127.0.0.1:5060", "Via: SIP/2.0/UDP *"},
        // Nothing split.
        {"CSeq: 2 ACK\r\n", "CSeq: 2 ACK\r\n"},
    };
    for (const auto& [line, expected] : lines)
        EXPECT_EQ(hideLineSecrets(line, true), expected) << line;
}

// A held secret is masked only where it stands whole: never within a longer
// word or number, as the line spells it.
TEST(PasswordMaskingTest, AHeldSecretIsMaskedOnlyWhereItStandsWhole)
{
    HV::Secrets::hold("Wq7k");
    HV::Secrets::hold("4711");
    HV::Secrets::hold("-Zx9-");
    const std::pair<std::string, std::string> lines[] = {
        {"Wq7k", "*"},
        {"pw=Wq7k; (Wq7k) \"Wq7k\"", "pw=*; (*) \"*\""},
        {"xWq7k Wq7kx 1Wq7k Wq7k1 _Wq7k Wq7k_ \xc3\xa9Wq7k", "xWq7k Wq7kx 1Wq7k Wq7k1 _Wq7k Wq7k_ \xc3\xa9Wq7k"},
        // Read in its spelling: an escape or a percent before or after it
        // (a line may show a backslash as it is: one after it ends it).
        {R"(a\nWq7k\t \u0020Wq7k \u0041Wq7k Wq7k\u0062)", R"(a\n*\t \u0020* \u0041Wq7k *\u0062)"},
        {"%20Wq7k%2C %41Wq7k", "%20*%2C %41Wq7k"},
        // Numbers: a number that holds it stays.
        {"CSeq: 47111 REGISTER, rtp port 47110-47119, 14711", "CSeq: 47111 REGISTER, rtp port 47110-47119, 14711"},
        {"sip:4711@host port 4711-4720", "sip:*@host port *-4720"},
        // One that begins and ends with no letter or digit joins anything.
        {"a-Zx9-b", "a*b"},
    };
    expectMasked(lines);
}

// A password that names the account it belongs to (its user name, its
// host or labels of it) is not held, nor is a user name: held, it would be
// masked in every line about the account.
TEST(PasswordMaskingTest, NoSecretThatNamesItsAccountIsHeld)
{
    const std::pair<const char*, const char*> hosts[] = {
        {"sip.halvo.test", "sip.halvo.test"},
        {"sip.halvo.test:5060", "sip.halvo.test"},
        {"dx:Qc@7 wK95@sip.halvo.test", "sip.halvo.test"},
        {"sip:px:pw@127.0.0.1:9;transport=UDP", "127.0.0.1"},
        {"px:Qa@7 wK93@pbx.example:9", "pbx.example"},
        {"<SIPS:pbx.example;lr>", "pbx.example"},
        {"alice@pbx.example:5060", "pbx.example"},
        {"https://du:Qd@7 wK96@127.0.0.1:1/p", "127.0.0.1"},
        {"https://deploy@files.example/x", "files.example"},
        {"https://[::1]:443/x", "[::1]"},
        {"", ""},
    };
    // The host of each address, and its labels, name it; a part of a label does not.
    for (const auto& [address, host] : hosts) {
        EXPECT_EQ(HV::Secrets::namesAddress(host, "alice", {address}), host[0] != '\0') << address;
        if (host[0] != '\0') {
            EXPECT_FALSE(HV::Secrets::namesAddress(host + 1, "alice", {address})) << address;
        }
    }

    const struct {
        const char* secret;
        const char* user;
        bool names;
    } cases[] = {
        {"1001", "1001", true},   {"halvo", "alice", true},      {"halvo.test", "alice", true},
        {"sip.halvo", "alice", true}, {"sip.halvo.test", "alice", true}, {"pbx", "alice", true},
        {"alvo", "alice", false}, {"halvo.tes", "alice", false}, {"Halvo", "alice", false},
        {"1001x", "1001", false}, {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HV::Secrets::namesAddress(c.secret, c.user, {"sip.halvo.test:5060", "sip:px:pw@pbx.example;lr"}),
                  c.names)
            << c.secret;
    }

    HV::Secrets::holdUserInfo("https://deploy@files.example/x");
    HV::Secrets::holdUserInfo("https://same:same@files.example/x");
    HV::Secrets::holdUserInfo("px:pbx1@pbx1.example:9");
    HV::Secrets::holdUserInfo("px:halvo@127.0.0.1:9", "alice", {"sip.halvo.test"});
    HV::Secrets::holdUserInfo("px:alice@127.0.0.1:9", "alice", {"sip.halvo.test"});
    HV::Secrets::holdUserInfo("px:Kept1@127.0.0.1:9", "alice", {"sip.halvo.test"});
    EXPECT_FALSE(HV::Secrets::mask("deploy same pbx1.example sip.halvo.test alice@sip.halvo.test"));
    EXPECT_EQ(HV::Secrets::mask("px:Kept1@127.0.0.1:9").value_or(""), "px:*@127.0.0.1:9");
}

TEST(PasswordMaskingTest, HandlesA64MiBMessage)
{
    constexpr std::size_t kSize = 64u << 20;
    const std::string head = R"({"user":"u","password": ")";
    const std::string tail = R"(","k":"v"})";
    std::string message = head;
    message.append(kSize - head.size() - tail.size(), 'x');
    message += tail;
    EXPECT_EQ(maskedJson(message).value_or(""), head + "*" + tail);
    EXPECT_EQ(hideSecretInfo(message), head + "*" + tail);

    // A value of backslashes before its closing quote.
    std::string escaped = head;
    escaped.append((kSize - head.size() - tail.size()) & ~std::size_t(1), '\\');
    escaped += tail;
    EXPECT_EQ(maskedJson(escaped).value_or(""), head + "*" + tail);

    // Many values in one message.
    const std::string item = R"({"password":"abc","n":1})";
    std::string many = "[";
    many.reserve(kSize);
    while (many.size() + item.size() + 2 <= kSize)
        many += item + ",";
    many.back() = ']';
    const std::string masked = maskedJson(many).value_or("");
    EXPECT_EQ(masked.size(), many.size() - 2 * (many.size() / (item.size() + 1)));
    const std::string first = R"([{"password":"*","n":1},{"password":"*","n":1},)";
    EXPECT_EQ(masked.substr(0, first.size()), first);

    // A deeply nested value, and URLs with user information throughout (a
    // quarter of the limit shows a scan that is not linear).
    constexpr std::size_t kQuarter = kSize / 4;
    const std::string key = R"({"password":)";
    std::string nested = key;
    nested.append(kQuarter / 2, '[');
    nested.append(kQuarter / 2, ']');
    nested += "}";
    EXPECT_EQ(maskedJson(nested).value_or(""), key + "\"*\"}");
    const std::string url = R"("u:p@h","\/\/a:b@c",)";
    std::string urls = url;
    while (urls.size() * 2 <= kQuarter)
        urls += urls;
    urls = "[" + urls + "1]";
    const std::string stripped = maskedJson(urls).value_or("@");
    EXPECT_EQ(stripped.find('@'), std::string::npos);
}

// The held secrets are searched all at once: a set of the most secrets held,
// many of them beginnings, ends or parts of others, masks every line as each
// secret searched apart would (each where it stands whole, overlapping ones
// as one; a cut line's last beginning of one too). Held last: it replaces
// every secret held before.
TEST(PasswordMaskingTest, AllHeldSecretsMaskAsEachAlone)
{
    const auto isWord = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    };
    // Two word bytes and two others: secrets that share much.
    const std::string alphabet = "qQ-.";
    std::mt19937 random(91);
    const auto text = [&](std::size_t size, const std::string& bytes) {
        std::string made;
        for (std::size_t i = 0; i < size; ++i)
            made += bytes[random() % bytes.size()];
        return made;
    };
    std::vector<std::string> secrets;
    while (secrets.size() < HV::Secrets::kMaxHeld + 44) {
        const std::string secret = text(4 + random() % 4, alphabet);
        if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end())
            secrets.push_back(secret);
    }
    for (const std::string& secret : secrets)
        HV::Secrets::hold(secret);
    // The oldest went.
    secrets.erase(secrets.begin(), secrets.end() - HV::Secrets::kMaxHeld);

    const auto expected = [&](const std::string& line, bool cut) {
        std::vector<std::pair<std::size_t, std::size_t>> found;
        for (const std::string& secret : secrets) {
            const bool wordStart = isWord(secret.front());
            for (std::size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 1)) {
                const std::size_t end = at + secret.size();
                if (!(wordStart && at > 0 && isWord(line[at - 1])) &&
                    !(isWord(secret.back()) && end < line.size() && isWord(line[end])))
                    found.emplace_back(at, end);
            }
            for (std::size_t length = 1; cut && length <= std::min(secret.size(), line.size()); ++length) {
                const std::size_t at = line.size() - length;
                if (line.compare(at, length, secret, 0, length) == 0 && !(wordStart && at > 0 && isWord(line[at - 1])))
                    found.emplace_back(at, line.size());
            }
        }
        std::sort(found.begin(), found.end());
        std::string masked;
        std::size_t copied = 0;
        for (std::size_t i = 0; i < found.size();) {
            std::size_t end = found[i].second;
            const std::size_t begin = found[i].first;
            for (++i; i < found.size() && found[i].first <= end; ++i)
                end = std::max(end, found[i].second);
            masked += line.substr(copied, begin - copied) + "*";
            copied = end;
        }
        return masked + line.substr(copied);
    };
    std::size_t failed = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::string line = text(random() % 40, alphabet + " ");
        for (const bool cut : {false, true}) {
            const std::string masked = HV::Secrets::mask(line, cut).value_or(line);
            if (masked != expected(line, cut) && ++failed <= 10)
                ADD_FAILURE() << (cut ? "cut " : "") << "\"" << line << "\" gives \"" << masked << "\", not \""
                              << expected(line, cut) << "\"";
        }
    }
    EXPECT_EQ(failed, 0u);
}

} // namespace
