// The supervisor program as a user runs it: from an installation folder that
// holds the shipped package, with the real service and engine and a tray
// (HV_TRAY_PROGRAM) installed in the version folders, in a network namespace
// of the test's own, with a page on port 8083. Restart waits are scaled down
// (HV_SOFTPHONE_RESTART_TIME_SCALE); the logged waits are the schedule's.

#include "HVBuildTree.h"
#include "HVPrivateNetwork.h"
#include "HVPulseAudioFixture.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"
#include "HVTestDBus.h"
#include "HVTestDesktop.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"
#include "HVTestWait.h"
#include "HVWebSocketTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using HV::Test::ChildProcess;
using HV::Test::RawClient;

using HV::Test::g_privateNetwork;

const char* const kService = "HalvoSoftphoneService";
const char* const kTray = "HalvoSoftphoneTray";

using HV::Test::waitFor;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Every process whose program lies under folder.
std::vector<pid_t> processesUnder(const std::string& folder)
{
    std::vector<pid_t> result;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (!HV::Test::hasEnded(pid) && HV::Test::programOf(pid).rfind(folder + "/", 0) == 0)
            result.push_back(pid);
    }
    return result;
}

// The signals a process's main thread blocks (its SigBlk, in hex); empty
// when it is gone.
std::string blockedSignals(pid_t pid)
{
    std::string status;
    if (!HV::Test::readTextFile("/proc/" + std::to_string(pid) + "/status", status))
        return {};
    const std::string key = "\nSigBlk:\t";
    const std::size_t at = status.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + key.size();
    return status.substr(start, status.find('\n', start) - start);
}

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_privateNetwork)
            std::cerr << "no network namespace of its own: the test shares port 8083 of the machine" << std::endl;
        for (const char* folder : {"run", "logs", "data", "home", "install", "staging", "programs"})
            m_root.makeFolder(folder);
        fs::copy_file(HV::Test::builtFile(HV_SUPERVISOR_PROGRAM), supervisorProgram());
        stageProgram(HV::Test::builtFile(HV_TEST_ENGINE_PROGRAM), "HalvoSoftphone");
        stageProgram(HV::Test::builtFile(HV_SERVICE_PROGRAM), kService);
        stageProgram(HV::Test::builtFile(HV_TRAY_PROGRAM), kTray);
    }

    void TearDown() override
    {
        m_pages.clear();
        for (auto& supervisor : m_supervisors)
            supervisor->stop();
        EXPECT_TRUE(waitFor([&]() { return processesUnder(m_root.path()).empty(); }))
            << "processes left behind";
        EXPECT_EQ(HV::Test::sanitizerReports(m_root), "");
    }

    std::string bin() const { return m_data + "/Halvo/HalvoSoftphone-10.0/bin"; }
    std::string installation() const { return m_root.file("install"); }
    std::string supervisorProgram() const { return installation() + "/HalvoSoftphoneSupervisor"; }
    std::string programIn(const std::string& version, const std::string& program) const
    {
        return bin() + "/" + version + "/" + program;
    }

    // A program of the suite under its installed name.
    void stageProgram(const std::string& source, const std::string& name)
    {
        fs::copy_file(source, m_root.file("programs") + "/" + name, fs::copy_options::overwrite_existing);
    }

    std::vector<std::string> stagedPrograms() const
    {
        std::vector<std::string> programs;
        for (const char* name : {"HalvoSoftphone", kService, kTray})
            programs.push_back(m_root.file("programs") + "/" + name);
        return programs;
    }

    // A valid version folder with the staged programs, moved into the bin
    // folder whole (the supervisor deletes half-made folders).
    ::testing::AssertionResult installVersion(const std::string& version, const std::string& spoil = {})
    {
        std::vector<std::pair<std::string, std::string>> files;
        for (const std::string& program : stagedPrograms())
            files.emplace_back(program, fs::path(program).filename().string());
        if (!HV::Test::installVersion(m_root.file("staging"), version, files))
            return ::testing::AssertionFailure() << "cannot make version " << version;
        const std::string staged = m_root.file("staging") + "/" + version;
        if (spoil == "missing file")
            fs::remove(staged + "/HalvoSoftphone");
        if (spoil == "malformed list" &&
            !HV::Test::writeTextFile(staged + "/filelist.txt", "---------\n\x7f\x01 what?\n" + std::string(70000, '-')))
            return ::testing::AssertionFailure() << "cannot spoil the list";
        fs::create_directories(bin());
        fs::rename(staged, bin() + "/" + version);
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult makePackage()
    {
        std::vector<std::string> argv{"bash", HV::Test::sourceDir() + "/scripts/make-package.sh",
                                      installation() + "/HalvoSoftphone-Win.zip"};
        for (const std::string& program : stagedPrograms())
            argv.push_back(program);
        const auto packed = HV::Test::runCommand({argv, {}, {}, {}});
        if (packed.exitStatus != std::optional<int>(0))
            return ::testing::AssertionFailure() << "make-package.sh: " << packed.output << packed.error;
        return ::testing::AssertionSuccess();
    }

    // adjust may change the options last (environment, working folder).
    ChildProcess& startSupervisor(const std::function<void(HV::Test::ChildOptions&)>& adjust = {})
    {
        HV::Test::ChildOptions options;
        options.argv = {supervisorProgram()};
        options.environment = {{"XDG_RUNTIME_DIR", m_root.file("run")},
                               {"HV_SOFTPHONE_LOG_DIR", m_root.file("logs")},
                               {"XDG_DATA_HOME", m_data},
                               {"HOME", m_root.file("home")},
                               {"HV_SOFTPHONE_CI", "1"},
                               {"HV_SOFTPHONE_RESTART_TIME_SCALE", "0.2"},
                               {"HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT", std::nullopt},
                               {"HV_TEST_TRAY_FRAMES", std::nullopt},
                               {"__HV_PRODUCT_BIN_DIR", std::nullopt},
                               {"__HV_PRODUCT_INSTALLATION_DIR", std::nullopt}};
        // Reports of a sanitized build, the children's included, go to files.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* inherited = std::getenv(name);
            const std::string kept = inherited && *inherited ? std::string(inherited) + ":" : std::string();
            options.environment[name] = kept + "log_path=" + m_root.file("sanitizer");
        }
        if (!m_sessionBus.empty())
            options.environment["DBUS_SESSION_BUS_ADDRESS"] = m_sessionBus;
        options.workingDirectory = installation();
        options.outputPath = m_root.file("output-" + std::to_string(m_supervisors.size()) + ".txt");
        if (adjust)
            adjust(options);
        m_supervisors.push_back(std::make_unique<ChildProcess>());
        EXPECT_TRUE(m_supervisors.back()->start(options));
        return *m_supervisors.back();
    }

    // The one running child of the supervisor with this program; 0 when there is none.
    pid_t child(const ChildProcess& supervisor, const std::string& version, const std::string& program) const
    {
        const auto pids = HV::Test::childProcesses(supervisor.pid(), programIn(version, program));
        return pids.size() == 1 ? pids.front() : 0;
    }

    // Waits until the supervisor runs program from version with its pipes
    // connected; its pid, 0 when that did not happen in time.
    pid_t waitForChild(const ChildProcess& supervisor, const std::string& version, const std::string& program,
                       pid_t other = 0, std::chrono::milliseconds timeout = 60s)
    {
        pid_t pid = 0;
        waitFor([&]() {
            pid = child(supervisor, version, program);
            return pid != 0 && pid != other && log().find("Opened pipe to process " + std::to_string(pid)) != std::string::npos;
        }, timeout);
        return pid != other && log().find("Opened pipe to process " + std::to_string(pid)) != std::string::npos ? pid : 0;
    }

    // A supervisor with version 12.5.4 installed, running its service and tray.
    struct Suite {
        ChildProcess* supervisor = nullptr;
        pid_t service = 0;
        pid_t tray = 0;
    };
    ::testing::AssertionResult startSuite(Suite& suite,
                                          const std::function<void(HV::Test::ChildOptions&)>& adjust = {})
    {
        if (auto installed = installVersion("12.5.4"); !installed)
            return installed;
        suite.supervisor = &startSupervisor(adjust);
        suite.service = waitForChild(*suite.supervisor, "12.5.4", kService);
        if (suite.service == 0)
            return ::testing::AssertionFailure() << "no service: " << suite.supervisor->describe() << log();
        suite.tray = waitForChild(*suite.supervisor, "12.5.4", kTray);
        if (suite.tray == 0)
            return ::testing::AssertionFailure() << "no tray: " << log();
        return ::testing::AssertionSuccess();
    }

    std::string log() const { return HV::Test::readLogFolder(m_root.file("logs") + "/HalvoSoftphoneSupervisor"); }
    std::string serviceLog() const { return HV::Test::readLogFolder(m_root.file("logs") + "/" + kService); }

    // The waits logged before the restarts of program, in order.
    std::vector<std::string> restartWaits(const std::string& program) const
    {
        std::vector<std::string> waits;
        const std::string text = log();
        const std::regex line("Restart of " + program + " in ([0-9:.]+)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
            waits.push_back((*it)[1]);
        return waits;
    }

    RawClient& openPage()
    {
        HV::Test::ClientOptions options;
        options.port = 8083;
        options.origin = HV::Test::testExtensionOrigin();
        m_pages.push_back(std::make_unique<RawClient>(options));
        return *m_pages.back();
    }

    // A page asks the engine of channel for its version and gets the answer;
    // the pages opened before are dropped.
    ::testing::AssertionResult pageIsAnswered(const std::string& id = "1", const std::string& channel = "abc")
    {
        // The service may still be opening its listeners: a new client for each try.
        const bool opened = waitFor([&]() {
            m_pages.clear();
            return static_cast<bool>(openPage().open());
        });
        if (!opened)
            return ::testing::AssertionFailure() << "no WebSocket on port 8083";
        RawClient& page = *m_pages.back();
        if (auto written = page.write(HV::Test::getRequest(channel, id, "softphone", "version")); !written)
            return written;
        const std::string expected = channel + R"(|{"hostId":"h1","id":")" + id + R"(","response":"12.5.4"})";
        for (int i = 0; i < 100; ++i) {
            std::string text;
            if (auto read = page.read(text); !read)
                return read;
            if (text == expected)
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no answer " << expected;
    }

    // A page connects and leaves: the service reports Connected, then Waiting.
    void pageComesAndGoes()
    {
        RawClient& page = openPage();
        EXPECT_TRUE(page.open());
        page.close();
        m_pages.pop_back();
    }

    // A session bus with a desktop on it, for the programs started from now on.
    ::testing::AssertionResult startDesktop()
    {
        m_bus = std::make_unique<HV::Test::DBusSessionBus>();
        if (auto started = m_bus->start(); !started)
            return started;
        m_desktop = std::make_unique<HV::Test::TestDesktop>();
        if (auto started = m_desktop->start(m_bus->address()); !started)
            return started;
        m_sessionBus = m_bus->address();
        return ::testing::AssertionSuccess();
    }

    HV::Test::TempDir m_root{"hv-supervisor"};
    // The folder XDG_DATA_HOME names.
    std::string m_data = m_root.file("data");
    // The session bus of the suite's programs; empty: none.
    std::string m_sessionBus;
    std::unique_ptr<HV::Test::DBusSessionBus> m_bus;
    std::unique_ptr<HV::Test::TestDesktop> m_desktop;
    std::vector<std::unique_ptr<ChildProcess>> m_supervisors;
    std::vector<std::unique_ptr<RawClient>> m_pages;
};

TEST_F(SupervisorTest, AnEmptyBinFolderIsFilledFromThePackageAndTheSuiteAnswersAPage)
{
    ASSERT_TRUE(makePackage());
    ChildProcess& supervisor = startSupervisor();
    const pid_t service = waitForChild(supervisor, "12.5.4", kService);
    ASSERT_NE(service, 0) << supervisor.describe() << log();
    ASSERT_NE(waitForChild(supervisor, "12.5.4", kTray), 0) << log();
    EXPECT_TRUE(fs::exists(bin() + "/12.5.4/filelist.txt"));
    EXPECT_EQ(count(log(), "Installed "), 1u);

    auto environment = HV::Test::environmentOf(service);
    EXPECT_EQ(environment["__HV_PRODUCT_BIN_DIR"], bin());
    EXPECT_EQ(environment["__HV_PRODUCT_INSTALLATION_DIR"], installation());
    EXPECT_TRUE(pageIsAnswered());
}

TEST_F(SupervisorTest, AShippedPackageWithALinkInstallsNothing)
{
    // The package's filelist.txt is a link to a file of the user's (ln -s, zip -y).
    const std::string profile = m_root.file("home") + "/.profile";
    ASSERT_TRUE(HV::Test::writeTextFile(profile, "the user's own\n"));
    const std::string content = m_root.makeFolder("hostile");
    ASSERT_TRUE(HV::Test::writeTextFile(content + "/HalvoSoftphone", "program\n", 0755));
    fs::create_symlink(profile, content + "/filelist.txt");
    const auto packed = HV::Test::runCommand(
        {{"zip", "-q", "-y", "-r", installation() + "/HalvoSoftphone-Win.zip", "."}, {}, content, {}});
    ASSERT_EQ(packed.exitStatus, std::optional<int>(0)) << packed.output << packed.error;

    ChildProcess& supervisor = startSupervisor();
    ASSERT_TRUE(waitFor([&]() { return log().find("Unable to initialize bin directory") != std::string::npos; }))
        << supervisor.describe() << log();
    EXPECT_NE(log().find("\"filelist.txt\" is a symbolic link"), std::string::npos) << log();
    std::string text;
    EXPECT_TRUE(HV::Test::readTextFile(profile, text));
    EXPECT_EQ(text, "the user's own\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin() + "/12.5.4")));
}

TEST_F(SupervisorTest, ASecondSupervisorExitsAtOnceAndStoppingTheFirstStopsEverything)
{
    Suite suite;
    ASSERT_TRUE(startSuite(suite));
    ChildProcess& first = *suite.supervisor;
    const pid_t service = suite.service;

    ChildProcess& second = startSupervisor();
    EXPECT_EQ(second.waitForExit(30s), std::optional<int>(0)) << second.describe();
    EXPECT_EQ(count(log(), "supervisor instance is already run"), 1u);
    EXPECT_EQ(count(log(), "supervisor has been stopped"), 1u);
    EXPECT_EQ(HV::Test::childProcesses(first.pid(), programIn("12.5.4", kService)), std::vector<pid_t>{service});

    // An engine of the service's, so that the whole tree has to go.
    ASSERT_TRUE(pageIsAnswered());
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.waitForExit(30s), std::optional<int>(0)) << first.describe();
    EXPECT_TRUE(waitFor([&]() { return processesUnder(m_root.path()).empty(); })) << "processes left behind";
    EXPECT_EQ(count(log(), "supervisor has been stopped"), 2u);

    // The lock file stays, the lock does not.
    ChildProcess& third = startSupervisor();
    ASSERT_NE(waitForChild(third, "12.5.4", kService), 0) << third.describe() << log();
    ASSERT_NE(waitForChild(third, "12.5.4", kTray), 0) << log();
    // Killed outright, it leaves its programs to notice their pipes' end.
    ASSERT_EQ(::kill(third.pid(), SIGKILL), 0);
    EXPECT_TRUE(waitFor([&]() { return processesUnder(m_root.path()).empty(); })) << "processes left behind";
}

// A terminal's Ctrl-C goes to its foreground process group, which the
// supervisor leads here: the supervisor alone takes it and stops the service
// and the tray, the service its engines, each as on the end of its parent.
// On a desktop (a session bus, a sound server) a quiet day ended so logs no
// warning or error in any program's log (a pipe's or a page's end is no
// error), and leaves no engine's working folder behind.
TEST_F(SupervisorTest, ATerminalsCtrlCStopsTheSuiteInOrderQuietlyAndLeavesNoEngineFolder)
{
    ASSERT_TRUE(startDesktop());
    const auto pulse = HV::Test::PulseAudioDaemon::start(
        {"load-module module-null-sink sink_name=speakers", "load-module module-null-source source_name=mic"});
    ASSERT_TRUE(pulse) << pulse.error;
    Suite suite;
    ASSERT_TRUE(startSuite(suite, [&](HV::Test::ChildOptions& options) {
        options.environment["PULSE_SERVER"] = pulse->server();
        options.environment["PULSE_CLIENTCONFIG"] = pulse->folder() + "/client.conf";
    }));
    ChildProcess& supervisor = *suite.supervisor;
    // The page of one channel closes as a page does; a page of a channel
    // whose name is escaped in its folder stays connected.
    ASSERT_TRUE(pageIsAnswered());
    m_pages.back()->close();
    ASSERT_TRUE(pageIsAnswered("2", "a b"));
    ASSERT_EQ(HV::Test::childProcesses(suite.service, programIn("12.5.4", "HalvoSoftphone")).size(), 2u);
    EXPECT_TRUE(fs::is_directory(bin() + "/12.5.4/a%20b-127.0.0.1"));

    ASSERT_EQ(::kill(-supervisor.pid(), SIGINT), 0);
    EXPECT_EQ(supervisor.waitForExit(30s), std::optional<int>(0)) << supervisor.describe();
    EXPECT_TRUE(waitFor([&]() { return processesUnder(m_root.path()).empty(); }))
        << "processes left behind";

    const std::string text = log();
    for (const pid_t program : {suite.service, suite.tray})
        EXPECT_NE(text.find("Process " + std::to_string(program) + " ended with exit code 0"), std::string::npos);
    EXPECT_EQ(count(text, "ended by signal"), 0u);
    EXPECT_NE(serviceLog().find("service has been stopped"), std::string::npos);
    // Every program's log is closed, and so compressed.
    std::vector<std::string> folders;
    for (const auto& entry : fs::recursive_directory_iterator(m_root.file("logs"))) {
        if (entry.is_directory())
            folders.push_back(entry.path().filename().string());
        else
            EXPECT_EQ(entry.path().extension(), ".gz") << entry.path();
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"HalvoSoftphone", kService, "HalvoSoftphoneSupervisor", kTray}));
    for (const std::string& folder : folders)
        EXPECT_EQ(HV::Test::warningRecords(HV::Test::readLogFolder(m_root.file("logs") + "/" + folder)),
                  std::vector<std::string>{})
            << folder;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(bin() + "/12.5.4")) {
        if (entry.is_directory())
            left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// Each program shows under its own name in ps, top and pgrep, though the
// supervisor and the service start theirs from the descriptors they checked;
// each starts with no signal blocked, and only the service blocks any: its
// stop signals (SIGHUP, SIGINT, SIGTERM), which it reads from a signalfd.
TEST_F(SupervisorTest, EveryProgramOfTheSuiteIsNamedAsItselfAndBlocksNoSignalButTheServicesStopSignals)
{
    Suite suite;
    ASSERT_TRUE(startSuite(suite));
    ASSERT_TRUE(pageIsAnswered());
    const std::vector<pid_t> engines = HV::Test::childProcesses(suite.service, programIn("12.5.4", "HalvoSoftphone"));
    ASSERT_EQ(engines.size(), 1u);
    const std::string none = "0000000000000000";
    const struct {
        pid_t pid;
        pid_t parent;
        std::string name;
        std::string blocked;
    } programs[] = {{suite.supervisor->pid(), ::getpid(), "HalvoSoftphoneSupervisor", none},
                    {suite.service, suite.supervisor->pid(), kService, "0000000000004003"},
                    {suite.tray, suite.supervisor->pid(), kTray, none},
                    {engines.front(), suite.service, "HalvoSoftphone", none}};
    for (const auto& program : programs) {
        EXPECT_TRUE(HV::Test::isNamedAsItself(program.pid, program.parent, program.name)) << program.name;
        EXPECT_EQ(blockedSignals(program.pid), program.blocked) << program.name;
    }
}

// The service alone is told to stop: it stops in order and closes its pipes
// as it ends; the supervisor waits for its own exit, then starts it again.
TEST_F(SupervisorTest, AServiceThatStopsByItselfEndsWithItsOwnExitAndComesBack)
{
    Suite suite;
    ASSERT_TRUE(startSuite(suite));
    ChildProcess& supervisor = *suite.supervisor;
    // With an engine, so that the service's stop takes a while.
    ASSERT_TRUE(pageIsAnswered());

    ASSERT_EQ(::kill(suite.service, SIGTERM), 0);
    const pid_t next = waitForChild(supervisor, "12.5.4", kService, suite.service);
    ASSERT_NE(next, 0) << log();
    EXPECT_NE(serviceLog().find("service has been stopped"), std::string::npos);
    const std::string text = log();
    EXPECT_NE(text.find("Process " + std::to_string(suite.service) + " ended with exit code 0"), std::string::npos)
        << text;
    EXPECT_EQ(count(text, "ended by signal"), 0u) << text;
    EXPECT_EQ(restartWaits(kService), (std::vector<std::string>{"00:00:00"}));
    EXPECT_TRUE(pageIsAnswered("2"));
}

TEST_F(SupervisorTest, KilledProgramsComeBackAfterTheScheduledWaits)
{
    // The waits as scheduled: a run counts as good after 15 s, which a
    // loaded machine's start of the service does not reach.
    Suite suite;
    ASSERT_TRUE(startSuite(suite, [](HV::Test::ChildOptions& options) {
        options.environment["HV_SOFTPHONE_RESTART_TIME_SCALE"] = "1";
    }));
    ChildProcess& supervisor = *suite.supervisor;
    pid_t service = suite.service;
    const pid_t tray = suite.tray;

    // Each new service is killed well within the 15 s of good running.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::kill(service, SIGKILL), 0);
        service = waitForChild(supervisor, "12.5.4", kService, service, 60s);
        ASSERT_NE(service, 0) << "restart " << i + 1 << "\n" << log();
    }
    EXPECT_EQ(restartWaits(kService), (std::vector<std::string>{"00:00:00", "00:00:05", "00:00:10"}));

    ASSERT_EQ(::kill(tray, SIGKILL), 0);
    ASSERT_NE(waitForChild(supervisor, "12.5.4", kTray, tray), 0) << log();
    EXPECT_EQ(restartWaits(kTray), (std::vector<std::string>{"00:00:00"}));
    EXPECT_TRUE(pageIsAnswered());
}

TEST_F(SupervisorTest, ANewerValidVersionIsTakenAtTheNextWaitingAndInvalidOnesAreNot)
{
    Suite suite;
    ASSERT_TRUE(startSuite(suite));
    ChildProcess& supervisor = *suite.supervisor;
    const pid_t service = suite.service;
    const pid_t tray = suite.tray;

    // One look at each launch, then one for each program at the service's
    // first Waiting.
    ASSERT_TRUE(waitFor([&]() { return count(log(), "latestAppDir: ") >= 4; })) << log();

    ASSERT_TRUE(installVersion("12.5.6", "missing file"));
    ASSERT_TRUE(installVersion("12.5.7", "malformed list"));
    pageComesAndGoes();
    ASSERT_TRUE(waitFor([&]() { return count(log(), "latestAppDir: ") >= 6; })) << log();
    EXPECT_FALSE(fs::exists(bin() + "/12.5.6"));
    EXPECT_FALSE(fs::exists(bin() + "/12.5.7"));
    EXPECT_EQ(count(log(), "Upgrade of "), 0u);
    EXPECT_EQ(child(supervisor, "12.5.4", kService), service);
    EXPECT_EQ(child(supervisor, "12.5.4", kTray), tray);

    ASSERT_TRUE(installVersion("12.5.5"));
    // Nothing moves before the service waits again.
    EXPECT_EQ(child(supervisor, "12.5.4", kService), service);
    pageComesAndGoes();
    ASSERT_NE(waitForChild(supervisor, "12.5.5", kService), 0) << log();
    ASSERT_NE(waitForChild(supervisor, "12.5.5", kTray), 0) << log();
    EXPECT_TRUE(waitFor([&]() { return HV::Test::hasEnded(service) && HV::Test::hasEnded(tray); }));
    EXPECT_EQ(count(log(), "Upgrade of "), 2u);
    EXPECT_TRUE(restartWaits(kService).empty());
    EXPECT_TRUE(pageIsAnswered());
}

// Another program holds port 8083 when the suite starts. The service
// retries; the tray shows one "Port busy" balloon and the supervisor hears of
// it once, not at every retry; once the port is free a page is answered and
// the balloon goes.
TEST_F(SupervisorTest, APortHeldAtStartIsServedOnceFreeAndReportedOnce)
{
    ASSERT_TRUE(startDesktop());
    HV::Test::TestDesktop& desktop = *m_desktop;
    // Listening without SO_REUSEPORT: nothing can share it. SO_REUSEADDR only
    // lets it past connections of earlier tests that wait in TIME_WAIT.
    boost::asio::io_context context;
    auto holder = std::make_unique<boost::asio::ip::tcp::acceptor>(
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 8083));
    // Held by this process alone, not by the children it starts.
    ASSERT_EQ(::fcntl(holder->native_handle(), F_SETFD, FD_CLOEXEC), 0);

    ASSERT_TRUE(installVersion("12.5.4"));
    ChildProcess& supervisor = startSupervisor();
    ASSERT_NE(waitForChild(supervisor, "12.5.4", kService), 0) << supervisor.describe() << log();
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.notifications().empty(); }, "the balloon", 30s)) << log();
    // Each try starts the endpoint (traced; its failures are logged once a
    // minute).
    const auto retries = [&]() { return count(serviceLog(), "m_endpoint = 0.0.0.0:8083, isListening() = 0)"); };
    ASSERT_TRUE(waitFor([&]() { return retries() >= 2; })) << serviceLog().substr(0, 4000);
    const std::size_t looks = count(log(), "latestAppDir: ");
    ASSERT_TRUE(waitFor([&]() { return retries() >= 4; })) << serviceLog().substr(0, 4000);
    EXPECT_EQ(count(log(), "latestAppDir: "), looks) << "the supervisor looked for versions at every retry";

    holder.reset();
    EXPECT_TRUE(pageIsAnswered()) << serviceLog().substr(serviceLog().size() > 4000 ? serviceLog().size() - 4000 : 0);
    EXPECT_TRUE(desktop.waitFor([&]() { return desktop.openNotifications().empty(); }, "the balloon to go"));
    const auto balloons = desktop.notifications();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons.front().summary, "Connection Error");
    EXPECT_EQ(balloons.front().body, "Port busy");
}

// A second suite of the same user (its own data, runtime and log folders, as
// another XDG_DATA_HOME gives it) starts while the first serves: its service
// finds port 8083 taken, says so (its status, its tray's "Port busy"
// balloon) and tries again; every page reaches the first service. Once the
// first suite has stopped, the second takes the port and serves.
TEST_F(SupervisorTest, ASecondSuiteOfTheUserFindsThePortBusyAndEveryPageReachesTheFirst)
{
    Suite first;
    ASSERT_TRUE(startSuite(first));
    ASSERT_TRUE(pageIsAnswered());

    ASSERT_TRUE(startDesktop());
    HV::Test::TestDesktop& desktop = *m_desktop;
    m_data = m_root.makeFolder("second-data");
    const std::string logs = m_root.makeFolder("second-logs");
    const std::string run = m_root.makeFolder("second-run");
    ASSERT_TRUE(installVersion("12.5.4"));
    ChildProcess& second = startSupervisor([&](HV::Test::ChildOptions& options) {
        options.environment["XDG_RUNTIME_DIR"] = run;
        options.environment["HV_SOFTPHONE_LOG_DIR"] = logs;
    });
    // Its log folder is not the one log() reads: its tray's balloon tells
    // that its service runs.
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.notifications().empty(); }, "the balloon", 60s))
        << second.describe();
    EXPECT_EQ(desktop.notifications().front().body, "Port busy");
    const auto secondLog = [&logs](const char* program) { return HV::Test::readLogFolder(logs + "/" + program); };
    // Its supervisor hears the status too (after the tray, in its log a little later).
    EXPECT_TRUE(waitFor([&]() {
        return secondLog("HalvoSoftphoneSupervisor").find("ConnectionState:Waiting,ErrorCode:Socket") != std::string::npos;
    }));
    EXPECT_EQ(secondLog("HalvoSoftphoneSupervisor").find("ConnectionState:Waiting,ErrorCode:Success"),
              std::string::npos);

    const std::size_t before = count(serviceLog(), "Got local connection: ");
    for (int page = 0; page < 20; ++page) {
        RawClient& client = openPage();
        EXPECT_TRUE(client.open()) << page;
        client.close();
    }
    m_pages.clear();
    EXPECT_TRUE(waitFor([&]() { return count(serviceLog(), "Got local connection: ") >= before + 20; }))
        << count(serviceLog(), "Got local connection: ") - before;
    EXPECT_EQ(count(secondLog(kService), "Got local connection: "), 0u);

    ASSERT_EQ(::kill(first.supervisor->pid(), SIGTERM), 0);
    EXPECT_EQ(first.supervisor->waitForExit(30s), std::optional<int>(0)) << first.supervisor->describe();
    EXPECT_TRUE(pageIsAnswered());
    EXPECT_TRUE(waitFor([&]() { return count(secondLog(kService), "Got local connection: ") != 0; }));
}

// For this thread and the processes it starts from now on, a folder of
// another user mounted over /tmp/halvophone-<uid>, as if that user had made it
// first (a mount namespace of its own: other processes of the machine keep
// the real folder). Undone with the object.
class SquattedRuntimeFolder {
public:
    explicit SquattedRuntimeFolder(const HV::Test::OtherUser& squatter, const std::string& folder)
        : m_original(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC))
    {
        // The mount point, when this user has none yet, as the suite makes it.
        m_made = ::mkdir(m_shared.c_str(), 0700) == 0;
        m_isInPlace = m_original >= 0 && ::chown(folder.c_str(), squatter.uid(), squatter.gid()) == 0 &&
                      ::chmod(folder.c_str(), 0700) == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount(folder.c_str(), m_shared.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~SquattedRuntimeFolder()
    {
        if (m_original >= 0) {
            // The kernel refuses while another thread still shares this one's
            // filesystem attributes; a thread started here and joined already
            // may hold them for a moment longer as it ends.
            const auto deadline = HV::Test::deadlineAfter(30s);
            int rc = -1;
            while ((rc = ::setns(m_original, CLONE_NEWNS)) != 0 && errno == EINVAL &&
                   HV::Test::Clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(rc, 0) << std::strerror(errno);
            ::close(m_original);
        }
        // The mount point goes with the mount: only this namespace had it.
        if (m_made)
            ::rmdir(m_shared.c_str());
    }
    SquattedRuntimeFolder(const SquattedRuntimeFolder&) = delete;
    SquattedRuntimeFolder& operator=(const SquattedRuntimeFolder&) = delete;

    bool isInPlace() const { return m_isInPlace; }

private:
    const std::string m_shared = "/tmp/halvophone-" + std::to_string(::geteuid());
    int m_original;
    bool m_made = false;
    bool m_isInPlace = false;
};

// Another user made the shared fallback of the pipes' folder first: the suite
// takes a folder in the home folder instead and still serves pages.
TEST_F(SupervisorTest, APipeFolderAnotherUserTookFirstStillLetsThePagesIn)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser squatter("hvsquat");
    ASSERT_TRUE(squatter.isCreated()) << squatter.error();
    const SquattedRuntimeFolder squatted(squatter, m_root.makeFolder("squatted"));
    ASSERT_TRUE(squatted.isInPlace()) << std::strerror(errno);

    ASSERT_TRUE(installVersion("12.5.4"));
    ChildProcess& supervisor = startSupervisor([](HV::Test::ChildOptions& options) {
        options.environment["XDG_RUNTIME_DIR"] = std::nullopt;
    });
    EXPECT_TRUE(pageIsAnswered()) << supervisor.describe() << log();
    EXPECT_TRUE(fs::is_directory(m_root.file("home") + "/.halvophone-runtime"));
    EXPECT_TRUE(fs::is_empty(m_root.file("squatted")));
}

TEST_F(SupervisorTest, AChildThatNeverConnectsItsPipesIsAFailedStart)
{
    ASSERT_TRUE(HV::Test::writeTextFile(m_root.file("silent-tray"), "#!/bin/sh\nexec sleep 600\n", 0755));
    stageProgram(m_root.file("silent-tray"), kTray);
    ASSERT_TRUE(installVersion("12.5.4"));
    ChildProcess& supervisor = startSupervisor();
    ASSERT_NE(waitForChild(supervisor, "12.5.4", kService), 0) << supervisor.describe() << log();
    const std::string failed = "Failed run of " + programIn("12.5.4", kTray);
    // The restart's line follows the failure's.
    ASSERT_TRUE(waitFor([&]() { return count(log(), failed) >= 1 && !restartWaits(kTray).empty(); }, 30s)) << log();
    EXPECT_EQ(restartWaits(kTray).front(), "00:00:00");
    // The supervisor goes on serving the service meanwhile.
    EXPECT_TRUE(pageIsAnswered());
    ASSERT_EQ(::kill(supervisor.pid(), SIGTERM), 0);
    EXPECT_EQ(supervisor.waitForExit(40s), std::optional<int>(0)) << supervisor.describe();
}

TEST_F(SupervisorTest, ProgramsAndThePackageComeFromTheInstallationFolderNeverTheCurrentOne)
{
    // The folder it is started from holds decoys of every program and a
    // package of decoys.
    const std::string elsewhere = m_root.makeFolder("elsewhere");
    const std::string decoys = m_root.makeFolder("decoys");
    const std::string marker = m_root.file("decoy-ran");
    std::vector<std::string> argv{"bash", HV::Test::sourceDir() + "/scripts/make-package.sh",
                                  elsewhere + "/HalvoSoftphone-Win.zip"};
    for (const char* name : {"HalvoSoftphone", kService, kTray}) {
        const std::string decoy = "#!/bin/sh\necho \"$0\" >> '" + marker + "'\n";
        ASSERT_TRUE(HV::Test::writeTextFile(elsewhere + "/" + name, decoy, 0755));
        ASSERT_TRUE(HV::Test::writeTextFile(decoys + "/" + name, decoy, 0755));
        argv.push_back(decoys + "/" + name);
    }
    const auto packed = HV::Test::runCommand({argv, {}, {}, {}});
    ASSERT_EQ(packed.exitStatus, std::optional<int>(0)) << packed.output << packed.error;

    // No package in the installation folder and no version: nothing starts.
    ChildProcess& supervisor = startSupervisor([&](HV::Test::ChildOptions& options) {
        options.workingDirectory = elsewhere;
    });
    // Two failed starts of the service: it has tried again.
    ASSERT_TRUE(waitFor([&]() {
        return fs::exists(marker) || count(log(), "No installed version of " + std::string(kService)) >= 2;
    })) << supervisor.describe() << log();
    ASSERT_FALSE(fs::exists(marker)) << "a decoy ran";
    EXPECT_FALSE(fs::exists(bin() + "/12.5.4"));
    EXPECT_FALSE(fs::exists(marker));

    // With the package beside the supervisor, a later try installs and runs it:
    // on a slow machine the tries may have reached the last wait of the
    // schedule (5 minutes, scaled to one) by then.
    ASSERT_TRUE(makePackage());
    const pid_t service = waitForChild(supervisor, "12.5.4", kService, 0, 120s);
    ASSERT_NE(service, 0) << log();
    const pid_t tray = waitForChild(supervisor, "12.5.4", kTray, 0, 120s);
    ASSERT_NE(tray, 0) << log();
    EXPECT_EQ(HV::Test::programOf(service), programIn("12.5.4", kService));
    EXPECT_EQ(HV::Test::programOf(tray), programIn("12.5.4", kTray));
    EXPECT_EQ(count(log(), "Installed "), 1u);
    EXPECT_FALSE(fs::exists(marker)) << "a decoy ran";
}

TEST_F(SupervisorTest, WithoutAHomeFolderItSaysSoAndStartsNothing)
{
    // A user namespace of its own: the user is "nobody", whose home folder
    // (/nonexistent) does not exist, and $HOME is unset.
    ASSERT_EQ(HV::Test::runCommand({{"unshare", "--user", "true"}, {}, {}, {}}).exitStatus, std::optional<int>(0))
        << "this test needs user namespaces";
    ASSERT_TRUE(makePackage());
    const std::string tmp = m_root.makeFolder("tmp");
    ChildProcess& supervisor = startSupervisor([&](HV::Test::ChildOptions& options) {
        options.argv.insert(options.argv.begin(), {"unshare", "--user"});
        for (const char* name : {"HOME", "XDG_DATA_HOME", "HV_SOFTPHONE_LOG_DIR"})
            options.environment[name] = std::nullopt;
        options.environment["TMPDIR"] = tmp;
    });
    EXPECT_EQ(supervisor.waitForExit(20s), std::optional<int>(1)) << supervisor.describe();
    EXPECT_NE(supervisor.output().find("no product folder"), std::string::npos) << supervisor.output();
    // Nothing made anywhere: not in the temporary folder, not in the current one.
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_EQ(std::distance(fs::directory_iterator(installation()), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::is_empty(m_root.file("logs")));
}

// Every entry under folder, with its owner, mode and, for a link, target.
std::vector<std::string> treeOf(const fs::path& folder)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::string line = entry.path().string() + " " + std::to_string(status.st_uid) + " " +
                           std::to_string(status.st_mode);
        if (entry.is_symlink())
            line += " -> " + fs::read_symlink(entry.path()).string();
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The user's home/lnk leads into the neighbour's folder that anyone can write
// (nb/shared): the kernel takes home/lnk/../<name> to the neighbour's
// nb/<name>, not to the user's home/<name> that the text names. A log or data
// folder named so stops the suite with one line and nothing is written into
// the neighbour's folders; nor is the lock file opened through a link, where
// the lock file itself is a link.
TEST_F(SupervisorTest, FoldersTheKernelTakesIntoANeighboursFolderStopTheSuiteAndLinksAreNotFollowed)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvsuplnk");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();
    const auto neighbours = [&](const std::string& folder, mode_t mode) {
        fs::create_directories(folder);
        ASSERT_EQ(0, ::chown(folder.c_str(), neighbour.uid(), neighbour.gid())) << folder;
        ASSERT_EQ(0, ::chmod(folder.c_str(), mode)) << folder;
    };
    using Environment = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* name;
        // Given the case's folder, which holds home/lnk and the neighbour's nb.
        std::function<void(const std::string& dir)> prepare;
        std::function<Environment(const std::string& dir)> environment;
        int exitCode;
        // What the supervisor says: on its standard error, else in its log.
        std::function<std::string(const std::string& dir)> said;
        bool inLog = false;
    };
    const auto whereLnkLeads = [](const std::string& dir) { return " (where " + dir + "/home/lnk leads)"; };
    const Case cases[] = {
        {"the log folder through home/lnk/..",
         [&](const std::string& dir) { neighbours(dir + "/nb/vlogs", 0777); },
         [](const std::string& dir) { return Environment{{"HV_SOFTPHONE_LOG_DIR", dir + "/home/lnk/../vlogs"}}; }, 1,
         whereLnkLeads},
        {"the data folder through home/lnk/.., the neighbour's lock file a link to where the neighbour chose",
         [&](const std::string& dir) {
             fs::create_directories(dir + "/home/data");
             for (const char* folder : {"/nb/data", "/nb/data/Halvo", "/nb/data/Halvo/HalvoSoftphone-10.0",
                                        "/nb/data/Halvo/HalvoSoftphone-10.0/logs"})
                 neighbours(dir + folder, 0777);
             fs::create_symlink(dir + "/planted",
                                dir + "/nb/data/Halvo/HalvoSoftphone-10.0/supervisor.lock");
         },
         [](const std::string& dir) {
             return Environment{{"XDG_DATA_HOME", dir + "/home/lnk/../data"}, {"HV_SOFTPHONE_LOG_DIR", std::nullopt}};
         },
         1, whereLnkLeads},
        {"the lock file a link in the user's own product folder",
         [&](const std::string& dir) {
             const fs::path lock = fs::path(bin()).parent_path() / "supervisor.lock";
             fs::create_directories(bin());
             fs::remove(lock);
             fs::create_symlink(dir + "/planted", lock);
         },
         [](const std::string&) { return Environment{}; }, 0,
         [&](const std::string&) { return fs::path(bin()).parent_path().string() + "/supervisor.lock\" not used: it is a link"; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = m_root.makeFolder(std::to_string(&c - cases));
        fs::create_directory(dir + "/home");
        neighbours(dir + "/nb", 0755);
        neighbours(dir + "/nb/shared", 0777);
        fs::create_directory_symlink(dir + "/nb/shared", dir + "/home/lnk");
        c.prepare(dir);
        const std::vector<std::string> before = treeOf(dir + "/nb");

        ChildProcess& supervisor = startSupervisor([&](HV::Test::ChildOptions& options) {
            options.environment["HOME"] = dir + "/home";
            for (const auto& [name, value] : c.environment(dir))
                options.environment[name] = value;
        });
        EXPECT_EQ(supervisor.waitForExit(30s), std::optional<int>(c.exitCode)) << supervisor.describe() << log();
        supervisor.stop();
        const std::string said = c.said(dir);
        if (c.inLog) {
            EXPECT_NE(log().find(said), std::string::npos) << log();
        } else {
            EXPECT_NE(supervisor.output().find(said), std::string::npos) << supervisor.output();
            EXPECT_EQ(count(supervisor.output(), "\n"), 1u) << supervisor.output();
        }
        EXPECT_EQ(treeOf(dir + "/nb"), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/planted")));
        EXPECT_TRUE(waitFor([&]() { return processesUnder(m_root.path()).empty(); }));
    }
}

// A data folder named by XDG_DATA_HOME that does not exist yet is made, the
// user's alone, with its missing parents, and the suite installs and runs
// there.
TEST_F(SupervisorTest, ADataFolderNotMadeYetIsMadePrivateAndTheSuiteRunsFromIt)
{
    ASSERT_TRUE(makePackage());
    m_data = m_root.file("fresh/data");
    ChildProcess& supervisor = startSupervisor();
    const pid_t service = waitForChild(supervisor, "12.5.4", kService);
    ASSERT_NE(service, 0) << supervisor.describe() << log();
    ASSERT_NE(waitForChild(supervisor, "12.5.4", kTray), 0) << log();
    for (const std::string& folder : {m_root.file("fresh"), m_data, m_data + "/Halvo"})
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
    EXPECT_EQ(HV::Test::environmentOf(service)["__HV_PRODUCT_BIN_DIR"], bin());
    EXPECT_FALSE(fs::exists(m_root.file("home") + "/.local"));
    EXPECT_TRUE(pageIsAnswered());
}

TEST_F(SupervisorTest, AProgramThatFailsAtOnceIsStartedNoMoreOftenThanTheShortestWaitAllowsAtScaleZero)
{
    ASSERT_TRUE(HV::Test::writeTextFile(m_root.file("failing-tray"), "#!/bin/sh\nexit 1\n", 0755));
    stageProgram(m_root.file("failing-tray"), kTray);
    ASSERT_TRUE(installVersion("12.5.4"));
    const std::string failed = "Failed run of " + programIn("12.5.4", kTray);
    const auto start = std::chrono::steady_clock::now();
    ChildProcess& supervisor = startSupervisor([](HV::Test::ChildOptions& options) {
        options.environment["HV_SOFTPHONE_RESTART_TIME_SCALE"] = "0";
    });
    ASSERT_TRUE(waitFor([&]() { return count(log(), failed) >= 3; })) << supervisor.describe() << log();
    ASSERT_EQ(::kill(supervisor.pid(), SIGTERM), 0);
    ASSERT_EQ(supervisor.waitForExit(30s), std::optional<int>(0)) << supervisor.describe();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // Every start after the first waited at least 100 ms.
    const std::size_t starts = count(log(), "Opening pipe: " + programIn("12.5.4", kTray));
    EXPECT_GE(starts, 3u);
    EXPECT_LE(starts, 1 + static_cast<std::size_t>(elapsed / 100ms)) << log();
    // The logged wait is the schedule's.
    ASSERT_FALSE(restartWaits(kTray).empty()) << log();
    EXPECT_EQ(restartWaits(kTray).front(), "00:00:00");
}

} // namespace
