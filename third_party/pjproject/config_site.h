/* pjproject build settings of the softphone engine. */
#pragma once

/* At most ten calls at a time. */
#define PJSUA_MAX_CALLS 10

/* An account per call. Each slot is 6 KB of pjsua's static state, zeroed
 * at start. */
#define PJSUA_MAX_ACC 10

/* pjsua keeps every call's media slots in one static table, zeroed at start:
 * 16 "m=" lines a call (the default) made it 1.5 MB of the resident memory.
 * Audio calls need one; four leave room for an offer that adds video and
 * more. */
#define PJMEDIA_MAX_SDP_MEDIA 4

/* No presence: one buddy slot instead of 256 (250 KB). */
#define PJSUA_MAX_BUDDIES 1

/* The media endpoint's I/O queue holds the calls' RTP and RTCP sockets: at
 * most 80 (ten calls of four media lines). Sockets of closed calls keep
 * their slot for half a second before it is reused, so quick redialling
 * needs far more than the default 64: 256 leave room for some 80 calls
 * ended within that half second. Each slot costs about 530 bytes, made at
 * start (1024 slots were 0.5 MB). */
#define PJ_IOQUEUE_MAX_HANDLES 256

/* The SIP endpoint's own I/O queue holds only SIP sockets (the calls' RTP
 * sockets are on the media endpoint's): a listener per protocol and port,
 * and a connection per TCP or TLS peer, a few per account. Each slot costs
 * about 500 bytes, made at start (256 were 128 KB). */
#define PJSIP_MAX_TRANSPORTS 64

/* The SIP endpoint's timer heap starts with this many slots and doubles
 * when full; the default (about 3,000, for a thousand transactions and
 * five hundred dialogs) was 36 KB zeroed at start. */
#define PJSIP_MAX_TIMER_COUNT 256

/* SIP messages up to the largest UDP datagram. */
#define PJSIP_MAX_PKT_LEN 65535

/* Device names up to 127 bytes plus the terminator. */
#define PJMEDIA_AUD_DEV_INFO_NAME_LEN 128

#define PJMEDIA_HAS_VIDEO 0
#define PJMEDIA_HAS_SRTP 1
#define PJ_HAS_SSL_SOCK 1
