// The softphone object's "download", through the engine program over its
// pipes, against real HTTPS servers on loopback with certificates from test
// CAs, fetching a package made from the built programs.

#include "HVBuildTree.h"
#include "HVDownloader.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestHttpsServer.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using HV::Test::EngineHarness;
using HV::Test::enginePost;
using HV::Test::parseJson;
namespace fs = std::filesystem;

namespace {

using HV::Test::kEngineReady;

std::string downloadArgs(const std::string& url, const std::string& version)
{
    return R"({"url":")" + url + R"(","version":")" + version + R"("})";
}

// The exact text of the engine's answer to request id. The value is raw JSON such as null, true or
// an error object. The key order hostId, id, response matters because the tests compare whole
// strings.
std::string response(const std::string& id, const std::string& value)
{
    return R"({"hostId":"h1","id":")" + id + R"(","response":)" + value + "}";
}

// The downloadFinished event as the engine sends it, with data [error, version]. An empty error
// text is what success looks like, as in finished("", "13.0.0").
std::string finished(const std::string& error, const std::string& version)
{
    return R"({"event":{"data":[")" + error + R"(",")" + version +
           R"("],"name":"downloadFinished","objectId":"softphone"}})";
}

// The event name of a frame, or an empty text for any frame that is not an engine event, such as a
// response. Callers can therefore test any frame read from the pipe.
std::string eventName(const std::string& frame)
{
    return HV::Test::isEngineEvent(frame) ? parseJson(frame).get("event.name", "") : std::string();
}

// The names directly in a folder.
std::set<std::string> entries(const std::string& folder)
{
    // A set, so the comparisons ignore the order of the folder listing. A folder that does not
    // exist makes std::filesystem::directory_iterator throw.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// What the servers serve: the package of the built programs, a file that is
// no archive, and an archive that unpacks into no valid version (one name
// twice with two sizes).
class Packages {
public:
    // Builds every package once for the whole suite. m_made and m_error carry the first failure to
    // made(), and each later step is skipped through the && chains.
    Packages()
    {
        std::string error;
        // Without the good package the rest is pointless, so the constructor stops here and
        // m_error holds the reason.
        m_made = HV::Test::makeUpdatePackage(m_folder.makeFolder("good"), error);
        if (!m_made) {
            m_error = error;
            return;
        }
        m_folder.makeFolder("garbage");
        // Text under the archive's name, so the engine's unpacking has to fail on it.
        HV::Test::writeTextFile(m_folder.file("garbage/HalvoSoftphone-Win.zip"), "no archive at all\n");
        m_folder.makeFolder("duplicate");
        // Python's zipfile warns on a duplicate entry name, and the filter keeps that warning out
        // of the command output. The result is one archive holding HalvoSoftphone twice, first
        // with 10 bytes and then with 5.
        const auto zipped = HV::Test::runCommand(
            {{"/usr/bin/python3", "-c",
              "import sys, warnings, zipfile\nwarnings.simplefilter('ignore')\n"
              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
              "    z.writestr('HalvoSoftphone', 'a' * 10)\n    z.writestr('HalvoSoftphone', 'b' * 5)\n",
              m_folder.file("duplicate/HalvoSoftphone-Win.zip")},
             {},
             {},
             {}});
        // Overwrites m_made; that is only reached after the good package succeeded, so it now
        // reflects the duplicate archive alone.
        m_made = zipped.exitStatus == 0;
        m_error = zipped.error + zipped.output;
        m_folder.makeFolder("outside");
        m_folder.makeFolder("outside/folder");
        // The outside profile and an executable tool are the targets that the link packages point
        // at. Tests later check that they are unchanged.
        m_made = m_made && HV::Test::writeTextFile(outsideFile(), kOutsideText) &&
                 HV::Test::writeTextFile(m_folder.file("outside/tool"), "#!/bin/sh\n", 0755);
        // Packages that would write outside their version folder: links made
        // with ln -s and kept by zip -y, names that zip does not make.
        const char* const linkFile = "printf program > HalvoSoftphone; ln -s \"$1/profile\" filelist.txt";
        // plugins becomes a link to outside/folder, so unpacking through it would add entries
        // there.
        const char* const linkFolder = "printf program > HalvoSoftphone; ln -s \"$1/folder\" plugins";
        // Here the program itself is a link to a script outside the version folder.
        const char* const linkProgram = "ln -s \"$1/tool\" HalvoSoftphone";
        // The $named python program writes ../evil.txt as an entry name verbatim. Unpacked
        // naively, that entry would land one level above the version folder.
        const char* const parent = "python3 -c \"$named\" HalvoSoftphone ../evil.txt";
        // An absolute entry name pointing into the outside folder, written verbatim as well.
        const char* const absolute = "python3 -c \"$named\" HalvoSoftphone \"$1/evil.txt\"";
        // Once one package fails, && leaves the remaining ones unmade, and m_error names the one
        // that failed.
        for (const auto& [name, script] : {std::pair{"link-file", linkFile}, {"link-folder", linkFolder},
                                           {"link-program", linkProgram}, {"parent-entry", parent},
                                           {"absolute-entry", absolute}})
            m_made = m_made && makeHostile(name, script);
    }

    // What each hostile package must leave alone.
    std::string outsideFile() const { return m_folder.file("outside/profile"); }
    // Compared before and after each hostile download, to see that nothing was added through the
    // plugins link.
    std::set<std::string> outsideEntries() const { return entries(m_folder.file("outside/folder")); }
    static constexpr const char* kOutsideText = "the user's own\n";

    const std::string& root() const { return m_folder.path(); }
    // The size of the good archive on disk. The success test expects a progress report of exactly
    // [size,size].
    std::uintmax_t goodSize() const { return fs::file_size(m_folder.file("good/HalvoSoftphone-Win.zip")); }
    ::testing::AssertionResult made() const
    {
        // Lets ASSERT/EXPECT print why the packages could not be made.
        return m_made ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << m_error;
    }

private:
    // Runs script with bash in a new folder and zips the folder's content as
    // name/HalvoSoftphone-Win.zip. In the script $1 is the outside folder and
    // $named a python program that writes its arguments as entry names verbatim.
    bool makeHostile(const std::string& name, const std::string& script)
    {
        // The script runs in this content folder, which becomes the archive's content. The archive
        // itself goes to a separate name folder, so it is never zipped into itself.
        const std::string content = m_folder.makeFolder(name + "-content");
        m_folder.makeFolder(name);
        const std::string archive = m_folder.file(name + "/HalvoSoftphone-Win.zip");
        // The archive path is embedded in the python text, so the scripts need only pass the entry
        // names.
        const std::string named = "import sys, zipfile\n"
                                  "with zipfile.ZipFile('" + archive + "', 'w') as z:\n"
                                  "    for name in sys.argv[1:]: z.writestr(name, 'program')\n";
        // set -e stops at the first failing command. zip runs only if the script did not already
        // write the archive, which the $named cases do. -y stores symbolic links as links instead
        // of their targets.
        const std::string full = "set -e\n" + script + "\n[ -e '" + archive + "' ] || zip -q -y -r '" + archive + "' .\n";
        // "bash" fills $0, so the outside folder arrives as $1. The named variable holds the
        // python program.
        const auto made = HV::Test::runCommand(
            {{"/bin/bash", "-c", full, "bash", m_folder.file("outside")}, {{"named", named}}, content, {}});
        if (made.exitStatus == 0)
            return true;
        // Appends, so the messages of several failures would add up in m_error.
        m_error += name + ": " + made.error + made.output;
        return false;
    }

    HV::Test::TempDir m_folder{"hv-packages"};
    bool m_made = false;
    std::string m_error;
};

// All tests share one Packages and two HTTPS servers serving the same folder. Each test has its
// own temporary root and engine.
class DownloadTest : public ::testing::Test {
protected:
    // Any failure is only recorded here. SetUp then fails each test with the reason, rather than
    // the suite aborting.
    static void SetUpTestSuite()
    {
        s_packages = new Packages();
        s_server = new HV::Test::HttpsServer();
        s_stranger = new HV::Test::HttpsServer();
        // Each step runs only if the ones before it succeeded, and s_startFailure holds the first
        // failure.
        if (auto made = s_packages->made(); !made)
            s_startFailure = std::string("packages: ") + made.message();
        else if (auto server = s_server->start(s_packages->root()); !server)
            s_startFailure = std::string("server: ") + server.message();
        else if (auto stranger = s_stranger->start(s_packages->root()); !stranger)
            s_startFailure = std::string("second server: ") + stranger.message();
        s_started = s_startFailure.empty();
    }

    // Deletes in reverse order of creation, so the servers stop before the folder they serve goes
    // away.
    static void TearDownTestSuite()
    {
        delete s_stranger;
        delete s_server;
        delete s_packages;
    }

    // The sandbox is named test-channel, which is why its working folder is work/test-channel in
    // the channel test below.
    DownloadTest() : m_options(HV::Test::sandboxOptions(m_root, HV::Test::builtFile(HV_ENGINE_PROGRAM), "test-channel"))
    {
        // The engine runs from version 12.5.4 of its bin folder; only the
        // first server's CA is in its root list.
        m_options.program = bin() + "/12.5.4/HalvoSoftphone";
        // With only this CA trusted, the stranger's certificate cannot be verified. That is the
        // SSL peer certificate failure case.
        m_options.environment["SSL_CERT_FILE"] = s_server->caFile();
        // std::nullopt rather than a path, so no certificate folder is named alongside the file.
        m_options.environment["SSL_CERT_DIR"] = std::nullopt;
    }

    void SetUp() override
    {
        // Checked in every test, so a suite that could not start fails each test with the reason
        // and the server's process description.
        ASSERT_TRUE(s_started) << s_startFailure << "\n" << s_server->process().describe();
        // Puts the built engine at bin/12.5.4, where m_options.program points. That version is the
        // running one in every test.
        ASSERT_TRUE(HV::Test::installEngine(bin(), "12.5.4"));
    }

    void TearDown() override { EXPECT_EQ(HV::Test::sanitizerReports(m_root), ""); }

    std::string bin() const { return m_root.file("bin"); }

    ::testing::AssertionResult startEngine() { return HV::Test::startEngine(m_engine, m_options, kEngineReady); }

    // Returns the response frame to the request. If events is given, it receives the frames read
    // before that response, which can include a downloadFinished event.
    std::string answer(const std::string& request, std::vector<std::string>* events = nullptr)
    {
        return HV::Test::answer(m_engine, request, events);
    }

    // The engine of an installed version starts and says it is ready, as
    // the parent's restart after switchTo starts it.
    ::testing::AssertionResult versionRuns(const std::string& version)
    {
        // A harness separate from m_engine, with a copy of the options, so the engine under test
        // is left running untouched.
        EngineHarness next;
        EngineHarness::Options options = m_options;
        options.program = bin() + "/" + version + "/HalvoSoftphone";
        if (auto started = next.start(options); !started)
            return started;
        std::string first;
        // The new version must emit the ready frame first, after any log output.
        if (!next.readFrameAfterLogs(first) || first != kEngineReady)
            return ::testing::AssertionFailure() << "first frame: " << first;
        return ::testing::AssertionSuccess();
    }

    // Reads frames (after those in `seen`) up to the first "downloadFinished";
    // every frame read is added to `seen`.
    std::string waitForFinish(std::vector<std::string>& seen, std::chrono::milliseconds timeout = 180s)
    {
        return waitForFinish(m_engine, seen, timeout);
    }
    static std::string waitForFinish(EngineHarness& engine, std::vector<std::string>& seen,
                                     std::chrono::milliseconds timeout = 180s)
    {
        // Looks through the frames already collected first, because answer may have read the
        // finish event before the response. In that case it is never read again.
        for (const std::string& frame : seen) {
            if (eventName(frame) == "downloadFinished")
                return frame;
        }
        // One deadline for the whole wait, so many progress frames cannot stretch it past timeout.
        const auto deadline = HV::Test::deadlineAfter(timeout);
        for (;;) {
            std::string frame;
            // On a timeout this returns a text that can never equal a finished frame. The caller's
            // EXPECT_EQ then fails and shows how many frames came.
            if (!engine.readFrame(frame, deadline))
                return "no downloadFinished; frames: " + std::to_string(seen.size());
            seen.push_back(frame);
            if (eventName(frame) == "downloadFinished")
                return frame;
        }
    }

    // Neither a temporary file nor a folder being unpacked is left.
    void expectNothingLeftOver()
    {
        // hv-temp- entries in the work folder and .hv-download- entries in the root are the
        // prefixes checked for leftovers.
        for (const std::string& name : entries(m_root.file("work")))
            EXPECT_NE(name.rfind("hv-temp-", 0), 0u) << name;
        for (const std::string& name : entries(m_root.path()))
            EXPECT_NE(name.rfind(".hv-download-", 0), 0u) << name;
    }

    // Owned by SetUpTestSuite and TearDownTestSuite; they stay null until the suite starts.
    static Packages* s_packages;
    static HV::Test::HttpsServer* s_server;
    static HV::Test::HttpsServer* s_stranger;
    static bool s_started;
    static std::string s_startFailure;

    // Each test gets its own root holding bin, work and logs, so versions installed in one test do
    // not reach the next.
    HV::Test::TempDir m_root{"hv-download"};
    EngineHarness::Options m_options;
    EngineHarness m_engine;
};

Packages* DownloadTest::s_packages = nullptr;
HV::Test::HttpsServer* DownloadTest::s_server = nullptr;
HV::Test::HttpsServer* DownloadTest::s_stranger = nullptr;
bool DownloadTest::s_started = false;
std::string DownloadTest::s_startFailure;

} // namespace

// A download of the good package installs 13.0.0, and a second download of it needs no transfer.
TEST_F(DownloadTest, AGoodPackageInstallsAsAVersionThatSwitchToRuns)
{
    ASSERT_TRUE(startEngine());
    std::vector<std::string> seen;
    // The request itself answers null, and the outcome arrives later as a downloadFinished event.
    EXPECT_EQ(answer(enginePost("1", "download", downloadArgs(s_server->url("/files/good"), "13.0.0")), &seen),
              response("1", "null"));
    EXPECT_EQ(waitForFinish(seen), finished("", "13.0.0")) << ::testing::PrintToString(seen);

    // The completed state is always reported; every report is [received, expected].
    const std::string size = std::to_string(s_packages->goodSize());
    // Becomes true once any progress frame equals [size,size], with size the good archive's byte
    // count.
    bool complete = false;
    for (const std::string& frame : seen) {
        if (eventName(frame) == "downloadProgress")
            complete = complete || frame == R"({"event":{"data":[)" + size + "," + size +
                                                R"(],"name":"downloadProgress","objectId":"softphone"}})";
    }
    EXPECT_TRUE(complete);
    // The installed version folder holds the program and the file list taken from the package.
    EXPECT_TRUE(fs::is_regular_file(bin() + "/13.0.0/HalvoSoftphone"));
    EXPECT_TRUE(fs::is_regular_file(bin() + "/13.0.0/filelist.txt"));
    expectNothingLeftOver();

    // Installed now: answered at once, before the response, without a transfer.
    std::vector<std::string> events;
    // Port 1 would refuse any connection. The answer still succeeds because 13.0.0 is already
    // installed, and its finish event comes before the response.
    EXPECT_EQ(answer(enginePost("2", "download", downloadArgs("https://127.0.0.1:1/none", "13.0.0")), &events),
              response("2", "null"));
    EXPECT_EQ(events, std::vector<std::string>{finished("", "13.0.0")});

    // After switchTo the engine writes ten bytes to its error pipe: a four-byte length, 06 00 00
    // 00, which read little-endian is 6, the length of "13.0.0", followed by that text.
    EXPECT_EQ(answer(enginePost("3", "switchTo", R"("13.0.0")")), response("3", "true"));
    std::string bytes;
    ASSERT_TRUE(m_engine.readBytes(bytes, 10, 5s, EngineHarness::Error));
    EXPECT_EQ(bytes, std::string("\x06\x00\x00\x00", 4) + "13.0.0");

    // The parent's restart: the installed program runs.
    EXPECT_TRUE(versionRuns("13.0.0"));
}

// The user's TMPDIR is a sticky folder that a neighbour (another user of the
// machine) made first, and the neighbour swaps whatever appears there for a
// package of theirs at once: nothing of the download is made there, and the
// package installed and run is the one the server sent.
TEST_F(DownloadTest, ANeighboursTemporaryFolderNeverHoldsThePackage)
{
    // Creating the neighbour account needs root, so the test fails at once when not run as root.
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvtmpnb");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();
    // Lets the neighbour's user traverse the root to reach the shared folder below it.
    ASSERT_EQ(::chmod(m_root.path().c_str(), 0755), 0);
    // The neighbour's package: a program that says it ran.
    const std::string ran = m_root.file("neighbour-ran");
    const std::string theirs = m_root.makeFolder("theirs");
    // The neighbour's program appends its user id to the ran file, so the file exists only if that
    // program was ever run.
    ASSERT_TRUE(HV::Test::writeTextFile(theirs + "/HalvoSoftphone", "#!/bin/sh\nid -u >> '" + ran + "'\n", 0755));
    const auto zipped = HV::Test::runCommand({{"zip", "-q", "-r", "package.zip", "HalvoSoftphone"}, {}, theirs, {}});
    ASSERT_EQ(zipped.exitStatus, std::optional<int>(0)) << zipped.output;
    // The neighbour's user must be able to read the package in order to copy it in.
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((theirs + "/package.zip").c_str(), 0644), 0);
    const std::string shared = m_root.file("shared");
    HV::Test::NeighboursFolder folder(neighbour, shared, theirs + "/package.zip", m_root.file("watch.out"));
    ASSERT_TRUE(folder.isWatched());
    // The engine's TMPDIR is the folder the neighbour controls.
    m_options.environment["TMPDIR"] = shared;
    ASSERT_TRUE(startEngine());

    std::vector<std::string> seen;
    EXPECT_EQ(answer(enginePost("1", "download", downloadArgs(s_server->url("/files/good"), "13.0.0")), &seen),
              response("1", "null"));
    EXPECT_EQ(waitForFinish(seen), finished("", "13.0.0")) << ::testing::PrintToString(seen);
    // othersEntries and the empty shared folder together show that nothing of the download
    // appeared where the neighbour could swap it.
    EXPECT_EQ(folder.othersEntries(), "");
    EXPECT_TRUE(fs::is_empty(shared)) << ::testing::PrintToString(entries(shared));
    // The good package is made from the built programs, so its program matches the installed
    // 12.5.4 in size. The neighbour's two-line script would not.
    EXPECT_EQ(fs::file_size(bin() + "/13.0.0/HalvoSoftphone"), fs::file_size(bin() + "/12.5.4/HalvoSoftphone"));

    // What switchTo runs is the package the server sent.
    EXPECT_EQ(answer(enginePost("2", "switchTo", R"("13.0.0")")), response("2", "true"));
    EXPECT_TRUE(versionRuns("13.0.0"));
    // No ran file means the neighbour's program never ran, not even through the version switchTo
    // starts.
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(folder.othersEntries(), "");
}

// Each failure ends in a finished event carrying its reason. For transfer errors the HTTP code is
// appended, and it is 0 when no response arrived.
TEST_F(DownloadTest, FailuresCarryTheirReasonAndLeaveNothingBehind)
{
    ASSERT_TRUE(startEngine());
    const struct {
        std::string url;
        std::string error;
    } cases[] = {
        {s_server->url("/missing"), "HTTP response code said error (HTTP CODE: 404)"},
        {s_stranger->url("/files/good"), "SSL peer certificate or SSH remote key was not OK (HTTP CODE: 0)"},
        {s_server->url("/redirect/ftp://127.0.0.1:1/x"), "Unsupported protocol (HTTP CODE: 302)"},
        {"https://127.0.0.1:1", "Couldn't connect to server (HTTP CODE: 0)"},
        {s_server->url("/files/garbage"), "unable to unpack downloaded package"},
        {s_server->url("/files/duplicate"), "downloaded package is not valid"},
    };
    int id = 0;
    for (const auto& entry : cases) {
        std::vector<std::string> seen;
        const std::string request = std::to_string(++id);
        EXPECT_EQ(answer(enginePost(request, "download", downloadArgs(entry.url, "13.0.0")), &seen),
                  response(request, "null"));
        EXPECT_EQ(waitForFinish(seen), finished(entry.error, "13.0.0")) << entry.url;
    }
    // No failed download may leave a version folder; bin still holds only the running version.
    EXPECT_EQ(entries(bin()), std::set<std::string>{"12.5.4"});
    expectNothingLeftOver();
}

TEST_F(DownloadTest, OnlyHttpsIsFetchedAfterRedirectsToo)
{
    ASSERT_TRUE(startEngine());
    // The package on the server, without TLS.
    const std::string plain = "http" + s_server->url("/files/good").substr(std::string("https").size());
    // The engine's own refusal text for any address that is not https.
    const std::string refused = HV::Downloader::kHttpsOnly;
    const struct {
        std::string url;
        std::string error;
        // Counted as the lines the server logs while the case runs.
        std::size_t requests; // that reach the server
    } cases[] = {
        {plain, refused, 0},
        {"HTTP" + plain.substr(4), refused, 0},
        // libcurl takes an address without a scheme for http.
        {plain.substr(std::string("http://").size()), refused, 0},
        {"ftp://127.0.0.1:1/x", refused, 0},
        {"file:///etc", refused, 0},
        {s_server->url("/redirect/" + plain), "Unsupported protocol (HTTP CODE: 302)", 1},
    };
    int id = 0;
    for (const auto& entry : cases) {
        // The server log's size before this case, so only the lines this case added are counted.
        const std::size_t served = s_server->process().outputSize();
        std::vector<std::string> seen;
        const std::string request = std::to_string(++id);
        EXPECT_EQ(answer(enginePost(request, "download", downloadArgs(entry.url, "13.0.0")), &seen),
                  response(request, "null"));
        EXPECT_EQ(waitForFinish(seen), finished(entry.error, "13.0.0")) << entry.url;
        const std::string log = s_server->process().output().substr(served);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(entry.requests)) << entry.url << "\n" << log;
    }
    EXPECT_EQ(entries(bin()), std::set<std::string>{"12.5.4"});
    expectNothingLeftOver();
}

TEST_F(DownloadTest, ATransferEndsAtItsBoundsAndLeavesNothing)
{
    ASSERT_TRUE(startEngine());
    // One byte past the package limit, used both as a declared length and as a stream of zeros.
    const std::string pastTheBound = std::to_string(HV::Downloader::kMaxPackageBytes + 1);
    const std::string tooLarge = "Maximum file size exceeded (HTTP CODE: 200)";
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"/declared/" + pastTheBound, tooLarge},
        // Counted as the bytes arrive.
        {"/zeros/" + pastTheBound, tooLarge},
        {"/loop/x", "Number of redirects hit maximum amount (HTTP CODE: 302)"},
    };
    int id = 0;
    for (const auto& entry : cases) {
        std::vector<std::string> seen;
        const std::string request = std::to_string(++id);
        EXPECT_EQ(answer(enginePost(request, "download", downloadArgs(s_server->url(entry.path), "13.0.0")), &seen),
                  response(request, "null"));
        EXPECT_EQ(waitForFinish(seen), finished(entry.error, "13.0.0")) << entry.path;
        // Checked after every case, because each one ends mid-transfer.
        expectNothingLeftOver();
    }
    // The first request and the redirects followed.
    const std::string log = s_server->process().output();
    std::size_t loops = 0;
    // Counts each GET /loop/ in the server log. The first request plus kMaxRedirects followed
    // redirects gives kMaxRedirects + 1.
    for (std::size_t at = log.find("GET /loop/"); at != std::string::npos; at = log.find("GET /loop/", at + 1))
        ++loops;
    EXPECT_EQ(loops, 1u + HV::Downloader::kMaxRedirects);
    EXPECT_EQ(entries(bin()), std::set<std::string>{"12.5.4"});
}

TEST_F(DownloadTest, APackageThatWouldWriteOutsideItsFolderIsRefused)
{
    ASSERT_TRUE(startEngine());
    // A snapshot taken before any hostile download, compared after each one.
    const std::set<std::string> outside = s_packages->outsideEntries();
    int id = 0;
    for (const char* name : {"link-file", "link-folder", "link-program", "parent-entry", "absolute-entry"}) {
        std::vector<std::string> seen;
        const std::string request = std::to_string(++id);
        EXPECT_EQ(answer(enginePost(request, "download", downloadArgs(s_server->url(std::string("/files/") + name), "13.0.0")),
                         &seen),
                  response(request, "null"));
        // Every hostile archive is refused at unpacking with the same error.
        EXPECT_EQ(waitForFinish(seen), finished("unable to unpack downloaded package", "13.0.0")) << name;
        std::string text;
        // The outside profile must still hold its original text, neither overwritten nor replaced
        // through a link.
        EXPECT_TRUE(HV::Test::readTextFile(s_packages->outsideFile(), text));
        EXPECT_EQ(text, Packages::kOutsideText) << name;
        EXPECT_EQ(s_packages->outsideEntries(), outside) << name;
        EXPECT_FALSE(fs::exists(s_packages->root() + "/outside/evil.txt")) << name;
        EXPECT_EQ(entries(bin()), std::set<std::string>{"12.5.4"}) << name;
    }
    expectNothingLeftOver();
}

TEST_F(DownloadTest, ArgumentsAreCheckedBeforeAnyNetworkAccess)
{
    ASSERT_TRUE(startEngine());
    const std::string url = s_server->url("/files/good");
    const std::string unknownVersion =
        R"({"details":"version must be major.minor.patch","what":"Unknown version"})";
    // The engine reads an empty text as no value.
    const std::string versionMissing =
        R"({"details":"version is not specified","what":"Some mandatory parameters are absent"})";
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {downloadArgs(url, "../x"), unknownVersion},
        {downloadArgs(url, "1.2"), unknownVersion},
        {downloadArgs(url, ""), versionMissing},
        {downloadArgs(url, "1.2.3/../../x"), unknownVersion},
        {R"({"url":")" + url + R"(","version":13})", unknownVersion},
        {R"({"version":"13.0.0"})", R"({"details":"url is not specified","what":"Some mandatory parameters are absent"})"},
        {"{}", versionMissing},
    };
    // The server log size before all cases; it must not grow, since no case may reach the network.
    const std::size_t served = s_server->process().outputSize();
    int id = 0;
    for (const auto& entry : cases) {
        std::vector<std::string> events;
        const std::string request = std::to_string(++id);
        EXPECT_EQ(answer(enginePost(request, "download", entry.args), &events), response(request, entry.error))
            << entry.args;
        // No event arrives before the response either.
        EXPECT_TRUE(events.empty());
    }
    // Nor any frame during the half second after the last answer.
    EXPECT_TRUE(m_engine.isQuiet(500ms));
    EXPECT_EQ(s_server->process().outputSize(), served) << s_server->process().output();
    expectNothingLeftOver();
}

// Pruning after an install keeps the newest versions and the running one, and leaves the link's
// target alone.
TEST_F(DownloadTest, PruningKeepsTheFiveNewestAndTheRunningVersion)
{
    // Oldest first: the running 12.5.4, a link to a version outside the bin
    // folder, then 1.0.0 to 1.0.3; with 13.0.0 seven in all.
    ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/12.5.4", -1000));
    const std::string outside = m_root.makeFolder("outside");
    ASSERT_TRUE(HV::Test::installFakeVersion(m_root.makeFolder("outside/1.0.5")));
    // bin/1.0.5 is a symbolic link to a version that lives outside bin.
    fs::create_directory_symlink(outside + "/1.0.5", bin() + "/1.0.5");
    // The time is set on the target, at -950: newer than 12.5.4 but older than 1.0.0.
    ASSERT_TRUE(HV::Test::setLastWrite(outside + "/1.0.5", -950));
    for (int i = 0; i < 4; ++i) {
        const std::string version = "1.0." + std::to_string(i);
        ASSERT_TRUE(HV::Test::installFakeVersion(m_root.makeFolder("bin/" + version)));
        // 1.0.0 to 1.0.3 get -900, -800, -700 and -600, so 1.0.3 is the newest before 13.0.0.
        ASSERT_TRUE(HV::Test::setLastWrite(bin() + "/" + version, -900 + 100 * i));
        // A log folder for each version, to see that the logs of a pruned version go and the logs
        // of a kept one stay.
        m_root.makeFolder("logs/" + version);
    }
    // Entries that are not versions: the expected set after the download keeps notes.txt but not
    // the not-a-version folder.
    m_root.makeFolder("bin/not-a-version");
    ASSERT_TRUE(HV::Test::writeTextFile(bin() + "/notes.txt", "kept\n"));
    ASSERT_TRUE(startEngine());

    std::vector<std::string> seen;
    EXPECT_EQ(answer(enginePost("1", "download", downloadArgs(s_server->url("/files/good"), "13.0.0")), &seen),
              response("1", "null"));
    EXPECT_EQ(waitForFinish(seen), finished("", "13.0.0")) << ::testing::PrintToString(seen);
    // Five versions remain: 13.0.0, 1.0.3, 1.0.2, 1.0.1 and the running 12.5.4, although 12.5.4 is
    // the oldest. 1.0.0 and the link 1.0.5 are gone.
    EXPECT_EQ(entries(bin()), (std::set<std::string>{"1.0.1", "1.0.2", "1.0.3", "12.5.4", "13.0.0", "notes.txt"}));
    // Only the link is removed; the version outside bin is intact.
    EXPECT_TRUE(fs::is_regular_file(outside + "/1.0.5/filelist.txt"));
    EXPECT_FALSE(fs::exists(m_root.file("logs/1.0.0")));
    EXPECT_TRUE(fs::exists(m_root.file("logs/1.0.1")));
}

TEST_F(DownloadTest, ATrickleTimesOutRefusingASecondRequestMeanwhileAndALaterOneWorks)
{
    // Two bytes a second against the floor of a kilobyte a second, over a
    // time no stall of a loaded machine outlasts in the later download.
    m_options.environment["HV_SOFTPHONE_DOWNLOAD_LOW_SPEED_TIME"] = "10";
    ASSERT_TRUE(startEngine());
    std::vector<std::string> seen;
    EXPECT_EQ(answer(enginePost("1", "download", downloadArgs(s_server->url("/trickle/good"), "13.0.0")), &seen),
              response("1", "null"));
    // The second request is refused at once while the trickle runs, and it starts nothing.
    EXPECT_EQ(answer(enginePost("2", "download", downloadArgs(s_server->url("/files/good"), "13.0.1")), &seen),
              response("2", R"({"details":"another download is in progress","what":"Failure"})"));
    // The time-out may fall before or after the answer's head arrived.
    const boost::property_tree::ptree end = parseJson(waitForFinish(seen, 90s));
    const auto& data = end.get_child("event.data");
    ASSERT_EQ(data.size(), 2u);
    // Only the prefix is checked, because the HTTP code depends on whether the head arrived.
    EXPECT_EQ(data.front().second.data().rfind("Timeout was reached (HTTP CODE: ", 0), 0u) << data.front().second.data();
    EXPECT_EQ(data.back().second.data(), "13.0.0");
    // No frame mentions 13.0.1, so the refused request produced no progress or finish event.
    for (const std::string& frame : seen)
        EXPECT_EQ(frame.find("13.0.1"), std::string::npos) << frame;
    EXPECT_EQ(entries(bin()), std::set<std::string>{"12.5.4"});
    expectNothingLeftOver();

    std::vector<std::string> later;
    // Once the timed-out download has ended, a new one is accepted and installs.
    EXPECT_EQ(answer(enginePost("3", "download", downloadArgs(s_server->url("/files/good"), "13.0.1")), &later),
              response("3", "null"));
    EXPECT_EQ(waitForFinish(later), finished("", "13.0.1"));
    EXPECT_EQ(entries(bin()), (std::set<std::string>{"12.5.4", "13.0.1"}));
}

TEST_F(DownloadTest, ATransferAboveTheSpeedFloorEndsAtItsTotalTimeBound)
{
    // 1,200 bytes a second keep above the floor over any low-speed time; the
    // package would take hours at that speed.
    m_options.environment["HV_SOFTPHONE_DOWNLOAD_LOW_SPEED_TIME"] = "2";
    // A total bound of 6 against a low-speed time of 2, so only the total bound can end this
    // transfer.
    m_options.environment["HV_SOFTPHONE_DOWNLOAD_TEST_TOTAL_TIME"] = "6";
    ASSERT_TRUE(startEngine());
    std::vector<std::string> seen;
    EXPECT_EQ(answer(enginePost("1", "download", downloadArgs(s_server->url("/steady/good"), "13.0.0")), &seen),
              response("1", "null"));
    const std::string frame = waitForFinish(seen);
    ASSERT_EQ(eventName(frame), "downloadFinished") << frame;
    const boost::property_tree::ptree end = parseJson(frame);
    const auto& data = end.get_child("event.data");
    ASSERT_EQ(data.size(), 2u);
    // The bound may fall before the answer's head on a loaded machine.
    EXPECT_EQ(data.front().second.data().rfind("Timeout was reached (HTTP CODE: ", 0), 0u) << data.front().second.data();
    EXPECT_EQ(data.back().second.data(), "13.0.0");
    EXPECT_EQ(entries(bin()), std::set<std::string>{"12.5.4"});
    expectNothingLeftOver();
}

// Engines of one channel (a page's reload while the old engine still ends)
// share its working folder and the root list in it: each verifies the server
// against a complete list of its own, an engine that ends leaves the list to
// those still running, and the last one takes the list and the folder.
TEST_F(DownloadTest, EnginesOfAChannelShareTheRootListUntilTheLastEnds)
{
    // The channel's working folder and the root list inside it, which is shared by its engines.
    const std::string folder = m_root.file("work/test-channel");
    const std::string list = folder + "/calist.cert";
    // Verified and answered: the list served.
    const std::string verified = finished("HTTP response code said error (HTTP CODE: 404)", "13.0.0");
    int id = 0;
    // id is captured by reference, so request ids keep rising across both engines. The static
    // waitForFinish lets any harness be used.
    const auto fetch = [&id](EngineHarness& engine) {
        std::vector<std::string> seen;
        const std::string request = std::to_string(++id);
        EXPECT_EQ(HV::Test::answer(engine, enginePost(request, "download", downloadArgs(s_server->url("/missing"), "13.0.0")),
                                   &seen),
                  response(request, "null"));
        return waitForFinish(engine, seen);
    };
    ASSERT_TRUE(startEngine());
    EXPECT_EQ(fetch(m_engine), verified);
    EngineHarness second;
    // The same options, and therefore the same channel and working folder, as m_engine.
    ASSERT_TRUE(HV::Test::startEngine(second, m_options, kEngineReady));
    EXPECT_EQ(fetch(second), verified);
    EXPECT_EQ(fetch(m_engine), verified);

    m_engine.closeInput();
    // Longer than the usual timeout to allow for the leak check at exit.
    EXPECT_EQ(m_engine.waitForExit(EngineHarness::kTimeout + HV::Test::leakCheckAllowance()), 0);
    // The first engine's exit leaves the list, because the second still runs.
    EXPECT_TRUE(fs::is_regular_file(list));
    // The second engine still verifies with the list after the first has ended.
    EXPECT_EQ(fetch(second), verified);

    second.closeInput();
    EXPECT_EQ(second.waitForExit(EngineHarness::kTimeout + HV::Test::leakCheckAllowance()), 0);
    // Only the last engine's exit removes the list and the folder.
    EXPECT_FALSE(fs::exists(folder)) << ::testing::PrintToString(entries(folder));
    // No error (the machine has no sound server: warnings of that).
    std::vector<std::string> errors;
    // Any record from warningRecords without the WARN tag is counted as an error.
    for (const std::string& record : HV::Test::warningRecords(HV::Test::readLogFolder(m_root.file("logs")))) {
        if (record.find("[WARN ] ") == std::string::npos)
            errors.push_back(record);
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST_F(DownloadTest, ClosingTheInputDuringADownloadEndsTheEngineWithCodeZero)
{
    ASSERT_TRUE(startEngine());
    std::vector<std::string> seen;
    EXPECT_EQ(answer(enginePost("1", "download", downloadArgs(s_server->url("/trickle/good"), "13.0.0")), &seen),
              response("1", "null"));
    // The transfer runs: its first report has arrived.
    while (std::none_of(seen.begin(), seen.end(),
                        [](const std::string& frame) { return eventName(frame) == "downloadProgress"; })) {
        std::string frame;
        ASSERT_TRUE(m_engine.readFrame(frame));
        seen.push_back(frame);
    }
    m_engine.closeInput();
    // The engine must end with exit code 0 even though a download was running.
    EXPECT_EQ(m_engine.waitForExit(), 0) << m_engine.process().describe();
    // Drains what remains on the pipe, up to two seconds per frame. No downloadFinished may come
    // for the cut-off transfer.
    for (;;) {
        std::string frame;
        if (!m_engine.readFrame(frame, 2s))
            break;
        EXPECT_NE(eventName(frame), "downloadFinished") << frame;
    }
    // The interrupted transfer leaves no temporary file or unpacking folder either.
    expectNothingLeftOver();
}
