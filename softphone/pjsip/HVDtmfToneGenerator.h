#pragma once

// Local DTMF tones: a tone-generator port on pjsua's conference bridge that
// plays digits to the sound device only; nothing reaches the remote party.

#include <pjmedia/port.h>
#include <pjsua-lib/pjsua.h>

#include <boost/noncopyable.hpp>

namespace HV {

class ToneGenerator : private boost::noncopyable {
public:
    static constexpr unsigned kMaxDigits = 31;

    // Creates the port (8000 Hz, mono, 20 ms frames) and connects it to the
    // sound device; on any failure the generator holds nothing and is invalid.
    ToneGenerator();
    // Releases port, slot and pool while pjsua is initialised, starting or
    // running; in any other pjsua state it releases nothing.
    ~ToneGenerator();

    bool isValid() const { return m_isValid; }
    // Queues the first 31 digits of a NUL-terminated text, each 100 ms on and
    // 200 ms off, behind those still playing. A text with a character outside
    // 0-9, A-D, * and # plays nothing, nor does one that does not fit.
    void play(const char* digits);

private:
    bool m_isValid = false;
    pj_pool_t* m_pool = nullptr;
    pjmedia_port* m_port = nullptr;
    pjsua_conf_port_id m_slot = PJSUA_INVALID_ID;
};

// The two local tone generators of an established call.
struct CallToneGenerators {
    ToneGenerator m_outgoing; // digits the user sends
    ToneGenerator m_incoming; // digits the remote party sends
};

} // namespace HV
