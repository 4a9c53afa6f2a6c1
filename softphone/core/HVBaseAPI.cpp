/*
 * Gives each object an id built from its type and a counter shared by all types, and enters it
 * into the registry through APIStorage. create() first calls registerSelf to set the id and add
 * the entry, then registerMethods to fill the property and method tables. getProperty and
 * callMethod look names up in those tables, and unknown names give an empty Variant. Events go to
 * the event sink with the object's id, and the destructor takes the object's own entry out of the
 * registry.
 */
#include "HVBaseAPI.h"

#include "HVAPIStorage.h"
#include "HVEventSink.h"
#include "HVSimpleLogger.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace HV {
namespace {

// Shared by every kind of object, so numbers are unique across kinds.
std::atomic<std::uint32_t> s_objectCounter{0};

// The keys are sorted because unordered_map iteration order is unspecified, which gives callers a
// stable listing.
template <typename Table>
std::vector<std::string> sortedNames(const Table& table)
{
    std::vector<std::string> names;
    for (const auto& entry : table)
        names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

BaseAPI::BaseAPI() { HV_TRACE_ENTRY(); }

BaseAPI::~BaseAPI()
{
    HV_TRACE_ENTRY(m_id);
    // The weak self-reference is expired by now but still names its control block, so the
    // ownership match in removeObject finds this object's entry.
    deregisterSelf();
}

std::string BaseAPI::apiType() const { return "object"; }

std::string BaseAPI::generateId() const
{
    HV_TRACE_ENTRY();
    // Pre-increment, so the first id is, for example, "phone-1"; the atomic counter gives
    // concurrent callers distinct numbers.
    return apiType() + "-" + std::to_string(++s_objectCounter);
}

const std::string& BaseAPI::id() const
{
    HV_TRACE_ENTRY(m_id);
    return m_id;
}

void BaseAPI::registerSelf()
{
    HV_TRACE_ENTRY(m_id);
    // The id is assigned only once; a repeated registerSelf keeps it, and addObject ignores the
    // duplicate while this object is alive.
    if (m_id.empty())
        m_id = generateId();
    APIStorage::instance()->addObject(shared_from_this());
}

void BaseAPI::deregisterSelf()
{
    HV_TRACE_ENTRY(m_id);
    // Only this object's own entry: an object whose id was refused because a
    // live one holds it must not take the other's entry with it.
    APIStorage::sharedInstance()->removeObject(m_id, weak_from_this());
}

Variant BaseAPI::getProperty(const std::string& property) const
{
    HV_TRACE_ENTRY(property);
    const auto found = m_properties.find(property);
    if (found == m_properties.end())
        return Variant();
    return found->second();
}

Variant BaseAPI::callMethod(const std::string& method, const Variant& args)
{
    HV_TRACE_ENTRY(method);
    const auto found = m_methods.find(method);
    if (found == m_methods.end())
        return Variant();
    // The handler converts args to the method's parameter type, and a conversion that throws does
    // so before the method runs.
    return found->second(args);
}

std::vector<std::string> BaseAPI::propertyNames() const
{
    HV_TRACE_ENTRY(m_id);
    return sortedNames(m_properties);
}

std::vector<std::string> BaseAPI::methodNames() const
{
    HV_TRACE_ENTRY(m_id);
    return sortedNames(m_methods);
}

void BaseAPI::fireEvent(const std::string& name, const VariantList& data)
{
    HV_TRACE_ENTRY(name);
    // Taking the owning pointer first makes an unowned object throw before anything is sent, and
    // it keeps the object alive while send runs.
    const boost::shared_ptr<BaseAPI> self = shared_from_this();
    if (const boost::shared_ptr<EventSink> sink = eventSink())
        sink->send(eventMessage(self->id(), name, data));
}

} // namespace HV
