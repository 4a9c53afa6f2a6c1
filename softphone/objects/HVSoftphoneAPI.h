#pragma once

#include "HVBaseAPI.h"
#include "HVStatus.h"
#include "HVVariant.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace HV {
namespace Softphone {

// The root object, id "softphone": the engine's version, the phones of the
// client contexts, the log thresholds, the switch to another installed
// version; the "ready" and "log" events are fired on it. Its members run on
// the request thread.
class API : public BaseAPI {
public:
    API();

    std::string apiType() const override;
    // The fixed id "softphone".
    std::string generateId() const override;

    // "version": the engine's version.
    std::string version() const;
    // "error": the status of the last failed createPhone; null before any.
    boost::optional<VariantMap> error() const;
    // "createPhone" {"contextId", "version", "engine", "engineOptions",
    // "browser", "date"}: the object of the phone of that context in that
    // engine's environment (started on first use), or null with the reason
    // in "error".
    Variant createPhone(const VariantMap& args);
    // "setLogLevel" {"file": level, "event": level}, each optional: true when
    // every given level name is known.
    bool setLogLevel(const VariantMap& args);
    // "switchTo" version: false when the text is no version
    // (major.minor.patch, digits) or no valid folder of that version is
    // installed; else, after one second, asks the parent (exit signal) to
    // restart the engine in that version, and gives true.
    bool switchTo(std::string version);
    // "download" {"url", "version"}: hands url + "/" + the package name to
    // the downloader; null, or the error map when an argument is missing or
    // not valid or another download runs. "downloadProgress" [received,
    // expected] and "downloadFinished" [error, version] follow.
    Variant download(const VariantMap& args);

    void registerMethods();

private:
    Status m_last_result;
};

// Creates and registers the root object unless it exists.
void init();
// Releases the root object.
void destroy();

} // namespace Softphone
} // namespace HV
