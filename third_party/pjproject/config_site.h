/* pjproject build settings of the softphone engine. */
#pragma once

/* At most ten calls at a time. */
#define PJSUA_MAX_CALLS 10

/* Room for an account per call and then some. */
#define PJSUA_MAX_ACC 32

/* pjsua keeps every call's media slots in one static table, zeroed at start:
 * 16 "m=" lines a call (the default) made it 1.5 MB of the resident memory.
 * Audio calls need one; four leave room for an offer that adds video and
 * more. */
#define PJMEDIA_MAX_SDP_MEDIA 4

/* No presence: one buddy slot instead of 256 (250 KB). */
#define PJSUA_MAX_BUDDIES 1

/* Sockets of closed calls stay registered for a short while before their
 * slot is reused; quick redialling needs far more than the default 64.
 * The select() back end allows at most FD_SETSIZE (1024). */
#define PJ_IOQUEUE_MAX_HANDLES 1024

/* The SIP endpoint's own I/O queue holds only SIP sockets (the calls' RTP
 * sockets are on the media endpoint's): a few per account. Each slot costs
 * about 500 bytes, made at start. */
#define PJSIP_MAX_TRANSPORTS 256

/* SIP messages up to the largest UDP datagram. */
#define PJSIP_MAX_PKT_LEN 65535

/* Device names up to 127 bytes plus the terminator. */
#define PJMEDIA_AUD_DEV_INFO_NAME_LEN 128

#define PJMEDIA_HAS_VIDEO 0
#define PJMEDIA_HAS_SRTP 1
#define PJ_HAS_SSL_SOCK 1
