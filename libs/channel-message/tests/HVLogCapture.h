#pragma once

// Test helper: sets the logger up in a temporary log folder and keeps every
// record written on the "global" logger, at every level, for inspection.

#include "HVSimpleLogger.h"

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace HV {
namespace Test {

class LogCapture {
public:
    struct Record {
        log4cplus::LogLevel level;
        std::string message;
    };

    LogCapture()
        : m_appender(new Appender(*this))
    {
        setUpLogger();
        SimpleLogger::logger().addAppender(m_appender);
    }

    ~LogCapture() { SimpleLogger::logger().removeAppender(m_appender); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Messages at level, in the order written.
    std::vector<std::string> messages(log4cplus::LogLevel level) const
    {
        return select([level](log4cplus::LogLevel l) { return l == level; });
    }

    std::vector<std::string> messagesAbove(log4cplus::LogLevel level) const
    {
        return select([level](log4cplus::LogLevel l) { return l > level; });
    }

private:
    class Appender : public log4cplus::Appender {
    public:
        explicit Appender(LogCapture& owner)
            : m_owner(owner)
        {
        }
        ~Appender() override { destructorImpl(); }
        void close() override {}

    protected:
        void append(const log4cplus::spi::InternalLoggingEvent& event) override
        {
            std::lock_guard<std::mutex> lock(m_owner.m_mutex);
            m_owner.m_records.push_back({event.getLogLevel(), event.getMessage()});
        }

    private:
        LogCapture& m_owner;
    };

    // Once per process: the logger in a temporary log folder, removed at exit.
    static void setUpLogger()
    {
        static const bool ready = [] {
            static std::string folder = (boost::filesystem::temp_directory_path() / "hv-log-XXXXXX").string();
            if (!::mkdtemp(&folder[0]))
                std::abort();
            ::setenv("HV_SOFTPHONE_LOG_DIR", folder.c_str(), 1);
            // A new folder, removed at exit: nothing for a clean-up thread
            // to do, and no thread of the logger's own that opens files
            // while a test runs.
            SimpleLogger::initialize("message-tests", SimpleLogger::Cleanup::Later);
            SimpleLogger::logger().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
            // The first record makes the file appender write its header line.
            HV_LOG_TRACE("log capture ready");
            std::atexit([] {
                SimpleLogger::shutdown();
                boost::system::error_code ignored;
                boost::filesystem::remove_all(folder, ignored);
            });
            return true;
        }();
        (void)ready;
    }

    template <typename Predicate>
    std::vector<std::string> select(Predicate wanted) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (const auto& record : m_records) {
            if (wanted(record.level))
                result.push_back(record.message);
        }
        return result;
    }

    log4cplus::SharedAppenderPtr m_appender;
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

} // namespace Test
} // namespace HV
