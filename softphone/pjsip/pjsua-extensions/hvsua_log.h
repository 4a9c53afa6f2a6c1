#pragma once

// Log sink of the pjsua and pjmedia extensions. The engine's logging
// provides extended_pj_log; each module passes its short sender name.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hvsua_log_level {
    HVSUA_LOG_FATAL = 0,
    HVSUA_LOG_ERROR = 1,
    HVSUA_LOG_WARN = 2,
    HVSUA_LOG_INFO = 3,
    HVSUA_LOG_DEBUG = 4,
    HVSUA_LOG_TRACE = 5
} hvsua_log_level;

void extended_pj_log(const char* file, int line, hvsua_log_level level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#define HVSUA_LOG(sender, level, ...) extended_pj_log(sender, __LINE__, level, __VA_ARGS__)
