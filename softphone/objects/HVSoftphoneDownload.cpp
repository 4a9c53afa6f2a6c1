// The softphone object's "download": the downloader's reports become events.

#include "HVSoftphoneAPI.h"

#include "HVAutoUpdate.h"
#include "HVBaseEventLoop.h"
#include "HVDownloader.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <stdexcept>

namespace HV {
namespace Softphone {
namespace {

// Fires the event on the main event loop and waits for it; dropped once the
// loop has stopped.
void fireOnMainLoop(const boost::shared_ptr<BaseAPI>& object, const std::string& name, const VariantList& data)
{
    try {
        // A runtime_error from the loop is taken as the loop having stopped. The event is then
        // dropped with an info log, not thrown into the downloader's callback.
        BaseEventLoop<__MainEventLoop>::instance()->call<void>([&] { object->fireEvent(name, data); });
    } catch (const std::runtime_error& e) {
        HV_LOG_INFO("event " << name << " not sent: " << e.what());
    }
}

} // namespace

Variant API::download(const VariantMap& args)
{
    HV_TRACE_ENTRY();
    const boost::optional<std::string> url = variantMapValue<std::string>(args, "url");
    const boost::optional<std::string> version = variantMapValue<std::string>(args, "version");
    Status status;
    if (!url)
        status = Status(Status::Code::MandatoryParametersAbsent, "url is not specified");
    // Both checks run; when both arguments are missing, the version message wins because it is
    // assigned last.
    if (!version)
        status = Status(Status::Code::MandatoryParametersAbsent, "version is not specified");
    // version is dereferenced only after the status check, which guarantees it is set.
    if (status.isSuccess() && !AutoUpdate::isVersionName(*version))
        status = Status(Status::Code::UnknownVersion, "version must be major.minor.patch");

    if (status.isSuccess()) {
        // Each callback holds a strong reference to this object, so the object outlives every
        // report the downloader makes through them.
        const boost::shared_ptr<BaseAPI> self = shared_from_this();
        auto progress = [self](std::uint64_t received, std::uint64_t expected) {
            fireOnMainLoop(self, "downloadProgress", VariantList{Variant(received), Variant(expected)});
        };
        auto finished = [self](std::string error, std::string version) {
            fireOnMainLoop(self, "downloadFinished", VariantList{Variant(std::move(error)), Variant(std::move(version))});
        };
        switch (Downloader::instance()->start(*url + "/" + packageName(), *version, progress, finished)) {
        case Downloader::StartResult::Started:
        case Downloader::StartResult::AlreadyInstalled:
        // AlreadyInstalled and NotHttps are not errors of this call: they answer null, as Started
        // does.
        case Downloader::StartResult::NotHttps:
            break;
        case Downloader::StartResult::Busy:
            status = Status(Status::Code::Failure, "another download is in progress");
            break;
        case Downloader::StartResult::InvalidVersion:
            status = Status(Status::Code::UnknownVersion, "version must be major.minor.patch");
            break;
        case Downloader::StartResult::NotStarted:
            status = Status(Status::Code::Failure, "unable to start the download");
            break;
        }
    }
    // Null on success, otherwise the status's error map, the same form the error property gives.
    return status.isSuccess() ? Variant() : Variant(*status.error());
}

} // namespace Softphone
} // namespace HV
