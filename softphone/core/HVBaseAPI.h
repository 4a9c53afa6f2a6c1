#pragma once

#include "HVAPIBinding.h"
#include "HVVariant.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace HV {

// Base of every client-visible object: an object id, named properties read
// with "get", named methods called with "post", and events. An object must be
// owned by a boost::shared_ptr before it registers itself or fires an event.
class BaseAPI : public boost::enable_shared_from_this<BaseAPI> {
public:
    using Getter = std::function<Variant()>;
    using Handler = std::function<Variant(const Variant&)>;

    BaseAPI();
    // Leaves the registry.
    virtual ~BaseAPI();

    // The type name: "phone", "account", ...; the first part of the id.
    // Every object that registers overrides it.
    virtual std::string apiType() const;
    // <apiType>-<n>, n from one process-wide counter starting at 1.
    virtual std::string generateId() const;

    // Empty until registerSelf.
    const std::string& id() const;

    // Gives the object its id (once) and enters it into the registry; throws
    // boost::bad_weak_ptr when no shared_ptr owns the object.
    void registerSelf();
    void deregisterSelf();

    // The getter's or handler's value; an empty Variant for a name that is not
    // in the table. Whatever a getter, a handler or an argument conversion
    // throws passes to the caller.
    Variant getProperty(const std::string& property) const;
    Variant callMethod(const std::string& method, const Variant& args);

    // The names in the two tables, sorted.
    std::vector<std::string> propertyNames() const;
    std::vector<std::string> methodNames() const;

    // Writes {"event": {"data": data, "name": name, "objectId": id}} to the
    // event sink before returning; throws boost::bad_weak_ptr when no
    // shared_ptr owns the object.
    void fireEvent(const std::string& name, const VariantList& data);

    // Makes a Face, owns it, registers it, then fills its tables with its
    // registerMethods().
    template <typename Face, typename... Args>
    static boost::shared_ptr<BaseAPI> create(Args&&... args)
    {
        static_assert(std::is_base_of<BaseAPI, Face>::value, "a face derives from BaseAPI");
        const boost::shared_ptr<Face> face(new Face(std::forward<Args>(args)...));
        face->registerSelf();
        face->registerMethods();
        return face;
    }

protected:
    // Binds name to a getter of the derived class: a member without parameter
    // returning bool, unsigned int, std::string, VariantList, VariantMap,
    // boost::optional<VariantMap>, an object reference or a Variant. A name
    // registered again replaces its getter.
    template <typename Member>
    void addProperty(const std::string& name, Member getter)
    {
        using Traits = Binding::MemberTraits<Member>;
        using Class = typename Traits::Class;
        static_assert(std::is_base_of<BaseAPI, Class>::value, "a getter is a member of a face");
        static_assert(Traits::arity == 0, "a getter takes no parameter");
        Class* const self = static_cast<Class*>(this);
        m_properties[name] = [self, getter]() { return Binding::toVariant((self->*getter)()); };
    }

    // Binds name to a method of the derived class: a member without parameter
    // or with one of const VariantMap&, std::string, unsigned int, bool or
    // const Result<Options>&, returning void or a getter's result type.
    template <typename Member>
    void addMethod(const std::string& name, Member method)
    {
        using Class = typename Binding::MemberTraits<Member>::Class;
        static_assert(std::is_base_of<BaseAPI, Class>::value, "a method is a member of a face");
        Class* const self = static_cast<Class*>(this);
        m_methods[name] = [self, method](const Variant& args) { return Binding::invoke(self, method, args); };
    }

    std::string m_id;
    std::unordered_map<std::string, Getter> m_properties;
    std::unordered_map<std::string, Handler> m_methods;
};

// Base of an entity that has a client-visible object (phone, account, device,
// call). The object is made on the first api() call by the createApi
// overload for T (found by argument-dependent lookup) and lives as long as the
// entity; the object refers back to the entity weakly. Main event loop only.
template <typename T>
struct EntityBase : public boost::enable_shared_from_this<T> {
    boost::shared_ptr<BaseAPI> api()
    {
        if (!m_api)
            m_api = createApi(this->shared_from_this());
        return m_api;
    }

    // Fires the event on the entity's object; nothing when no client has
    // obtained the object yet.
    void fireEvent(const std::string& name, const VariantList& data) const
    {
        if (m_api)
            m_api->fireEvent(name, data);
    }

    boost::shared_ptr<BaseAPI> m_api;
};

} // namespace HV
