#include "HVPlatform.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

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
        // Numbers, which the engine reads as text, and every other type.
        {R"({"password":12,"p":null})", R"({"password":*,"p":null})"},
        {R"({"password": -1.5e+3})", R"({"password": *})"},
        {R"({"password":{"v":"x"}})", R"({"password":*})"},
        {R"({"password":["pw",{"a":"]}"}],"k":"v"})", R"({"password":*,"k":"v"})"},
        {R"({"password": [["a"], {"b": [1]}] ,"k":"v"})", R"({"password": * ,"k":"v"})"},
        {R"({"password":true,"p":null})", R"({"password":*,"p":null})"},
        {R"({"password":null})", R"({"password":*})"},
        {R"({"password":FaLsE,"k":"v"})", R"({"password":*,"k":"v"})"},
        {R"({"password":[{"password":"x"},"y")", R"({"password":*)"},
        // A key written with escapes, which the engine's reader decodes.
        {R"({"pass\u0077ord":"x","k":"v"})", R"({"pass\u0077ord":"*","k":"v"})"},
        {R"({"\u0070\u0061\u0073\u0073\u0077\u006F\u0072\u0064": "x"})",
         R"({"\u0070\u0061\u0073\u0073\u0077\u006F\u0072\u0064": "*"})"},
        {R"({"passw\u006fr\u0064" : 12})", R"({"passw\u006fr\u0064" : *})"},
        {R"({"pass\u0077ord":"a\"b","pass\u0077ord":"c"})", R"({"pass\u0077ord":"*","pass\u0077ord":"*"})"},
        {R"({"pass\u0057ord":"x"})", R"({"pass\u0057ord":"x"})"},   // "passWord"
        {R"({"pass\\u0077ord":"x"})", R"({"pass\\u0077ord":"x"})"}, // a backslash, then "u0077"
        {R"({"pass\u077ord":"x"})", R"({"pass\u077ord":"x"})"},     // no escape
        {R"({"pass\u0077or":"x","pass\u0077ords":"y"})", R"({"pass\u0077or":"x","pass\u0077ords":"y"})"},
        {R"({"pass\/word":"x","pass\u0000word":"y"})", R"({"pass\/word":"x","pass\u0000word":"y"})"},
        {R"({"pass\u0077ord)", R"({"pass\u0077ord)"},
        // The user information of a URL, as a page may write it.
        {R"({"url":"https://alice:s3cret@host:8443/files","v":"1"})", R"({"url":"https://host:8443/files","v":"1"})"},
        {R"({"url":"https:\/\/alice:s3cret@host\/files"})", R"({"url":"https:\/\/host\/files"})"},
        {R"({"url":"http://a%40b:p@ss@host?x=1"})", R"({"url":"http://host?x=1"})"},
        {R"({"url":"https://token@host"})", R"({"url":"https://host"})"},
        {R"({"url":"https://u:p\u0040host/x"})", R"({"url":"https://host/x"})"},
        {R"({"url":"https://host/path?mail=a@b"})", R"({"url":"https://host/path?mail=a@b"})"},
        {R"({"url":"https://host#a@b","mail":"a@b"})", R"({"url":"https://host#a@b","mail":"a@b"})"},
        {R"({"url":"https://host","at":"x@y"})", R"({"url":"https://host","at":"x@y"})"},
        {R"({"password":"p","url":"https://u:p@h/"})", R"({"password":"*","url":"https://h/"})"},
        // The password runs to the last '@' of its string ("x:" is no URL's
        // scheme: its "//" begins a password), whatever it starts with.
        {R"({"a":"x://u:p@h:y://v:q@i"})", R"({"a":"i"})"},
        {R"({"url":"https://host:8443/x?u=a@b"})", R"({"url":"https://b"})"},
        // Slashes escaped in any way, and no scheme at all (read as http).
        {R"({"url":"https:\u002f\u002fuser:pw@host"})", R"({"url":"https:\u002f\u002fhost"})"},
        {R"({"url":"http:/\/user:pw@host"})", R"({"url":"http:/\/host"})"},
        {R"({"url":"http:\/\u002Fuser:pw@host\u002fx"})", R"({"url":"http:\/\u002Fhost\u002fx"})"},
        // Any run of slashes or backslashes after the scheme, as libcurl
        // takes them, in every JSON spelling.
        {R"({"url":"http:///u:p@h/x"})", R"({"url":"http:///h/x"})"},
        {R"({"url":"https:///u:p@h"})", R"({"url":"https:///h"})"},
        {R"({"url":"http:/u:p@h"})", R"({"url":"h"})"},
        {R"({"url":"http:\/\/\/u:p@h"})", R"({"url":"http:\/\/\/h"})"},
        {R"({"url":"http:\u002f\u002f\u002fu:p@h"})", R"({"url":"http:\u002f\u002f\u002fh"})"},
        {R"({"url":"http:/\\u:p@h"})", R"({"url":"http:/\\h"})"},
        {R"({"url":"http:\\\\u:p@h","u":"http:\u005cu:p@h"})", R"({"url":"http:\\\\h","u":"h"})"},
        {R"({"url":"http:////u@h?a:b@c"})", R"({"url":"http:////h?a:b@c"})"},
        {R"({"url":"user:pw@host:9"})", R"({"url":"host:9"})"},
        {R"({"url":"user:pw\u0040host:9/x"})", R"({"url":"host:9/x"})"},
        {R"({"url":"u\u003apw@host"})", R"({"url":"host"})"},
        // A string is one value: a colon after an empty user name begins a
        // password too.
        {R"({"body":"{\"url\":\"user:pw@host\"}"})", R"({"body":"{\"url\"host\"}"})"},
        // A SIP URI's password, also in a name-addr.
        {R"({"to":"sip:alice:pw@host;transport=tcp"})", R"({"to":"sip:host;transport=tcp"})"},
        {R"({"to":"\"Alice\" <SIPS:alice:pw@host>"})", R"({"to":"\"Alice\" <SIPS:host>"})"},
        // A value cut short is hidden to the end.
        {R"({"password":"no end)", R"({"password":"*)"},
        {R"({"password": "no end\")", R"({"password": "*)"},
        {R"({"password": 123)", R"({"password": *)"},
        // Left alone: no password in the way.
        {R"({"to":"sip:alice@host:5060","from":"<sips:bob@host>"})",
         R"({"to":"sip:alice@host:5060","from":"<sips:bob@host>"})"},
        {R"({"user":"alice@host","url":"alice@host:9/x"})", R"({"user":"alice@host","url":"alice@host:9/x"})"},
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
    // Key (each letter plain or as its JSON escape), blanks, colon, blanks, then a
    // string (escapes included; closed, or running to the end), a bare value up
    // to a comma, closing bracket, quote or blank, or an array or object (the
    // pieces close none, so it runs to the end). Only a string keeps groups 2
    // and 4.
    const std::regex pattern(
        R"re(("(?:p|\\u0070)(?:a|\\u0061)(?:s|\\u0073)(?:s|\\u0073)(?:w|\\u0077)(?:o|\\u006[fF])(?:r|\\u0072))re"
        R"re((?:d|\\u0064)"[ \t\r\n]*:[ \t\r\n]*)(?:(")((?:[^"\\]|\\[\s\S])*)(?:(")|\\?$)|)re"
        R"re(([^"{\[,}\]\x00-\x20\x7F][^",}\]\x00-\x20\x7F]*)|([{\[][\s\S]*)))re");
    const std::string pieces[] = {"\"password\"", "\"password\":\"", "\"pass", "w",  "\\u0077", "\\u0057",
                                  "ord\"",        "\\u006Frd\"",      ":",      "\"", "\\",      "\\\"",
                                  " ",            "\n",               "\r",     "\t", "x",        "1",
                                  "-",            "{",                ",",      "["};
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

// The URLs that are logged: the user information goes, the rest stays.
TEST(PasswordMaskingTest, AUrlIsLoggedWithoutItsUserInformation)
{
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:token@127.0.0.1:8443/files/HalvoSoftphone-Win.zip",
         "https://127.0.0.1:8443/files/HalvoSoftphone-Win.zip"},
        {"http://user@host", "http://host"},
        {"https://:token@host/", "https://host/"},
        {"https://user:to@ken@host/a@b", "https://host/a@b"},
        {"https://[::1]:443/x", "https://[::1]:443/x"},
        {"https://host/x?u=a:b@c", "https://host/x?u=a:b@c"},
        {"https://host", "https://host"},
        {"https://a@", "https://"},
        {"://@", ""},
        {"mailto:user@host", "mailto:user@host"},
        {"user:pw@127.0.0.1:9/files/HalvoSoftphone-Win.zip", "127.0.0.1:9/files/HalvoSoftphone-Win.zip"},
        {"downloading of user:pw@h:9/x to \"/tmp/y\"", "downloading of h:9/x to \"/tmp/y\""},
        {"sip:alice:pw@host", "sip:host"},
        {"sip:alice@host", "sip:alice@host"},
        {"user@host:9/x", "user@host:9/x"},
        {"//user:pw@host/x //u@h", "//host/x //h"},
        {"http:///u:p@h/x http:/u:p@h http:/\\u:p@h https:\\\\\\u@h", "http:///h/x h http:/\\h https:\\\\\\h"},
        {"/home/u/a@b /tmp:x/y@z", "/home/u/a@b /tmp:x/y@z"},
        {"downloading of https://u:p@h/x to /tmp/y", "downloading of https://h/x to /tmp/y"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(hideUrlUserInfo(url), expected) << url;
        EXPECT_EQ(hideSecretInfo(url), expected) << url;
    }
}

// libcurl and pjsip read a password up to the '@' of the authority, quotes,
// backslashes and blanks included; so does the masking, however JSON or a
// log line writes them.
TEST(PasswordMaskingTest, APasswordRunsToItsAtWhateverEscapesComeBeforeIt)
{
    // A page's message, JSON-escaped.
    const std::pair<std::string, std::string> messages[] = {
        {R"({"url":"https://uq:Qt6quo\"x@host/p.zip"})", R"({"url":"https://host/p.zip"})"},
        {R"({"url":"https://ub:Bs6bk\\bx@host/p.zip"})", R"({"url":"https://host/p.zip"})"},
        {R"({"url":"https:\/\/ue:Es\u0022x\u0020y\u0009z@host\/p.zip"})", R"({"url":"https:\/\/host\/p.zip"})"},
        {R"({"url":"https://un:Nw\n\r\t\b\f\u007fx@host?a=1"})", R"({"url":"https://host?a=1"})"},
        {R"({"url":"https://:Tk\"\\@host"})", R"({"url":"https://host"})"},
        {R"({"url":"ux:Xw\"y@host:9/p.zip"})", R"({"url":"host:9/p.zip"})"},
        {R"({"proxy":"px:Pq\"w@127.0.0.1:9","k":"v"})", R"({"proxy":"127.0.0.1:9","k":"v"})"},
        {R"({"proxy":"sip:px:Ps\\\"w\u0020x@127.0.0.1:9"})", R"({"proxy":"sip:127.0.0.1:9"})"},
        {R"({"proxy":"<sips:px:Pt\tw@host>"})", R"({"proxy":"<sips:host>"})"},
        // A JSON writer leaves blanks in a string as they are.
        {R"({"response":"px:Pr\" x@127.0.0.1:9"})", R"({"response":"127.0.0.1:9"})"},
        // A SIP user part may hold '/' and '?' before its password.
        {R"({"proxy":"sip:a/b?c:Pu@host;lr"})", R"({"proxy":"sip:host;lr"})"},
        {R"({"proxy":"a\/b:Pv@host"})", R"({"proxy":"host"})"},
        // A string that holds JSON text is one value too: its first colon
        // ends a user name (empty here) when an '@' follows.
        {R"({"body":"{\"url\":\"https://host:8443/x\",\"at\":\"x@y\"}"})", R"({"body":"{\"url\"y\"}"})"},
        {R"({"body":"{\"to\":\"sip:alice@host\",\"u\":\"a:b@c\"}"})", R"({"body":"{\"to\"c\"}"})"},
        // Left alone: escapes with no password before them.
        {R"({"body":"{\"url\":\"https://host:8443/x\"}","at":"x@y"})",
         R"({"body":"{\"url\":\"https://host:8443/x\"}","at":"x@y"})"},
        {R"({"to":"\"Al\\ice\" <sip:alice@host>","t":"a\tb@c"})",
         R"({"to":"\"Al\\ice\" <sip:alice@host>","t":"a\tb@c"})"},
        {R"({"url":"https://host/a\"b@c","sip":"sip:alice@host?x=a@c"})",
         R"({"url":"https://host/a\"b@c","sip":"sip:alice@host?x=a@c"})"},
        // A SIP user part may hold '@' and '?' before its password's colon.
        {R"({"sip":"sip:alice@host?x=a:b@c"})", R"({"sip":"sip:c"})"},
        // A log line that shows a value as it is: its backslashes are no escapes.
        {R"(download of https://ub:Bs6bk\bx@host/p.zip to /tmp/y)", "download of https://host/p.zip to /tmp/y"},
        {R"(Route: <sip:px:Pw\n@host;lr>)", "Route: <sip:host;lr>"},
    };
    for (const auto& [input, expected] : messages) {
        EXPECT_EQ(hideSecretInfo(input), expected) << input;
        EXPECT_EQ(hideUrlUserInfo(input), expected) << input;
    }

    // A value as a program holds it, JSON escapes decoded: a quote or a blank
    // in it is the password's.
    const std::pair<std::string, std::string> values[] = {
        {R"(https://uq:Qt6quo"x@host/p.zip)", "https://host/p.zip"},
        {R"(https://ub:Bs6bk\bx@host/p.zip)", "https://host/p.zip"},
        {"https://ut:Tw\" \t\r\nx@host/p.zip", "https://host/p.zip"},
        {R"(sip:px:Pq"w x@127.0.0.1:9)", "sip:127.0.0.1:9"},
        {"px:Pw\"\tq@127.0.0.1:9", "127.0.0.1:9"},
        {R"(<sip:a"b:Pw"@host>)", R"(<sip:host>)"},
        {R"("Al ice" <sip:al:Pw@host>)", R"("Al ice" <sip:host>)"},
        // Left alone.
        {"https://host/p.zip", "https://host/p.zip"},
        {"sip:alice@host", "sip:alice@host"},
        {R"(al"ice@host)", R"(al"ice@host)"},
        {"alice smith@host", "alice smith@host"},
        {R"("Bob" <sip:bob@host>)", R"("Bob" <sip:bob@host>)"},
        {"", ""},
    };
    for (const auto& [value, expected] : values)
        EXPECT_EQ(hideValueUserInfo(value), expected) << value;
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

// Within a JSON string, or in a value as a program holds it, a password runs
// from the colon after its user name (empty or not) to the last '@' of the
// string whatever it holds, raw or escaped: blanks, tabs, DEL, quotes,
// backslashes, colons, '#', '?', '/', '@' (followed by any of them) and
// non-ASCII text, alone, in pairs and in threes, first, in the middle and
// last.
TEST(PasswordMaskingTest, APasswordRunsToTheLastAtOfItsStringInEverySpelling)
{
    std::vector<Piece> pieces(std::begin(kPieces), std::end(kPieces));
    pieces.insert(pieces.end(), {
        {"tab", "\t", "\\t", "\t"},
        {"line feed", "\n", "\\n", "\n"},
        {"DEL", "\x7f", "\\u007f", "\x7f"},
        {"hash", "#", "\\u0023", "#"},
        {"question mark", "?", "\\u003f", "?"},
        {"quote and blank", nullptr, "\\\" ", "\" "},
        {"non-ASCII", "\xc3\xa9\xe2\x82\xac", "\\u00e9\\u20ac", "\xc3\xa9\xe2\x82\xac"},
    });
    pieces.insert(pieces.end(), std::begin(kAtPieces), std::end(kAtPieces));
    // Where a password goes: its user information's start (to its colon) and
    // the host after its '@', and what is left of the string and of the
    // value (a line in a string is no value: its first colon ends a user name).
    struct Place {
        const char* key;
        const char* user;
        const char* host;
        const char* left;
        const char* valueLeft = nullptr; // none: left
    };
    const Place places[] = {
        // An empty user name, and one after a SIP scheme.
        {"proxy", ":", "@127.0.0.1:9", "127.0.0.1:9"},
        {"proxy", "px:", "@127.0.0.1:9", "127.0.0.1:9"},
        {"proxy", "sip:px:", "@127.0.0.1:9;transport=UDP", "sip:127.0.0.1:9;transport=UDP"},
        {"domain", "dx:", "@sip.halvo.test", "sip.halvo.test"},
        {"proxy", "sip::", "@127.0.0.1:9", "sip:127.0.0.1:9"},
        {"url", "https://du:", "@127.0.0.1:1/p/HalvoSoftphone-Win.zip", "https://127.0.0.1:1/p/HalvoSoftphone-Win.zip"},
        {"proxy", "<sips:px:", "@127.0.0.1:9;lr>", "<sips:127.0.0.1:9;lr>"},
        // "URI:" may be a user name and its password: all goes up to the '@'.
        {"log", "Invalid route URI: sip:px:", "@127.0.0.1:9", "Invalid route 127.0.0.1:9", "127.0.0.1:9"},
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
                const std::string expected =
                    std::string(R"({"id":"7",")") + place.key + R"(":")" + place.left + R"(","k":"v"})";
                for (const std::string* spelling : {&sequence.raw, &sequence.escaped}) {
                    if (spelling == &sequence.escaped && sequence.raw == sequence.escaped)
                        continue;
                    const std::string message = std::string(R"({"id":"7",")") + place.key + R"(":")" + place.user +
                                                front + *spelling + back + place.host + R"(","k":"v"})";
                    check(hideSecretInfo(message), expected, message, sequence.name);
                    check(hideSecretInfoHead(message, 4096), expected, message, sequence.name);
                }
                const std::string value = place.user + (front + sequence.value + back) + place.host;
                check(hideValueUserInfo(value), place.valueLeft ? place.valueLeft : place.left, value, sequence.name);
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

    // Raw quotes close a string: what follows is another one.
    EXPECT_EQ(hideSecretInfo(R"({"a":"px:Kq05 x","b":"y@z"})"), R"({"a":"px:Kq05 x","b":"y@z"})");
    EXPECT_EQ(hideSecretInfo(R"({"a":"px:Kq06 x@h","b":"y@z"})"), R"({"a":"h","b":"y@z"})");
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
// split included) and an authority that has read a password's colon and no
// '@' yet become "*"; the rest is masked as in a whole line.
TEST(PasswordMaskingTest, ALineCutShortShowsNoPieceOfASecretTheCutSplit)
{
    HV::Secrets::holdUserInfo("px:Zq7Vk3Pw9Tx5MabC@127.0.0.1:9");
    HV::Secrets::holdUserInfo("px:/Cu@t x9@127.0.0.1:9");
    const std::pair<std::string, std::string> lines[] = {
        // The proxy's Route header cut within its password.
        {"CSeq: 2 ACK\r\nRoute: <sip:px:Zq7Vk3Pw9Tx5M", "CSeq: 2 ACK\r\nRoute: <sip:*"},
        {"CSeq: 2 ACK\r\nRoute: <sip:px:Z", "CSeq: 2 ACK\r\nRoute: <sip:*"},
        {"Route: <sip:px:%2FCu%40t%20", "Route: <sip:*"},
        // A held secret's beginning, where no colon shows it.
        {"To: <sip:bob@host>;tag=Zq7Vk", "To: <sip:bob@host>;tag=*"},
        {"tag /Cu@t x", "tag *"},
        {"tag %2FCu%40t%20x", "tag *"},
        {"tag %2FCu%4", "tag *"},
        {R"(tag \/Cu\u0040t\u00)", "tag *"},
        {"tag Zq7Vk3Pw9Tx5MabC", "tag *"},
        {"a Zq7Vk3Pw9Tx5MabC tag Zq", "a * tag *"},
        // Left: what begins within a word, and a cut that splits nothing.
        {"tagZq7Vk", "tagZq7Vk"},
        {"CSeq: 2 ACK", "CSeq: 2 ACK"},
        {"Call-ID: abc", "Call-ID: abc"},
        // An address with a colon, cut before an '@' that may follow.
        {"Via: SIP/2.0/UDP 127.0.0.1:5060", "Via: SIP/2.0/UDP *"},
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
    for (const auto& [address, host] : hosts)
        EXPECT_EQ(HV::Secrets::hostOf(address), host) << address;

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

    // A deeply nested value, and URLs with user information throughout (a
    // quarter of the limit shows a scan that is not linear).
    constexpr std::size_t kQuarter = kSize / 4;
    const std::string key = R"({"password":)";
    std::string nested = key;
    nested.append(kQuarter / 2, '[');
    nested.append(kQuarter / 2, ']');
    nested += "}";
    EXPECT_EQ(hideSecretInfo(nested), key + "*}");
    const std::string url = R"(u:p@h \/\/a:b@c )";
    std::string urls = url;
    while (urls.size() * 2 <= kQuarter)
        urls += urls;
    const std::string stripped = hideSecretInfo(urls);
    EXPECT_EQ(stripped.size(), urls.size() / url.size() * 8);
    EXPECT_EQ(stripped.find('@'), std::string::npos);
}

} // namespace
