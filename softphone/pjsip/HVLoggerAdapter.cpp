// The log functions of pjproject and of the pjsua and pjmedia extensions.

#include "HVLogger.h"
#include "HVPJSIPUtil.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "hvsua_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace HV {
namespace PJSIP {

void logRecord(int level, const char* data, int length)
{
    // pj_log cuts a longer record to its buffer less one byte, the last its
    // line feed.
    Logger::pjLog(level, data, length, length >= PJ_LOG_MAX_SIZE - 1);
}

} // namespace PJSIP
} // namespace HV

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
    const bool cutShort = written >= static_cast<int>(sizeof message);
    HV::Logger::extensionLog(HV::Logger::stackLevel(static_cast<int>(level)),
                             "File: " + std::string(file ? file : "") + " at line: " + std::to_string(line) + " : ",
                             message, cutShort);
}
