#pragma once

#include "HVBaseAPI.h"
#include "HVBaseEventLoop.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>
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

    boost::weak_ptr<Entity> m_entity;
};

} // namespace HV
