#pragma once

// Fuzz set-up, run once before the first input: the logger at INFO level with
// a null appender, so that the warnings of the code under test (with their
// password masking) are formatted while trace entries stay cheap; the
// temporary log folder goes away at exit.

#include "HVSimpleLogger.h"

#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <string>

namespace HV {
namespace Fuzz {

inline void setUpLogging()
{
    static std::string folder = (boost::filesystem::temp_directory_path() / "hv-fuzz-log-XXXXXX").string();
    if (!::mkdtemp(&folder[0]))
        std::abort();
    ::setenv("HV_SOFTPHONE_LOG_DIR", folder.c_str(), 1);
    SimpleLogger::initialize("fuzz");
    log4cplus::Logger logger = SimpleLogger::logger();
    logger.removeAllAppenders();
    logger.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    std::atexit([] {
        SimpleLogger::shutdown();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder, ignored);
    });
}

} // namespace Fuzz
} // namespace HV

// Included by exactly one source of each fuzz target.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    HV::Fuzz::setUpLogging();
    return 0;
}
