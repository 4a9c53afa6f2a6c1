/*
 * Helpers for service tests on Linux. They install engine versions (real, failing or gated) into a
 * bin folder with a filelist.txt and build an update package with the install script and zip. They
 * inspect processes through /proc, pgrep and pidof, and read a whole log folder, gzip parts
 * included, under shared locks so each record counts once. They also match log lines, build
 * request texts, enter a private network namespace with loopback up, and flood port 8083 from a
 * Python child.
 */
#include "HVBuildTree.h"
#include "HVServiceTestSupport.h"

#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestWait.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace HV::Test {

namespace fs = std::filesystem;

// Each (source, name) pair is copied into binDir/version, overwriting. filelist.txt then lists
// each name with its size, in the layout of a zip listing. The first failure returns false and
// leaves the files already copied in place.
bool installVersion(const std::string& binDir, const std::string& version,
                    const std::vector<std::pair<std::string, std::string>>& files)
{
    const fs::path folder = fs::path(binDir) / version;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return false;
    std::ostringstream list;
    list << "Archive:  HalvoSoftphone-Win.zip\n"
         << "  Length      Date    Time    Name\n"
         << "---------  ---------- -----   ----\n";
    for (const auto& [source, name] : files) {
        fs::copy_file(source, folder / name, fs::copy_options::overwrite_existing, error);
        if (error)
            return false;
        // The size is read from the copy, so it matches what was installed.
        list << "  " << fs::file_size(folder / name) << "  2024-01-01 00:00   " << name << "\n";
    }
    list << "---------                     -------\n";
    return writeTextFile((folder / "filelist.txt").string(), list.str(), 0644);
}

std::string builtEngine()
{
    return HV::Test::builtFile(HV_ENGINE_PROGRAM);
}

bool installEngine(const std::string& binDir, const std::string& version, const std::string& engine)
{
    // The SIP agent of the counterpath phones is installed beside the engine.
    const std::string agent = (fs::path(builtEngine()).parent_path() / "HalvoSoftphoneSipAgent").string();
    return installVersion(binDir, version, {{engine, "HalvoSoftphone"}, {agent, "HalvoSoftphoneSipAgent"}});
}

bool makeUpdatePackage(const std::string& folder, std::string& error)
{
    using namespace std::chrono_literals;
    const std::string layout = folder + "/layout";
    // The layout script gets 60 s. zip runs only if it succeeded, otherwise the layout's outcome
    // stands in as the failure reported.
    const CommandOutcome laidOut = runCommand(
        {{"bash", HV::Test::sourceDir() + "/scripts/install-layout.sh", HV::Test::binaryDir(), layout, "12.5.4"}, {}, {}, {}},
        60s);
    const CommandOutcome packed =
        laidOut.exitStatus == 0
            ? runCommand({{"zip", "-q", "-r", "-1", folder + "/HalvoSoftphone-Win.zip", ".", "-x", "filelist.txt"},
                          {},
                          layout + "/12.5.4",
                          {}},
                         120s)
            : laidOut;
    if (packed.exitStatus == 0)
        return true;
    // stderr comes before stdout in the message.
    error = packed.error + packed.output;
    return false;
}

bool installBrokenEngine(const std::string& binDir, const std::string& version)
{
    // The script lives in binDir's parent, outside the version folders, and exits with 3 as soon
    // as it starts.
    const fs::path script = fs::path(binDir).parent_path() / ("broken-engine-" + version);
    if (!writeTextFile(script.string(), "#!/bin/sh\nexit 3\n", 0755))
        return false;
    const bool installed = installVersion(binDir, version, {{script.string(), "HalvoSoftphone"}});
    ::chmod((fs::path(binDir) / version / "HalvoSoftphone").c_str(), 0755);
    return installed;
}

bool installGatedEngine(const std::string& binDir, const std::string& version, const std::string& gates)
{
    const fs::path script = fs::path(binDir).parent_path() / ("gated-engine-" + version);
    // The gate folder is the test's own: quoted as a literal.
    std::string quoted;
    for (char c : gates)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string text = "#!/bin/sh\n"
                             "gate='" + quoted + "'/\"$__HV_SOFTPHONE_IDENTIFIER\"\n"
                             "echo $$ > \"$gate.held\"\n"
                             "while [ ! -e \"$gate\" ]; do sleep 0.01; done\n"
                             // Started through its descriptor (3, as $0 names it), in
                             // its version folder.
                             "exec \"$PWD/HalvoSoftphone.engine\" \"$@\" 3<&-\n";
    // The script writes its pid to <gate>.held, then polls every 10 ms until the file <gate>
    // exists. A test can therefore hold one engine per identifier and release it by creating that
    // file.
    if (!writeTextFile(script.string(), text, 0755))
        return false;
    const std::string agent = (fs::path(builtEngine()).parent_path() / "HalvoSoftphoneSipAgent").string();
    const bool installed = installVersion(binDir, version,
                                          {{script.string(), "HalvoSoftphone"},
                                           {builtEngine(), "HalvoSoftphone.engine"},
                                           {agent, "HalvoSoftphoneSipAgent"}});
    ::chmod((fs::path(binDir) / version / "HalvoSoftphone").c_str(), 0755);
    return installed;
}

// A negative count sets the time in the past, measured from the file clock's now.
bool setLastWrite(const std::string& folder, long secondsFromNow)
{
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(folder, now + std::chrono::seconds(secondsFromNow), error);
    return !error;
}

::testing::AssertionResult isNamedAsItself(pid_t pid, pid_t parent, const std::string& name)
{
    // The kernel keeps at most 15 bytes of a process name in comm, so comm and pgrep are checked
    // against that cut name, while argv[0] and pidof are checked against the full one.
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string command = name.substr(0, 15);
    std::string comm;
    std::string cmdline;
    if (!readTextFile(proc + "/comm", comm) || !readTextFile(proc + "/cmdline", cmdline))
        return ::testing::AssertionFailure() << "process " << pid << " is gone";
    if (comm != command + "\n")
        return ::testing::AssertionFailure() << "process " << pid << " is named \"" << comm << "\" by the kernel";
    // Only argv[0], up to its first NUL, is checked, and only its file name part.
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    if (fs::path(first).filename() != name)
        return ::testing::AssertionFailure() << "process " << pid << " has argv[0] \"" << first << "\"";
    // Other children of the parent's that share the name may be listed too.
    const auto lists = [pid](const std::string& pids) {
        // The output is taken as pids separated by whitespace; pid must be one of them.
        std::istringstream words(pids);
        for (std::string word; words >> word;) {
            if (word == std::to_string(pid))
                return true;
        }
        return false;
    };
    // -x asks for an exact name match and -P for children of parent only.
    const CommandOutcome found = runCommand({{"pgrep", "-x", "-P", std::to_string(parent), command}, {}, {}, {}});
    if (!lists(found.output))
        return ::testing::AssertionFailure() << "pgrep -x " << command << " found \"" << found.output << "\", not "
                                             << pid;
    const CommandOutcome listed = runCommand({{"pidof", name}, {}, {}, {}});
    if (!lists(listed.output))
        return ::testing::AssertionFailure() << "pidof " << name << " found \"" << listed.output << "\", not " << pid;
    return ::testing::AssertionSuccess();
}

std::string programOf(pid_t pid)
{
    std::error_code error;
    // The kernel's target of exe is an absolute path, so callers compare it with an absolute
    // program path. The result is empty when the process is gone or its link cannot be read.
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string() : target.string();
}

namespace {

// The processes whose parent is parent, with their states ('Z': ended, not reaped).
std::vector<std::pair<pid_t, char>> childrenWithState(pid_t parent)
{
    // Only numeric /proc entries are processes. One that ends during the scan fails to read and is
    // skipped.
    std::vector<std::pair<pid_t, char>> result;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat;
        if (!readTextFile("/proc/" + name + "/stat", stat))
            continue;
        // pid (comm) state ppid ...: the name may hold blanks and parentheses.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent)
            result.emplace_back(static_cast<pid_t>(std::stol(name)), state);
    }
    return result;
}

} // namespace

std::vector<pid_t> childProcesses(pid_t parent, const std::string& program)
{
    std::vector<pid_t> result;
    for (const auto& [pid, state] : childrenWithState(parent)) {
        // Ended but unreaped children are left out, and the program must match the exe link
        // exactly.
        if (state != 'Z' && programOf(pid) == program)
            result.push_back(pid);
    }
    return result;
}

std::vector<pid_t> childProcesses(pid_t parent)
{
    std::vector<pid_t> result;
    // Unlike the overload above, this one keeps zombies and does not look at the program.
    for (const auto& child : childrenWithState(parent))
        result.push_back(child.first);
    return result;
}

std::map<std::string, std::string> environmentOf(pid_t pid)
{
    std::map<std::string, std::string> environment;
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    // Entries are NUL-separated and split at the first '=', so a value may itself hold '='. The
    // map is empty when the file cannot be read.
    while (std::getline(file, entry, '\0')) {
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos)
            environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return environment;
}

bool hasEnded(pid_t pid)
{
    std::string stat;
    if (!readTextFile("/proc/" + std::to_string(pid) + "/stat", stat))
        return true;
    const std::size_t close = stat.rfind(')');
    // The format is ") S", so the state is two bytes after the last ')'.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

const char* const kConnectedSuccess = "ServiceStatus|ConnectionState:Connected,ErrorCode:Success";

std::string stuckProgram(pid_t pid, const std::string& logFolder)
{
    const std::string log = readLogFolder(logFolder);
    // Only the last 6000 bytes of the log are kept, to keep the failure message short.
    return "still running:\n" + processSnapshot(pid) + "\nthe end of its log:\n" +
           log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

std::string versionAnswer(const std::string& channel, const std::string& id)
{
    // readReplies recognises exactly this shape as an answer.
    return channel + R"(|{"hostId":"h1","id":")" + id + R"(","response":"12.5.4"})";
}

std::string busyError(const std::string& channel)
{
    return channel +
           R"(|{"communicationError":{"what":"native app disconnected","details":"softphone busy, message dropped"}})";
}

std::string paddedVersionRequest(const std::string& channel, int id)
{
    static const std::string padding(3900, 'x');
    // The result's own opening brace stands in for engineGet's first character, which is dropped,
    // so the 3900-byte padding member comes first in the same object.
    return channel + "|{\"padding\":\"" + padding + "\"," +
           engineGet(std::to_string(id), "softphone", "version").substr(1);
}

pid_t engineOfChannel(pid_t parent, const std::string& program, const std::string& identifier)
{
    for (pid_t pid : childProcesses(parent, program)) {
        // A child without the variable maps to an empty string; the first child that matches is
        // returned, and 0 means none does.
        if (environmentOf(pid)["__HV_SOFTPHONE_IDENTIFIER"] == identifier)
            return pid;
    }
    return 0;
}

bool enterPrivateNetwork()
{
    // unshare moves only the calling thread, which is why it must run before other threads start.
    // A new namespace has only a loopback interface, and it is down.
    return ::unshare(CLONE_NEWNET) == 0 && raiseLoopback();
}

bool raiseLoopback()
{
    // The datagram socket serves only as a handle for the interface ioctls.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting UP and RUNNING keeps the others.
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(control);
    return up;
}

namespace {

// The size of a file's text, to make room for it: a gzip file's from its
// trailer (its text's size modulo 2^32), taken as at most a log part, which
// rolls at 64 MiB (a trailer that is not one costs no more).
std::uintmax_t textSize(const fs::path& path, bool isGzip)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error)
        return 0;
    if (!isGzip)
        return size;
    std::ifstream in(path, std::ios::binary);
    unsigned char trailer[4] = {};
    if (size < sizeof trailer || !in.seekg(-static_cast<std::streamoff>(sizeof trailer), std::ios::end) ||
        !in.read(reinterpret_cast<char*>(trailer), sizeof trailer))
        return 0;
    // The last 4 bytes are read little-endian: 00 00 10 00 gives 1 MiB. The cap is 65 MiB
    // (68157440).
    const std::uintmax_t text =
        trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<std::uintmax_t>(trailer[3]) << 24;
    return std::min<std::uintmax_t>(text, 65u << 20);
}

// Appends a file's text to text, in place: a log folder of tens of
// megabytes, read again while a test waits for a line, is copied once. A
// file that is not named .gz is taken as it is, whatever it holds.
void appendText(const fs::path& path, bool isGzip, std::string& text)
{
    constexpr std::size_t kChunk = 65536;
    if (!isGzip) {
        std::ifstream in(path, std::ios::binary);
        while (in) {
            const std::size_t at = text.size();
            // The string grows by a chunk, is read into directly, then shrinks to what was read,
            // so no extra copy is made.
            text.resize(at + kChunk);
            in.read(&text[at], kChunk);
            text.resize(at + static_cast<std::size_t>(in.gcount()));
        }
        return;
    }
    gzFile file = ::gzopen(path.c_str(), "rb");
    if (!file)
        return;
    for (;;) {
        const std::size_t at = text.size();
        text.resize(at + kChunk);
        const int n = ::gzread(file, &text[at], kChunk);
        // gzread returns -1 on an error, so the result is clamped at zero before resizing.
        text.resize(at + static_cast<std::size_t>(std::max(n, 0)));
        if (n <= 0)
            break;
    }
    ::gzclose(file);
}

// The regular files under folder, each with whether it is a gzip part.
std::vector<std::pair<fs::path, bool>> logFiles(const std::string& folder)
{
    std::vector<std::pair<fs::path, bool>> files;
    std::error_code error;
    // An iteration error ends the listing quietly with what was found. A part is taken as gzip by
    // its .gz extension alone.
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file(error))
            files.emplace_back(entry.path(), entry.path().extension() == ".gz");
    }
    return files;
}

// A gzip part of a log locked for sharing (flock) until the object goes: no
// compression adds a member to it meanwhile. The wait for a compression under
// way is bounded: one whose program a test stopped (SIGSTOP) is read past.
class ReadLock {
public:
    // O_NOFOLLOW keeps the lock off a symlink's target. When the open fails, the part is read
    // without a lock.
    explicit ReadLock(const fs::path& part)
        : m_fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW))
    {
        if (m_fd >= 0)
            waitFor([this] { return ::flock(m_fd, LOCK_SH | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR); },
                    std::chrono::seconds(30));
    }
    ~ReadLock()
    {
        // Closing the descriptor releases the flock.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    int m_fd;
};

} // namespace

std::string readLogFolder(const std::string& folder)
{
    // A compression appends a rolled file to a gzip part and then removes it,
    // holding the part locked all the while: read meanwhile, their records
    // would count twice (the file and the member under way), or, the file
    // gone before it is read, not at all. Read with every part locked, each
    // record counts once; a part that appears meanwhile is locked too and
    // the folder read again.
    std::map<fs::path, std::unique_ptr<ReadLock>> locks;
    // The lambda returns true when any gzip part not yet locked was locked now, which sends the
    // loop back to list the folder again.
    const auto lockParts = [&locks](const std::vector<std::pair<fs::path, bool>>& files) {
        bool isNew = false;
        for (const auto& [path, isGzip] : files) {
            if (isGzip && !locks.count(path)) {
                locks.emplace(path, std::make_unique<ReadLock>(path));
                isNew = true;
            }
        }
        return isNew;
    };
    for (;;) {
        std::vector<std::pair<fs::path, bool>> files = logFiles(folder);
        // New parts are locked before anything is read, and the folder is listed again until no
        // new part appears.
        if (lockParts(files))
            continue;
        std::uintmax_t size = 0;
        for (const auto& [path, isGzip] : files)
            size += textSize(path, isGzip);
        std::string text;
        // Room for a little growth while it is read, too.
        text.reserve(static_cast<std::size_t>(size) + (1 << 20));
        for (const auto& [path, isGzip] : files)
            appendText(path, isGzip, text);
        // Locks stay in the map until the function returns, so every part read is still locked
        // when the folder is checked for newcomers.
        if (!lockParts(logFiles(folder)))
            return text;
    }
}

std::vector<std::string> warningRecords(const std::string& log)
{
    std::vector<std::string> records;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // A record's head starts its line: the level, after the logger's name in an engine's log.
        const std::size_t space = line.find(' ');
        // With no space in a line that does not start with '[', the level is npos and the line is
        // skipped. In "engine [WARN ] x" the level starts at 7.
        const std::size_t level = line.rfind('[', 0) == 0 ? 0 : space == std::string::npos ? space : space + 1;
        for (const char* head : {"[WARN ] ", "[ERROR] ", "[FATAL] "}) {
            if (level != std::string::npos && line.compare(level, std::strlen(head), head) == 0)
                records.push_back(line);
        }
    }
    return records;
}

// Matches do not overlap: "aa" occurs twice in "aaaa".
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

bool hasLineMatching(const std::string& text, const std::string& anchor, const std::regex& pattern)
{
    // The cheap find narrows the search; the regex runs only over the line holding each occurrence
    // of the anchor.
    for (std::size_t at = text.find(anchor); at != std::string::npos; at = text.find(anchor, at + anchor.size())) {
        const std::size_t newline = text.rfind('\n', at);
        const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(begin),
                              text.begin() + static_cast<std::ptrdiff_t>(end), pattern))
            return true;
    }
    return false;
}

std::string getRequest(const std::string& channel, const std::string& id, const std::string& objectId,
                       const std::string& attrName)
{
    return channel + "|" + engineGet(id, objectId, attrName);
}

std::string postRequest(const std::string& channel, const std::string& id, const std::string& attrName,
                        const std::string& args)
{
    return channel + "|" + enginePost(id, attrName, args);
}

} // namespace HV::Test

namespace HV::Test {

// Each string in runAs is put in front of the Python command. request is pasted in as a Python
// expression, so a caller passes a bytes literal; empty means b''.
long floodConnections(const std::string& outputPath, const std::string& address, const std::string& request,
                      long atLeast, const std::vector<std::string>& runAs)
{
    using namespace std::chrono_literals;
    ChildOptions options;
    options.argv = runAs;
    options.argv.insert(options.argv.end(),
                        {"/usr/bin/python3", "-c",
                         "import socket, time\n"
                         "request = " + (request.empty() ? std::string("b''") : request) + "\n"
                         "count, start = 0, time.monotonic()\n"
                         "while time.monotonic() < start + 3 or (count < " + std::to_string(atLeast) +
                             " and time.monotonic() < start + 120):\n"
                         "    try:\n"
                         "        with socket.create_connection(('" + address + "', 8083), timeout=5) as peer:\n"
                         "            if request:\n"
                         "                peer.sendall(request)\n"
                         "            count += 1\n"
                         "            if request:\n"
                         "                while peer.recv(4096):\n"
                         "                    pass\n"
                         "    except OSError:\n"
                         "        pass\n"
                         "print('refused', count, flush=True)\n"});
    options.outputPath = outputPath;
    ChildProcess flood;
    // 180 s covers the 120 s loop plus connection time-outs. Any failure, or output without the
    // count, returns -1.
    if (!flood.start(options) || !flood.waitForOutput("refused", 180s) || !flood.waitForExit(10s).has_value())
        return -1;
    std::string output;
    if (!readTextFile(outputPath, output) || output.find("refused ") == std::string::npos)
        return -1;
    // The count is the number printed after "refused ".
    return std::stol(output.substr(output.find("refused ") + 8));
}

} // namespace HV::Test
