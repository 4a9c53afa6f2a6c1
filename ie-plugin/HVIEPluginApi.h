#pragma once

// The C interface of libHalvoSoftphoneIEPlugin.so, what a browser host calls.
//
// The host loads the library, registers it (DllRegisterServer), finds the
// module of the MIME type "application/x-halvoieplugin" through the registry
// store and creates controls with HVAPI_CreateInstance. A control lives on the
// host's page thread: every call but AddRef and Release is made there, and the
// page thread runs the message-queue layer (HV::MessageQueue), which the host
// program provides to the library. Texts are UTF-16 with a length.
//
// Results are HRESULT values: 0 success, 1 "false", negative failures.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HV_S_OK 0
#define HV_S_FALSE 1
#define HV_E_FAIL ((int32_t)0x80004005)
#define HV_E_POINTER ((int32_t)0x80004003)
#define HV_E_INVALIDARG ((int32_t)0x80070057)
#define HV_CLASS_E_CLASSNOTAVAILABLE ((int32_t)0x80040111)

// The class id of the one creatable class "HVAPI", in braces.
#define HV_IEPLUGIN_CLSID "{5B0C7E59-3A6D-4E8B-9C1F-2D7A4B6E8F10}"
#define HV_IEPLUGIN_MIME_TYPE "application/x-halvoieplugin"
#define HV_IEPLUGIN_PROGID "HVIEPlugin.HVAPI.1"

// Where the registration lives in the registry store (user scope): the class
// tree, the name of a key's default value, and the MIME type's key name (the
// store's names hold no slash: it is written as "%2F").
#define HV_IEPLUGIN_CLASSES_KEY "Software\\Classes"
#define HV_IEPLUGIN_DEFAULT_VALUE "@"
#define HV_IEPLUGIN_MIME_KEY "Mime\\Database\\Content Type\\application%2Fx-halvoieplugin"

typedef struct HVAPIControl HVAPIControl;

// A script function of the page (the onMessage callback): reference counted
// by the host; invoke is called on the page's thread only.
typedef struct HVScriptFunction {
    void* context;
    void (*invoke)(void* context, const char16_t* text, size_t length);
    void (*addRef)(void* context);
    void (*release)(void* context);
} HVScriptFunction;

// The script object of the page's document: finds a global function by name
// (HV_S_OK and its member id) and calls it without arguments. Reference
// counted like a function; used on the page's thread only.
typedef struct HVScriptObject {
    void* context;
    int32_t (*getIdOfName)(void* context, const char16_t* name, size_t length, int32_t* id);
    int32_t (*invoke)(void* context, int32_t id);
    void (*addRef)(void* context);
    void (*release)(void* context);
} HVScriptObject;

// Registration into the registry store; the module path is this library's.
int32_t DllRegisterServer(void);
int32_t DllUnregisterServer(void);
// HV_S_OK when no control is alive, else HV_S_FALSE.
int32_t DllCanUnloadNow(void);

// Creates a control of the class clsid with its one parameter "onload" (null
// when the object element has none); the control starts with one reference.
int32_t HVAPI_CreateInstance(const char* clsid, const char16_t* onload, size_t onloadLength,
                             HVAPIControl** control);
uint32_t HVAPI_AddRef(HVAPIControl* control);
uint32_t HVAPI_Release(HVAPIControl* control);

// The container's side: the site (null takes it away), in-place activation
// (calls the page's onload function), deactivation, close.
int32_t HVAPI_SetClientSite(HVAPIControl* control, const HVScriptObject* site);
int32_t HVAPI_InPlaceActivate(HVAPIControl* control);
int32_t HVAPI_InPlaceDeactivate(HVAPIControl* control);
int32_t HVAPI_Close(HVAPIControl* control);

// The script's side.
void HVAPI_postMessage(HVAPIControl* control, const char16_t* text, size_t length);
// A null callback, or one without invoke, clears it.
int32_t HVAPI_put_onMessage(HVAPIControl* control, const HVScriptFunction* callback);
int32_t HVAPI_get_valid(HVAPIControl* control, int32_t* valid);
// Writes the id, NUL-terminated, into buffer (at least 32 bytes).
int32_t HVAPI_get_hostId(HVAPIControl* control, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
