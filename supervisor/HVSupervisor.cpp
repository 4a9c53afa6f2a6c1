/*
 * Runs the supervisor process. __hv_main checks the product and log folders and starts the logger
 * before anything else. It then builds a Supervisor, which takes the per-user lock, and gives it
 * two monitored programs that share one binDirProvider and copies of one restart policy. run()
 * launches them and drives the io_context until a signal calls stop(), and the last child to
 * finish releases the work guard. binDirProvider() picks the highest installed version, unpacking
 * the shipped package first when none exists.
 */
#include "HVSupervisor.h"

#include "HVAutoUpdate.h"
#include "HVLogHead.h"
#include "HVPlatform.h"
#include "HVProductVersion.h"
#include "HVServiceStatus.h"
#include "HVSimpleLogger.h"

#include <boost/filesystem/operations.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace HV {
namespace {

namespace fs = boost::filesystem;

const char* const kLoggerName = "HalvoSoftphoneSupervisor";
const char* const kServiceProgram = "HalvoSoftphoneService";
const char* const kTrayProgram = "HalvoSoftphoneTray";
// Shortens every restart wait by this factor (tests); the schedule stays.
const char* const kTimeScaleVariable = "HV_SOFTPHONE_RESTART_TIME_SCALE";
const std::size_t kLoggedBodyLimit = 256;

double timeScaleFromEnvironment()
{
    const char* value = std::getenv(kTimeScaleVariable);
    if (!value || !*value)
        return 1.0;
    char* end = nullptr;
    const double scale = std::strtod(value, &end);
    // The whole text must parse as a number from 0 to 1: "0.01" gives 0.01, while "2", "0.5x" or
    // "nan" are refused with a warning and give 1.
    if (*end || !(scale >= 0.0 && scale <= 1.0)) {
        HV_LOG_WARN(kTimeScaleVariable << " ignored: \"" << value << "\" is no factor between 0 and 1");
        return 1.0;
    }
    HV_LOG_INFO("Restart waits scaled by " << scale);
    return scale;
}

// The installation folder: the folder of the program's own executable (never
// the current folder, nor one from argv[0]); empty when it cannot be read.
fs::path ownProgramFolder()
{
    char path[PATH_MAX];
    // readlink adds no terminating zero, so one byte stays spare and the string is built from the
    // returned length; a failed read or a relative result gives the empty path that __hv_main
    // refuses.
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0 || path[0] != '/')
        return fs::path();
    return fs::path(std::string(path, static_cast<std::size_t>(size))).parent_path();
}

// Says why the supervisor does not start, on stderr and in its log.
int refuseToStart(const std::string& reason)
{
    std::cerr << kLoggerName << ": " << reason << std::endl;
    HV_LOG_ERROR(reason);
    SimpleLogger::shutdown();
    return 1;
}

} // namespace

std::vector<boost::posix_time::time_duration> Supervisor::restartIntervals()
{
    using boost::posix_time::minutes;
    using boost::posix_time::seconds;
    // A program that keeps failing waits 0 (raised to the 100 ms floor), 5, 10, 20, 20 and 20 s,
    // then 5 min, and then starts over; one that runs 15 s without another restart request resets
    // the count.
    return {seconds(0), seconds(5), seconds(10), seconds(20), seconds(20), seconds(20), minutes(5)};
}

boost::posix_time::time_duration Supervisor::successfulAttemptTimeout()
{
    return boost::posix_time::seconds(15);
}

// The work guard keeps io_context::run() from returning while nothing is pending, until stop()
// resets it.
Supervisor::Supervisor(boost::asio::io_context& ioService, const fs::path& installationDir)
    : m_ioService(ioService)
    , m_work(boost::asio::make_work_guard(ioService))
    , m_installationDir(installationDir)
{
    HV_TRACE_ENTRY(m_installationDir);
    m_registered = registerInstance();
    if (!m_registered)
        HV_LOG_WARN("supervisor instance is already run");
}

Supervisor::~Supervisor()
{
    HV_TRACE_ENTRY(m_registered);
}

void Supervisor::addApplication(const std::shared_ptr<MonitoredApplication>& application)
{
    HV_TRACE_ENTRY(application->application());
    m_applications.push_back(application);
}

void Supervisor::run()
{
    HV_TRACE_ENTRY(m_applications.size());
    // Installed before any child starts, so from then on SIGTERM, SIGINT and SIGHUP reach stop()
    // instead of taking their default action.
    watchSignals();
    for (const auto& application : m_applications)
        application->launch();
    m_ioService.run();
}

void Supervisor::upgrade()
{
    HV_TRACE_ENTRY(m_applications.size());
    for (const auto& application : m_applications)
        application->upgrade();
}

void Supervisor::watchSignals()
{
    HV_TRACE_ENTRY();
    m_signals = std::make_unique<boost::asio::signal_set>(m_ioService, SIGTERM, SIGINT, SIGHUP);
    // Only one wait is made, so only the first signal calls stop(); an error, as from cancel(),
    // does nothing.
    m_signals->async_wait([this](const boost::system::error_code& error, int signal) {
        HV_LOG_TRACE(Log::traceText(this, "error, signal", error, signal));
        if (error)
            return;
        HV_LOG_INFO("Stopping on signal " << signal);
        stop();
    });
}

void Supervisor::stop()
{
    HV_TRACE_ENTRY(m_running);
    // m_running counts the applications whose stop has not called back yet; the last callback runs
    // finish().
    m_running = m_applications.size();
    const auto finish = [this]() {
        if (m_signals) {
            boost::system::error_code ignored;
            m_signals->cancel(ignored);
        }
        // The io_context ends once the last child has been reaped.
        m_work.reset();
    };
    if (m_running == 0) {
        finish();
        return;
    }
    for (const auto& application : m_applications) {
        application->stop([this, finish]() {
            if (--m_running == 0)
                finish();
        });
    }
}

fs::path Supervisor::binDirProvider(const fs::path& binDir)
{
    HV_TRACE_ENTRY(binDir);
    std::list<std::string> versions = listInstalledVersions(binDir.string());
    // When nothing is installed, one first installation is tried; if there is still nothing, the
    // empty path returned is not absolute, so launch() treats it as no installed version.
    if (versions.empty()) {
        HV_LOG_WARN("unable to find installed applications in " << binDir);
        initializeBinDir(binDir);
        versions = listInstalledVersions(binDir.string());
        if (versions.empty())
            return fs::path();
    }
    // The list is sorted lowest number first, so the back is the highest version, or the last one
    // found among equal numbers.
    const fs::path latest = binDir / versions.back();
    HV_LOG_DEBUG("latestAppDir: " << latest);
    return latest;
}

std::list<std::string> Supervisor::listInstalledVersions(const std::string& binDir)
{
    HV_TRACE_ENTRY(binDir);
    // Walk order is kept among equal numbers.
    std::vector<std::pair<std::uint64_t, std::string>> versions;
    for (std::string& name : AutoUpdate::findInstalledApplications(binDir))
        versions.emplace_back(versionNumber(fs::path(name)), std::move(name));
    // Ordered by the number versionNumber() derives from each name, not by the name's text.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::list<std::string> names;
    for (auto& version : versions)
        names.push_back(std::move(version.second));
    return names;
}

void Supervisor::initializeBinDir(const fs::path& binDir)
{
    HV_TRACE_ENTRY(binDir);
    boost::system::error_code error;
    // The package of the installation folder only, never one of the current folder.
    const fs::path package = m_installationDir / packageName();
    const fs::path target = binDir / kProductVersion;
    // A binDir that makeUserFolder() faults is left alone, and a successful unpack into
    // binDir/kProductVersion returns; a relative installation folder or a failed unpack falls
    // through to the error, which removes binDir if it is empty.
    if (!m_installationDir.is_absolute()) {
        HV_LOG_ERROR("No installation folder: " << m_installationDir);
    } else if (const FolderFault fault = makeUserFolder(binDir)) {
        HV_LOG_ERROR("Bin directory " << binDir << " not used: " << fault);
        return;
    } else if (AutoUpdate::unpack(package, target)) {
        HV_LOG_INFO("Installed " << package << " into " << target);
        return;
    }
    HV_LOG_ERROR("Unable to initialize bin directory");
    // Only an empty folder goes.
    if (fs::is_empty(binDir, error) && !error)
        fs::remove(binDir, error);
}

void Supervisor::onServiceSignal(const std::string& body)
{
    HV_TRACE_ENTRY(body);
    const ServiceStatus status = serviceStatusFromString(body);
    // The parse is checked by rendering the status back; text that differs is logged, shortened by
    // LogHead to 256, yet the parsed status is still used.
    if (status.toString() != body)
        HV_LOG_WARN("Cannot parse service status: " << LogHead(body, LogHead::Kind::Program, kLoggedBodyLimit));
    if (status.connectionState() == ServiceStatus::ConnectionState::Waiting)
        upgrade();
}

// SIGPIPE is ignored so that a write to a child's closed pipe fails with an error instead of
// ending the process; the folders and the logger are checked before the first trace.
int __hv_main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    // A folder refused stops the suite here, where the user sees why, before
    // anything is written into it: never a suite that runs without its logs.
    if (productDataDir().empty())
        return refuseToStart("no product folder: " + productDataFault().explanation());
    if (const FolderFault fault = makeUserFolder(logDir()))
        return refuseToStart("no log folder: " + fault.explanation());
    try {
        SimpleLogger::initialize(kLoggerName);
    } catch (const std::exception& e) {
        return refuseToStart(std::string("no log folder: ") + e.what());
    }
    HV_TRACE_ENTRY_FREE(argc, argc > 0 ? argv[0] : "");
    const fs::path installationDir = ownProgramFolder();
    if (installationDir.empty())
        return refuseToStart("no installation folder: /proc/self/exe cannot be read");
    setProductEnvironment(installationDir);

    boost::asio::io_context ioService;
    auto supervisor = std::make_unique<Supervisor>(ioService, installationDir);
    // A second instance skips all of this and still exits with 0.
    if (supervisor->isRegistered()) {
        const fs::path binDir = productBinDir();
        HV_LOG_INFO("Bin dir " << binDir);
        Supervisor* const self = supervisor.get();
        const MonitoredApplication::BinDirProvider provider = [binDir, self]() {
            return self->binDirProvider(binDir);
        };
        RestartPolicy policy(ioService, Supervisor::restartIntervals(), Supervisor::successfulAttemptTimeout());
        // Set before the applications are built: each one copies the policy, and the copy keeps
        // the scale but starts with count 0 and no wait.
        policy.setTimeScale(timeScaleFromEnvironment());

        const auto service = std::make_shared<MonitoredApplication>(ioService, kServiceProgram, provider, policy);
        service->onSignal(serviceStatusChannel, [self](const std::string& body) { self->onServiceSignal(body); });
        supervisor->addApplication(service);
        supervisor->addApplication(std::make_shared<MonitoredApplication>(ioService, kTrayProgram, provider, policy));
        supervisor->run();
    }
    HV_LOG_INFO("supervisor has been stopped");
    SimpleLogger::shutdown();
    supervisor.reset();
    return 0;
}

} // namespace HV
