// The log function of the pjsua and pjmedia extensions.

#include "HVLogger.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "hvsua_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" void extended_pj_log(const char* file, int line, hvsua_log_level level, const char* format, ...)
{
    char message[2048];
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    if (written < 0)
        message[0] = '\0';
    if (static_cast<int>(level) < 0)
        return;
    const log4cplus::LogLevel logLevel = HV::Logger::stackLevel(static_cast<int>(level));
    HV_LOG(logLevel, "File: " << (file ? file : "") << " at line: " << line << " : " << hideLineSecrets(message));
}
