/*
 * Converts between Variant values and JSON text. Writing walks a Variant recursively: writeValue
 * tries each supported held type, and also boost::optional of it, then dispatches through the
 * writeForm overloads to the string escaper and the list and map writers. Bytes that are not valid
 * UTF-8 are repaired before they are escaped. Reading first bounds the nesting with a scan that
 * knows about strings, then parses with Boost.PropertyTree and turns the tree into nested
 * VariantMaps. parseUnsigned backs Variant's numeric reads from text.
 */
#include "HVVariant.h"

#include "HVBaseAPI.h"
#include "HVUtf8.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>

namespace HV {

namespace detail {

std::uint64_t parseUnsigned(const std::string& text)
{
    // lexical_cast wraps a negative number around instead of refusing it.
    const std::uint64_t value = boost::lexical_cast<std::uint64_t>(text);
    // For example, "-5" would come back as 2^64-5, so a leading '-' with a nonzero result is
    // refused; "-0" gives 0 and is accepted.
    if (!text.empty() && text.front() == '-' && value != 0)
        throw boost::numeric::negative_overflow();
    return value;
}

} // namespace detail

namespace {

void writeEscapedUtf8(std::string& out, const std::string& text);

// Bytes that are not UTF-8 (a SIP peer's, a library's) are written as U+FFFD:
// a page's WebSocket takes only UTF-8 text.
void writeEscaped(std::string& out, const std::string& text)
{
    // Valid text is escaped straight from the caller's string, without a copy.
    if (isValidUtf8(text))
        return writeEscapedUtf8(out, text);
    // repairUtf8 works in place, so it gets a copy and the caller's string stays unchanged.
    std::string repaired = text;
    repairUtf8(repaired);
    writeEscapedUtf8(out, repaired);
}

void writeEscapedUtf8(std::string& out, const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    // Every byte 0x20 and above passes except the three listed, so the bytes of multibyte UTF-8
    // sequences pass unchanged.
    const auto plain = [](unsigned char byte) { return byte >= 0x20 && byte != '"' && byte != '/' && byte != '\\'; };
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        // Runs of characters that stand as they are go in whole.
        std::size_t end = at;
        while (end < text.size() && plain(static_cast<unsigned char>(text[end])))
            ++end;
        out.append(text, at, end - at);
        // When the text ends in a plain run, nothing is left to escape.
        if (end == text.size())
            break;
        // Only the one byte at end is escaped before the next run starts.
        at = end + 1;
        const auto byte = static_cast<unsigned char>(text[end]);
        switch (byte) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '/': out += "\\/"; break;
        case '\\': out += "\\\\"; break;
        default: // the other control characters
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    out += '"';
}

void writeValue(std::string& out, const Variant& value);

void writeList(std::string& out, const VariantList& list)
{
    out += '[';
    // A comma goes before every element except the first.
    bool first = true;
    for (const Variant& element : list) {
        if (!first)
            out += ',';
        first = false;
        writeValue(out, element);
    }
    out += ']';
}

void writeMap(std::string& out, const VariantMap& map)
{
    out += '{';
    bool first = true;
    // std::map iterates in key order, so equal maps always give byte-identical JSON.
    for (const auto& entry : map) {
        if (!first)
            out += ',';
        first = false;
        writeEscaped(out, entry.first);
        out += ':';
        writeValue(out, entry.second);
    }
    out += '}';
}

void writeObject(std::string& out, const boost::shared_ptr<BaseAPI>& object)
{
    // An object goes out as its id string; a null pointer goes out as JSON null.
    if (object)
        writeEscaped(out, object->id());
    else
        out += "null";
}

void writeForm(std::string& out, const std::string& text) { writeEscaped(out, text); }
void writeForm(std::string& out, bool flag) { out += flag ? "true" : "false"; }
// Without the cast the byte would be appended as a character; with it, 65 is written as "65", not
// "A".
void writeForm(std::string& out, unsigned char number) { out += std::to_string(static_cast<unsigned>(number)); }
void writeForm(std::string& out, unsigned int number) { out += std::to_string(number); }
void writeForm(std::string& out, std::uint64_t number) { out += std::to_string(number); }
void writeForm(std::string& out, const boost::shared_ptr<BaseAPI>& object) { writeObject(out, object); }
void writeForm(std::string& out, const VariantList& list) { writeList(out, list); }
void writeForm(std::string& out, const VariantMap& map) { writeMap(out, map); }
void writeForm(std::string& out, const Variant& value) { writeValue(out, value); }

// Writes value when it holds T or boost::optional<T>.
template <typename T>
bool writeIfHeld(std::string& out, const Variant& value)
{
    if (const T* held = value.getIf<T>()) {
        writeForm(out, *held);
        return true;
    }
    // An empty optional is written as null.
    if (const boost::optional<T>* held = value.getIf<boost::optional<T>>()) {
        if (*held)
            writeForm(out, **held);
        else
            out += "null";
        return true;
    }
    return false;
}

void writeValue(std::string& out, const Variant& value)
{
    // A JSON null as read is written back as null, so that a value echoed to
    // the page keeps its JSON form.
    if (value.isNull() || value.isNone()) {
        out += "null";
        return;
    }
    // Each check matches only the exact held type; a nested Variant recurses through writeValue.
    if (writeIfHeld<std::string>(out, value) || writeIfHeld<bool>(out, value) ||
        writeIfHeld<unsigned char>(out, value) || writeIfHeld<unsigned int>(out, value) ||
        writeIfHeld<std::uint64_t>(out, value) || writeIfHeld<boost::shared_ptr<BaseAPI>>(out, value) ||
        writeIfHeld<VariantList>(out, value) || writeIfHeld<VariantMap>(out, value) ||
        writeIfHeld<Variant>(out, value))
        return;
    // Held types outside this list, such as int or double, have no JSON form here.
    throw boost::bad_any_cast();
}

// Nesting of objects and arrays outside strings, without parsing: the reader
// and the conversion below recurse once per level.
void checkNesting(const std::string& json)
{
    std::size_t depth = 0;
    // Counted only so that the error can name the line.
    std::size_t line = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        if (c == '\n')
            ++line;
        // Inside a string, brackets do not count, and an escaped quote such as \" does not end it.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            // The 4097th unclosed bracket throws before the recursive parser sees the text.
            if (++depth > kMaxJsonNesting)
                throw boost::property_tree::json_parser_error("nesting too deep", "", line);
            break;
        case ']':
        case '}':
            // Extra closers do not drive the count below zero; read_json reports them.
            if (depth > 0)
                --depth;
            break;
        default: break;
        }
    }
}

Variant scalarValue(const std::string& text)
{
    // A property tree keeps only text, so a JSON string "true" also becomes a bool, as do TRUE and
    // False.
    if (boost::algorithm::iequals(text, "true"))
        return true;
    if (boost::algorithm::iequals(text, "false"))
        return false;
    // Held as boost::none, so isNone() is true and writeValue writes null again.
    if (boost::algorithm::iequals(text, "null"))
        return boost::none;
    return text;
}

VariantMap treeToMap(const boost::property_tree::ptree& tree)
{
    VariantMap map;
    for (const auto& child : tree) {
        const std::string& text = child.second.data();
        // Objects and arrays carry empty data and recurse; a JSON "" value has empty data as well
        // and becomes an empty map.
        if (text.empty())
            map[child.first] = treeToMap(child.second);
        else
            map[child.first] = scalarValue(text);
    }
    return map;
}

} // namespace

std::string variantToJson(const Variant& value)
{
    std::string out;
    writeValue(out, value);
    return out;
}

std::string variantMapToJson(const VariantMap& map)
{
    std::string out;
    writeMap(out, map);
    return out;
}

VariantMap jsonToVariantMap(const std::string& json)
{
    // Run first because read_json and treeToMap both recurse once per level, so very deep input
    // would otherwise go that deep.
    checkNesting(json);
    boost::property_tree::ptree tree;
    std::istringstream in(json);
    boost::property_tree::read_json(in, tree);
    return treeToMap(tree);
}

} // namespace HV
