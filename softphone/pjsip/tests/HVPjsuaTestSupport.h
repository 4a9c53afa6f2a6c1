#pragma once

// Shared by the tests of the pjsua extensions (one test program each): a
// pjsua started the way the engine starts it, the extensions' log captured
// in memory, the engine's volume notification functions, and a loopback
// call from pjsua to itself.

#include "HVPJSIPSettings.h"
#include "hvsua_advance_audio.h"
#include "hvsua_aud_dev_ext.h"
#include "hvsua_log.h"
#include "hvsua_media_transport.h"

#include <gtest/gtest.h>
#include <pjsua-lib/pjsua.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HV {
namespace Test {

// Log lines of the extensions, "<sender> <level> <message>".
class ExtensionLog {
public:
    static ExtensionLog& instance()
    {
        static ExtensionLog log;
        return log;
    }
    void add(std::string line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

struct VolumeNotification {
    bool capture = false;
    int deviceId = 0;
    unsigned volume = 0;
    bool muted = false;
};

// What the extensions reported through the engine's notification functions.
class VolumeNotifications {
public:
    static VolumeNotifications& instance()
    {
        static VolumeNotifications notifications;
        return notifications;
    }
    void add(VolumeNotification notification)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(notification);
        }
        m_changed.notify_all();
    }
    // Waits for a notification that satisfies `match`.
    bool waitFor(const std::function<bool(const VolumeNotification&)>& match,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (const auto& n : m_received) {
                if (match(n))
                    return true;
            }
            return false;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<VolumeNotification> m_received;
};

// Waits until `condition` holds, polling; false after the timeout.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct PjsuaOptions {
    bool audioDeviceExtension = true; // hvsua_aud_dev_ext_init before pjsua_init
    bool advanceAudio = true;         // hvsua_advance_audio_configure after pjsua_init
    bool portCheckingTransport = true;
    bool start = true;
};

// pjsua created, configured and started as the engine does it, with the
// engine's media settings; destroyed with the object.
class PjsuaInstance {
public:
    explicit PjsuaInstance(const PjsuaOptions& options = PjsuaOptions()) : m_options(options) {}
    ~PjsuaInstance() { destroy(); }

    ::testing::AssertionResult create()
    {
        pj_log_set_level(1);
        pj_status_t status = pjsua_create();
        if (status != PJ_SUCCESS)
            return ::testing::AssertionFailure() << "pjsua_create: " << status;
        m_created = true;
        pjsua_config config;
        pjsua_config_default(&config);
        config.max_calls = 10;
        if (m_options.portCheckingTransport)
            hvsua_media_transport_install(&config);
        config.cb.on_incoming_call = [](pjsua_acc_id, pjsua_call_id, pjsip_rx_data*) {};
        pjsua_logging_config logging;
        pjsua_logging_config_default(&logging);
        logging.level = 5;
        logging.console_level = 1;
        logging.msg_logging = PJ_FALSE;
        pjsua_media_config media;
        PJSIPSettings::fillMediaConfig(media);
        if (m_options.audioDeviceExtension) {
            status = hvsua_aud_dev_ext_init();
            if (status != PJ_SUCCESS)
                return ::testing::AssertionFailure() << "hvsua_aud_dev_ext_init: " << status;
        }
        status = pjsua_init(&config, &logging, &media);
        if (status != PJ_SUCCESS)
            return ::testing::AssertionFailure() << "pjsua_init: " << status;
        if (m_options.advanceAudio) {
            status = hvsua_advance_audio_configure();
            if (status != PJ_SUCCESS)
                return ::testing::AssertionFailure() << "hvsua_advance_audio_configure: " << status;
        } else {
            pjsua_set_null_snd_dev(); // calls need no sound device
        }
        if (m_options.start) {
            status = pjsua_start();
            if (status != PJ_SUCCESS)
                return ::testing::AssertionFailure() << "pjsua_start: " << status;
        }
        return ::testing::AssertionSuccess();
    }

    // As the engine stops: the sound port extension first, then pjsua. Without
    // `unconfigure`, as the engine's failed start: pjsua alone.
    void destroy(bool unconfigure = true)
    {
        if (!m_created)
            return;
        m_created = false;
        if (m_options.advanceAudio && unconfigure)
            hvsua_advance_audio_unconfigure();
        pjsua_destroy();
    }

    // A UDP SIP transport on loopback (any free port) and a local account
    // whose RTP range starts at `rtpPort` and spans `rtpRange` ports.
    ::testing::AssertionResult addAccount(unsigned rtpPort, unsigned rtpRange, pjmedia_srtp_use srtp,
                                          pjsua_acc_id& account)
    {
        pjsua_transport_config transportConfig;
        pjsua_transport_config_default(&transportConfig);
        transportConfig.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        transportConfig.port = 0;
        pj_status_t status = pjsua_transport_create(PJSIP_TRANSPORT_UDP, &transportConfig, &m_transport);
        if (status != PJ_SUCCESS)
            return ::testing::AssertionFailure() << "pjsua_transport_create: " << status;
        pjsua_transport_info info;
        pjsua_transport_get_info(m_transport, &info);
        m_sipPort = pj_sockaddr_get_port(&info.local_addr);
        status = pjsua_acc_add_local(m_transport, PJ_TRUE, &account);
        if (status != PJ_SUCCESS)
            return ::testing::AssertionFailure() << "pjsua_acc_add_local: " << status;
        pjsua_acc_config accountConfig;
        pj_pool_t* pool = pjsua_pool_create("test-account", 1000, 1000);
        pjsua_acc_get_config(account, pool, &accountConfig);
        accountConfig.rtp_cfg.port = rtpPort;
        accountConfig.rtp_cfg.port_range = rtpRange;
        accountConfig.rtp_cfg.bound_addr = pj_str(const_cast<char*>("127.0.0.1"));
        accountConfig.use_srtp = srtp;
        accountConfig.srtp_secure_signaling = 0;
        status = pjsua_acc_modify(account, &accountConfig);
        pj_pool_release(pool);
        if (status != PJ_SUCCESS)
            return ::testing::AssertionFailure() << "pjsua_acc_modify: " << status;
        return ::testing::AssertionSuccess();
    }

    // A call from the account to pjsua itself (it stays unanswered).
    ::testing::AssertionResult call(pjsua_acc_id account, pjsua_call_id& call)
    {
        const std::string uri = "sip:callee@127.0.0.1:" + std::to_string(m_sipPort);
        pj_str_t target = pj_str(const_cast<char*>(uri.c_str()));
        const pj_status_t status = pjsua_call_make_call(account, &target, nullptr, nullptr, nullptr, &call);
        if (status != PJ_SUCCESS)
            return ::testing::AssertionFailure() << "pjsua_call_make_call: " << status;
        return ::testing::AssertionSuccess();
    }

private:
    PjsuaOptions m_options;
    bool m_created = false;
    pjsua_transport_id m_transport = -1;
    unsigned m_sipPort = 0;
};

} // namespace Test
} // namespace HV

// The extensions' log, kept for the assertions and echoed to standard error.
extern "C" void extended_pj_log(const char* file, int line, hvsua_log_level level, const char* format, ...)
{
    if (static_cast<int>(level) < 0)
        return;
    char message[2048];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    static const char* const names[] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    const char* name = names[level > HVSUA_LOG_TRACE ? HVSUA_LOG_TRACE : level];
    std::string text = std::string(file) + " " + name + " " + message;
    if (level <= HVSUA_LOG_WARN)
        std::fprintf(stderr, "%s (line %d)\n", text.c_str(), line);
    HV::Test::ExtensionLog::instance().add(std::move(text));
}

void onCaptureDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted)
{
    HV::Test::VolumeNotifications::instance().add({true, deviceId, volume, isMuted});
}

void onPlaybackDeviceVolumeChanged(int deviceId, unsigned int volume, bool isMuted)
{
    HV::Test::VolumeNotifications::instance().add({false, deviceId, volume, isMuted});
}
