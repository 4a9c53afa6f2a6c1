/*
 * Implements the root "softphone" object. init creates and registers one instance held in a
 * function-local static; destroy stops the downloader before dropping it. createPhone checks its
 * arguments, starts the requested engine's environment if needed, and asks that environment's
 * phone manager for the context's phone, all inside one call on the main event loop. Failures are
 * kept for the error property. switchTo accepts only a version installed as a folder, then sends
 * the exit signal after a one-second pause.
 */
#include "HVSoftphoneAPI.h"

#include "HVAutoUpdate.h"
#include "HVBaseEventLoop.h"
#include "HVCAList.h"
#include "HVDownloader.h"
#include "HVEnvironmentManager.h"
#include "HVExitSignal.h"
#include "HVLogger.h"
#include "HVPhoneAPI.h"
#include "HVPhoneManager.h"
#include "HVPlatform.h"
#include "HVProductVersion.h"
#include "HVSimpleLogger.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace HV {
namespace Softphone {
namespace {

// The one lasting strong reference to the root object; init and destroy run
// on the start-up thread only.
boost::shared_ptr<API>& root()
{
    static boost::shared_ptr<API> api;
    return api;
}

std::string asciiLower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The environment of the named engine, started with options unless it runs;
// status 2 for an unknown engine, 3 for one that does not start.
Result<EnvironmentManager::Environment> activeEnvironment(const std::string& engine, const VariantMap& options)
{
    Result<EnvironmentManager::Environment> found = EnvironmentManager::instance()->environment(engine);
    // An unknown engine name returns its failing status unchanged.
    if (!found.status().isSuccess())
        return found;
    EnvironmentManager::Environment env = found.get();
    // Activation is tried only for an engine that is not valid yet, and validity is checked again
    // afterwards. A start that fails therefore gives EngineNotInitialized, not a phone of an
    // unstarted engine.
    if (!env.m_engine->isValid()) {
        env.activate(options);
        if (!env.m_engine->isValid())
            return Result<EnvironmentManager::Environment>(Status(Status::Code::EngineNotInitialized));
    }
    return found;
}

} // namespace

API::API()
{
    HV_TRACE_ENTRY();
}

std::string API::apiType() const
{
    return "softphone";
}

std::string API::generateId() const
{
    return apiType();
}

std::string API::version() const
{
    HV_TRACE_ENTRY();
    return kProductVersion;
}

boost::optional<VariantMap> API::error() const
{
    HV_TRACE_ENTRY(m_last_result);
    return m_last_result.error();
}

Variant API::createPhone(const VariantMap& args)
{
    HV_TRACE_ENTRY();
    const boost::optional<std::string> contextId = variantMapValue<std::string>(args, "contextId");
    const boost::optional<std::string> engine = variantMapValue<std::string>(args, "engine");
    const boost::optional<std::string> version = variantMapValue<std::string>(args, "version");
    const boost::optional<std::string> browser = variantMapValue<std::string>(args, "browser");
    const boost::optional<std::string> date = variantMapValue<std::string>(args, "date");
    // Texts of the page's: each logged without its user information.
    HV_LOG_INFO("Browser: " << hideValueUserInfo(browser.value_or("unknown"))
                            << " Localtime: " << hideValueUserInfo(date.value_or("unknown")));

    Variant result;
    // The lambda writes result and m_last_result by reference; result is read only after the call
    // on the main loop returns.
    const std::function<void()> work = [&] {
        Status status;
        if (!version)
            status = Status(Status::Code::MandatoryParametersAbsent, "version is not specified");

        // The variable is optional. When it names a version other than the built one, a page
        // asking for exactly that expected version is told the package is malformed. Any page
        // asking for a version other than the built one is logged.
        const char* const expected = std::getenv("__HV_EXPECTED_SOFTPHONE_VERSION");
        if (status.isSuccess() && expected && expected != std::string(kProductVersion)) {
            if (*version == expected)
                status = Status(Status::Code::VersionMismatch,
                                std::string("Malformed softphone package: expected version ") + expected +
                                    ", actual " + kProductVersion);
            if (*version != kProductVersion)
                HV_LOG_WARN("Another version expected on client side. Current version "
                            << kProductVersion << ", requested " << hideValueUserInfo(*version));
        }

        // A missing or empty context id overrides any earlier status, a version mismatch included.
        if (!contextId || contextId->empty())
            status = Status(Status::Code::ContextIdNotSpecified);
        if (status.isSuccess() && !engine)
            status = Status(Status::Code::MandatoryParametersAbsent, "engine is not specified");

        if (status.isSuccess()) {
            const Result<EnvironmentManager::Environment> env = activeEnvironment(
                asciiLower(*engine), variantMapValue<VariantMap>(args, "engineOptions").value_or(VariantMap()));
            status = env.status();
            if (status.isSuccess())
                result = env.get().m_phoneManager->phone(*contextId, env.get())->api();
        }

        if (!status.isSuccess()) {
            HV_LOG_ERROR(status.what() << (status.details().empty() ? std::string() : ": " + status.details()));
            // Only failures are stored: a successful call leaves the previous error in place.
            m_last_result = status;
        }
    };
    BaseEventLoop<__MainEventLoop>::instance()->call<void>(work);
    return result;
}

bool API::setLogLevel(const VariantMap& args)
{
    HV_TRACE_ENTRY();
    bool known = true;
    if (const boost::optional<std::string> file = variantMapValue<std::string>(args, "file"))
        known = Logger::setFileLogLevel(*file) && known;
    if (const boost::optional<std::string> event = variantMapValue<std::string>(args, "event"))
        known = Logger::setEventLogLevel(*event) && known;
    return known;
}

bool API::switchTo(std::string version)
{
    HV_TRACE_ENTRY(version);
    // The page's text is compared with folder names only once it has the
    // form of one.
    if (!AutoUpdate::isVersionName(version))
        return false;
    const std::list<std::string> installed = AutoUpdate::findInstalledApplications(productBinDir().string());
    if (std::find(installed.begin(), installed.end(), version) == installed.end())
        return false;
    // The future is waited on, so true comes back only after the one-second pause and the send
    // have finished.
    std::async(std::launch::async, [version] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ExitSignal::instance()->send(version);
    }).wait();
    return true;
}

void API::registerMethods()
{
    HV_TRACE_ENTRY();
    addProperty("version", &API::version);
    addProperty("error", &API::error);
    addMethod("createPhone", &API::createPhone);
    addMethod("switchTo", &API::switchTo);
    addMethod("setLogLevel", &API::setLogLevel);
    addMethod("download", &API::download);
}

void init()
{
    boost::shared_ptr<API>& api = root();
    HV_TRACE_ENTRY_FREE(api);
    // A second init does nothing, so methods are never registered twice.
    if (api)
        return;
    Downloader::instance()->setCAFileSource([] { return caFilePath(); });
    api = boost::make_shared<API>();
    api->registerSelf();
    api->registerMethods();
}

void destroy()
{
    boost::shared_ptr<API>& api = root();
    HV_TRACE_ENTRY_FREE(api);
    // A running download ends here, while the main loop still runs.
    Downloader::instance()->stop();
    api.reset();
}

} // namespace Softphone
} // namespace HV
