#pragma once

#include <boost/any.hpp>
#include <boost/none.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace HV {

class Variant;

// Option sets and message bodies; keys ordered byte by byte.
using VariantMap = std::map<std::string, Variant>;
using VariantList = std::list<Variant>;

namespace detail {

template <typename T>
struct IsVariantNumber
    : std::integral_constant<bool, std::is_same<T, bool>::value || std::is_same<T, unsigned char>::value ||
                                       std::is_same<T, unsigned short>::value ||
                                       std::is_same<T, unsigned int>::value ||
                                       std::is_same<T, std::uint64_t>::value> {};

// Decimal text to a 64-bit number: boost::bad_lexical_cast for text that is no
// number, boost::numeric::negative_overflow for a negative one.
std::uint64_t parseUnsigned(const std::string& text);

template <typename T>
T narrow(std::uint64_t value)
{
    if constexpr (std::is_same<T, bool>::value) {
        if (value > 1)
            throw boost::numeric::positive_overflow();
        return value == 1;
    } else {
        return boost::numeric_cast<T>(value);
    }
}

} // namespace detail

// One value of a type chosen at run time. A default Variant holds nothing
// (null); a JSON null as read holds boost::none.
class Variant {
public:
    Variant() = default;
    Variant(const Variant&) = default;
    Variant(Variant&&) noexcept = default;
    Variant& operator=(const Variant&) = default;
    Variant& operator=(Variant&&) noexcept = default;

    // A text literal is held as std::string.
    Variant(const char* text) : m_value(std::string(text)) {}

    template <typename T, typename = std::enable_if_t<!std::is_same<std::decay_t<T>, Variant>::value &&
                                                      !std::is_same<std::decay_t<T>, boost::any>::value>>
    Variant(T&& value) : m_value(std::forward<T>(value))
    {
    }

    Variant& operator=(const char* text)
    {
        m_value = std::string(text);
        return *this;
    }

    template <typename T, typename = std::enable_if_t<!std::is_same<std::decay_t<T>, Variant>::value &&
                                                      !std::is_same<std::decay_t<T>, boost::any>::value>>
    Variant& operator=(T&& value)
    {
        m_value = std::forward<T>(value);
        return *this;
    }

    // Holds nothing.
    bool isNull() const noexcept { return m_value.empty(); }
    // Holds the none value (a JSON null as read).
    bool isNone() const noexcept { return m_value.type() == typeid(boost::none_t); }
    const std::type_info& type() const noexcept { return m_value.type(); }

    // The held value when it is exactly of type T, else nullptr; no copy.
    template <typename T>
    const T* getIf() const noexcept
    {
        return boost::any_cast<T>(&m_value);
    }

    // The held value as T. Numbers and bool are also read from held decimal
    // text; every other type only when held exactly.
    template <typename T>
    T as() const
    {
        if constexpr (detail::IsVariantNumber<T>::value) {
            if (const T* held = getIf<T>())
                return *held;
            if (const std::string* text = getIf<std::string>())
                return detail::narrow<T>(detail::parseUnsigned(*text));
            throw boost::bad_any_cast();
        } else {
            return boost::any_cast<T>(m_value);
        }
    }

    // True when the held type is T or as<T>() would succeed; never throws.
    template <typename T>
    bool is() const noexcept
    {
        if (m_value.type() == typeid(T))
            return true;
        if constexpr (detail::IsVariantNumber<T>::value) {
            try {
                (void)as<T>();
                return true;
            } catch (...) {
                return false;
            }
        }
        return false;
    }

private:
    boost::any m_value;
};

} // namespace HV

// The value under key when it is present and readable as T.
template <typename T>
boost::optional<T> variantMapValue(const HV::VariantMap& map, const std::string& key)
{
    const auto found = map.find(key);
    if (found == map.end() || !found->second.is<T>())
        return boost::none;
    return found->second.as<T>();
}

namespace HV {

// Compact JSON; throws boost::bad_any_cast for a value without JSON form.
std::string variantToJson(const Variant& value);
std::string variantMapToJson(const VariantMap& map);

// Every scalar is read as text except true, false and null (any letter case);
// objects and arrays become maps, array elements under the empty key. Throws
// boost::property_tree::json_parser_error on malformed or too deeply nested text.
VariantMap jsonToVariantMap(const std::string& json);

// The deepest nesting of objects and arrays that jsonToVariantMap accepts.
constexpr std::size_t kMaxJsonNesting = 4096;

} // namespace HV
