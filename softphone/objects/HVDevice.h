#pragma once

#include "HVBaseAPI.h"
#include "HVEntityAPI.h"
#include "HVStatus.h"
#include "HVVariant.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <string>

namespace HV {

class DeviceManager;

// One audio endpoint of one engine in one role. It keeps no engine state:
// every query and command goes through its manager, which knows the device's
// engine id and role. Made by the manager at each refresh of the device list
// and dropped at the next one. Main event loop only.
class Device : public EntityBase<Device> {
public:
    enum Type { Capture = 0, Playback = 1 };

    // The client-visible object "device-<n>": its properties and methods are the
    // device's members, run on the main event loop while the caller waits;
    // defaults once the device has gone.
    class API : public EntityAPI<Device> {
    public:
        explicit API(const boost::shared_ptr<Device>& device);

        std::string apiType() const override;
        void registerMethods();
    };

    Device(Type type, const std::string& description, const boost::shared_ptr<DeviceManager>& manager);
    virtual ~Device();

    Type type() const;
    // "capture", "playback", or "unknown" for another role value.
    std::string typeName() const;
    static const std::string& typeName(int type);
    std::string description() const;

    // Whether the manager still stores this device.
    bool valid() const;
    // The status of the last activate, mute or setVolume, as the page sees it.
    boost::optional<VariantMap> error() const;

    // Queries: false or 0 when the query fails; they record nothing.
    bool isActive();
    bool isMuted() const;
    unsigned int getVolume() const;
    // {"canControlMute", "canControlVolume"}: false only for an engine that
    // answers the query with "Unsupported capability".
    VariantMap getCapabilities() const;

    // Commands: each records the manager's status and answers whether it is a
    // success.
    bool activate();
    bool mute(bool flag);
    bool setVolume(unsigned int volume);

private:
    Status m_last_result;
    Type m_type;
    std::string m_description;
    // Weak: the manager owns its devices.
    boost::weak_ptr<DeviceManager> m_manager;
};

boost::shared_ptr<BaseAPI> createDeviceApi(boost::shared_ptr<Device> device);
boost::shared_ptr<BaseAPI> createApi(const boost::shared_ptr<Device>& device);

} // namespace HV
