#pragma once

#include "HVAccountOptions.h"
#include "HVBaseAPI.h"
#include "HVEntityAPI.h"
#include "HVEnvironmentManager.h"
#include "HVResult.h"
#include "HVStatus.h"
#include "HVVariant.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace HV {

class AccountManager;
class DeviceManager;
class Engine;

namespace API {

// The phone of one client context in one engine environment. It reports and
// changes the settings of its environment's engine, lists the environment's
// devices and creates accounts for its context; everything it reads is asked
// anew. It fires "devicesRefreshed" and "activeDeviceChanged" on its
// client-visible object once a client has it. Main event loop only.
class Phone : public EntityBase<Phone> {
public:
    // The client-visible object "phone-<n>": its properties and methods are the
    // phone's members, run on the main event loop while the caller waits;
    // defaults once the phone has gone.
    class API : public EntityAPI<Phone> {
    public:
        explicit API(const boost::shared_ptr<Phone>& phone);

        std::string apiType() const override;
        void registerMethods();
    };

    Phone(const std::string& contextId, EnvironmentManager::Environment env);
    virtual ~Phone();

    // The engine's state text.
    std::string state() const;
    // The status of the last change, as the page sees it.
    boost::optional<VariantMap> error() const;
    std::string contextId() const;
    // The objects of the environment's devices of a role.
    VariantList captureDevices() const;
    VariantList playbackDevices() const;
    // {"name", "priority"} per engine codec, in the engine's order.
    VariantList codecs() const;
    unsigned int ptime() const;
    bool silenceSupression() const;
    bool autoEchoCancellation() const;
    bool autoGainControl() const;

    // The object of the account of these options for this context, or empty
    // with the reason in error().
    boost::shared_ptr<BaseAPI> createAccount(const Result<Options::Account>& options);
    // Rebuilds the environment's device list; every phone of the environment
    // fires "devicesRefreshed".
    void refreshDevices();

    // Changes: each records its status and answers whether it is a success.
    // setCodecPriority {"name": text, "priority": number}: status 32 without
    // a name, 33 without a priority.
    bool setCodecPriority(const VariantMap& args);
    bool setPtime(unsigned int ptime);
    bool setSilenceSupression(bool isEnabled);
    bool setAutoEchoCancellation(bool isEnabled);
    bool setAutoGainControl(bool isEnabled);

    void onDevicesRefreshed();
    void onActiveDeviceChanged(const std::string& type);

private:
    // Records status as the last result and answers whether it is a success.
    bool record(const Status& status);

    std::string m_contextId;
    Status m_last_result;
    boost::shared_ptr<AccountManager> m_accountManager;
    boost::shared_ptr<DeviceManager> m_deviceManager;
    boost::shared_ptr<Engine> m_engine;
};

boost::shared_ptr<BaseAPI> createPhoneApi(boost::shared_ptr<Phone> phone);
boost::shared_ptr<BaseAPI> createApi(const boost::shared_ptr<Phone>& phone);

} // namespace API
} // namespace HV
