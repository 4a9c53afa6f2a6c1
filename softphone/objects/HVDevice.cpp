/*
 * A Device keeps only its role, its description and a weak link to its DeviceManager. Each query
 * and command locks that link and asks the manager, which maps the Device to the engine's id and
 * role. Queries turn any failure, a vanished manager included, into false or 0 and record nothing.
 * Commands store the manager's Status in m_last_result, which error() then reports. Device::API
 * exposes these members to clients under fixed property and method names.
 */
#include "HVDevice.h"

#include "HVDeviceManager.h"
#include "HVSimpleLogger.h"

#include <map>

namespace HV {

Device::Device(Type type, const std::string& description, const boost::shared_ptr<DeviceManager>& manager)
    : m_type(type), m_description(description), m_manager(manager)
{
    HV_TRACE_ENTRY(m_type, m_description);
}

Device::~Device()
{
    HV_TRACE_ENTRY(m_type, m_description);
}

Device::Type Device::type() const
{
    return m_type;
}

const std::string& Device::typeName(int type)
{
    // Function-local statics are built once and live for the program, so returning references to
    // them is valid; for example 1 gives "playback" and 7 gives "unknown".
    static const std::map<int, std::string> names{{Capture, "capture"}, {Playback, "playback"}};
    static const std::string unknown = "unknown";
    const auto found = names.find(type);
    return found == names.end() ? unknown : found->second;
}

std::string Device::typeName() const
{
    return typeName(m_type);
}

std::string Device::description() const
{
    HV_TRACE_ENTRY(m_description);
    return m_description;
}

bool Device::valid() const
{
    HV_TRACE_ENTRY();
    const boost::shared_ptr<DeviceManager> manager = m_manager.lock();
    // False once the manager is gone, or once a refresh has cleared the manager's storage, because
    // this object is then no longer linked.
    return manager && manager->isDeviceValid(*this);
}

boost::optional<VariantMap> Device::error() const
{
    HV_TRACE_ENTRY(m_last_result);
    return m_last_result.error();
}

bool Device::isActive()
{
    HV_TRACE_ENTRY();
    const boost::shared_ptr<DeviceManager> manager = m_manager.lock();
    if (!manager)
        return false;
    const Result<bool> active = manager->isActiveDevice(*this);
    // A success status without an element counts as not active, just like a failure.
    return active.status().isSuccess() && active.hasElement() && active.get();
}

bool Device::isMuted() const
{
    HV_TRACE_ENTRY();
    const boost::shared_ptr<DeviceManager> manager = m_manager.lock();
    if (!manager)
        return false;
    const Result<bool> muted = manager->isDeviceMuted(*this);
    return muted.status().isSuccess() && muted.hasElement() && muted.get();
}

unsigned int Device::getVolume() const
{
    HV_TRACE_ENTRY();
    const boost::shared_ptr<DeviceManager> manager = m_manager.lock();
    if (!manager)
        return 0;
    const Result<unsigned int> volume = manager->getDeviceVolume(*this);
    return volume.status().isSuccess() && volume.hasElement() ? volume.get() : 0;
}

VariantMap Device::getCapabilities() const
{
    HV_TRACE_ENTRY();
    // Both stay true when the manager is gone, so without a manager the capabilities are claimed
    // and nothing is asked.
    bool canControlMute = true;
    bool canControlVolume = true;
    if (const boost::shared_ptr<DeviceManager> manager = m_manager.lock()) {
        // Only UnsupportedCapability turns a capability off; any other failure, such as device not
        // found, leaves it true.
        canControlMute = manager->isDeviceMuted(*this).status().code() != Status::Code::UnsupportedCapability;
        canControlVolume = manager->getDeviceVolume(*this).status().code() != Status::Code::UnsupportedCapability;
    }
    return VariantMap{{"canControlMute", canControlMute}, {"canControlVolume", canControlVolume}};
}

bool Device::activate()
{
    HV_TRACE_ENTRY();
    const boost::shared_ptr<DeviceManager> manager = m_manager.lock();
    // Passing true makes the manager tell the phones that the active device changed. With no
    // manager, the recorded status is the capture or playback not-found code chosen by the role.
    m_last_result = manager ? manager->activateDevice(*this, true) : DeviceManager::deviceNotFound(*this);
    return m_last_result.isSuccess();
}

bool Device::mute(bool flag)
{
    HV_TRACE_ENTRY(flag);
    const boost::shared_ptr<DeviceManager> manager = m_manager.lock();
    m_last_result = manager ? manager->muteDevice(*this, flag) : DeviceManager::deviceNotFound(*this);
    return m_last_result.isSuccess();
}

bool Device::setVolume(unsigned int volume)
{
    HV_TRACE_ENTRY(volume);
    const boost::shared_ptr<DeviceManager> manager = m_manager.lock();
    m_last_result = manager ? manager->setDeviceVolume(*this, volume) : DeviceManager::deviceNotFound(*this);
    return m_last_result.isSuccess();
}

// The client-visible object.

Device::API::API(const boost::shared_ptr<Device>& device) : EntityAPI<Device>(device) {}

std::string Device::API::apiType() const
{
    return "device";
}

void Device::API::registerMethods()
{
    addEntityProperty("valid", &Device::valid);
    // The cast picks the non-static const overload returning std::string over the static
    // typeName(int).
    addEntityProperty("type", static_cast<std::string (Device::*)() const>(&Device::typeName));
    addEntityProperty("description", &Device::description);
    addEntityProperty("error", &Device::error);
    addEntityProperty("isActive", &Device::isActive);
    addEntityProperty("isMuted", &Device::isMuted);
    addEntityProperty("volume", &Device::getVolume);
    addEntityProperty("capabilities", &Device::getCapabilities);
    addEntityMethod("activate", &Device::activate);
    addEntityMethod("mute", &Device::mute);
    addEntityMethod("setVolume", &Device::setVolume);
}

boost::shared_ptr<BaseAPI> createDeviceApi(boost::shared_ptr<Device> device)
{
    return BaseAPI::create<Device::API>(device);
}

// Overload by device type that forwards to createDeviceApi.
boost::shared_ptr<BaseAPI> createApi(const boost::shared_ptr<Device>& device)
{
    return createDeviceApi(device);
}

} // namespace HV
