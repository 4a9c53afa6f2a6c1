/*
 * Holds the Device objects of one engine. refreshDevices rebuilds the storage from the engine's
 * device list, with one Device per role each device supports, and then tells every phone. Each
 * Device query or command comes back here through apply. apply resolves the Device to its engine
 * id and role and locks the engine, turning a failure at either step into a not-found or
 * EngineNotInitialized result. Engine and phone manager are held weakly, so without an engine the
 * lists stay empty and every operation fails.
 */
#include "HVDeviceManager.h"

#include "HVPhoneAPI.h"
#include "HVPhoneManager.h"
#include "HVSimpleLogger.h"

#include <boost/make_shared.hpp>

namespace HV {

DeviceManager::DeviceManager()
{
    HV_TRACE_ENTRY();
}

DeviceManager::~DeviceManager()
{
    HV_TRACE_ENTRY();
}

void DeviceManager::init(EnvironmentManager::Environment env)
{
    HV_TRACE_ENTRY();
    m_engine = env.m_engine;
    m_phoneManager = env.m_phoneManager;
    // Refreshing at once means devices are listed as soon as init returns.
    refreshDevices();
}

void DeviceManager::refreshDevices()
{
    HV_TRACE_ENTRY();
    // Clearing drops the storage's ownership of every Device; a Device still held elsewhere then
    // has no identifier, so its valid() is false and its commands get not-found.
    m_storage.clear();
    if (const boost::shared_ptr<Engine> engine = m_engine.lock()) {
        engine->refreshDevices();
        const std::vector<Engine::DeviceInfo> devices = engine->devices();
        HV_LOG_DEBUG("Engine devices: " << devices);
        for (const Engine::DeviceInfo& info : devices) {
            if (info.isCaptureDevice)
                createAndStoreDevice(Device::Capture, info);
            if (info.isPlaybackDevice)
                createAndStoreDevice(Device::Playback, info);
        }
    }
    // Phones are told even when the engine is gone and the list stayed empty.
    onDevicesRefreshed();
}

void DeviceManager::createAndStoreDevice(Device::Type type, const Engine::DeviceInfo& info)
{
    HV_TRACE_ENTRY(type, info);
    // The identifier pairs the engine device id with the role, so one device that both captures
    // and plays gives two entries, while a repeated id and role in the engine list is skipped.
    const Traits::Identifier key(info.deviceId, type);
    if (m_storage.find(key))
        return;
    // shared_from_this requires this manager to be owned by a boost::shared_ptr; each Device keeps
    // only a weak link to it.
    const boost::shared_ptr<Device> device = boost::make_shared<Device>(type, info.name, shared_from_this());
    // The storage key comes from m_nextKey, which only grows, so a key is not reused across
    // refreshes.
    m_storage.store(m_nextKey++, device);
    m_storage.link(*device, key);
}

void DeviceManager::onDevicesRefreshed()
{
    HV_TRACE_ENTRY();
    if (const boost::shared_ptr<PhoneManager> phones = m_phoneManager.lock())
        phones->foreach([](const boost::shared_ptr<API::Phone>& phone) { phone->onDevicesRefreshed(); });
}

void DeviceManager::onActiveDeviceChanged(const std::string& type)
{
    HV_TRACE_ENTRY(type);
    if (const boost::shared_ptr<PhoneManager> phones = m_phoneManager.lock())
        phones->foreach([&type](const boost::shared_ptr<API::Phone>& phone) { phone->onActiveDeviceChanged(type); });
}

std::vector<boost::shared_ptr<Device>> DeviceManager::filterDevices(Device::Type type) const
{
    HV_TRACE_ENTRY(type);
    return m_storage.elements([type](const boost::shared_ptr<Device>& device) { return device->type() == type; });
}

std::vector<boost::shared_ptr<Device>> DeviceManager::captureDevices() const
{
    return filterDevices(Device::Capture);
}

std::vector<boost::shared_ptr<Device>> DeviceManager::playbackDevices() const
{
    return filterDevices(Device::Playback);
}

Status DeviceManager::deviceNotFound(const Device& device)
{
    // Any role other than Capture maps to the playback code.
    return Status(device.type() == Device::Capture ? Status::Code::CaptureDeviceNotFound
                                                   : Status::Code::PlaybackDeviceNotFound);
}

template <typename R>
R DeviceManager::apply(const Device& device, const Operation<R>& operation)
{
    HV_TRACE_ENTRY();
    R result;
    const boost::optional<Traits::Identifier> key = m_storage.identifier(device);
    if (!key) {
        result = deviceNotFound(device);
        return result;
    }
    const boost::shared_ptr<Engine> engine = m_engine.lock();
    if (!engine) {
        result = Status(Status::Code::EngineNotInitialized);
        return result;
    }
    // key->first is the engine's device id; the role goes to the engine as a value cast of
    // Device::Type, where Capture is 0 and Playback is 1.
    result = operation(key->first, static_cast<Engine::DeviceType>(device.type()), *engine);
    return result;
}

// The template is defined only in this file, so these explicit instantiations provide the three
// result types that the operations below use.
template Status DeviceManager::apply<Status>(const Device&, const Operation<Status>&);
template Result<bool> DeviceManager::apply<Result<bool>>(const Device&, const Operation<Result<bool>>&);
template Result<unsigned int> DeviceManager::apply<Result<unsigned int>>(const Device&,
                                                                       const Operation<Result<unsigned int>>&);

Status DeviceManager::activateDevice(Device& device, bool doRaiseEvent)
{
    HV_TRACE_ENTRY(doRaiseEvent);
    return apply<Status>(device, [this, &device, doRaiseEvent](int deviceId, Engine::DeviceType role, Engine& engine) {
        Status result;
        // Activation runs only when the device is not already reported active; a failed query also
        // leads to activation. When the device is already active, the default-constructed Status
        // is returned.
        const Result<bool> active = isActiveDevice(device);
        if (!(active.status().isSuccess() && active.hasElement() && active.get()))
            result = engineMemberInvoke(engine, role, &Engine::DeviceOperations::activate, deviceId);
        // The event goes out whenever doRaiseEvent is set, whatever the activation result.
        if (doRaiseEvent)
            onActiveDeviceChanged(device.typeName());
        return result;
    });
}

Result<bool> DeviceManager::isActiveDevice(const Device& device)
{
    HV_TRACE_ENTRY();
    return apply<Result<bool>>(device, [](int deviceId, Engine::DeviceType role, Engine& engine) {
        const Result<int> active = engineMemberInvoke(engine, role, &Engine::DeviceOperations::active);
        if (!active.status().isSuccess())
            return Result<bool>(active.status());
        // The engine reports one active id per role; for example, active 3 and device 3 give true,
        // while active 5 or no element gives false.
        return Result<bool>(active.hasElement() && active.get() == deviceId);
    });
}

bool DeviceManager::isDeviceValid(const Device& device) const
{
    HV_TRACE_ENTRY();
    // Only storage membership counts; the engine is not asked.
    return !!m_storage.identifier(device);
}

Result<bool> DeviceManager::isDeviceMuted(const Device& device)
{
    HV_TRACE_ENTRY();
    return apply<Result<bool>>(device, [](int deviceId, Engine::DeviceType role, Engine& engine) {
        return engineMemberInvoke(engine, role, &Engine::DeviceOperations::isMuted, deviceId);
    });
}

Status DeviceManager::muteDevice(const Device& device, bool flag)
{
    HV_TRACE_ENTRY(flag);
    return apply<Status>(device, [flag](int deviceId, Engine::DeviceType role, Engine& engine) {
        return engineMemberInvoke(engine, role, &Engine::DeviceOperations::mute, deviceId, flag);
    });
}

Result<unsigned int> DeviceManager::getDeviceVolume(const Device& device)
{
    HV_TRACE_ENTRY();
    return apply<Result<unsigned int>>(device, [](int deviceId, Engine::DeviceType role, Engine& engine) {
        return engineMemberInvoke(engine, role, &Engine::DeviceOperations::getVolume, deviceId);
    });
}

Status DeviceManager::setDeviceVolume(const Device& device, unsigned int volume)
{
    HV_TRACE_ENTRY(volume);
    return apply<Status>(device, [volume](int deviceId, Engine::DeviceType role, Engine& engine) {
        return engineMemberInvoke(engine, role, &Engine::DeviceOperations::setVolume, deviceId, volume);
    });
}

void DeviceManager::onVolumeChanged(const int deviceId, unsigned int volume, bool isMuted, Device::Type deviceType)
{
    HV_TRACE_ENTRY(deviceId, volume, isMuted, deviceType);
    // The event reaches the Device linked to this id and role; an unknown pair, such as one from
    // before a refresh, is ignored.
    if (const Device* device = m_storage.find(Traits::Identifier(deviceId, deviceType)))
        device->fireEvent("volumeChanged", VariantList{Variant(volume), Variant(isMuted)});
}

} // namespace HV
