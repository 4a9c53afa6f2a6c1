/*
 * Puts the single driver made by hvsua_wmme_ext_factory in place of pjmedia's own drivers inside
 * pjsua, so that a pjmedia device id is that driver's entry index. On top of this it offers
 * per-device volume, mute, availability and default-device calls, plus change notifications. init
 * starts pjmedia's audio subsystem on pjsua's pool factory and swaps the drivers; deinit, or
 * pjsua's destruction through an atexit hook, undoes the swap. Each device call maps the id to the
 * driver's entry with lookUp and then asks the driver's sound server, under the pjsua lock,
 * reading the driver's list under its factory's mutex.
 */
#include "hvsua_aud_dev_ext.h"

#include "hvsua_lock.h"
#include "hvsua_wmme_ext.h"

#include <pjmedia-audiodev/errno.h>
#include <pjmedia/audiodev.h>

#include <strings.h>

#include <string>
#include <vector>

namespace AE = HV::AudioEndpoint;

namespace {

const char* const kSender = "hvauddevext";

// Module state, changed only under the pjsua lock (or by pjsua's own
// destruction, when no other thread runs pjsua).
struct ExtensionState {
    // Set by an init that registered the driver, even when the final refresh failed; cleared by
    // deinit and by pjsua's destruction.
    bool initialised = false;
    pj_pool_t* pool = nullptr;
    // pjmedia's own drivers that the extension unregistered.
    std::vector<pjmedia_aud_dev_factory_create_func_ptr> builtIn;
};

ExtensionState g_state;

bool stateAllowsOperation()
{
    const pjsua_state state = pjsua_get_state();
    // pjsua's states from created through running pass (1 to 4); null and closing make callers
    // return PJ_EIGNORED.
    return state >= PJSUA_STATE_CREATED && state <= PJSUA_STATE_RUNNING;
}

void registerBuiltIn()
{
    // Each saved driver is registered again and the list is emptied, so a second call registers
    // nothing.
    for (auto create : g_state.builtIn)
        pjmedia_aud_register_factory(create);
    g_state.builtIn.clear();
}

// pjsua destroys its pool factory right after its SIP endpoint: give the
// audio subsystem back before that, so a later pjsua starts on live pools.
void onPjsuaDestroyed(pjsip_endpoint*)
{
    if (!g_state.initialised)
        return;
    // Unlike deinit, this drops the built-in drivers without registering them again before the
    // subsystem shuts down.
    pjmedia_aud_unregister_factory(&hvsua_wmme_ext_factory);
    g_state.builtIn.clear();
    pjmedia_aud_subsys_shutdown();
    if (g_state.pool)
        pj_pool_release(g_state.pool);
    g_state.pool = nullptr;
    g_state.initialised = false;
}

struct DeviceEntry {
    // The index in the driver's device list, that entry's flow, and its endpoint id as the sound
    // server knows it.
    int index = -1;
    AE::Flow flow = AE::Flow::Playback;
    std::string endpointId;
};

// Finds the driver's entry of a pjmedia device id.
pj_status_t lookUp(int deviceId, DeviceEntry& entry)
{
    WmmeExtFactory* factory = hvsua_wmme_ext_factory_instance();
    if (!factory)
        return PJ_ECANCELLED;
    const unsigned count = pjmedia_aud_dev_count();
    // Accepted ids are 0 to count - 1 and pjmedia's two default ids; with 3 devices, for example,
    // 3 and -3 give PJMEDIA_EAUD_INVDEV.
    if ((deviceId >= 0 && static_cast<unsigned>(deviceId) >= count) ||
        (deviceId < 0 && deviceId != PJMEDIA_AUD_DEFAULT_CAPTURE_DEV && deviceId != PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV))
        return PJMEDIA_EAUD_INVDEV;
    pjmedia_aud_dev_info info;
    // When the driver lists exactly as many devices as pjmedia, a non-negative id is used directly
    // as the index. Otherwise, and for a default id, pjmedia resolves the id and the entry is
    // matched by driver and device name, ignoring case, with the first match winning.
    const bool direct = factory->devCount == count && deviceId >= 0;
    if (!direct) {
        const pj_status_t status = pjmedia_aud_dev_get_info(deviceId, &info);
        if (status != PJ_SUCCESS)
            return status;
    }
    std::lock_guard<std::mutex> lock(factory->state->mutex);
    int index = direct ? deviceId : -1;
    for (unsigned i = 0; index < 0 && i < factory->devCount; ++i) {
        const pjmedia_aud_dev_info& candidate = factory->devInfo[i].info;
        if (strcasecmp(candidate.driver, info.driver) == 0 && strcasecmp(candidate.name, info.name) == 0)
            index = static_cast<int>(i);
    }
    // The index is checked again under the mutex, because the list may have changed since the
    // count was read.
    if (index < 0 || static_cast<unsigned>(index) >= factory->devCount)
        return PJMEDIA_EAUD_INVDEV;
    const WmmeExtDevInfo& found = factory->devInfo[index];
    entry.index = index;
    entry.flow = hvsua_wmme_ext_flow(found);
    entry.endpointId = found.endpointId;
    return PJ_SUCCESS;
}

// Runs `body` with the device's entry and the server connection, in the
// states 1 to 4 and under the pjsua lock.
template <typename Body>
pj_status_t withEndpoint(int deviceId, Body&& body)
{
    if (!stateAllowsOperation())
        return PJ_EIGNORED;
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        DeviceEntry entry;
        const pj_status_t status = lookUp(deviceId, entry);
        if (status != PJ_SUCCESS)
            return status;
        auto server = hvsua_wmme_ext_server(hvsua_wmme_ext_factory_instance());
        // With no server connection the result is PJMEDIA_EAUD_SYSERR; otherwise body's status is
        // the call's result.
        if (!server)
            return PJMEDIA_EAUD_SYSERR;
        return body(entry, *server);
    });
}

// Reads the endpoint's volume or mute state into `out`; a failed read
// leaves `failed` there and returns the failure.
template <typename T, typename Pick>
pj_status_t readLevel(int deviceId, T* out, T failed, Pick pick)
{
    if (!out)
        return PJ_EINVAL;
    return withEndpoint(deviceId, [&](const DeviceEntry& entry, AE::SoundServer& server) {
        auto level = server.level(entry.flow, entry.endpointId);
        *out = level ? pick(level.value()) : failed;
        return level ? PJ_SUCCESS : hvsua_wmme_ext_status(level.error());
    });
}

pj_status_t getVolume(int deviceId, unsigned* volume)
{
    return readLevel(deviceId, volume, 0u, [](const AE::VolumeLevel& level) { return level.volume; });
}

pj_status_t getMute(int deviceId, bool* muted)
{
    return readLevel(deviceId, muted, false, [](const AE::VolumeLevel& level) { return level.muted; });
}

pj_status_t setVolume(int deviceId, unsigned volume)
{
    return withEndpoint(deviceId, [&](const DeviceEntry& entry, AE::SoundServer& server) {
        // Volumes above 100 are clamped: 150 is sent as 100.
        return hvsua_wmme_ext_status(server.setVolume(entry.flow, entry.endpointId, volume > 100 ? 100 : volume));
    });
}

pj_status_t setMute(int deviceId, bool mute)
{
    return withEndpoint(deviceId, [&](const DeviceEntry& entry, AE::SoundServer& server) {
        return hvsua_wmme_ext_status(server.setMuted(entry.flow, entry.endpointId, mute));
    });
}

pj_status_t subscribeVolume(int deviceId, hvsua_volume_callback callback)
{
    if (!stateAllowsOperation())
        return PJ_EIGNORED;
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        // Unlike the plain volume and mute calls, a subscription needs init to have run.
        if (!g_state.initialised)
            return PJ_ECANCELLED;
        DeviceEntry entry;
        pj_status_t status = lookUp(deviceId, entry);
        if (status != PJ_SUCCESS)
            return status;
        WmmeExtFactory* factory = hvsua_wmme_ext_factory_instance();
        auto server = hvsua_wmme_ext_server(factory);
        // The level is read first, outside the factory's mutex, to check that the endpoint
        // answers; a missing server counts as NotConnected.
        auto level = server ? server->level(entry.flow, entry.endpointId) : AE::Result<AE::VolumeLevel>(AE::Error::NotConnected);
        std::lock_guard<std::mutex> lock(factory->state->mutex);
        // The list may have shrunk since lookUp, so the index is checked again under the mutex.
        if (static_cast<unsigned>(entry.index) >= factory->devCount)
            return PJMEDIA_EAUD_INVDEV;
        WmmeExtDevInfo& target = factory->devInfo[entry.index];
        // Any earlier subscription on the entry is dropped before the read's result is looked at,
        // so a failed call leaves the device with none.
        hvsua_wmme_ext_drop_subscription(target);
        if (!level)
            return hvsua_wmme_ext_status(level.error());
        // The callback keeps the id as the caller gave it, so a default id stays -1 or -2 rather
        // than the resolved index.
        target.volumeCallback = new AudioEndpointVolumeCallback{deviceId, callback};
        return PJ_SUCCESS;
    });
}

pj_status_t defaultDevice(AE::Flow flow, int* deviceId)
{
    if (!deviceId)
        return PJ_EINVAL;
    if (!stateAllowsOperation())
        return PJ_EIGNORED;
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.initialised)
            return PJ_ECANCELLED;
        *deviceId = flow == AE::Flow::Capture ? PJMEDIA_AUD_DEFAULT_CAPTURE_DEV : PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
        // From here *deviceId holds pjmedia's default id for the flow, and every failure below
        // leaves that value in place.
        WmmeExtFactory* factory = hvsua_wmme_ext_factory_instance();
        if (!factory)
            return PJ_ECANCELLED;
        auto server = hvsua_wmme_ext_server(factory);
        // With no server no default can be named, so the result is PJMEDIA_EAUD_NODEFDEV.
        if (!server)
            return PJMEDIA_EAUD_NODEFDEV;
        auto id = server->defaultEndpointId(flow);
        if (!id)
            return hvsua_wmme_ext_status(id.error());
        std::lock_guard<std::mutex> lock(factory->state->mutex);
        // The first entry of the same flow whose endpoint id is the server's default gives the
        // device id; if none matches, the result is PJMEDIA_EAUD_NODEFDEV.
        for (unsigned i = 0; i < factory->devCount; ++i) {
            const WmmeExtDevInfo& entry = factory->devInfo[i];
            if (hvsua_wmme_ext_flow(entry) == flow && id.value() == entry.endpointId) {
                *deviceId = static_cast<int>(i);
                return PJ_SUCCESS;
            }
        }
        return PJMEDIA_EAUD_NODEFDEV;
    });
}

// Hands the function to `store`, which writes it into the driver's notification handler under the
// factory's mutex. If the module is not initialised, or there is no factory or no handler, the
// result is PJ_ECANCELLED and the function is dropped.
template <typename Function, typename Store>
pj_status_t setHandlerFunction(Function function, Store store)
{
    if (!stateAllowsOperation())
        return PJ_EIGNORED;
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.initialised)
            return PJ_ECANCELLED;
        WmmeExtFactory* factory = hvsua_wmme_ext_factory_instance();
        if (!factory)
            return PJ_ECANCELLED;
        std::lock_guard<std::mutex> lock(factory->state->mutex);
        if (!factory->state->notificationHandler)
            return PJ_ECANCELLED;
        store(*factory->state->notificationHandler, std::move(function));
        return PJ_SUCCESS;
    });
}

} // namespace

pj_status_t hvsua_aud_dev_ext_init()
{
    if (!stateAllowsOperation())
        return PJ_EIGNORED;
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, []() -> pj_status_t {
        if (g_state.initialised)
            return PJ_SUCCESS;
        // The subsystem runs on pjsua's pool factory, which is why the atexit hook below must shut
        // it down before that factory goes.
        pj_status_t status = pjmedia_aud_subsys_init(pjsua_get_pool_factory());
        if (status != PJ_SUCCESS)
            return status;
        // pjmedia's own drivers make way, so that pjmedia device ids are the driver's indexes.
        pjmedia_aud_subsys* subsystem = pjmedia_get_aud_subsys();
        g_state.builtIn.clear();
        // Only drivers that have a create function and a live factory, and that are not this
        // extension's, are saved and then unregistered.
        for (unsigned i = 0; i < subsystem->drv_cnt; ++i) {
            auto create = subsystem->drv[i].create;
            if (create && create != &hvsua_wmme_ext_factory && subsystem->drv[i].f)
                g_state.builtIn.push_back(create);
        }
        for (auto create : g_state.builtIn) {
            status = pjmedia_aud_unregister_factory(create);
            // A failed unregister shuts the subsystem down and returns that status.
            if (status != PJ_SUCCESS) {
                pjmedia_aud_subsys_shutdown();
                return status;
            }
        }
        status = pjmedia_aud_register_factory(&hvsua_wmme_ext_factory);
        // If the extension's driver cannot be registered, the built-in drivers go back, the list
        // is refreshed and the subsystem is shut down.
        if (status != PJ_SUCCESS) {
            registerBuiltIn();
            pjmedia_aud_dev_refresh();
            pjmedia_aud_subsys_shutdown();
            return status;
        }
        // The refresh's status is returned, but the module counts as initialised whatever that
        // status is.
        status = pjmedia_aud_dev_refresh();
        g_state.pool = pjsua_pool_create("hvsua_audiodev_ext", 1024, 1024);
        g_state.initialised = true;
        pjsip_endpt_atexit(pjsua_get_pjsip_endpt(), &onPjsuaDestroyed);
        return status;
    });
}

pj_status_t hvsua_aud_dev_ext_deinit()
{
    // Only pjsua's null state is refused; unlike the other calls, deinit also runs while pjsua is
    // closing.
    if (pjsua_get_state() == PJSUA_STATE_NULL)
        return PJ_EIGNORED;
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, []() -> pj_status_t {
        if (!g_state.initialised)
            return PJ_SUCCESS;
        // If the extension's driver cannot be unregistered, nothing else changes and the module
        // stays initialised.
        const pj_status_t status = pjmedia_aud_unregister_factory(&hvsua_wmme_ext_factory);
        if (status != PJ_SUCCESS)
            return status;
        // The built-in drivers are registered again before the subsystem shuts down.
        registerBuiltIn();
        pjmedia_aud_subsys_shutdown();
        if (g_state.pool)
            pj_pool_release(g_state.pool);
        g_state.pool = nullptr;
        g_state.initialised = false;
        return PJ_SUCCESS;
    });
}

// The flow comes from the device's entry, not from the function, so the capture and playback forms
// of each call act alike.
pj_status_t hvsua_aud_dev_get_capture_volume(int deviceId, unsigned* volume)
{
    return getVolume(deviceId, volume);
}

pj_status_t hvsua_aud_dev_get_playback_volume(int deviceId, unsigned* volume)
{
    return getVolume(deviceId, volume);
}

pj_status_t hvsua_aud_dev_set_capture_volume(int deviceId, unsigned volume)
{
    return setVolume(deviceId, volume);
}

pj_status_t hvsua_aud_dev_set_playback_volume(int deviceId, unsigned volume)
{
    return setVolume(deviceId, volume);
}

pj_status_t hvsua_aud_dev_get_capture_mute(int deviceId, bool* muted)
{
    return getMute(deviceId, muted);
}

pj_status_t hvsua_aud_dev_get_playback_mute(int deviceId, bool* muted)
{
    return getMute(deviceId, muted);
}

pj_status_t hvsua_aud_dev_set_capture_mute(int deviceId, bool mute)
{
    return setMute(deviceId, mute);
}

pj_status_t hvsua_aud_dev_set_playback_mute(int deviceId, bool mute)
{
    return setMute(deviceId, mute);
}

pj_status_t hvsua_aud_dev_set_capture_volume_callback(int deviceId)
{
    return subscribeVolume(deviceId, &onCaptureDeviceVolumeChanged);
}

pj_status_t hvsua_aud_dev_set_playback_volume_callback(int deviceId)
{
    return subscribeVolume(deviceId, &onPlaybackDeviceVolumeChanged);
}

pj_status_t hvsua_aud_dev_default_capture_dev(int* deviceId)
{
    return defaultDevice(AE::Flow::Capture, deviceId);
}

pj_status_t hvsua_aud_dev_default_playback_dev(int* deviceId)
{
    return defaultDevice(AE::Flow::Playback, deviceId);
}

pj_status_t hvsua_aud_dev_set_state_changed_callback(std::function<void()> function)
{
    // Each setter replaces the earlier function of its kind in the handler.
    return setHandlerFunction(std::move(function), [](DeviceNotificationHandler& handler, std::function<void()> f) {
        handler.stateChanged = std::move(f);
    });
}

pj_status_t hvsua_aud_dev_set_default_capture_changed_callback(std::function<void(int)> function)
{
    return setHandlerFunction(std::move(function),
                              [](DeviceNotificationHandler& handler, std::function<void(int)> f) {
                                  handler.defaultCaptureChanged = std::move(f);
                              });
}

pj_status_t hvsua_aud_dev_set_default_playback_changed_callback(std::function<void(int)> function)
{
    return setHandlerFunction(std::move(function),
                              [](DeviceNotificationHandler& handler, std::function<void(int)> f) {
                                  handler.defaultPlaybackChanged = std::move(f);
                              });
}

pj_status_t hvsua_aud_dev_is_unavailable(int deviceId, bool* unavailable)
{
    if (!unavailable)
        return PJ_EINVAL;
    if (!stateAllowsOperation())
        return PJ_EIGNORED;
    // Default ids are always reported as available, without asking the server.
    if (deviceId == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV || deviceId == PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV) {
        *unavailable = false;
        return PJ_SUCCESS;
    }
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        if (!g_state.initialised)
            return PJ_ECANCELLED;
        DeviceEntry entry;
        const pj_status_t status = lookUp(deviceId, entry);
        if (status != PJ_SUCCESS)
            return status;
        auto server = hvsua_wmme_ext_server(hvsua_wmme_ext_factory_instance());
        if (!server)
            return PJMEDIA_EAUD_SYSERR;
        auto endpoint = server->endpoint(entry.flow, entry.endpointId);
        // An endpoint that the server no longer knows (NotFound) counts as unavailable; any other
        // error is returned.
        if (!endpoint && endpoint.error() != AE::Error::NotFound)
            return hvsua_wmme_ext_status(endpoint.error());
        *unavailable = !endpoint || !endpoint.value().available;
        return PJ_SUCCESS;
    });
}

pj_status_t hvsua_aud_dev_list_is_current(bool* current)
{
    if (!current)
        return PJ_EINVAL;
    *current = false;
    // current was already set to false, so every early return reads as not current.
    if (!stateAllowsOperation())
        return PJ_EIGNORED;
    return hvsua_locked<pj_status_t>(kSender, PJ_EBUG, [&]() -> pj_status_t {
        // The list is current only when the driver holds as many devices as pjmedia and its list
        // matches the server's endpoints.
        WmmeExtFactory* factory = hvsua_wmme_ext_factory_instance();
        if (!g_state.initialised || !factory)
            return PJ_ECANCELLED;
        *current = factory->devCount == pjmedia_aud_dev_count() && hvsua_wmme_ext_lists_server_endpoints(factory);
        return PJ_SUCCESS;
    });
}
