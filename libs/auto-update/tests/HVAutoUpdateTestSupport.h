#pragma once

// Fixture pieces shared by the installed-version tests: private folders, file
// helpers, "filelist.txt" texts in the archiver's format, and a capture of the
// records logged on the "global" logger.

#include "HVSimpleLogger.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace HVTest {

namespace fs = boost::filesystem;

inline fs::path makePrivateFolder(const std::string& prefix)
{
    std::string name = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return name;
}

inline void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << text;
}

// A listing as "unzip -l" prints it, one entry line per (size, name).
inline std::string fileListText(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string text = "Archive:  package.zip\n  Length      Date    Time    Name\n---------  ---------- -----   ----\n";
    for (const auto& [size, name] : entries) {
        char line[512];
        std::snprintf(line, sizeof line, "%9s  2024-03-01 12:34   %s\n", size.c_str(), name.c_str());
        text += line;
    }
    return text + "---------                     -------\n        0                     0 files\n";
}

// Collects the messages logged while it is attached.
class LogCapture : public log4cplus::Appender {
public:
    ~LogCapture() override { destructorImpl(); }
    void close() override {}

    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string& message : m_messages) {
            if (message.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(event.getMessage());
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

// Sets the bin folder (empty: leaves it unset), a private log folder and a
// private temporary folder before any folder getter runs, starts the logger
// and attaches a capture to it.
class VersionEnvironment : public ::testing::Environment {
public:
    explicit VersionEnvironment(bool withBinDir) : m_withBinDir(withBinDir) {}

    void SetUp() override
    {
        m_logDir = makePrivateFolder("hv-auto-update-log");
        ::setenv("HV_SOFTPHONE_LOG_DIR", m_logDir.c_str(), 1);
        // Unpacking works there: the test program's own folder may be one
        // that others can write (root's), which is never used.
        m_tempDir = makePrivateFolder("hv-auto-update-tmp");
        ::setenv("TMPDIR", m_tempDir.c_str(), 1);
        if (m_withBinDir) {
            m_binDir = makePrivateFolder("hv-auto-update-bin");
            ::setenv("__HV_PRODUCT_BIN_DIR", m_binDir.c_str(), 1);
        } else {
            ::unsetenv("__HV_PRODUCT_BIN_DIR");
        }
        HV::SimpleLogger::initialize("auto-update-test");
        s_capture = log4cplus::SharedAppenderPtr(new LogCapture);
        HV::SimpleLogger::logger().addAppender(s_capture);
    }
    void TearDown() override
    {
        HV::SimpleLogger::logger().removeAppender(s_capture);
        HV::SimpleLogger::shutdown();
        boost::system::error_code error;
        fs::remove_all(m_logDir, error);
        fs::remove_all(m_tempDir, error);
        if (!m_binDir.empty())
            fs::remove_all(m_binDir, error);
    }

    static LogCapture& capture() { return static_cast<LogCapture&>(*s_capture); }

private:
    bool m_withBinDir;
    fs::path m_logDir;
    fs::path m_tempDir;
    fs::path m_binDir;
    static inline log4cplus::SharedAppenderPtr s_capture{nullptr};
};

} // namespace HVTest
