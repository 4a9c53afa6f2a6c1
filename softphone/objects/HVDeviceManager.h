#pragma once

#include "HVDevice.h"
#include "HVEngine.h"
#include "HVEnvironmentManager.h"
#include "HVResult.h"
#include "HVStatus.h"
#include "HVStorage.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace HV {

class PhoneManager;

// The audio devices of one engine environment: one device per endpoint and
// role, linked to the key (engine device id, role). It routes every device
// query and command to the capture or playback operation of its engine and
// tells the phones of its environment when the list was rebuilt or a device
// was activated. Main event loop only; no locks.
class DeviceManager : public boost::enable_shared_from_this<DeviceManager> {
public:
    // Devices are stored in the order the engine lists them (a running
    // number) and linked to their (engine device id, role).
    struct Traits {
        using Entity = Device;
        using Key = unsigned long;
        using Identifier = std::pair<int, Device::Type>;
    };

    template <typename R>
    using Operation = std::function<R(int deviceId, Engine::DeviceType deviceType, Engine& engine)>;

    DeviceManager();
    virtual ~DeviceManager();

    // Keeps the environment's engine and phone manager, then reads the list.
    void init(EnvironmentManager::Environment env);

    // Drops every device (their objects with them), reads the engine's list
    // again, makes a device per endpoint and role, then every phone of the
    // environment fires "devicesRefreshed".
    virtual void refreshDevices();
    // Stores a device of this role for info unless its key is stored already.
    void createAndStoreDevice(Device::Type type, const Engine::DeviceInfo& info);

    void onDevicesRefreshed();
    void onActiveDeviceChanged(const std::string& type);

    // The stored devices of a role, in the engine's order.
    std::vector<boost::shared_ptr<Device>> filterDevices(Device::Type type) const;
    std::vector<boost::shared_ptr<Device>> captureDevices() const;
    std::vector<boost::shared_ptr<Device>> playbackDevices() const;

    // Activates the device unless it is the active one already; then, with
    // doRaiseEvent, every phone fires "activeDeviceChanged", whatever the
    // engine answered.
    Status activateDevice(Device& device, bool doRaiseEvent);
    Result<bool> isActiveDevice(const Device& device);
    bool isDeviceValid(const Device& device) const;
    Result<bool> isDeviceMuted(const Device& device);
    Status muteDevice(const Device& device, bool flag);
    Result<unsigned int> getDeviceVolume(const Device& device);
    Status setDeviceVolume(const Device& device, unsigned int volume);

    // "volumeChanged" [volume, isMuted] on the object of the stored device
    // (deviceId, deviceType); nothing for a device that is not stored or has
    // no object yet.
    virtual void onVolumeChanged(const int deviceId, unsigned int volume, bool isMuted, Device::Type deviceType);

    // operation(engine device id, role, engine) for a stored device; else,
    // without calling it, status 25 (capture) or 26 (playback), or 3 when the
    // engine has gone.
    template <typename R>
    R apply(const Device& device, const Operation<R>& operation);

    // Status 25 for a capture device, 26 for any other role.
    static Status deviceNotFound(const Device& device);

private:
    Storage<Traits> m_storage;
    // Weak: the engine's callbacks hold this manager, and the phones hold it
    // too; the environment owns both.
    boost::weak_ptr<Engine> m_engine;
    boost::weak_ptr<PhoneManager> m_phoneManager;
    Traits::Key m_nextKey = 0;
};

} // namespace HV
