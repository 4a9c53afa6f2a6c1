/*
 * Plays DTMF digits locally through a pjmedia tone generator created in its own pjsua pool and
 * added to pjsua's conference bridge. The constructor builds pool, port, slot and connection in
 * that order; on any failure it undoes what it made and leaves the object invalid and empty. play
 * and the destructor do nothing on an invalid object.
 */
#include "HVDtmfToneGenerator.h"

#include "HVSimpleLogger.h"

#include <pjmedia/tonegen.h>

#include <cstring>

namespace HV {

ToneGenerator::ToneGenerator()
{
    HV_TRACE_ENTRY();
    m_isValid = true;
    m_pool = pjsua_pool_create("ToneGenerator", 512, 512);
    if (!m_pool) {
        m_isValid = false;
        return;
    }
    // 8000 Hz, one channel, 160 samples per frame (20 ms at 8000 Hz), 16 bits per sample.
    if (pjmedia_tonegen_create(m_pool, 8000, 1, 160, 16, 0, &m_port) != PJ_SUCCESS) {
        m_isValid = false;
        m_port = nullptr;
    } else if (pjsua_conf_add_port(m_pool, m_port, &m_slot) != PJ_SUCCESS) {
        pjmedia_port_destroy(m_port);
        m_isValid = false;
    } else if (pjsua_conf_connect(m_slot, 0) != PJ_SUCCESS) {
        pjsua_conf_remove_port(m_slot);
        pjmedia_port_destroy(m_port);
        m_isValid = false;
    }
    // Shared clean-up for every failure path: the pool is released last, and the members are reset
    // so the destructor, which returns early when invalid, holds nothing stale.
    if (!m_isValid) {
        pj_pool_release(m_pool);
        m_pool = nullptr;
        m_port = nullptr;
        m_slot = PJSUA_INVALID_ID;
    }
}

ToneGenerator::~ToneGenerator()
{
    HV_TRACE_ENTRY(m_isValid);
    if (!m_isValid)
        return;
    const pjsua_state state = pjsua_get_state();
    if (state != PJSUA_STATE_INIT && state != PJSUA_STATE_STARTING && state != PJSUA_STATE_RUNNING)
        return;
    pjsua_conf_remove_port(m_slot);
    pjmedia_port_destroy(m_port);
    pj_pool_release(m_pool);
}

void ToneGenerator::play(const char* digits)
{
    HV_TRACE_ENTRY(m_isValid, (digits ? digits : ""));
    if (!m_isValid || !digits)
        return;
    // Reads at most kMaxDigits characters, so an unterminated or longer text never overruns
    // `entries`.
    const std::size_t count = strnlen(digits, kMaxDigits);
    if (count == 0)
        return;
    pjmedia_tone_digit entries[kMaxDigits];
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].digit = digits[i];
        entries[i].on_msec = 100;
        entries[i].off_msec = 200;
        entries[i].volume = 0;
    }
    pjmedia_tonegen_play_digits(m_port, static_cast<unsigned>(count), entries, 0);
}

} // namespace HV
