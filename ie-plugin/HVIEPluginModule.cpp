// The library's exports: load and unload hooks, registration into the
// registry store, the class factory and the controls' C interface.

#include "HVDllEntry.h"
#include "HVIEAPI.h"
#include "HVIEAPIThread.h"
#include "HVIEPluginApi.h"
#include "HVRegistry.h"
#include "HVSimpleLogger.h"

#include <log4cplus/config.hxx>

#include <dlfcn.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#define HV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using HV::Registry::Scope;

const char* const kClassName = "Halvo IE API Class";
const char* const kLibId = "{8E3F1A2B-6C4D-4F5E-A7B8-C9D0E1F23456}";
const char* const kVersionIndependentProgId = "HVIEPlugin.HVAPI";
const char* const kMimeDescription =
    "This plugin enables you to use a softphone embedded in the Halvo Web application.";

std::string classesKey(const std::string& path)
{
    return std::string(HV_IEPLUGIN_CLASSES_KEY) + "\\" + path;
}

std::string clsidKey()
{
    return classesKey(std::string("CLSID\\") + HV_IEPLUGIN_CLSID);
}

int32_t fromErrno(int rc)
{
    return rc == 0 ? HV_S_OK : static_cast<int32_t>(0x80070000u | (static_cast<unsigned>(rc) & 0xFFFFu));
}

struct Value {
    std::string key; // under the class tree
    std::string name;
    std::string value;
};

// The script: every key to make (empty keys with no value) and its values.
std::vector<Value> registryScript(const std::string& module)
{
    const std::string clsid = std::string("CLSID\\") + HV_IEPLUGIN_CLSID;
    const std::string def = HV_IEPLUGIN_DEFAULT_VALUE;
    return {
        {HV_IEPLUGIN_PROGID, def, kClassName},
        {std::string(HV_IEPLUGIN_PROGID) + "\\CLSID", def, HV_IEPLUGIN_CLSID},
        {kVersionIndependentProgId, def, kClassName},
        {std::string(kVersionIndependentProgId) + "\\CLSID", def, HV_IEPLUGIN_CLSID},
        {std::string(kVersionIndependentProgId) + "\\CurVer", def, HV_IEPLUGIN_PROGID},
        {clsid, def, kClassName},
        {clsid + "\\ProgID", def, HV_IEPLUGIN_PROGID},
        {clsid + "\\VersionIndependentProgID", def, kVersionIndependentProgId},
        {clsid + "\\Programmable", "", ""},
        {clsid + "\\InprocServer32", def, module},
        {clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {clsid + "\\Control", "", ""},
        {clsid + "\\MiscStatus", def, "0"},
        {clsid + "\\MiscStatus\\1", def, "131473"},
        {clsid + "\\TypeLib", def, kLibId},
        {clsid + "\\Version", def, "1.0"},
        {HV_IEPLUGIN_MIME_KEY, def, kMimeDescription},
        {HV_IEPLUGIN_MIME_KEY, "CLSID", HV_IEPLUGIN_CLSID},
    };
}

// Keys that unregistration removes whole; the class id's key and the MIME
// type's are replaced whole on registration.
std::vector<std::string> removedKeys()
{
    return {std::string(HV_IEPLUGIN_PROGID) + "\\CLSID", HV_IEPLUGIN_PROGID,
            std::string(kVersionIndependentProgId) + "\\CLSID", std::string(kVersionIndependentProgId) + "\\CurVer",
            kVersionIndependentProgId, std::string("CLSID\\") + HV_IEPLUGIN_CLSID, HV_IEPLUGIN_MIME_KEY};
}

HV::IEAPI* toControl(HVAPIControl* control)
{
    return reinterpret_cast<HV::IEAPI*>(control);
}

// DllMain: the module handle is stored on load and on unload.
void storeModuleHandle()
{
    HV::DllEntry::instance()->m_hInstance = nullptr;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&storeModuleHandle), &info) != 0)
        HV::DllEntry::instance()->m_hInstance = info.dli_fbase;
}

// The logging library starts threads of its own that may still run when it is
// unloaded: it stays loaded in the process once this module has loaded it.
// It is not deinitialised here: its own clean-up at the process's exit
// expects its default context to be still in place.
void pinLoggingLibrary()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&log4cplus::deinitialize), &info) != 0 && info.dli_fname)
        ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

__attribute__((constructor)) void onLoad()
{
    storeModuleHandle();
    pinLoggingLibrary();
    HV::SimpleLogger::useFromUnloadableLibrary();
    log4cplus::initialize();
}

__attribute__((destructor)) void onUnload()
{
    storeModuleHandle();
}

} // namespace

HV_EXPORT int32_t DllRegisterServer(void)
{
    const std::string module = HV::DllEntry::modulePath();
    if (module.empty())
        return HV_E_FAIL;
    for (const std::string& key : {clsidKey(), classesKey(HV_IEPLUGIN_MIME_KEY)}) {
        const int rc = HV::Registry::deleteKey(Scope::User, key);
        if (rc != 0 && rc != ENOENT)
            return fromErrno(rc);
    }
    for (const Value& value : registryScript(module)) {
        const int rc = value.name.empty()
                           ? HV::Registry::createKey(Scope::User, classesKey(value.key))
                           : HV::Registry::setString(Scope::User, classesKey(value.key), value.name, value.value);
        if (rc != 0)
            return fromErrno(rc);
    }
    return HV_S_OK;
}

HV_EXPORT int32_t DllUnregisterServer(void)
{
    for (const std::string& key : removedKeys()) {
        const int rc = HV::Registry::deleteKey(Scope::User, classesKey(key));
        if (rc != 0 && rc != ENOENT)
            return fromErrno(rc);
    }
    return HV_S_OK;
}

HV_EXPORT int32_t DllCanUnloadNow(void)
{
    // A page thread's window outlives its last control until that thread has
    // destroyed it: its queue holds the module's code till then.
    return HV::IEAPI::liveCount() == 0 && HV::IEAPIThread::liveCount() == 0 ? HV_S_OK : HV_S_FALSE;
}

HV_EXPORT int32_t HVAPI_CreateInstance(const char* clsid, const char16_t* onload, size_t onloadLength,
                                       HVAPIControl** control)
{
    if (!control)
        return HV_E_POINTER;
    *control = nullptr;
    if (!clsid || ::strcasecmp(clsid, HV_IEPLUGIN_CLSID) != 0)
        return HV_CLASS_E_CLASSNOTAVAILABLE;
    std::optional<std::u16string> name;
    if (onload)
        name.emplace(onload, onloadLength);
    try {
        *control = reinterpret_cast<HVAPIControl*>(new HV::IEAPI(std::move(name)));
    } catch (const std::exception&) {
        return HV_E_FAIL;
    }
    return HV_S_OK;
}

HV_EXPORT uint32_t HVAPI_AddRef(HVAPIControl* control)
{
    return control ? toControl(control)->addRef() : 0;
}

HV_EXPORT uint32_t HVAPI_Release(HVAPIControl* control)
{
    return control ? toControl(control)->release() : 0;
}

HV_EXPORT int32_t HVAPI_SetClientSite(HVAPIControl* control, const HVScriptObject* site)
{
    return control ? toControl(control)->SetClientSite(site) : HV_E_POINTER;
}

HV_EXPORT int32_t HVAPI_InPlaceActivate(HVAPIControl* control)
{
    return control ? toControl(control)->InPlaceActivate() : HV_E_POINTER;
}

HV_EXPORT int32_t HVAPI_InPlaceDeactivate(HVAPIControl* control)
{
    return control ? toControl(control)->InPlaceDeactivate() : HV_E_POINTER;
}

HV_EXPORT int32_t HVAPI_Close(HVAPIControl* control)
{
    return control ? toControl(control)->Close() : HV_E_POINTER;
}

HV_EXPORT void HVAPI_postMessage(HVAPIControl* control, const char16_t* text, size_t length)
{
    if (control)
        toControl(control)->postMessage(text, length);
}

HV_EXPORT int32_t HVAPI_put_onMessage(HVAPIControl* control, const HVScriptFunction* callback)
{
    return control ? toControl(control)->put_onMessage(callback) : HV_E_POINTER;
}

HV_EXPORT int32_t HVAPI_get_valid(HVAPIControl* control, int32_t* valid)
{
    return control ? toControl(control)->get_valid(valid) : HV_E_POINTER;
}

HV_EXPORT int32_t HVAPI_get_hostId(HVAPIControl* control, char* buffer, size_t size)
{
    return control ? toControl(control)->get_hostId(buffer, size) : HV_E_POINTER;
}
