#pragma once

#include "HVResult.h"
#include "HVVariant.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace HV {

class BaseAPI;

// How the members of client-visible objects meet the wire: a member's result
// becomes a Variant, a request's argument becomes the member's parameter.
namespace Binding {

template <typename T>
struct AlwaysFalse : std::false_type {};

// Class, result and parameters of a pointer to member function.
template <typename Member>
struct MemberTraits;

template <typename C, typename R, typename... A>
struct MemberTraits<R (C::*)(A...)> {
    using Class = C;
    using Result = R;
    using Parameters = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <typename C, typename R, typename... A>
struct MemberTraits<R (C::*)(A...) const> : MemberTraits<R (C::*)(A...)> {};

template <typename T>
struct IsObjectReference : std::false_type {};

template <typename T>
struct IsObjectReference<boost::shared_ptr<T>> : std::is_base_of<BaseAPI, T> {};

// The result types that have a wire form.
template <typename T>
struct IsWireResult
    : std::integral_constant<bool, std::is_same<T, bool>::value || std::is_same<T, unsigned int>::value ||
                                       std::is_same<T, std::string>::value || std::is_same<T, VariantList>::value ||
                                       std::is_same<T, VariantMap>::value ||
                                       std::is_same<T, boost::optional<VariantMap>>::value ||
                                       std::is_same<T, Variant>::value || IsObjectReference<T>::value> {};

// A member's result as the Variant that the response carries. An object
// reference is held as a pointer to the base, which the writer turns into the
// object's id.
template <typename R>
Variant toVariant(R&& value)
{
    using T = std::decay_t<R>;
    static_assert(IsWireResult<T>::value, "this result type has no wire form");
    if constexpr (IsObjectReference<T>::value)
        return Variant(boost::shared_ptr<BaseAPI>(std::forward<R>(value)));
    else
        return Variant(std::forward<R>(value));
}

// The conversion of a request's argument to a parameter of type P. Each one
// throws before the member runs when the argument is of the wrong kind:
// boost::bad_any_cast, boost::bad_lexical_cast or
// boost::numeric::bad_numeric_cast.
template <typename P>
struct Argument {
    static_assert(AlwaysFalse<P>::value, "no conversion of a request argument to this parameter type");
};

template <>
struct Argument<VariantMap> {
    static VariantMap from(const Variant& argument) { return argument.as<VariantMap>(); }
};

template <>
struct Argument<std::string> {
    static std::string from(const Variant& argument) { return argument.as<std::string>(); }
};

// A number, or decimal text up to 4294967295.
template <>
struct Argument<unsigned int> {
    static unsigned int from(const Variant& argument) { return argument.as<unsigned int>(); }
};

// A bool, or the text 0 or 1.
template <>
struct Argument<bool> {
    static bool from(const Variant& argument) { return argument.as<bool>(); }
};

// An option record read from a map: a map whose content is wrong for T does
// not throw; the Result carries the failure.
template <typename T>
struct Argument<Result<T>> {
    static Result<T> from(const Variant& argument) { return T::instance(argument.as<VariantMap>()); }
};

// Calls work and converts what it returns; void gives an empty Variant.
template <typename Work>
Variant resultOf(Work&& work)
{
    if constexpr (std::is_void<decltype(work())>::value) {
        work();
        return Variant();
    } else {
        return toVariant(work());
    }
}

// Calls call with the argument converted to the parameter of Member when
// Member takes one; an argument is ignored for a member without a parameter.
// The conversion throws before call runs.
template <typename Member, typename Call>
Variant invokeWith(const Call& call, const Variant& argument)
{
    using Traits = MemberTraits<Member>;
    static_assert(Traits::arity <= 1, "a method takes at most one parameter");
    if constexpr (Traits::arity == 0) {
        (void)argument;
        return resultOf([&call] { return call(); });
    } else {
        using Parameter = std::decay_t<std::tuple_element_t<0, typename Traits::Parameters>>;
        const Parameter value = Argument<Parameter>::from(argument);
        return resultOf([&call, &value] { return call(value); });
    }
}

// Calls member on self (see invokeWith).
template <typename Class, typename Member>
Variant invoke(Class* self, Member member, const Variant& argument)
{
    return invokeWith<Member>([self, member](const auto&... value) { return (self->*member)(value...); }, argument);
}

} // namespace Binding
} // namespace HV
