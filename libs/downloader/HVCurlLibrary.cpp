/*
 * Loads libcurl.so.4 at run time once per process, resolves the easy-interface functions into a
 * CurlLibrary and runs curl_global_init. load() returns that table on every call, or null together
 * with the stored error.
 */
#include "HVCurlLibrary.h"

#include "HVSharedLibrary.h"

namespace HV {
namespace {

struct Loaded {
    CurlLibrary library;
    std::string error;
    bool ok = false;
};

Loaded loadOnce()
{
    Loaded loaded;
    // The soname of the ABI the headers describe; the handle stays open.
    void* const handle = openSharedLibrary("libcurl.so.4", loaded.error);
    if (!handle)
        return loaded;
    CURLcode (*globalInit)(long) = nullptr;
    CurlLibrary& curl = loaded.library;
    // The first missing symbol stops the chain; the handle is not closed.
    if (!resolveFunction(handle, "curl_global_init", globalInit) ||
        !resolveFunction(handle, "curl_easy_init", curl.easyInit) ||
        !resolveFunction(handle, "curl_easy_setopt", curl.easySetopt) ||
        !resolveFunction(handle, "curl_easy_perform", curl.easyPerform) ||
        !resolveFunction(handle, "curl_easy_getinfo", curl.easyGetinfo) ||
        !resolveFunction(handle, "curl_easy_strerror", curl.easyStrerror) ||
        !resolveFunction(handle, "curl_easy_cleanup", curl.easyCleanup)) {
        loaded.error = "libcurl.so.4 lacks a function";
        return loaded;
    }
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        loaded.error = "curl_global_init failed";
        return loaded;
    }
    loaded.ok = true;
    return loaded;
}

} // namespace

const CurlLibrary* CurlLibrary::load(std::string& error)
{
    // A function-local static, so loading and global init run once even with several threads.
    // Every later call gets the same result, including a failure.
    static const Loaded loaded = loadOnce();
    error = loaded.error;
    return loaded.ok ? &loaded.library : nullptr;
}

} // namespace HV
