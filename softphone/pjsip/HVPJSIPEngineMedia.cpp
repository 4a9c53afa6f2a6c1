// The PJSIP engine: codecs, packet time, silence suppression, echo
// cancellation, gain control and the reaction to address changes.

#include "HVPJSIPEngine.h"

#include "HVPJSIPUtil.h"
#include "HVSimpleLogger.h"
#include "hvsua_advance_audio.h"

#include <pjsua-lib/pjsua_internal.h>

#include <cstring>

#include <strings.h>

namespace HV {

namespace {

// Cap on the codec table read from pjsua: codecs beyond 64 are not listed.
const unsigned kMaxCodecs = 64;
// Echo tail length set through hvsua_set_ec when echo cancellation is switched on by the user; 0
// switches it off.
const unsigned kEchoTailMs = 200;

// Whether pjsua's codec selector (a case-insensitive prefix, "*" for all)
// selects the codec.
bool selects(const std::string& selector, const std::string& codec)
{
    // Compares only selector.size() characters, ignoring case. For example, "pcm" selects
    // "PCMU/8000/1" and "PCMA/8000/1", but not "G722/16000/1".
    return selector == "*" || strncasecmp(selector.c_str(), codec.c_str(), selector.size()) == 0;
}

} // namespace

// Rebuilds m_codecs from pjsua's current table. If enumeration fails, the list is left empty.
void PJSIPEngine::retrieveCodecs()
{
    HV_TRACE_ENTRY();
    m_codecs.clear();
    pjsua_codec_info infos[kMaxCodecs];
    unsigned count = kMaxCodecs;
    if (pjsua_enum_codecs(infos, &count) != PJ_SUCCESS)
        return;
    m_codecs.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        HV_LOG_DEBUG("Codec " << i << " " << PJSIP::format(infos[i].codec_id)
                              << " priority=" << static_cast<unsigned>(infos[i].priority));
        m_codecs[i].name = PJSIP::toString(infos[i].codec_id);
        // m_topCodecs, kept by setCodecPriority, tells which codecs reported at NEXT_HIGHER were
        // set to HIGHEST, so callers read back the priority they set.
        m_codecs[i].priority = infos[i].priority;
        // pjmedia turns the top priority into the next lower one once it has
        // sorted the codecs.
        if (infos[i].priority == PJMEDIA_CODEC_PRIO_NEXT_HIGHER && m_topCodecs.count(m_codecs[i].name) != 0)
            m_codecs[i].priority = PJMEDIA_CODEC_PRIO_HIGHEST;
    }
}

const std::vector<Engine::CodecInfo>& PJSIPEngine::codecs() const
{
    HV_TRACE_ENTRY();
    return m_codecs;
}

Status PJSIPEngine::setCodecPriority(const std::string& codec, unsigned int priority)
{
    HV_TRACE_ENTRY(codec, priority);
    // pjsua takes the id as a prefix of codec ids: an empty one would select
    // every codec.
    const std::size_t length = strnlen(codec.c_str(), codec.size());
    // The length stops at the first embedded null, matching what pj_str sees, so a name starting
    // with a null counts as empty.
    if (length == 0)
        return Status(Status::Code::CodecNameNotSpecified);
    if (!m_isValid)
        return pjStatusToStatus(Status::Code::CodecPriorityNotSet, PJ_EINVALIDOP);
    const pj_str_t id = pj_str(const_cast<char*>(codec.c_str()));
    // Priorities above the 8-bit range are clamped: 300 becomes 255.
    const pj_uint8_t level = static_cast<pj_uint8_t>(priority > 255 ? 255 : priority);
    const pj_status_t st = pjsua_codec_set_priority(&id, level);
    if (st != PJ_SUCCESS)
        return pjStatusToStatus(Status::Code::CodecPriorityNotSet, st);
    // A new top codec moves the earlier ones below it.
    const bool top = level == PJMEDIA_CODEC_PRIO_HIGHEST;
    if (top)
        m_topCodecs.clear();
    // The selector is cut to the same length pjsua used, so the top-codec set follows the same
    // codecs pjsua changed.
    const std::string selector(codec.c_str(), length);
    for (const CodecInfo& info : m_codecs) {
        if (!selects(selector, info.name))
            continue;
        if (top)
            m_topCodecs.insert(info.name);
        else
            m_topCodecs.erase(info.name);
    }
    // Reread so that m_codecs shows pjsua's new order and priorities.
    retrieveCodecs();
    return Status();
}

unsigned int PJSIPEngine::ptime() const
{
    HV_TRACE_ENTRY();
    return pjsua_var.media_cfg.ptime;
}

Status PJSIPEngine::setPtime(unsigned int value)
{
    HV_TRACE_ENTRY(value);
    // An unchanged value also reports Failure, so ptimeChanged fires only on a real change.
    if (value == 0 || value > kMaxPtime || value == ptime())
        return Status(Status::Code::Failure);
    // Only pjsua's media config is changed; applying it is left to whoever handles ptimeChanged.
    pjsua_var.media_cfg.ptime = value;
    m_callbacks.ptimeChanged();
    return Status();
}

bool PJSIPEngine::silenceSupression() const
{
    HV_TRACE_ENTRY();
    return pjsua_var.media_cfg.no_vad == 0;
}

Status PJSIPEngine::setSilenceSupression(bool isEnabled)
{
    HV_TRACE_ENTRY(isEnabled);
    if (isEnabled == silenceSupression())
        return Status(Status::Code::Failure);
    // no_vad is the inverse of the engine's flag: enabling suppression stores PJ_FALSE.
    pjsua_var.media_cfg.no_vad = isEnabled ? PJ_FALSE : PJ_TRUE;
    m_callbacks.silenceSupressionChanged();
    return Status();
}

bool PJSIPEngine::autoEchoCancellation() const
{
    HV_TRACE_ENTRY();
    pj_bool_t value = PJ_FALSE;
    // A failed read reports the feature as off.
    if (hvsua_snd_get_setting(&value) != PJ_SUCCESS)
        return false;
    return value == PJ_TRUE;
}

Status PJSIPEngine::setAutoEchoCancellation(bool isEnabled)
{
    HV_TRACE_ENTRY(isEnabled);
    return setAutoEchoCancellation(isEnabled, false);
}

// The restoring path writes back the stored flag through hvsua_snd_set_setting. The user path sets
// the echo tail: 200 ms when enabling, 0 when disabling.
Status PJSIPEngine::setAutoEchoCancellation(bool isEnabled, bool isRestoring)
{
    HV_TRACE_ENTRY(isEnabled, isRestoring);
    pj_status_t st = PJ_SUCCESS;
    if (isRestoring) {
        const pj_bool_t value = isEnabled ? PJ_TRUE : PJ_FALSE;
        st = hvsua_snd_set_setting(&value);
    } else {
        st = hvsua_set_ec(isEnabled ? kEchoTailMs : 0);
    }
    return st == PJ_SUCCESS ? Status() : pjStatusToStatus(Status::Code::Failure, st);
}

bool PJSIPEngine::autoGainControl() const
{
    HV_TRACE_ENTRY();
    // Always off. Its setter always returns Failure, so the value never changes.
    return false;
}

Status PJSIPEngine::setAutoGainControl(bool isEnabled)
{
    HV_TRACE_ENTRY(isEnabled);
    return Status(Status::Code::Failure);
}

// Asks pjsua to handle an address change without restarting its listening transports. It does
// nothing when the engine is not valid.
void PJSIPEngine::refreshActiveCalls()
{
    HV_TRACE_ENTRY();
    if (!m_isValid)
        return;
    pjsua_ip_change_param param;
    pjsua_ip_change_param_default(&param);
    param.restart_listener = PJ_FALSE;
    pjsua_handle_ip_change(&param);
}

} // namespace HV
