/* pjproject build settings of the softphone engine. */
#pragma once

/* At most ten calls at a time. */
#define PJSUA_MAX_CALLS 10

/* Device names up to 127 bytes plus the terminator. */
#define PJMEDIA_AUD_DEV_INFO_NAME_LEN 128

#define PJMEDIA_HAS_VIDEO 0
#define PJMEDIA_HAS_SRTP 1
#define PJ_HAS_SSL_SOCK 1
