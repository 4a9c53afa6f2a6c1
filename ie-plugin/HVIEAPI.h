#pragma once

// The control a page creates: posts the page's texts to the service and hands
// the service's messages to the page's onMessage callback on the page's thread.

#include "HVChannelMessage.h"
#include "HVScriptRef.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace HV {

class IEAPIThread;
class IEPlugin;

class IEAPI {
public:
    // onload: the object element's "onload" parameter, when it has one.
    explicit IEAPI(std::optional<std::u16string> onload);
    ~IEAPI();
    IEAPI(const IEAPI&) = delete;
    IEAPI& operator=(const IEAPI&) = delete;

    // Reference counting of the C interface; the last release deletes.
    std::uint32_t addRef();
    std::uint32_t release();
    // Controls alive in the process.
    static long liveCount();

    // Scripting interface.
    void postMessage(const char16_t* text, std::size_t length);
    int32_t put_onMessage(const HVScriptFunction* callback);
    int32_t get_valid(int32_t* valid);
    int32_t get_hostId(char* buffer, std::size_t size);

    // Container.
    int32_t SetClientSite(const HVScriptObject* site);
    int32_t InPlaceActivate();
    int32_t InPlaceDeactivate();
    int32_t Close();

    // For the manager, on the thread that delivers a message; called under
    // the manager's lock.
    void sendMessageToPage(const std::shared_ptr<ChannelMessage>& message);
    void disable();

private:
    std::atomic<std::uint32_t> m_references{1};
    std::shared_ptr<IEPlugin> m_plugin;
    std::shared_ptr<IEAPIThread> m_thread;
    ScriptFunctionRef m_onMessage;
    std::optional<std::u16string> m_onload;
    ScriptObjectRef m_script;
    // Alive as long as the control (reset under the manager's lock); a task
    // for the page runs only while it is.
    std::shared_ptr<const IEAPI*> m_alive;
};

} // namespace HV
