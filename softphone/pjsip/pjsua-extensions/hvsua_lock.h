#pragma once

// The one way the extensions take pjsua's library lock: a scoped guard that
// keeps pjsua's owner and nesting bookkeeping (so code holding it may call
// any pjsua function), and locks on calls' dialogs.

#include "hvsua_log.h"

#include <pjsua-lib/pjsua.h>
#include <pjsua-lib/pjsua_internal.h>

#include <optional>
#include <utility>

// Conditional release of one level of the pjsua lock held by this thread.
void hvsua_pjsua_unlock();
// One try on pjsua's mutex with the bookkeeping, no precondition.
pj_status_t hvsua_pjsua_try_lock();
// True when the calling thread holds the pjsua lock.
bool hvsua_pjsua_is_lock_owner();
// pjsua exists, the thread is known to pjlib, and while pjsua closes only
// the thread that holds the lock may take it again.
bool hvsua_pjsua_can_lock();

class PjsuaLockGuard {
public:
    // Blocking (timed false), or retrying for at most 2000 ms (timed true).
    explicit PjsuaLockGuard(bool timed);
    ~PjsuaLockGuard();
    PjsuaLockGuard(const PjsuaLockGuard&) = delete;
    PjsuaLockGuard& operator=(const PjsuaLockGuard&) = delete;

    bool locked() const { return m_locked; }
    pj_status_t status() const { return m_status; }

    // Releases the level this guard holds, if any.
    void unlock();

private:
    bool m_locked = false;
    pj_status_t m_status = -1;
};

// The dialog lock of one call, taken through pjsua's acquire_call.
class CallLock {
public:
    CallLock(const char* title, pjsua_call_id callId);
    ~CallLock();
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;

    void release();
    bool locked() const { return m_locked; }
    pj_status_t status() const { return m_status; }
    pjsua_call_id callId() const { return m_callId; }
    pjsua_call* call() const { return m_call; }
    pjsip_dialog* dialog() const { return m_dialog; }

private:
    pjsua_call_id m_callId;
    pjsua_call* m_call = nullptr;
    pjsip_dialog* m_dialog = nullptr;
    bool m_locked = false;
    pj_status_t m_status = -1;
};

// The dialog locks of every call that still has a dialog.
class AllCallsLock {
public:
    AllCallsLock();
    ~AllCallsLock();
    AllCallsLock(const AllCallsLock&) = delete;
    AllCallsLock& operator=(const AllCallsLock&) = delete;

    void release();
    bool locked() const { return m_locked; }
    pj_status_t status() const { return m_status; }
    unsigned count() const { return m_count; }

private:
    void releaseCalls(bool unlock);

    CallLock* m_calls = nullptr;
    unsigned m_count = 0;
    bool m_locked = false;
    pj_status_t m_status = -1;
    pj_pool_t* m_pool = nullptr;
};

// A call's dialog lock, then the pjsua lock (timed form): the order pjsua uses.
template <typename DialogLock>
class AppLock {
public:
    template <typename... Args>
    explicit AppLock(Args&&... args) : m_dialogLock(std::forward<Args>(args)...)
    {
        if (!m_dialogLock.locked()) {
            m_status = m_dialogLock.status();
            return;
        }
        m_pjsuaLock.emplace(true);
        if (m_pjsuaLock->locked()) {
            m_locked = true;
            m_status = PJ_SUCCESS;
        } else {
            m_status = m_pjsuaLock->status();
        }
    }
    ~AppLock() { unlock(); }
    AppLock(const AppLock&) = delete;
    AppLock& operator=(const AppLock&) = delete;

    // Releases the pjsua lock, then the dialog lock(s): whatever part is held.
    void unlock()
    {
        m_locked = false;
        m_pjsuaLock.reset();
        m_dialogLock.release();
    }
    bool locked() const { return m_locked; }
    pj_status_t status() const { return m_status; }

private:
    DialogLock m_dialogLock;
    std::optional<PjsuaLockGuard> m_pjsuaLock;
    bool m_locked = false;
    pj_status_t m_status = -1;
};

class AppLockOnCall : public AppLock<CallLock> {
public:
    explicit AppLockOnCall(pjsua_call_id callId) : AppLock<CallLock>("hvsua_app_lock_on_call", callId) {}
};

class AppLockOnAllCalls : public AppLock<AllCallsLock> {
public:
    AppLockOnAllCalls() = default;
};

// The common shape of an extension operation: log, take the pjsua lock
// (blocking), run the body and release; `failure` when the lock is not obtained.
template <typename Result, typename Body>
Result hvsua_locked(const char* sender, Result failure, Body&& body)
{
    HVSUA_LOG(sender, HVSUA_LOG_DEBUG, "Trying to acquire pjsua lock");
    PjsuaLockGuard guard(false);
    if (!guard.locked()) {
        HVSUA_LOG(sender, HVSUA_LOG_ERROR, "Failed to acquire pjsua lock. PJSUA state:%d",
                  static_cast<int>(pjsua_get_state()));
        return failure;
    }
    HVSUA_LOG(sender, HVSUA_LOG_DEBUG, "pjsua lock has been acquired");
    Result result = body();
    guard.unlock();
    return result;
}
