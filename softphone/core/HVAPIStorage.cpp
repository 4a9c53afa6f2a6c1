/*
 * Keeps the single registry instance, which is created on first use and never freed, and a map
 * from id to weak reference guarded by a recursive mutex. Entries are weak, so an object whose
 * last owner has gone reads as absent before its destructor erases the entry. Adding keeps the
 * first live holder of an id, and the two-argument removal erases an entry only when it belongs to
 * the given object.
 */
#include "HVAPIStorage.h"

#include "HVBaseAPI.h"
#include "HVSimpleLogger.h"

namespace HV {

boost::shared_ptr<APIStorage> APIStorage::sharedInstance()
{
    HV_TRACE_ENTRY_FREE();
    // Never destroyed: objects held by other statics deregister themselves
    // while statics are torn down at exit, in no fixed order.
    static const boost::shared_ptr<APIStorage>* const holder =
        new boost::shared_ptr<APIStorage>(new APIStorage());
    return *holder;
}

APIStorage* APIStorage::instance()
{
    HV_TRACE_ENTRY_FREE();
    return sharedInstance().get();
}

void APIStorage::addObject(const boost::shared_ptr<BaseAPI>& api)
{
    HV_TRACE_ENTRY(api);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::string& objectId = api->id();
    // An entry whose object has expired is not found here, so a new object with that id overwrites
    // it.
    if (getObject(objectId))
        return;
    m_objects[objectId] = api;
}

void APIStorage::removeObject(const std::string& objectId)
{
    HV_TRACE_ENTRY(objectId);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_objects.erase(objectId);
}

void APIStorage::removeObject(const std::string& objectId, const boost::weak_ptr<BaseAPI>& object)
{
    HV_TRACE_ENTRY(objectId);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_objects.find(objectId);
    if (found == m_objects.end())
        return;
    const boost::weak_ptr<BaseAPI>& entry = found->second;
    // Neither owner_before being true means both refer to the same control block; this also holds
    // for an expired pointer, which a comparison of lock() results would not match.
    if (!entry.owner_before(object) && !object.owner_before(entry))
        m_objects.erase(found);
}

boost::shared_ptr<BaseAPI> APIStorage::getObject(const std::string& objectId)
{
    HV_TRACE_ENTRY(objectId);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_objects.find(objectId);
    if (found == m_objects.end())
        return boost::shared_ptr<BaseAPI>();
    // Empty once the last owner has let go, even though the entry stays until the destructor
    // removes it.
    return found->second.lock();
}

} // namespace HV
