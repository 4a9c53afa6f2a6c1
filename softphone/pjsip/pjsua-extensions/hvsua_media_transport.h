#pragma once

// The port-checking media transport: pjsua's on_create_media_transport.
// It keeps pjsua's transport when its RTP and RTCP ports lie inside the
// account's RTP range and no other process holds them; otherwise it moves
// the call to the first free pair of the range (wrapped in SRTP when pjsua's
// transport was) and destroys pjsua's. Every failure keeps pjsua's transport.

#include <pjsua-lib/pjsua.h>

pjmedia_transport* hvsua_on_create_media_transport(pjsua_call_id callId, unsigned mediaIndex,
                                                   pjmedia_transport* baseTransport, unsigned flags);

// Binds the first free RTP/RTCP pair of the range of `rtpConfig`.
pj_status_t hvsua_create_rtp_rtcp_sock(int accountId, const pjsua_transport_config* rtpConfig,
                                       pjmedia_sock_info* socketInfo);

// Installs the callback in a pjsua configuration.
pj_status_t hvsua_media_transport_install(pjsua_config* config);
