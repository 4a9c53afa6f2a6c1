/*
 * Takes pjsua's library mutex while keeping pjsua's owner and nesting fields in step, so code
 * holding it can call pjsua functions that check them, and takes calls' dialog locks through
 * acquire_call. The guards first ask hvsua_pjsua_can_lock, which refuses before pjsua exists, on
 * threads pjlib does not know, and, once pjsua is closing, on any thread but the owner.
 * PjsuaLockGuard either blocks or retries a trylock for about two seconds. AllCallsLock holds one
 * CallLock per enumerated call in a pool and skips calls whose session has ended. Each release
 * repeats the state checks before touching pjsua.
 */
#include "hvsua_lock.h"

#include <new>

namespace {

const char* const kSender = "hvsualock";
// Capacity of the id buffer handed to pjsua_enum_calls; calls beyond 32 are not enumerated.
const unsigned kMaxCalls = 32;
const long kTimedLockMs = 2000;

// Call only after the mutex was obtained: it records this thread as owner and adds one nesting
// level.
void takeBookkeeping()
{
    pjsua_var.mutex_owner = pj_thread_this();
    ++pjsua_var.mutex_nesting_level;
}

void warnState(const char* format)
{
    HVSUA_LOG(kSender, HVSUA_LOG_WARN, format, static_cast<int>(pjsua_get_state()));
}

void warnStatus(const char* prefix, pj_status_t status)
{
    char message[80];
    const pj_str_t text = pj_strerror(status, message, sizeof message);
    HVSUA_LOG(kSender, HVSUA_LOG_WARN, "%sStatus:%d. Msg:%.*s", prefix, status, static_cast<int>(text.slen),
              text.ptr);
}

} // namespace

bool hvsua_pjsua_can_lock()
{
    const pjsua_state state = pjsua_get_state();
    if (state < PJSUA_STATE_CREATED || !pjsua_var.mutex)
        return false;
    if (!pj_thread_is_registered())
        return false;
    // While pjsua closes, only the thread already holding the lock may nest another level.
    if (state >= PJSUA_STATE_CLOSING && pjsua_var.mutex_owner != pj_thread_this())
        return false;
    return true;
}

bool hvsua_pjsua_is_lock_owner()
{
    if (pjsua_get_state() == PJSUA_STATE_NULL || !pj_thread_is_registered())
        return false;
    return pjsua_var.mutex_owner == pj_thread_this();
}

pj_status_t hvsua_pjsua_try_lock()
{
    if (!pjsua_var.mutex || !pj_thread_is_registered())
        return PJ_ECANCELLED;
    const pj_status_t status = pj_mutex_trylock(pjsua_var.mutex);
    if (status == PJ_SUCCESS)
        takeBookkeeping();
    return status;
}

void hvsua_pjsua_unlock()
{
    const pjsua_state state = pjsua_get_state();
    if (state == PJSUA_STATE_NULL || !pjsua_var.mutex || !pj_thread_is_registered())
        return;
    // Only the owner releases: a level it does not hold would break pjsua's count.
    if (pjsua_var.mutex_owner != pj_thread_this() || pjsua_var.mutex_nesting_level == 0)
        return;
    // Each call undoes one level: at level 2 the first unlock leaves the owner set, the second
    // clears it, and the mutex is unlocked once per call.
    if (--pjsua_var.mutex_nesting_level == 0)
        pjsua_var.mutex_owner = nullptr;
    pj_mutex_unlock(pjsua_var.mutex);
}

PjsuaLockGuard::PjsuaLockGuard(bool timed)
{
    if (!hvsua_pjsua_can_lock()) {
        m_status = PJ_ECANCELLED;
        warnState("Failed to lock PJSUA app lock. PJSUA state:%d");
        return;
    }
    if (!timed) {
        m_status = pj_mutex_lock(pjsua_var.mutex);
        if (m_status == PJ_SUCCESS) {
            takeBookkeeping();
            m_locked = true;
        }
        return;
    }

    pj_time_val start;
    // 2000 ms normalizes to 2 s.
    pj_time_val timeout = {0, kTimedLockMs};
    pj_gettimeofday(&start);
    pj_time_val_normalize(&timeout);
    for (unsigned retry = 0;; ++retry) {
        // Elapsed time is checked only on tries 9, 19, 29 and so on. On timeout m_status keeps the
        // last trylock failure.
        if (retry % 10 == 9) {
            pj_time_val elapsed;
            pj_gettimeofday(&elapsed);
            PJ_TIME_VAL_SUB(elapsed, start);
            pj_time_val_normalize(&elapsed);
            if (PJ_TIME_VAL_GTE(elapsed, timeout)) {
                warnStatus("Failed to lock PJSUA app lock. ", m_status);
                return;
            }
        }
        const pj_status_t status = pj_mutex_trylock(pjsua_var.mutex);
        if (status == PJ_SUCCESS) {
            takeBookkeeping();
            m_status = PJ_SUCCESS;
            m_locked = true;
            return;
        }
        m_status = status;
        // Sleeps 0 ms for tries 0 to 9, 1 ms for 10 to 19, 2 ms for 20 to 29, so the pause grows
        // by 1 ms every ten tries.
        pj_thread_sleep(retry / 10);
        // Rechecked after each sleep because pjsua may have started closing meanwhile.
        if (!hvsua_pjsua_can_lock()) {
            m_status = PJ_ECANCELLED;
            warnState("Failed to lock PJSUA app lock. PJSUA state:%d");
            return;
        }
    }
}

PjsuaLockGuard::~PjsuaLockGuard()
{
    unlock();
}

void PjsuaLockGuard::unlock()
{
    if (!m_locked)
        return;
    m_locked = false;
    hvsua_pjsua_unlock();
}

CallLock::CallLock(const char* title, pjsua_call_id callId) : m_callId(callId)
{
    if (!hvsua_pjsua_can_lock()) {
        m_status = PJ_ECANCELLED;
        HVSUA_LOG(kSender, HVSUA_LOG_WARN, "Failed to lock call:%d. PJSUA state:%d", callId,
                  static_cast<int>(pjsua_get_state()));
        return;
    }
    // The id is range-checked before acquire_call, which indexes the call array with it.
    if (callId < 0 || callId >= static_cast<int>(pjsua_var.ua_cfg.max_calls))
        m_status = PJ_EINVAL;
    else
        m_status = acquire_call(title, callId, &m_call, &m_dialog);
    if (m_status != PJ_SUCCESS) {
        char message[80];
        const pj_str_t text = pj_strerror(m_status, message, sizeof message);
        HVSUA_LOG(kSender, HVSUA_LOG_WARN, "Failed to lock call:%d. Status:%d. Msg:%.*s", callId, m_status,
                  static_cast<int>(text.slen), text.ptr);
        // On failure the pointers are cleared so the accessors return null.
        m_call = nullptr;
        m_dialog = nullptr;
        return;
    }
    m_locked = true;
}

CallLock::~CallLock()
{
    release();
}

void CallLock::release()
{
    if (m_locked) {
        m_locked = false;
        const pjsua_state state = pjsua_get_state();
        // The dialog lock is dropped only while pjsua is still up for this thread, under the same
        // rule as hvsua_pjsua_can_lock.
        if (state > PJSUA_STATE_NULL && pj_thread_is_registered() &&
            (state < PJSUA_STATE_CLOSING || pjsua_var.mutex_owner == pj_thread_this()) && m_dialog)
            pjsip_dlg_dec_lock(m_dialog);
    }
    // Fields are reset even when nothing was locked, so release may be called again.
    m_callId = -1;
    m_call = nullptr;
    m_dialog = nullptr;
}

AllCallsLock::AllCallsLock()
{
    if (!hvsua_pjsua_can_lock()) {
        m_status = PJ_ECANCELLED;
        warnState("Failed to lock all calls. PJSUA state:%d");
        return;
    }
    pjsua_call_id ids[kMaxCalls];
    unsigned count = kMaxCalls;
    m_status = pjsua_enum_calls(ids, &count);
    if (m_status != PJ_SUCCESS)
        return;
    if (count > 0) {
        m_pool = pjsua_pool_create("hvsua_all_calls_lock", count * sizeof(CallLock), sizeof(CallLock));
        if (!m_pool) {
            m_status = PJ_ENOMEM;
            return;
        }
        m_calls = static_cast<CallLock*>(pj_pool_alloc(m_pool, count * sizeof(CallLock)));
        if (!m_calls) {
            releaseCalls(true);
            m_status = PJ_ENOMEM;
            return;
        }
        for (unsigned i = 0; i < count; ++i) {
            // Built at slot m_count, not i, so a skipped call's slot is reused. With ids 3, 5, 7
            // where 5 has ended, 3 lands in slot 0, 5 is built and destroyed in slot 1, then 7
            // takes slot 1, leaving m_count 2.
            CallLock* entry = new (&m_calls[m_count]) CallLock("hvsua_all_calls_lock", ids[i]);
            if (entry->locked()) {
                ++m_count;
                continue;
            }
            const pj_status_t status = entry->status();
            // A CallLock that never locked only clears its fields in its destructor.
            entry->~CallLock();
            if (status == PJSIP_ESESSIONTERMINATED)
                continue; // the call has no dialog any more
            m_status = status;
            // Any other failure undoes the locks already taken and frees the pool.
            releaseCalls(true);
            return;
        }
    }
    // Zero calls also succeeds, with m_count 0 and no pool.
    m_status = PJ_SUCCESS;
    m_locked = true;
}

AllCallsLock::~AllCallsLock()
{
    release();
}

void AllCallsLock::release()
{
    if (!m_locked)
        return;
    m_locked = false;
    const pjsua_state state = pjsua_get_state();
    const bool canUnlock = state > PJSUA_STATE_NULL && pj_thread_is_registered() &&
                           (state < PJSUA_STATE_CLOSING || pjsua_var.mutex_owner == pj_thread_this());
    // When unlocking is not allowed, the CallLocks are not destroyed and only this object's fields
    // are cleared.
    releaseCalls(canUnlock);
}

void AllCallsLock::releaseCalls(bool unlock)
{
    if (unlock) {
        // Destroyed in reverse order of taking.
        while (m_count > 0)
            m_calls[--m_count].~CallLock();
        if (m_pool)
            pj_pool_release(m_pool);
    }
    m_count = 0;
    m_calls = nullptr;
    m_pool = nullptr;
}
