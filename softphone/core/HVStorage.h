#pragma once

#include "HVSimpleLogger.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace HV {

// The entities a manager owns, by key, and the links between the entities and
// the integer ids the SIP engine gives them, unique both ways. Traits names
// Entity, Key (ordered by its operator<) and Identifier.
//
// The two tables are independent: store does not link and remove does not
// unlink. A link records the entity's address only and keeps nothing alive.
// Main event loop only; no locks. An entity destroyed by the storage may call
// back into it from its destructor.
template <typename Traits>
class Storage {
public:
    using Entity = typename Traits::Entity;
    using Key = typename Traits::Key;
    using Identifier = typename Traits::Identifier;
    using EntityPtr = boost::shared_ptr<Entity>;
    using Predicate = std::function<bool(const EntityPtr&)>;

    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() { clear(); }

    // Releases every entity, then drops every link: an entity destroyed here
    // still finds its identifier.
    void clear()
    {
        HV_TRACE_ENTRY();
        std::map<Key, EntityPtr> released;
        released.swap(m_entities);
        released.clear();
        m_byIdentifier.clear();
        m_byEntity.clear();
    }

    EntityPtr find(const Key& key) const
    {
        HV_TRACE_ENTRY();
        const auto found = m_entities.find(key);
        return found == m_entities.end() ? EntityPtr() : found->second;
    }

    // The entity linked to identifier, not owned; nullptr when none.
    Entity* find(const Identifier& identifier) const
    {
        HV_TRACE_ENTRY();
        const auto found = m_byIdentifier.find(identifier);
        return found == m_byIdentifier.end() ? nullptr : found->second;
    }

    // Adds the entry, or replaces the entity of an equal key.
    void store(const Key& key, const EntityPtr& entity)
    {
        HV_TRACE_ENTRY();
        EntityPtr previous = entity;
        m_entities[key].swap(previous);
        previous.reset();
    }

    // Erases the entry; the entity's link stays.
    void remove(const Key& key)
    {
        HV_TRACE_ENTRY();
        const auto found = m_entities.find(key);
        if (found == m_entities.end())
            return;
        const EntityPtr released = std::move(found->second);
        m_entities.erase(found);
    }

    boost::optional<Identifier> identifier(const Entity& entity) const
    {
        HV_TRACE_ENTRY();
        const auto found = m_byEntity.find(&entity);
        if (found == m_byEntity.end())
            return boost::none;
        return found->second;
    }

    // false, changing nothing, when either side is linked already.
    bool link(const Entity& entity, const Identifier& identifier)
    {
        HV_TRACE_ENTRY();
        if (m_byEntity.count(&entity) != 0 || m_byIdentifier.count(identifier) != 0)
            return false;
        m_byEntity.emplace(&entity, identifier);
        // Entities are never const objects; the storage hands them back for
        // their owners to act on.
        m_byIdentifier.emplace(identifier, const_cast<Entity*>(&entity));
        return true;
    }

    // false when the entity has no link.
    bool unlink(const Entity& entity)
    {
        HV_TRACE_ENTRY();
        const auto found = m_byEntity.find(&entity);
        if (found == m_byEntity.end())
            return false;
        m_byIdentifier.erase(found->second);
        m_byEntity.erase(found);
        return true;
    }

    // The entities accepted by predicate, in key order. The predicate is
    // called once per entity and may act on it, even store or remove entries:
    // the walk goes on after the key it has just visited.
    std::vector<EntityPtr> elements(const Predicate& predicate) const
    {
        HV_TRACE_ENTRY();
        std::vector<EntityPtr> accepted;
        accepted.reserve(m_entities.size());
        for (auto entry = m_entities.begin(); entry != m_entities.end();) {
            const Key key = entry->first;
            const EntityPtr entity = entry->second;
            if (predicate(entity))
                accepted.push_back(entity);
            entry = m_entities.upper_bound(key);
        }
        return accepted;
    }

private:
    std::map<Key, EntityPtr> m_entities;
    std::map<Identifier, Entity*> m_byIdentifier;
    std::map<const Entity*, Identifier> m_byEntity;
};

} // namespace HV
