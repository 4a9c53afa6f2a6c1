#pragma once

#include "HVMonitoredApplication.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/filesystem/path.hpp>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace HV {

// The supervisor: one instance per user (a lock on "supervisor.lock" in the
// product folder), the first installation of the shipped package, the choice
// of the newest installed version, and the programs it keeps running.
class Supervisor {
public:
    // The restart schedule and success time that every monitored program gets.
    static std::vector<boost::posix_time::time_duration> restartIntervals();
    static boost::posix_time::time_duration successfulAttemptTimeout();

    // installationDir holds the shipped package (the folder of the program).
    Supervisor(boost::asio::io_context& ioService, const boost::filesystem::path& installationDir);
    ~Supervisor();

    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    bool isRegistered() const { return m_registered; }

    void initializeBinDir(const boost::filesystem::path& binDir);
    void addApplication(const std::shared_ptr<MonitoredApplication>& application);
    // Launches every application, then runs the io_context until stop() has
    // stopped them all (SIGTERM, SIGINT and SIGHUP call it).
    void run();
    void upgrade();
    // Closes every application the graceful way; run() returns once all have ended.
    void stop();

    // The newest valid version folder under binDir, after a first
    // installation from the installation folder's package when there is
    // none; empty when there is still none.
    boost::filesystem::path binDirProvider(const boost::filesystem::path& binDir);
    // Names of the valid version folders, lowest version number first; invalid
    // folders are deleted.
    std::list<std::string> listInstalledVersions(const std::string& binDir);
    // The body of a status message from the service.
    void onServiceSignal(const std::string& body);

private:
    bool registerInstance();
    void watchSignals();

    boost::asio::io_context& m_ioService;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::list<std::shared_ptr<MonitoredApplication>> m_applications;
    boost::filesystem::path m_installationDir;
    // Held for the life of the process: the lock lasts as long as it is open.
    int m_lockFile = -1;
    bool m_registered = false;
    std::unique_ptr<boost::asio::signal_set> m_signals;
    std::size_t m_running = 0;
};

// The program's body: returns the exit code (1 when it cannot start: no
// installation or product folder; else 0).
int __hv_main(int argc, char** argv);

} // namespace HV
