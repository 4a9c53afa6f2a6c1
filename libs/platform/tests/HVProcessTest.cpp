#include "HVBuildTree.h"
#include "Linux/HVDescriptor.h"
#include "Linux/HVPlatformImpl.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = boost::filesystem;

namespace {

class TempFolder {
public:
    TempFolder()
    {
        std::string name = (fs::temp_directory_path() / "hv-process-test-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = name;
    }
    ~TempFolder()
    {
        boost::system::error_code error;
        fs::remove_all(m_path, error);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path.string()) << text;
}

// An executable copy of a program, whatever filesystems the two paths are on
// (copy_file() may use copy_file_range(), which fails across them).
bool copyProgram(const fs::path& from, const fs::path& to)
{
    const std::string bytes = readFile(from);
    writeFile(to, bytes);
    boost::system::error_code error;
    return !bytes.empty() && fs::file_size(to, error) == bytes.size() && ::chmod(to.c_str(), 0755) == 0;
}

std::string userOf(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    return entry ? entry->pw_name : "";
}

// Runs a shell script through runProcess, its standard output into a file.
struct ScriptRun {
    std::uint32_t error = 0;
    int exitCode = -1;
    std::string output;
};

ScriptRun runScript(const std::string& script, const TempFolder& folder, const fs::path& workingDir = {})
{
    ScriptRun run;
    const fs::path output = folder.path() / "out.txt";
    run.error = runProcess({"sh", "-c", script}, output, workingDir, &run.exitCode);
    run.output = readFile(output);
    return run;
}

// The child that reports what it was started with (HVProcessReport.cpp).
const std::string kReporter = HV::Test::builtFile(HV_PROCESS_REPORT);

// What the reporter wrote about its start: the last value of each key, and
// its arguments in order.
struct StartReport {
    std::map<std::string, std::string> fields;
    std::vector<std::string> argv;

    std::string operator[](const std::string& key) const
    {
        const auto found = fields.find(key);
        return found == fields.end() ? "(none)" : found->second;
    }
};

StartReport readReport(const fs::path& path)
{
    StartReport report;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "argv")
            report.argv.push_back(value);
        else
            report.fields[key] = value;
    }
    return report;
}

// A parent as untidy as a program of the suite may be when it starts a
// child: a descriptor without close-on-exec (as asio leaves them), SIGPIPE
// and SIGHUP ignored, and signals blocked in the starting thread.
class UntidyParent {
public:
    UntidyParent()
    {
        const int leaked = ::open("/dev/null", O_RDONLY);
        EXPECT_EQ(::dup2(leaked, kLeaked), kLeaked);
        ::close(leaked);
        m_pipe = ::signal(SIGPIPE, SIG_IGN);
        m_hangUp = ::signal(SIGHUP, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD})
            sigaddset(&blocked, signal);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &m_mask);
    }
    ~UntidyParent()
    {
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        ::signal(SIGHUP, m_hangUp);
        ::signal(SIGPIPE, m_pipe);
        ::close(kLeaked);
    }
    UntidyParent(const UntidyParent&) = delete;
    UntidyParent& operator=(const UntidyParent&) = delete;

    static constexpr int kLeaked = 100;

private:
    sighandler_t m_pipe;
    sighandler_t m_hangUp;
    sigset_t m_mask;
};

// The child had its standard input and error on /dev/null, its output on
// output, the descriptors listed (and no other), no signal blocked or
// ignored, and work as its folder.
void expectTidyStart(const StartReport& report, const fs::path& output, const std::string& descriptors,
                     const fs::path& work)
{
    EXPECT_EQ(report["descriptors"], descriptors);
    EXPECT_EQ(report["fd0"], "/dev/null");
    EXPECT_EQ(report["fd1"], fs::canonical(output).string());
    EXPECT_EQ(report["fd2"], "/dev/null");
    EXPECT_EQ(report["blocked"], "0000000000000000");
    EXPECT_EQ(report["ignored"], "0000000000000000");
    EXPECT_EQ(report["folder"], fs::canonical(work).string());
}

} // namespace

TEST(RunProcess, ReportsExitStatusOfTheProgram)
{
    struct Case {
        std::vector<std::string> argv;
        int exitCode;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"false"}, 1},
        {{"sh", "-c", "exit 7"}, 7},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        int exitCode = -1;
        EXPECT_EQ(runProcess(c.argv, {}, {}, &exitCode), 0u) << c.argv.back();
        EXPECT_EQ(exitCode, c.exitCode) << c.argv.back();
    }
}

TEST(RunProcess, FailsToStartWhatCannotBeRun)
{
    TempFolder folder;
    const fs::path notExecutable = folder.path() / "script.sh";
    writeFile(notExecutable, "#!/bin/sh\nexit 0\n");
    ::chmod(notExecutable.c_str(), 0600);
    struct Case {
        std::vector<std::string> argv;
        fs::path workingDir;
        std::uint32_t error;
    };
    const Case cases[] = {
        {{"hv-no-such-program"}, {}, ENOENT},
        {{(folder.path() / "missing").string()}, {}, ENOENT},
        {{notExecutable.string()}, {}, EACCES},
        {{"true"}, folder.path() / "missing-folder", ENOENT},
        {{}, {}, EINVAL},
    };
    for (const Case& c : cases) {
        int exitCode = -1;
        EXPECT_EQ(runProcess(c.argv, {}, c.workingDir, &exitCode), c.error)
            << (c.argv.empty() ? "(empty)" : c.argv.front()) << " in " << c.workingDir;
        EXPECT_EQ(exitCode, -1);
    }
}

TEST(RunProcess, NeverLooksInTheCurrentFolder)
{
    TempFolder folder;
    const fs::path program = folder.path() / "hv-local-program";
    writeFile(program, "#!/bin/sh\nexit 0\n");
    ::chmod(program.c_str(), 0700);

    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    const fs::path savedFolder = fs::current_path();
    fs::current_path(folder.path());
    ::setenv("PATH", (":.:" + savedPath).c_str(), 1);
    const std::uint32_t error = runProcess({"hv-local-program"}, {}, {});
    const fs::path found = findProgramOnPath("hv-local-program");
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::current_path(savedFolder);

    EXPECT_EQ(error, static_cast<std::uint32_t>(ENOENT));
    EXPECT_TRUE(found.empty()) << found;
    EXPECT_EQ(findProgramOnPath("sh").filename(), "sh");
    EXPECT_TRUE(findProgramOnPath("sh").is_absolute());
}

TEST(RunProcess, PassesArgumentsWithoutAShell)
{
    TempFolder folder;
    const fs::path output = folder.path() / "out.txt";
    ASSERT_EQ(runProcess({"printf", "%s|", "a b", "$HOME", ";echo x", "'q'", ""}, output, {}), 0u);
    EXPECT_EQ(readFile(output), "a b|$HOME|;echo x|'q'||");
}

TEST(RunProcess, ReplacesTheOutputFile)
{
    TempFolder folder;
    const fs::path output = folder.path() / "out.txt";
    writeFile(output, "an older and much longer content\n");
    ASSERT_EQ(runProcess({"echo", "new"}, output, {}), 0u);
    EXPECT_EQ(readFile(output), "new\n");
}

TEST(RunProcess, OutputFileThatCannotBeMadeIsAStartError)
{
    TempFolder folder;
    const fs::path marker = folder.path() / "ran";
    const fs::path output = folder.path() / "missing-folder" / "out.txt";
    EXPECT_EQ(runProcess({"touch", marker.string()}, output, {}), static_cast<std::uint32_t>(ENOENT));
    EXPECT_FALSE(fs::exists(marker));
}

// What the child had when it started, as it read it itself.
TEST(RunProcess, ChildGetsNullStreamsNoInheritedDescriptorsAndDefaultSignals)
{
    TempFolder folder;
    const fs::path output = folder.path() / "out.txt";
    const fs::path work = folder.path() / "work";
    fs::create_directory(work);
    int exitCode = -1;
    std::uint32_t error = 0;
    {
        const UntidyParent parent;
        error = runProcess({kReporter, "an argument"}, output, work, &exitCode);
    }
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(exitCode, 0);
    const StartReport report = readReport(output);
    expectTidyStart(report, output, "0 1 2", work);
    EXPECT_EQ(report.argv, (std::vector<std::string>{kReporter, "an argument"}));
}
TEST(RunProcess, StandardOutputIsNullWithoutAnOutputFile)
{
    TempFolder folder;
    const fs::path report = folder.path() / "fd1.txt";
    ASSERT_EQ(runProcess({"sh", "-c", "r=$(readlink /proc/$$/fd/1); echo \"$r\" > \"$0\"", report.string()}, {}, {}), 0u);
    EXPECT_EQ(readFile(report), "/dev/null\n");
}

TEST(RunProcess, StartsInTheWorkingFolder)
{
    TempFolder folder;
    const fs::path work = folder.path() / "work dir";
    fs::create_directory(work);
    const ScriptRun run = runScript("pwd", folder, work);
    ASSERT_EQ(run.error, 0u);
    EXPECT_EQ(run.output, fs::canonical(work).string() + "\n");

    const ScriptRun here = runScript("pwd", folder);
    EXPECT_EQ(here.output, fs::current_path().string() + "\n");
}

// The reporter copied under a name of its own and a script it interprets,
// opened, and their paths then taken by other files: what runs is the file
// opened, with nothing of its parent's but its streams; a script keeps
// descriptor 3 on itself, for its interpreter. Whatever the kernel names it,
// the program takes its file's name.
TEST(SpawnHiddenFrom, RunsTheOpenedFileWhateverItsPathLeadsToNow)
{
    TempFolder folder;
    const fs::path program = folder.path() / "hv-opened";
    const fs::path interpreter = folder.path() / "hv-interpreter";
    const fs::path script = folder.path() / "hv-script";
    ASSERT_TRUE(copyProgram(kReporter, program));
    ASSERT_TRUE(copyProgram(kReporter, interpreter));
    writeFile(script, "#!" + interpreter.string() + "\n");
    ::chmod(script.c_str(), 0755);
    const HV::Descriptor openedProgram(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(openedProgram.isValid());
    const HV::Descriptor openedScript(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(openedScript.isValid());
    for (const fs::path& path : {program, script}) {
        const fs::path decoy = folder.path() / "decoy";
        writeFile(decoy, "#!/bin/sh\necho decoy\n");
        ::chmod(decoy.c_str(), 0755);
        fs::rename(decoy, path);
    }
    const fs::path work = folder.path() / "work";
    fs::create_directory(work);

    const struct {
        const HV::Descriptor& opened;
        std::string descriptors;
        std::string firstArgument;
        std::string name;
    } starts[] = {
        {openedProgram, "0 1 2", "shown-name", "hv-opened"},
        {openedScript, "0 1 2 3", interpreter.string(), "hv-interpreter"},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        const fs::path output = folder.path() / (start.name + ".txt");
        const HV::Descriptor out(::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(out.isValid());
        pid_t pid = 0;
        int rc = 0;
        {
            const UntidyParent parent;
            rc = HV::Platform::spawnHiddenFrom(start.opened.get(), {"shown-name", "an argument"}, out.get(), work,
                                               pid);
        }
        ASSERT_EQ(rc, 0) << std::strerror(rc);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        const StartReport report = readReport(output);
        expectTidyStart(report, output, start.descriptors, work);
        ASSERT_FALSE(report.argv.empty()) << readFile(output);
        EXPECT_EQ(report.argv.front(), start.firstArgument);
        EXPECT_EQ(report.argv.back(), "an argument");
        EXPECT_EQ(report["named"], start.name);
    }
    // The script's interpreter reads it from descriptor 3.
    const StartReport scriptRun = readReport(folder.path() / "hv-interpreter.txt");
    EXPECT_EQ(scriptRun["fd3"].rfind(script.string(), 0), 0u) << scriptRun["fd3"];
    ASSERT_EQ(scriptRun.argv.size(), 3u);
    EXPECT_EQ(fs::path(scriptRun.argv[1]).filename(), "3");
}

TEST(SpawnHiddenFrom, AStartThatFailsBeforeTheProgramRunsIsAnErrorWithoutAChild)
{
    TempFolder folder;
    const HV::Descriptor shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(shell.isValid());
    const HV::Descriptor notAProgram(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(notAProgram.isValid());
    const struct {
        int program;
        fs::path workingDir;
        int error;
    } cases[] = {{shell.get(), folder.path() / "missing", ENOENT}, {notAProgram.get(), {}, EACCES}, {-1, {}, EINVAL}};
    for (const auto& start : cases) {
        pid_t pid = 0;
        EXPECT_EQ(HV::Platform::spawnHiddenFrom(start.program, {"sh", "-c", "exit 0"}, -1, start.workingDir, pid),
                  start.error)
            << start.workingDir;
        EXPECT_EQ(pid, 0);
    }
    // Each child that failed has been reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessOwner, NamesHostAndUserOfOwnProcess)
{
    const std::string host = shortHostName();
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(host.find('.'), std::string::npos);
    EXPECT_EQ(processOwner(static_cast<unsigned int>(::getpid())), host + "\\" + userOf(::geteuid()));
    EXPECT_EQ(userAccountName(::geteuid()), host + "\\" + userOf(::geteuid()));
}

TEST(ProcessOwner, NamesOwnerOfProcessOne)
{
    struct stat st;
    ASSERT_EQ(::stat("/proc/1", &st), 0);
    EXPECT_EQ(processOwner(1), shortHostName() + "\\" + userOf(st.st_uid));
}

TEST(ProcessOwner, NamesTheEffectiveUserOfAnotherAccount)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to start a process as nobody";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path setpriv = findProgramOnPath("setpriv");
    ASSERT_FALSE(setpriv.empty()) << "setpriv is missing";

    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);
    std::vector<std::string> argv = {setpriv.string(), "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                                     "sleep",          "30"};
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, setpriv.c_str(), nullptr, nullptr, args.data(), environ), 0);

    // Until setpriv has switched the user, the child is still root's.
    std::string owner;
    const auto deadline = HV::Test::deadlineAfter(std::chrono::seconds(10));
    const std::string expected = shortHostName() + "\\nobody";
    while (std::chrono::steady_clock::now() < deadline) {
        owner = processOwner(static_cast<unsigned int>(child));
        if (owner == expected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(owner, expected);
}

TEST(ProcessOwner, EmptyForAProcessThatDoesNotExist)
{
    std::ifstream in("/proc/sys/kernel/pid_max");
    unsigned int pidMax = 0;
    ASSERT_TRUE(in >> pidMax);
    EXPECT_EQ(processOwner(pidMax + 1), "");
    EXPECT_EQ(processOwner(0), "");
}
