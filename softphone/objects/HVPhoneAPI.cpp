/*
 * Implements the page's phone object. Each read asks the engine or the device manager afresh and
 * converts the answer to variants. Each change forwards to the engine and records the returned
 * status, which error() reports until the next change. Accounts are created through the shared
 * account manager for this context. The phone keeps its own shared pointers to the account
 * manager, device manager and engine, so these outlive the environment table's clear at shut-down.
 * API binds the property and method names the page uses to these members.
 */
#include "HVPhoneAPI.h"

#include "HVAccountAPI.h"
#include "HVAccountManager.h"
#include "HVDeviceManager.h"
#include "HVEngine.h"
#include "HVSimpleLogger.h"

#include <vector>

namespace HV {
namespace API {
namespace {

VariantList deviceObjects(const std::vector<boost::shared_ptr<Device>>& devices)
{
    // The device manager's order, which is the engine's, is kept; a role with no devices gives an
    // empty list.
    VariantList objects;
    for (const boost::shared_ptr<Device>& device : devices)
        objects.push_back(Variant(device->api()));
    return objects;
}

} // namespace

Phone::Phone(const std::string& contextId, EnvironmentManager::Environment env) : m_contextId(contextId)
{
    HV_TRACE_ENTRY(contextId);
    // Of the environment's five objects, only these three are kept.
    m_accountManager = env.m_accountManager;
    m_deviceManager = env.m_deviceManager;
    m_engine = env.m_engine;
}

Phone::~Phone()
{
    HV_TRACE_ENTRY();
}

std::string Phone::state() const
{
    HV_TRACE_ENTRY();
    return m_engine->phoneState();
}

boost::optional<VariantMap> Phone::error() const
{
    HV_TRACE_ENTRY(m_last_result);
    return m_last_result.error();
}

std::string Phone::contextId() const
{
    HV_TRACE_ENTRY(m_contextId);
    return m_contextId;
}

VariantList Phone::captureDevices() const
{
    HV_TRACE_ENTRY();
    return deviceObjects(m_deviceManager->captureDevices());
}

VariantList Phone::playbackDevices() const
{
    HV_TRACE_ENTRY();
    return deviceObjects(m_deviceManager->playbackDevices());
}

VariantList Phone::codecs() const
{
    HV_TRACE_ENTRY();
    VariantList list;
    for (const Engine::CodecInfo& codec : m_engine->codecs())
        list.push_back(Variant(VariantMap{{"name", codec.name}, {"priority", codec.priority}}));
    return list;
}

unsigned int Phone::ptime() const
{
    HV_TRACE_ENTRY();
    return m_engine->ptime();
}

bool Phone::silenceSupression() const
{
    HV_TRACE_ENTRY();
    return m_engine->silenceSupression();
}

bool Phone::autoEchoCancellation() const
{
    HV_TRACE_ENTRY();
    return m_engine->autoEchoCancellation();
}

bool Phone::autoGainControl() const
{
    HV_TRACE_ENTRY();
    return m_engine->autoGainControl();
}

boost::shared_ptr<BaseAPI> Phone::createAccount(const Result<Options::Account>& options)
{
    HV_TRACE_ENTRY(options);
    // Options that failed to parse never reach the account manager; the page finds their status in
    // error().
    if (!record(options.status()))
        return boost::shared_ptr<BaseAPI>();
    const Result<boost::shared_ptr<Account>> account = m_accountManager->account(contextId(), options.get());
    // A success here overwrites any earlier error, so error() describes this call.
    if (!record(account.status()))
        return boost::shared_ptr<BaseAPI>();
    return account.get()->api();
}

void Phone::refreshDevices()
{
    HV_TRACE_ENTRY();
    // The status is not recorded here, so error() still holds the previous change.
    m_deviceManager->refreshDevices();
}

bool Phone::setCodecPriority(const VariantMap& args)
{
    HV_TRACE_ENTRY();
    const boost::optional<std::string> name = variantMapValue<std::string>(args, "name");
    const boost::optional<unsigned int> priority = variantMapValue<unsigned int>(args, "priority");
    // The name is checked first: {"priority": 3} records CodecNameNotSpecified, and {"name": "x"}
    // records CodecPriorityNotSpecified.
    if (!name)
        return record(Status(Status::Code::CodecNameNotSpecified));
    if (!priority)
        return record(Status(Status::Code::CodecPriorityNotSpecified));
    // Only the engine's status is recorded; an unknown codec name is for the engine to judge.
    return record(m_engine->setCodecPriority(*name, *priority));
}

bool Phone::setPtime(unsigned int ptime)
{
    HV_TRACE_ENTRY(ptime);
    return record(m_engine->setPtime(ptime));
}

bool Phone::setSilenceSupression(bool isEnabled)
{
    HV_TRACE_ENTRY(isEnabled);
    return record(m_engine->setSilenceSupression(isEnabled));
}

bool Phone::setAutoEchoCancellation(bool isEnabled)
{
    HV_TRACE_ENTRY(isEnabled);
    return record(m_engine->setAutoEchoCancellation(isEnabled));
}

bool Phone::setAutoGainControl(bool isEnabled)
{
    HV_TRACE_ENTRY(isEnabled);
    return record(m_engine->setAutoGainControl(isEnabled));
}

void Phone::onDevicesRefreshed()
{
    HV_TRACE_ENTRY();
    fireEvent("devicesRefreshed", VariantList());
}

void Phone::onActiveDeviceChanged(const std::string& type)
{
    HV_TRACE_ENTRY(type);
    // The role text is passed as the event's only argument.
    fireEvent("activeDeviceChanged", VariantList{Variant(type)});
}

bool Phone::record(const Status& status)
{
    // Reads never call this, so error() reflects only the most recent change or account request.
    m_last_result = status;
    return m_last_result.isSuccess();
}

// The client-visible object.

Phone::API::API(const boost::shared_ptr<Phone>& phone) : EntityAPI<Phone>(phone) {}

std::string Phone::API::apiType() const
{
    return "phone";
}

void Phone::API::registerMethods()
{
    // The property names match the members, except that the method "account" runs createAccount.
    addEntityProperty("state", &Phone::state);
    addEntityProperty("error", &Phone::error);
    addEntityProperty("contextId", &Phone::contextId);
    addEntityProperty("captureDevices", &Phone::captureDevices);
    addEntityProperty("playbackDevices", &Phone::playbackDevices);
    addEntityProperty("codecs", &Phone::codecs);
    addEntityProperty("ptime", &Phone::ptime);
    addEntityProperty("silenceSupression", &Phone::silenceSupression);
    addEntityProperty("autoEchoCancellation", &Phone::autoEchoCancellation);
    addEntityProperty("autoGainControl", &Phone::autoGainControl);
    addEntityMethod("account", &Phone::createAccount);
    addEntityMethod("refreshDevices", &Phone::refreshDevices);
    addEntityMethod("setCodecPriority", &Phone::setCodecPriority);
    addEntityMethod("setPtime", &Phone::setPtime);
    addEntityMethod("setSilenceSupression", &Phone::setSilenceSupression);
    addEntityMethod("setAutoEchoCancellation", &Phone::setAutoEchoCancellation);
    addEntityMethod("setAutoGainControl", &Phone::setAutoGainControl);
}

boost::shared_ptr<BaseAPI> createPhoneApi(boost::shared_ptr<Phone> phone)
{
    return BaseAPI::create<Phone::API>(phone);
}

boost::shared_ptr<BaseAPI> createApi(const boost::shared_ptr<Phone>& phone)
{
    // The by-reference pointer is copied into createPhoneApi's by-value parameter.
    return createPhoneApi(phone);
}

} // namespace API
} // namespace HV
