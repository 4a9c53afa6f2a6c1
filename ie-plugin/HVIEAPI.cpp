/*
 * Posts page texts to the service through the manager, and hands service messages to the page by
 * queuing tasks on an IEAPIThread. State that another thread may read (m_thread, m_onMessage,
 * m_alive) changes only under the manager's mutex. Anything moved out under that lock is released
 * after it. InPlaceActivate looks up and runs the onload method once SetClientSite has stored a
 * script, and then registers the control with the manager. disable and the destructor undo that
 * registration and drop the thread.
 */
#include "HVIEAPI.h"

#include "HVIEAPIManager.h"
#include "HVIEAPIThread.h"
#include "HVIEPlugin.h"
#include "HVLogHead.h"
#include "HVMasking.h"
#include "HVSimpleLogger.h"
#include "HVUnicode.h"

#include <cstdio>
#include <mutex>

namespace HV {
namespace {

// Raised by each constructor and lowered by each destructor; liveCount reads it.
std::atomic<long> g_liveControls{0};

const std::list<std::string> kChannel{"InternetExplorer"};
// The head of the page's onload name that a log line shows.
constexpr std::size_t kOnloadHead = 256;

} // namespace

// m_alive points at this control; queued tasks keep only a weak copy, so they can tell whether it
// still exists.
IEAPI::IEAPI(std::optional<std::u16string> onload)
    : m_plugin(IEPlugin::instance()), m_onload(std::move(onload)), m_alive(std::make_shared<const IEAPI*>(this))
{
    ++g_liveControls;
}

IEAPI::~IEAPI()
{
    // Taken out of the manager before any member is cleared.
    IEAPIManager::instance()->removeAPI(this);
    std::shared_ptr<IEAPIThread> thread;
    ScriptFunctionRef onMessage;
    {
        // The last release may come on another thread than the page's, while
        // the page's thread runs a task that looks at this control.
        std::lock_guard<std::mutex> lock(IEAPIManager::instance()->mutex());
        // Once m_alive is reset under the lock, a queued task's alive.lock() fails, so it never
        // reads this control's members during teardown.
        m_alive.reset();
        onMessage = std::move(m_onMessage);
        thread = std::move(m_thread);
    }
    m_script.reset();
    m_onload.reset();
    onMessage.reset();
    thread.reset();
    m_plugin.reset();
    --g_liveControls;
}

std::uint32_t IEAPI::addRef()
{
    return ++m_references;
}

// Only the call whose decrement reaches 0 deletes; it returns the local copy, never a member of
// the deleted object.
std::uint32_t IEAPI::release()
{
    const std::uint32_t left = --m_references;
    if (left == 0)
        delete this;
    return left;
}

long IEAPI::liveCount()
{
    return g_liveControls.load();
}

void IEAPI::postMessage(const char16_t* text, std::size_t length)
{
    // A null text is converted with length 0, giving an empty message.
    auto message = std::make_shared<ChannelMessage>(kChannel, Unicode::toUtf8(text, text ? length : 0));
    HV_LOG_INFO("PAGE MESSAGE (" << static_cast<const void*>(message.get())
                                 << "): " << LogHead(message->message(), LogHead::Kind::Page));
    IEAPIManager::instance()->sendMessageToService(message);
}

int32_t IEAPI::put_onMessage(const HVScriptFunction* callback)
{
    // A callback without invoke is stored as empty, so sendMessageToPage treats it as unset; the
    // old callback leaves in previous and is released after the lock.
    ScriptFunctionRef previous(callback && callback->invoke ? callback : nullptr);
    {
        std::lock_guard<std::mutex> lock(IEAPIManager::instance()->mutex());
        std::swap(previous, m_onMessage);
    }
    return HV_S_OK;
}

int32_t IEAPI::get_valid(int32_t* valid)
{
    if (!valid)
        return HV_E_POINTER;
    *valid = m_thread && m_thread->m_hwnd != 0 ? 1 : 0;
    return HV_S_OK;
}

int32_t IEAPI::get_hostId(char* buffer, std::size_t size)
{
    // Needs at least 32 bytes for the "%p" form of this pointer.
    if (!buffer || size < 32)
        return HV_E_POINTER;
    std::snprintf(buffer, size, "%p", static_cast<const void*>(this));
    return HV_S_OK;
}

int32_t IEAPI::SetClientSite(const HVScriptObject* site)
{
    if (!site) {
        HV_LOG_DEBUG("page is empty");
        disable();
        m_script.reset();
        return HV_S_OK;
    }
    m_script = ScriptObjectRef(site);
    // Reached only with a non-null site, so an empty ref means the wrapper itself could not be
    // made.
    if (!m_script)
        HV_LOG_ERROR("Unable to get JS of a document");
    return HV_S_OK;
}

int32_t IEAPI::InPlaceActivate()
{
    if (!m_onload) {
        HV_LOG_ERROR("onload callback name is not set");
    } else if (m_script) {
        int32_t id = 0;
        const std::string name = Unicode::toUtf8(m_onload->data(), m_onload->size());
        // A script without getIdOfName counts as a failed lookup.
        if (!m_script->getIdOfName ||
            m_script->getIdOfName(m_script->context, m_onload->data(), m_onload->size(), &id) != HV_S_OK) {
            // A value the page chose: without a user information, bounded.
            HV_LOG_ERROR("id of " << LogHead(hideValueUserInfo(name), kOnloadHead) << " method is not found");
        } else {
            std::shared_ptr<IEAPIThread> stale;
            {
                std::lock_guard<std::mutex> lock(IEAPIManager::instance()->mutex());
                // A thread whose window handle is 0 counts as dead. It is moved out under the lock
                // and released after it, so a new one is fetched below.
                if (m_thread && m_thread->m_hwnd == 0) {
                    HV_LOG_WARN("api thread is not valid; will do an attempt to re-create it");
                    stale = std::move(m_thread);
                }
            }
            stale.reset();
            if (!m_thread) {
                // Fetched outside the lock; only the store into m_thread happens under it.
                std::shared_ptr<IEAPIThread> thread = IEAPIThread::instance();
                std::lock_guard<std::mutex> lock(IEAPIManager::instance()->mutex());
                m_thread = std::move(thread);
            }
            if (!m_script->invoke || m_script->invoke(m_script->context, id) != HV_S_OK)
                HV_LOG_ERROR("unable to invoke onload JS method");
        }
    }
    // Registered whether or not onload was found or ran.
    IEAPIManager::instance()->addAPI(this);
    return HV_S_OK;
}

int32_t IEAPI::InPlaceDeactivate()
{
    disable();
    return HV_S_OK;
}

int32_t IEAPI::Close()
{
    return HV_S_OK;
}

void IEAPI::sendMessageToPage(const std::shared_ptr<ChannelMessage>& message)
{
    if (!m_onMessage) {
        HV_LOG_INFO("onMessage callback is not set");
        return;
    }
    // Without a live thread window the message is dropped without a log line.
    if (!m_thread || m_thread->m_hwnd == 0)
        return;
    // The task holds its own reference to the callback; on the page's thread
    // it calls it only while the control lives and still has that callback.
    m_thread->perform([callback = m_onMessage, alive = std::weak_ptr<const IEAPI*>(m_alive), message] {
        {
            std::lock_guard<std::mutex> lock(IEAPIManager::instance()->mutex());
            const std::shared_ptr<const IEAPI*> control = alive.lock();
            if (!control)
                return;
            const ScriptFunctionRef& current = (*control)->m_onMessage;
            // Comparing context and invoke makes a callback replaced by put_onMessage cancel tasks
            // that were queued for the old one.
            if (!current || current->context != callback->context || current->invoke != callback->invoke)
                return;
        }
        // The callback runs after the lock is released.
        const std::u16string text = Unicode::toUtf16(message->message());
        callback->invoke(callback->context, text.data(), text.size());
    });
}

// Keeps m_onMessage and m_script; only the thread and the manager registration go.
void IEAPI::disable()
{
    IEAPIManager::instance()->removeAPI(this);
    std::shared_ptr<IEAPIThread> thread;
    {
        std::lock_guard<std::mutex> lock(IEAPIManager::instance()->mutex());
        thread = std::move(m_thread);
    }
}

} // namespace HV
