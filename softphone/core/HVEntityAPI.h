#pragma once

#include "HVBaseAPI.h"
#include "HVBaseEventLoop.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>
#include <string>
#include <type_traits>

namespace HV {

// Base of the client-visible object of an entity (phone, account, device,
// call). It refers to its entity weakly; each member hands its work to the
// main event loop with onEntity and waits for it. Its members must not be
// called on the main event loop thread.
template <typename Entity>
class EntityAPI : public BaseAPI {
protected:
    explicit EntityAPI(const boost::shared_ptr<Entity>& entity) : m_entity(entity) {}

    // Runs operation(entity, args...) on the main event loop and returns its
    // result; the value-initialised result (empty text, false, 0, empty list,
    // map, optional or pointer) when the entity has gone. operation is a
    // member of Entity or a callable taking Entity&. The arguments are passed
    // by reference: they outlive the wait.
    template <typename Operation, typename... Args>
    auto onEntity(Operation operation, const Args&... args) const
        -> std::decay_t<std::invoke_result_t<Operation, Entity&, const Args&...>>
    {
        using R = std::decay_t<std::invoke_result_t<Operation, Entity&, const Args&...>>;
        const std::function<R()> work = [this, &operation, &args...]() -> R {
            const boost::shared_ptr<Entity> entity = m_entity.lock();
            if (!entity)
                return R();
            return std::invoke(operation, *entity, args...);
        };
        return BaseEventLoop<__MainEventLoop>::instance()->template call<R>(work);
    }

    // Binds name to a getter of the entity, run with onEntity: a member
    // without parameter with a result of a getter's type (see addProperty);
    // an overloaded member is named with a cast to the one meant.
    template <typename Member>
    void addEntityProperty(const std::string& name, Member getter)
    {
        using Traits = Binding::MemberTraits<Member>;
        static_assert(std::is_base_of<typename Traits::Class, Entity>::value, "a getter is a member of the entity");
        static_assert(Traits::arity == 0, "a getter takes no parameter");
        this->m_properties[name] = [this, getter]() { return Binding::toVariant(onEntity(getter)); };
    }

    // Binds name to a method of the entity, run with onEntity; its parameter
    // and result are those of addMethod. The argument is converted on the
    // calling thread, before the work is handed to the main event loop.
    template <typename Member>
    void addEntityMethod(const std::string& name, Member method)
    {
        static_assert(std::is_base_of<typename Binding::MemberTraits<Member>::Class, Entity>::value,
                      "a method is a member of the entity");
        this->m_methods[name] = [this, method](const Variant& args) {
            return Binding::invokeWith<Member>(
                [this, method](const auto&... value) { return onEntity(method, value...); }, args);
        };
    }

    boost::weak_ptr<Entity> m_entity;
};

} // namespace HV
