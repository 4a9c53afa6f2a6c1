#include "HVCurlLibrary.h"

#include <dlfcn.h>

namespace HV {
namespace {

struct Loaded {
    CurlLibrary library;
    std::string error;
    bool ok = false;
};

template <typename Function>
bool resolve(void* handle, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

Loaded loadOnce()
{
    Loaded loaded;
    // The soname of the ABI the headers describe; the handle stays open.
    void* const handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* const reason = ::dlerror();
        loaded.error = reason ? reason : "libcurl.so.4 not found";
        return loaded;
    }
    CURLcode (*globalInit)(long) = nullptr;
    CurlLibrary& curl = loaded.library;
    if (!resolve(handle, "curl_global_init", globalInit) || !resolve(handle, "curl_easy_init", curl.easyInit) ||
        !resolve(handle, "curl_easy_setopt", curl.easySetopt) ||
        !resolve(handle, "curl_easy_perform", curl.easyPerform) ||
        !resolve(handle, "curl_easy_getinfo", curl.easyGetinfo) ||
        !resolve(handle, "curl_easy_strerror", curl.easyStrerror) ||
        !resolve(handle, "curl_easy_cleanup", curl.easyCleanup)) {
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
    static const Loaded loaded = loadOnce();
    error = loaded.error;
    return loaded.ok ? &loaded.library : nullptr;
}

} // namespace HV
