/*
 * Tests the Variant value type and its JSON conversion: jsonToVariantMap reading, variantToJson
 * and variantMapToJson writing, typed access through as<T> and is<T>, and lookup through
 * variantMapValue. The expected strings show the reading rules. Numbers are read back as their
 * original text. Case-insensitive true, false and null words become bool or none. Arrays become
 * maps under the empty key, keeping only the last element. Top-level scalars read as an empty map.
 * The describe helpers flatten a read result into one string, so each case is a single string
 * comparison. Parse failures surface as boost json_parser_error, and values with no JSON form
 * surface as bad_any_cast.
 */
#include "HVBaseAPI.h"
#include "HVVariant.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using HV::Variant;
using HV::VariantList;
using HV::VariantMap;

// A BaseAPI whose only state is the id it is built with; a shared_ptr to it writes to JSON as that
// id in quotes (see "phone-1" below).
class NamedObject : public HV::BaseAPI {
public:
    // m_id is the inherited field; it is assigned in the body because the base offers no
    // constructor taking it here.
    explicit NamedObject(const std::string& id) { m_id = id; }
};

// A readable description of what a read produced, for table comparisons:
// text "x", bool true, none, map {k: ...}.
std::string describe(const Variant& value)
{
    // Null is tested before none so the two empty kinds stay distinct in the expected strings.
    if (value.isNull())
        return "null";
    if (value.isNone())
        return "none";
    // Text is tried before bool, so a value read as text is always described as text, for example
    // "12.50" as text:12.50.
    if (const auto* text = value.getIf<std::string>())
        return "text:" + *text;
    if (const auto* flag = value.getIf<bool>())
        return *flag ? "bool:true" : "bool:false";
    // Maps recurse and print each entry as key=value; in map order, for example {"f":{"x":"1"}}
    // gives f={x=text:1;};.
    if (const auto* map = value.getIf<VariantMap>()) {
        std::string out = "{";
        for (const auto& entry : *map)
            out += entry.first + "=" + describe(entry.second) + ";";
        return out + "}";
    }
    // Any other held type is shown by its type_info name, which the compiler decides; no expected
    // string below depends on one.
    return std::string("other:") + value.type().name();
}

// Wraps a whole read result so map-level expectations start with "{".
std::string describe(const VariantMap& map) { return describe(Variant(map)); }

TEST(VariantTest, AMixedDocumentReads)
{
    // Shows most read rules at once. Keys come out sorted. [1,2,3] becomes a map with one empty
    // key holding "3", because each element overwrites the last. "False" becomes bool false. ""
    // becomes an empty map. 12.50 stays as the text 12.50.
    const VariantMap read =
        HV::jsonToVariantMap(R"({"a":[1,2,3],"b":true,"c":"False","d":null,"e":"","f":{"x":"1"},"g":12.50})");
    EXPECT_EQ(describe(read), "{a={=text:3;};b=bool:true;c=bool:false;d=none;e={};f={x=text:1;};g=text:12.50;}");
}

TEST(VariantTest, AMixedMapWrites)
{
    // The initialiser order b, a, c differs from the output order, and the empty optional map
    // stands for a value with nothing in it.
    const VariantMap map{{"b", true},
                         {"a", VariantList{std::string("x"), 7u}},
                         {"c", boost::optional<VariantMap>()}};
    // Output keys are sorted and the empty optional is written as null.
    EXPECT_EQ(HV::variantMapToJson(map), R"({"a":["x",7],"b":true,"c":null})");
}

TEST(VariantTest, ReadingTable)
{
    struct Case {
        const char* json;
        const char* read;
    };
    // Each row pairs an input with its describe() result. Duplicate keys keep the last value. A
    // top-level array keeps its last element under the empty key. {}, [] and "" all read as an
    // empty map. Nested arrays collapse to their last elements. Only exact words in any case
    // become bool or none, so "nul" stays text. Numbers keep their spelling, including exponent
    // and sign. Escapes, including a surrogate pair, are decoded to UTF-8 bytes.
    const Case cases[] = {
        {R"({"k":1,"k":2})", "{k=text:2;}"},
        {R"([{"a":"1"},{"b":"2"}])", "{={b=text:2;};}"},
        {R"({"args":{}})", "{args={};}"},
        {R"({"args":[]})", "{args={};}"},
        {R"({"args":""})", "{args={};}"},
        {R"({"a":[[1,2],[3]]})", "{a={={=text:3;};};}"},
        {R"({"t":"TRUE","f":"fAlSe","n":"Null","q":"nul"})", "{f=bool:false;n=none;q=text:nul;t=bool:true;}"},
        {R"({"n":-0.5e+10,"z":0})", "{n=text:-0.5e+10;z=text:0;}"},
        {R"({"e":"a\/b\"c\\d\t\u00e9\ud83d\ude00"})", "{e=text:a/b\"c\\d\t\xC3\xA9\xF0\x9F\x98\x80;}"},
        {R"("scalar")", "{}"},
        {"42", "{}"},
        {" \n{ \"a\" : \"1\" } \n", "{a=text:1;}"},
    };
    // Streaming c.json into the expectation names the failing row in the report, since all rows
    // share one assertion.
    for (const Case& c : cases)
        EXPECT_EQ(describe(HV::jsonToVariantMap(c.json)), c.read) << c.json;
}

TEST(VariantTest, MalformedTextThrowsTheParseError)
{
    struct Case {
        std::string json;
        const char* what;
    };
    const Case cases[] = {
        {"", "<unspecified file>(1): expected value"},
        {"not json", "<unspecified file>(1): expected 'null'"},
        {"{]", "<unspecified file>(1): expected key string"},
        {R"({"a":1} x)", "<unspecified file>(1): garbage after data"},
        {"{\"a\":\n1,}", "<unspecified file>(2): expected key string"},
        {R"({"a":"x)", "<unspecified file>(1): unterminated string"},
        {std::string("{\"a\":\"x\x01y\"}"), "<unspecified file>(1): invalid code sequence"},
        {std::string("{\"a\":\"\xC3\x28\"}"), "<unspecified file>(1): invalid code sequence"},
        {R"({"a":"\ud800"})", "<unspecified file>(1): invalid codepoint, stray high surrogate"},
        {R"({"a":"\q"})", "<unspecified file>(1): invalid escape sequence"},
        {R"({"a":tru})", "<unspecified file>(1): expected 'true'"},
        {R"({"a":01})", "<unspecified file>(1): expected '}' or ','"},
    };
    // ADD_FAILURE records a miss without leaving the loop, so every row is checked even after one
    // fails.
    for (const Case& c : cases) {
        try {
            HV::jsonToVariantMap(c.json);
            // Reached only when parsing succeeded; any other exception type escapes the catch and
            // fails the test.
            ADD_FAILURE() << "no error for " << c.json;
        } catch (const boost::property_tree::json_parser::json_parser_error& e) {
            EXPECT_STREQ(e.what(), c.what) << c.json;
        }
    }
}

TEST(VariantTest, NestingIsBoundedWithAClearError)
{
    // Builds depth opening brackets, a 1, then depth closing brackets; depth 2 gives "[[1]]".
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + "1" + std::string(depth, ']');
    };
    // Deep enough for anything an engine frame can carry.
    EXPECT_NO_THROW(HV::jsonToVariantMap(nested(HV::kMaxJsonNesting)));
    // One level past kMaxJsonNesting throws the same parse error type as malformed text.
    EXPECT_THROW(HV::jsonToVariantMap(nested(HV::kMaxJsonNesting + 1)), boost::property_tree::json_parser::json_parser_error);
    // Far beyond any stack: refused before parsing, never a crash.
    EXPECT_THROW(HV::jsonToVariantMap(std::string(10 * 1000 * 1000, '{')), boost::property_tree::json_parser::json_parser_error);
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(HV::jsonToVariantMap("{\"a\":\"" + std::string(100000, '[') + "\\\"\"}"));
}

TEST(VariantTest, WritingTable)
{
    struct Case {
        Variant value;
        const char* json;
    };
    const Case cases[] = {
        {Variant(), "null"},
        {Variant(boost::none), "null"},
        {Variant(boost::optional<std::string>()), "null"},
        {Variant(boost::optional<unsigned int>(5u)), "5"},
        {Variant(boost::optional<Variant>(Variant(true))), "true"},
        {Variant(boost::shared_ptr<HV::BaseAPI>()), "null"},
        {Variant(boost::shared_ptr<HV::BaseAPI>(boost::make_shared<NamedObject>("phone-1"))), "\"phone-1\""},
        {Variant(std::string("a/b\"c\\d")), R"("a\/b\"c\\d")"},
        {Variant(std::string("\b\t\n\f\r")), R"("\b\t\n\f\r")"},
        {Variant(std::string("\x01\x1F\x7F")), "\"\\u0001\\u001F\x7F\""},
        {Variant(std::string("\xC3\xA9")), "\"\xC3\xA9\""},
        {Variant(std::string(1, '\0')), R"("\u0000")"},
        // Bytes that are not UTF-8, in texts and keys at any depth: U+FFFD
        // each, the escapes around them kept.
        {Variant(std::string("<sip:\x9A\xFF@x>\r\n")), "\"<sip:\xEF\xBF\xBD\xEF\xBF\xBD@x>\\r\\n\""},
        {Variant(VariantMap{{"\xC3(a", VariantList{"\"Caro\x9A\xFF\"", "\xF0\x9F\x98"}}}),
         "{\"\xEF\xBF\xBD(a\":[\"\\\"Caro\xEF\xBF\xBD\xEF\xBF\xBD\\\"\",\"\xEF\xBF\xBD\"]}"},
        {Variant(std::uint64_t(18446744073709551615ull)), "18446744073709551615"},
        {Variant(static_cast<unsigned char>(200)), "200"},
        {Variant(0u), "0"},
        {Variant(false), "false"},
        {Variant(VariantList{}), "[]"},
        {Variant(VariantMap{}), "{}"},
        {Variant(VariantMap{{"response", 1u}, {"id", "7"}, {"hostId", "h"}}), R"({"hostId":"h","id":"7","response":1})"},
        {Variant(VariantMap{{"a", 1u}, {"Z", 2u}, {"\xC3\xA9", 3u}, {"", 4u}}), "{\"\":4,\"Z\":2,\"a\":1,\"\xC3\xA9\":3}"},
        {Variant(VariantMap{{"k/\"", VariantList{VariantMap{}, Variant(), "x"}}}), R"({"k\/\"":[{},null,"x"]})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HV::variantToJson(c.value), c.json);
}

TEST(VariantTest, ValuesWithoutJsonFormThrowAsAWhole)
{
    // unsigned short, int and double have no JSON form here, unlike unsigned int and unsigned
    // char.
    EXPECT_THROW(HV::variantToJson(Variant(static_cast<unsigned short>(1))), boost::bad_any_cast);
    EXPECT_THROW(HV::variantToJson(Variant(42)), boost::bad_any_cast);
    // The valid "a" entry does not yield partial output: the bad double nested in "b" makes the
    // whole call throw.
    EXPECT_THROW(HV::variantMapToJson(VariantMap{{"a", "x"}, {"b", VariantList{1.5}}}), boost::bad_any_cast);
}

TEST(VariantTest, ANullReadFromJsonIsWrittenBack)
{
    const VariantMap read = HV::jsonToVariantMap(R"({"args":null,"list":[null]})");
    // null reads as none and writes back as null. [null] was read as a map under the empty key, so
    // it comes back as {"":null} and not as an array.
    EXPECT_EQ(HV::variantMapToJson(read), R"({"args":null,"list":{"":null}})");
}

TEST(VariantTest, TypedReadsFromText)
{
    // Every value here is held as text, so as<T> converts it with range checks against T.
    const VariantMap read = HV::jsonToVariantMap(R"({"n":"4294967296","v":"1","w":"2","y":"yes","m":-1,"p":"+7"})");
    const Variant& n = read.at("n");
    // 4294967296 is one more than the largest unsigned int, so it overflows there but fits
    // std::uint64_t.
    EXPECT_THROW(n.as<unsigned int>(), boost::numeric::positive_overflow);
    EXPECT_EQ(n.as<std::uint64_t>(), 4294967296ull);
    // is<T> on text reports whether as<T> would succeed, while is<std::string> stays true for the
    // held text.
    EXPECT_FALSE(n.is<unsigned int>());
    EXPECT_TRUE(n.is<std::string>());
    EXPECT_TRUE(read.at("v").as<bool>());
    // bool is read as a number limited to 0 or 1, so "1" is true and "2" overflows positively.
    EXPECT_THROW(read.at("w").as<bool>(), boost::numeric::positive_overflow);
    EXPECT_FALSE(read.at("y").is<bool>());
    // "yes" is neither a number nor a bool word, so the conversion fails at the lexical step.
    EXPECT_THROW(read.at("y").as<unsigned int>(), boost::bad_lexical_cast);
    // A negative number is refused instead of wrapping around.
    EXPECT_THROW(read.at("m").as<std::uint64_t>(), boost::numeric::negative_overflow);
    EXPECT_FALSE(read.at("m").is<unsigned short>());
    // A leading '+' is accepted.
    EXPECT_EQ(read.at("p").as<unsigned char>(), 7);
    // 65535 and 255 are the upper bounds of unsigned short and unsigned char; one more overflows.
    EXPECT_EQ(Variant("65535").as<unsigned short>(), 65535);
    EXPECT_THROW(Variant("65536").as<unsigned short>(), boost::numeric::positive_overflow);
    EXPECT_THROW(Variant("256").as<unsigned char>(), boost::numeric::positive_overflow);
}

TEST(VariantTest, TypedReadsAreExactOtherwise)
{
    // A non-text value converts to nothing; as<T> needs the exact held type, so 42u is not
    // readable as std::uint64_t or text.
    const Variant number(42u);
    EXPECT_EQ(number.as<unsigned int>(), 42u);
    EXPECT_THROW(number.as<std::uint64_t>(), boost::bad_any_cast);
    EXPECT_THROW(number.as<std::string>(), boost::bad_any_cast);
    EXPECT_FALSE(number.is<std::string>());

    const Variant flag(true);
    EXPECT_THROW(flag.as<unsigned int>(), boost::bad_any_cast);
    EXPECT_FALSE(flag.is<unsigned char>());

    const Variant text("42");
    // Text "42" fits both small unsigned types through conversion, but text never counts as a map.
    EXPECT_TRUE(text.is<unsigned char>());
    EXPECT_TRUE(text.is<unsigned short>());
    EXPECT_FALSE(text.is<VariantMap>());

    // Both empty forms answer false to is<T> for every type tried and throw on as<T>.
    for (const Variant& empty : {Variant(), Variant(boost::none)}) {
        EXPECT_FALSE(empty.is<std::string>());
        EXPECT_FALSE(empty.is<bool>());
        EXPECT_FALSE(empty.is<unsigned int>());
        EXPECT_THROW(empty.as<bool>(), boost::bad_any_cast);
    }

    // Assignment replaces the held type, here a map with a string.
    Variant changed(VariantMap{{"a", "1"}});
    changed = std::string("x");
    EXPECT_EQ(changed.as<std::string>(), "x");
}

TEST(VariantTest, MapLookupByType)
{
    // The results are tested for truth and compared with values, so a missing key, a null value
    // and a type mismatch all give an empty result.
    const VariantMap map = HV::jsonToVariantMap(R"({"s":"x","n":"5","b":"TRUE","m":{"k":"v"},"z":null})");
    EXPECT_EQ(variantMapValue<std::string>(map, "s"), std::string("x"));
    EXPECT_EQ(variantMapValue<unsigned int>(map, "n"), 5u);
    EXPECT_EQ(variantMapValue<bool>(map, "b"), true);
    EXPECT_TRUE(variantMapValue<VariantMap>(map, "m"));
    EXPECT_FALSE(variantMapValue<unsigned int>(map, "s"));
    // "TRUE" was read as bool, so a string lookup on it finds nothing.
    EXPECT_FALSE(variantMapValue<std::string>(map, "b"));
    EXPECT_FALSE(variantMapValue<std::string>(map, "z"));
    EXPECT_FALSE(variantMapValue<std::string>(map, "absent"));
}

TEST(VariantTest, CopiesAreIndependentButShareObjects)
{
    // The shared object shows that copying a Variant copies maps but not the objects they point
    // to.
    auto object = boost::make_shared<NamedObject>("call-3");
    Variant original(VariantMap{{"o", boost::shared_ptr<HV::BaseAPI>(object)}, {"t", "a"}});
    Variant copy = original;
    // Reassigning the original releases its reference, so the count of 2 is the local object plus
    // the copy's pointer.
    original = std::string("changed");
    EXPECT_EQ(HV::variantToJson(copy), R"({"o":"call-3","t":"a"})");
    EXPECT_EQ(object.use_count(), 2);
}

} // namespace
