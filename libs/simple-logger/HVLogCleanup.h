#pragma once

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace HV {

// Runs a clean-up pass over one folder at once and then every interval on a
// thread of its own. stop() (or destruction) wakes the thread and returns
// without waiting for it (the thread is detached), unless asked to join it;
// the thread does no further pass afterwards.
class LogCleanupThread {
public:
    using Pass = std::function<void(const boost::filesystem::path&)>;

    static constexpr std::chrono::seconds kInterval{86400};

    // The default pass is removeOldLogFiles.
    explicit LogCleanupThread(boost::filesystem::path folder,
                              std::chrono::milliseconds interval = kInterval, Pass pass = Pass());
    ~LogCleanupThread();
    LogCleanupThread(const LogCleanupThread&) = delete;
    LogCleanupThread& operator=(const LogCleanupThread&) = delete;

    void stop(bool join = false);

private:
    struct Shared;
    static void logCleanupLoop(const std::shared_ptr<Shared>& shared,
                               const boost::filesystem::path& folder,
                               std::chrono::milliseconds interval, const Pass& pass);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace HV
