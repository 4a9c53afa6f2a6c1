#pragma once

// Test helpers of the pipe libraries: a private pipe folder, a bounded run of
// an io_context, the count of open descriptors.

#include "HVTestWait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/filesystem.hpp>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace HV {
namespace Test {

// XDG_RUNTIME_DIR set to a fresh temporary folder while the object lives, so
// that the pipes of a test are its own; the folder is removed afterwards.
class PrivateRuntimeDir {
public:
    PrivateRuntimeDir()
    {
        ::signal(SIGPIPE, SIG_IGN);
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        m_hadPrevious = previous != nullptr;
        if (previous)
            m_previous = previous;
        std::string pattern = (boost::filesystem::temp_directory_path() / "hv-rt-XXXXXX").string();
        if (::mkdtemp(&pattern[0]))
            m_folder = pattern;
        ::setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
    }

    ~PrivateRuntimeDir()
    {
        if (m_hadPrevious)
            ::setenv("XDG_RUNTIME_DIR", m_previous.c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_folder, ignored);
    }

    PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
    PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

    // The folder XDG_RUNTIME_DIR names.
    const boost::filesystem::path& base() const { return m_folder; }
    // The pipe folder inside it.
    boost::filesystem::path pipes() const { return m_folder / "halvophone"; }

private:
    boost::filesystem::path m_folder;
    std::string m_previous;
    bool m_hadPrevious = false;
};

namespace Detail {

inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout, bool afterEachHandler)
{
    const auto deadline = HV::Test::deadlineAfter(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (io.stopped())
            io.restart();
        if (afterEachHandler)
            io.run_one_for(std::chrono::milliseconds(5));
        else
            io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace Detail

// Runs io until done() holds or timeout has passed; true when done() holds.
// done() is checked every few milliseconds.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    return Detail::runUntil(io, done, timeout, false);
}

// As runUntil, with done() checked after every handler: for a state that one
// handler enters and a later one may leave within a millisecond (a close that
// waits for a child that ends at once), which runUntil can step over.
inline bool runUntilEntered(boost::asio::io_context& io, const std::function<bool()>& done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    return Detail::runUntil(io, done, timeout, true);
}

// Runs io for a while, whatever happens.
inline void runFor(boost::asio::io_context& io, std::chrono::milliseconds time)
{
    runUntil(io, []() { return false; }, time);
}

// Makes io set up its reactor (three descriptors), so that descriptor counts
// taken afterwards see only what the code under test opens.
inline void startReactor(boost::asio::io_context& io)
{
    boost::asio::posix::stream_descriptor descriptor(io);
}

// True when a line holds text.
inline bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The content of a file; empty when there is none.
inline std::string readFile(const boost::filesystem::path& path)
{
    std::ifstream file(path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The number of open descriptors of this process.
inline std::size_t openDescriptorCount()
{
    std::size_t count = 0;
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(folder);
        --count; // the folder's own descriptor
    }
    return count;
}

} // namespace Test
} // namespace HV
