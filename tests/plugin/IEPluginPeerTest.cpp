// The browser plug-in in the host program that plays the browser, against the
// real service and engine on port 8083 in a network namespace of the test's
// own; and its registration into the registry store.

#include "HVBuildTree.h"
#include "HVIEPluginApi.h"
#include "HVMessageQueue.h"
#include "HVNonSecureWebSocket.h"
#include "HVPrivateNetwork.h"
#include "HVRegistry.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using HV::Test::EngineHarness;
using namespace std::chrono_literals;

using HV::Test::g_privateNetwork;

const std::string kReadyEvent = R"({"event":{"data":["12.5.4"],"name":"ready","objectId":"softphone"}})";
const std::string kDisconnected = R"({"communicationError":{"what":"websocket disconnected"}})";

// The body of an engine request on the plug-in's channel.
std::string versionRequest(const std::string& id)
{
    const std::string request = HV::Test::getRequest("InternetExplorer", id, "softphone", "version");
    return request.substr(request.find('|') + 1);
}

std::string versionAnswer(const std::string& id)
{
    return R"({"hostId":"h1","id":")" + id + R"(","response":"12.5.4"})";
}

// hv-plugin-host with its standard input on a FIFO that the test writes.
class PluginHost {
public:
    PluginHost(const HV::Test::TempDir& root, int pages, const std::string& linger = "0")
        : m_fifo(root.file("host-input"))
    {
        ::mkfifo(m_fifo.c_str(), 0600);
        // Read and write: the open does not wait for the reader.
        m_input = ::open(m_fifo.c_str(), O_RDWR | O_CLOEXEC);
        HV::Test::ChildOptions options;
        options.argv = {"sh", "-c", "exec \"$0\" \"$@\" < \"$HV_TEST_HOST_INPUT\"", HV::Test::builtFile(HV_PLUGIN_HOST_PROGRAM),
                        "--pages", std::to_string(pages), "--linger", linger};
        options.environment = {{"HV_TEST_HOST_INPUT", m_fifo},
                               {"HV_SOFTPHONE_REGISTRY_DIR", root.file("registry")},
                               {"HV_SOFTPHONE_LOG_DIR", root.file("plugin-logs")},
                               {"HOME", root.file("home")}};
        options.outputPath = root.file("host-output.txt");
        m_started = m_process.start(options);
    }
    ~PluginHost()
    {
        if (m_input >= 0)
            ::close(m_input);
    }

    ::testing::AssertionResult ready()
    {
        if (m_input < 0)
            return ::testing::AssertionFailure() << "no FIFO";
        if (!m_started)
            return m_started;
        return m_process.waitForOutput("pages ready\n", 20s);
    }

    bool post(int page, const std::string& message) { return writeLine(std::to_string(page) + " " + message); }
    // The pages let go, the library is unloaded and loaded again with new pages.
    bool reload() { return writeLine("unload"); }

    void endInput()
    {
        ::close(m_input);
        m_input = -1;
    }

    // Waits until every line is in the output (each as often as given).
    ::testing::AssertionResult waitForLines(const std::vector<std::string>& lines,
                                            std::chrono::milliseconds timeout = 30s)
    {
        return m_process.waitForOutput(
            [&](std::string_view output) {
                std::map<std::string, int> wanted;
                for (const std::string& line : lines)
                    ++wanted[line];
                for (const auto& [line, times] : wanted)
                    if (count(std::string(output), line) < times)
                        return false;
                return true;
            },
            "the lines", timeout);
    }

    static int count(const std::string& output, const std::string& line)
    {
        int n = 0;
        std::istringstream in(output);
        for (std::string each; std::getline(in, each);)
            n += each == line;
        return n;
    }
    int count(const std::string& line) const { return count(m_process.output(), line); }

    // page -> the page's thread id, and page -> the threads its callbacks ran on.
    std::map<int, std::string> pageThreads() const { return matches(R"(page (\d+): thread (\d+))"); }
    std::map<int, std::set<std::string>> callbackThreads() const
    {
        std::map<int, std::set<std::string>> threads;
        const std::regex line(R"(page (\d+): message on thread (\d+))");
        std::istringstream in(m_process.output());
        for (std::string each; std::getline(in, each);) {
            std::smatch m;
            if (std::regex_match(each, m, line))
                threads[std::stoi(m[1])].insert(m[2]);
        }
        return threads;
    }

    HV::Test::ChildProcess& process() { return m_process; }

private:
    bool writeLine(std::string line)
    {
        line += "\n";
        return ::write(m_input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    std::map<int, std::string> matches(const std::string& pattern) const
    {
        std::map<int, std::string> found;
        const std::regex line(pattern);
        std::istringstream in(m_process.output());
        for (std::string each; std::getline(in, each);) {
            std::smatch m;
            if (std::regex_match(each, m, line))
                found[std::stoi(m[1])] = m[2];
        }
        return found;
    }

    std::string m_fifo;
    int m_input = -1;
    HV::Test::ChildProcess m_process;
    ::testing::AssertionResult m_started = ::testing::AssertionFailure() << "not started";
};

class IEPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_privateNetwork)
            std::cerr << "no network namespace of its own: the test shares port 8083 of the machine" << std::endl;
        for (const char* folder : {"run", "logs", "bin", "data", "home", "work", "registry", "plugin-logs"})
            m_root.makeFolder(folder);
        ASSERT_TRUE(HV::Test::installEngine(m_root.file("bin"), "12.5.4"));
        m_options.program = HV::Test::builtFile(HV_SERVICE_PROGRAM);
        m_options.environment = {{"XDG_RUNTIME_DIR", m_root.file("run")},
                                 {"HV_SOFTPHONE_LOG_DIR", m_root.file("logs")},
                                 {"__HV_PRODUCT_BIN_DIR", m_root.file("bin")},
                                 {"__HV_PRODUCT_INSTALLATION_DIR", m_root.file("work")},
                                 {"XDG_DATA_HOME", m_root.file("data")},
                                 {"HOME", m_root.file("home")},
                                 {"HV_SOFTPHONE_CI", "1"},
                                 {"HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT", std::nullopt}};
        m_options.workingDirectory = m_root.file("work");
        m_options.outputPath = m_root.file("output.txt");
    }

    ::testing::AssertionResult startService()
    {
        m_service = std::make_unique<EngineHarness>();
        return HV::Test::startService(*m_service, m_options);
    }

    // The host ends by itself once its input has ended, in order.
    void expectCleanEnd(PluginHost& host)
    {
        host.endInput();
        EXPECT_EQ(host.process().waitForExit(30s), std::optional<int>(0)) << host.process().describe();
        const std::string output = host.process().output();
        EXPECT_NE(output.find("plug-in unloaded"), std::string::npos) << output;
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
        EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    }

    HV::Test::TempDir m_root{"hv-ieplugin"};
    EngineHarness::Options m_options;
    std::unique_ptr<EngineHarness> m_service;
};

TEST_F(IEPluginTest, TwoPagesGetTheirAnswersOnTheirOwnThreadsEveryPageGetsEveryMessageAndTextSurvives)
{
    ASSERT_TRUE(startService());
    PluginHost host(m_root, 2);
    ASSERT_TRUE(host.ready()) << host.process().describe();

    const std::string wide = "Grüße-€-日本-\xF0\x9F\x93\x9E";
    ASSERT_TRUE(host.post(0, versionRequest("p0")));
    ASSERT_TRUE(host.post(1, versionRequest("p1")));
    ASSERT_TRUE(host.post(1, versionRequest(wide)));
    // A lone surrogate from the page reaches the service as U+FFFD; the rest stays.
    ASSERT_TRUE(host.post(0, versionRequest("lone-\xED\xA0\x80-end")));
    ASSERT_TRUE(host.post(0, R"({"id":"s1","hostId":"h1","request":{"objectId":"softphone","attrName":"login",)"
                             R"("verb":"post","args":{"password":"hunter2-secret"}}})"));
    ASSERT_TRUE(host.post(1, R"({"id":"s2","hostId":"h1","request":{"objectId":"softphone","attrName":"login",)"
                             R"("verb":"post","args":{"pass\u0077ord":"hunter3-escaped",)"
                             R"("url":"https://user:Tok-5b0e@127.0.0.1/x"}}})"));
    // The connection is the process's: both pages get the event and every answer.
    ASSERT_TRUE(host.waitForLines({"page 0: " + kReadyEvent, "page 1: " + kReadyEvent,
                                   "page 0: " + versionAnswer("p0"), "page 1: " + versionAnswer("p0"),
                                   "page 0: " + versionAnswer("p1"), "page 1: " + versionAnswer("p1"),
                                   "page 0: " + versionAnswer(wide), "page 1: " + versionAnswer(wide),
                                   "page 1: " + versionAnswer("lone-\xEF\xBF\xBD-end")}))
        << host.process().describe();

    const auto pages = host.pageThreads();
    const auto callbacks = host.callbackThreads();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_NE(pages.at(0), pages.at(1));
    ASSERT_EQ(callbacks.size(), 2u);
    EXPECT_EQ(callbacks.at(0), std::set<std::string>{pages.at(0)});
    EXPECT_EQ(callbacks.at(1), std::set<std::string>{pages.at(1)});

    expectCleanEnd(host);
    const std::string logs = HV::Test::readLogFolder(m_root.file("plugin-logs"));
    EXPECT_NE(logs.find("PAGE MESSAGE"), std::string::npos);
    EXPECT_NE(logs.find("SERVICE MESSAGE"), std::string::npos);
    EXPECT_NE(logs.find("ie plugin has been stopped"), std::string::npos);
    EXPECT_NE(logs.find(R"("pass\u0077ord":"*")"), std::string::npos);
    EXPECT_NE(logs.find("https://127.0.0.1/x"), std::string::npos);
    for (const char* secret : {"hunter2-secret", "hunter3-escaped", "Tok-5b0e"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(IEPluginTest, TheServiceStoppingTellsThePagesOnceAndAfterItComesBackMessagesAreAnswered)
{
    ASSERT_TRUE(startService());
    PluginHost host(m_root, 2);
    ASSERT_TRUE(host.ready()) << host.process().describe();
    ASSERT_TRUE(host.post(0, versionRequest("1")));
    ASSERT_TRUE(host.waitForLines({"page 0: " + versionAnswer("1"), "page 1: " + versionAnswer("1")}))
        << host.process().describe();

    m_service.reset();
    ASSERT_TRUE(host.waitForLines({"page 0: " + kDisconnected, "page 1: " + kDisconnected}))
        << host.process().describe();
    // With no service, a message gives one more error to every page and is lost.
    ASSERT_TRUE(host.post(1, versionRequest("lost")));
    ASSERT_TRUE(host.waitForLines({"page 0: " + kDisconnected, "page 0: " + kDisconnected,
                                   "page 1: " + kDisconnected, "page 1: " + kDisconnected}))
        << host.process().describe();

    ASSERT_TRUE(startService());
    ASSERT_TRUE(host.post(1, versionRequest("2")));
    ASSERT_TRUE(host.waitForLines({"page 0: " + versionAnswer("2"), "page 1: " + versionAnswer("2")}))
        << host.process().describe();
    // The break was told once, the failed connection once: no repeats.
    EXPECT_EQ(host.count("page 0: " + kDisconnected), 2);
    EXPECT_EQ(host.count("page 1: " + kDisconnected), 2);
    EXPECT_EQ(host.count("page 0: " + versionAnswer("lost")), 0);
    expectCleanEnd(host);
}

TEST_F(IEPluginTest, UnloadingWithMessagesInFlightIsClean)
{
    ASSERT_TRUE(startService());
    PluginHost host(m_root, 3);
    ASSERT_TRUE(host.ready()) << host.process().describe();
    ASSERT_TRUE(host.post(0, versionRequest("first")));
    ASSERT_TRUE(host.waitForLines({"page 2: " + versionAnswer("first")})) << host.process().describe();
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(host.post(i % 3, versionRequest("burst" + std::to_string(i))));
    // No linger: the pages release their controls and the library goes while
    // answers are still arriving.
    expectCleanEnd(host);
}

// Writes still queued in the plug-in when its library goes: the service, stopped,
// reads nothing, so the connection's buffers fill and the page's messages wait
// behind the write in flight. The unload must leave nothing of the connection
// behind (the host checks its descriptors after the unload).
TEST_F(IEPluginTest, UnloadingWithWritesStillQueuedLeavesNothingBehind)
{
    // Twice what the loopback connection's buffers take in (about 4 MiB with
    // the default socket buffer limits).
    constexpr int kMessages = 64;
    constexpr std::size_t kMessageBytes = 128 * 1024;
    ASSERT_TRUE(startService());
    PluginHost host(m_root, 1);
    ASSERT_TRUE(host.ready()) << host.process().describe();
    ASSERT_TRUE(host.post(0, versionRequest("first")));
    ASSERT_TRUE(host.waitForLines({"page 0: " + versionAnswer("first")})) << host.process().describe();

    const pid_t service = m_service->pid();
    ASSERT_EQ(::kill(service, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{service};
    for (int i = 0; i < kMessages; ++i)
        ASSERT_TRUE(host.post(0, versionRequest(std::to_string(i) + std::string(kMessageBytes, 'x'))));
    expectCleanEnd(host);
}

// The unload takes the library out of the process (the host checks its own
// mappings after each one); loaded again, it starts afresh: a new connection
// to the service, whose answers reach the new pages.
TEST_F(IEPluginTest, AfterItsUnloadTheLibraryIsGoneAndLoadsAgain)
{
    ASSERT_TRUE(startService());
    PluginHost host(m_root, 2);
    ASSERT_TRUE(host.ready()) << host.process().describe();
    ASSERT_TRUE(host.post(0, versionRequest("before")));
    ASSERT_TRUE(host.waitForLines({"page 0: " + versionAnswer("before"), "page 1: " + versionAnswer("before")}))
        << host.process().describe();

    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(host.reload());
        ASSERT_TRUE(host.waitForLines(std::vector<std::string>(round + 1, "pages ready")))
            << host.process().describe();
        EXPECT_EQ(host.count("plug-in unloaded"), round);
        const std::string id = "after" + std::to_string(round);
        ASSERT_TRUE(host.post(1, versionRequest(id)));
        ASSERT_TRUE(host.waitForLines({"page 0: " + versionAnswer(id), "page 1: " + versionAnswer(id)}))
            << host.process().describe();
    }
    expectCleanEnd(host);
    EXPECT_EQ(host.count("plug-in unloaded"), 3);
    EXPECT_EQ(host.process().output().find("still mapped"), std::string::npos);
    // Each load wrote a log of its own, and ended it.
    const std::string logs = HV::Test::readLogFolder(m_root.file("plugin-logs"));
    std::size_t stops = 0;
    for (std::size_t at = logs.find("ie plugin has been stopped"); at != std::string::npos;
         at = logs.find("ie plugin has been stopped", at + 1))
        ++stops;
    EXPECT_EQ(stops, 3u);
}

// Every value of the user scope as "key path|name=value", keys with no value
// as "key path|".
std::set<std::string> storeContents(const std::string& key = "")
{
    std::set<std::string> contents;
    std::vector<std::string> names;
    HV::Registry::valueNames(HV::Registry::Scope::User, key, names);
    if (!key.empty())
        contents.insert(key + "|");
    for (const std::string& name : names) {
        std::string value;
        HV::Registry::getString(HV::Registry::Scope::User, key, name, value);
        contents.insert(key + "|" + name + "=" + value);
    }
    std::vector<std::string> keys;
    HV::Registry::subkeys(HV::Registry::Scope::User, key, keys);
    for (const std::string& subkey : keys) {
        const auto below = storeContents(key.empty() ? subkey : key + "\\" + subkey);
        contents.insert(below.begin(), below.end());
    }
    return contents;
}

TEST(IEPluginRegistrationTest, RegistrationAddsAndRemovesExactlyItsKeys)
{
    HV::Test::TempDir root("hv-ieplugin-registry");
    ::setenv("HV_SOFTPHONE_REGISTRY_DIR", root.path().c_str(), 1);
    // The plug-in's queue layer comes from its host: this program exports it.
    HV::MessageQueue::Queue::current();
    using HV::Registry::Scope;
    const std::string classes = "Software\\Classes\\";
    ASSERT_EQ(HV::Registry::setString(Scope::User, classes + "CLSID\\{0000-other}", "@", "other class"), 0);
    ASSERT_EQ(HV::Registry::setString(Scope::User, classes + "Mime\\Database\\Content Type\\text%2Fplain", "@",
                                      "other type"),
              0);
    const std::set<std::string> before = storeContents();

    void* library = ::dlopen(HV::Test::builtFile(HV_IEPLUGIN_LIBRARY), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto registerServer = reinterpret_cast<decltype(&DllRegisterServer)>(::dlsym(library, "DllRegisterServer"));
    auto unregisterServer = reinterpret_cast<decltype(&DllUnregisterServer)>(::dlsym(library, "DllUnregisterServer"));
    ASSERT_TRUE(registerServer && unregisterServer);

    ASSERT_EQ(registerServer(), HV_S_OK);
    std::set<std::string> added;
    const std::set<std::string> registered = storeContents();
    std::set_difference(registered.begin(), registered.end(), before.begin(), before.end(),
                        std::inserter(added, added.end()));
    char module[PATH_MAX];
    ASSERT_NE(::realpath(HV::Test::builtFile(HV_IEPLUGIN_LIBRARY), module), nullptr);
    const std::string clsid = classes + "CLSID\\" + HV_IEPLUGIN_CLSID;
    const std::string mime = classes + "Mime\\Database\\Content Type\\application%2Fx-halvoieplugin";
    const std::set<std::string> expected = {
        classes + "HVIEPlugin.HVAPI.1|",
        classes + "HVIEPlugin.HVAPI.1|@=Halvo IE API Class",
        classes + "HVIEPlugin.HVAPI.1\\CLSID|",
        classes + "HVIEPlugin.HVAPI.1\\CLSID|@=" + HV_IEPLUGIN_CLSID,
        classes + "HVIEPlugin.HVAPI|",
        classes + "HVIEPlugin.HVAPI|@=Halvo IE API Class",
        classes + "HVIEPlugin.HVAPI\\CLSID|",
        classes + "HVIEPlugin.HVAPI\\CLSID|@=" + HV_IEPLUGIN_CLSID,
        classes + "HVIEPlugin.HVAPI\\CurVer|",
        classes + "HVIEPlugin.HVAPI\\CurVer|@=HVIEPlugin.HVAPI.1",
        clsid + "|",
        clsid + "|@=Halvo IE API Class",
        clsid + "\\ProgID|",
        clsid + "\\ProgID|@=HVIEPlugin.HVAPI.1",
        clsid + "\\VersionIndependentProgID|",
        clsid + "\\VersionIndependentProgID|@=HVIEPlugin.HVAPI",
        clsid + "\\Programmable|",
        clsid + "\\InprocServer32|",
        clsid + "\\InprocServer32|@=" + std::string(module),
        clsid + "\\InprocServer32|ThreadingModel=Apartment",
        clsid + "\\Control|",
        clsid + "\\MiscStatus|",
        clsid + "\\MiscStatus|@=0",
        clsid + "\\MiscStatus\\1|",
        clsid + "\\MiscStatus\\1|@=131473",
        clsid + "\\TypeLib|",
        clsid + "\\TypeLib|@={8E3F1A2B-6C4D-4F5E-A7B8-C9D0E1F23456}",
        clsid + "\\Version|",
        clsid + "\\Version|@=1.0",
        mime + "|",
        mime + "|@=This plugin enables you to use a softphone embedded in the Halvo Web application.",
        mime + "|CLSID=" + HV_IEPLUGIN_CLSID,
    };
    EXPECT_EQ(added, expected);
    std::set<std::string> removed;
    std::set_difference(before.begin(), before.end(), registered.begin(), registered.end(),
                        std::inserter(removed, removed.end()));
    EXPECT_TRUE(removed.empty());

    // Registering again replaces; unregistering leaves what was there before.
    ASSERT_EQ(registerServer(), HV_S_OK);
    EXPECT_EQ(storeContents(), registered);
    ASSERT_EQ(unregisterServer(), HV_S_OK);
    EXPECT_EQ(storeContents(), before);
    EXPECT_EQ(unregisterServer(), HV_S_OK);
    EXPECT_EQ(::dlclose(library), 0);
    EXPECT_FALSE(HV::Test::isMappedHere(HV::Test::builtFile(HV_IEPLUGIN_LIBRARY)));
    ::unsetenv("HV_SOFTPHONE_REGISTRY_DIR");
}

// This program as the browser: controls on the test's thread, whose message
// queue it runs. Nothing listens on port 8083 in the test's namespace, so a
// post gives every registered control the disconnect error through its
// thread's window.
class IEPluginControlTest : public ::testing::Test {
protected:
    struct Function {
        std::atomic<int> references{0};
        int calls = 0;
        std::string last;
        HVScriptFunction script()
        {
            return {this,
                    [](void* c, const char16_t* text, size_t length) {
                        auto* f = static_cast<Function*>(c);
                        ++f->calls;
                        f->last.assign(text, text + length); // ASCII here
                    },
                    [](void* c) { ++static_cast<Function*>(c)->references; },
                    [](void* c) { --static_cast<Function*>(c)->references; }};
        }
    };
    struct Site {
        std::atomic<int> references{0};
        int onloadCalls = 0;
        HVScriptObject script()
        {
            return {this,
                    [](void*, const char16_t* name, size_t length, int32_t* id) {
                        if (std::u16string(name, length) != u"onPluginLoad")
                            return HV_E_FAIL;
                        *id = 7;
                        return HV_S_OK;
                    },
                    [](void* c, int32_t id) {
                        static_cast<Site*>(c)->onloadCalls += id == 7;
                        return HV_S_OK;
                    },
                    [](void* c) { ++static_cast<Site*>(c)->references; },
                    [](void* c) { --static_cast<Site*>(c)->references; }};
        }
    };

    void SetUp() override
    {
        ::setenv("HV_SOFTPHONE_REGISTRY_DIR", m_root.file("registry").c_str(), 1);
        m_library = ::dlopen(HV::Test::builtFile(HV_IEPLUGIN_LIBRARY), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << ::dlerror();
    }
    // The unload takes the library out of the process.
    void TearDown() override
    {
        if (m_library) {
            EXPECT_EQ(::dlclose(m_library), 0);
            EXPECT_FALSE(HV::Test::isMappedHere(HV::Test::builtFile(HV_IEPLUGIN_LIBRARY)));
        }
        ::unsetenv("HV_SOFTPHONE_REGISTRY_DIR");
    }

    template <typename F>
    F get(const char* name)
    {
        return reinterpret_cast<F>(::dlsym(m_library, name));
    }

    HVAPIControl* create(const char16_t* onload)
    {
        HVAPIControl* control = nullptr;
        const size_t length = onload ? std::u16string(onload).size() : 0;
        EXPECT_EQ(get<decltype(&HVAPI_CreateInstance)>("HVAPI_CreateInstance")(HV_IEPLUGIN_CLSID, onload, length,
                                                                                 &control),
                  HV_S_OK);
        return control;
    }

    // Runs what the thread's queue holds now.
    static void runQueue()
    {
        HV::MessageQueue::Queue& queue = HV::MessageQueue::Queue::current();
        queue.postQuit(0);
        queue.run();
    }

    HV::Test::TempDir m_root{"hv-ieplugin-control"};
    void* m_library = nullptr;
};

TEST_F(IEPluginControlTest, ATaskForAReleasedControlOrCallbackNeverRunsAndEveryReferenceIsGivenBack)
{
    const auto setSite = get<decltype(&HVAPI_SetClientSite)>("HVAPI_SetClientSite");
    const auto activate = get<decltype(&HVAPI_InPlaceActivate)>("HVAPI_InPlaceActivate");
    const auto deactivate = get<decltype(&HVAPI_InPlaceDeactivate)>("HVAPI_InPlaceDeactivate");
    const auto release = get<decltype(&HVAPI_Release)>("HVAPI_Release");
    const auto post = get<decltype(&HVAPI_postMessage)>("HVAPI_postMessage");
    const auto putOnMessage = get<decltype(&HVAPI_put_onMessage)>("HVAPI_put_onMessage");
    const auto getValid = get<decltype(&HVAPI_get_valid)>("HVAPI_get_valid");
    const auto getHostId = get<decltype(&HVAPI_get_hostId)>("HVAPI_get_hostId");
    const auto canUnloadNow = get<decltype(&DllCanUnloadNow)>("DllCanUnloadNow");
    HVAPIControl* unknown = nullptr;
    EXPECT_EQ(get<decltype(&HVAPI_CreateInstance)>("HVAPI_CreateInstance")("{0000}", nullptr, 0, &unknown),
              HV_CLASS_E_CLASSNOTAVAILABLE);

    Site site;
    Function first, second, replaced;
    HVAPIControl* a = create(u"onPluginLoad");
    HVAPIControl* b = create(u"onPluginLoad");
    HVAPIControl* noOnload = create(nullptr);
    const HVScriptObject script = site.script();
    for (HVAPIControl* control : {a, b, noOnload}) {
        ASSERT_EQ(setSite(control, &script), HV_S_OK);
        ASSERT_EQ(activate(control), HV_S_OK);
    }
    EXPECT_EQ(site.onloadCalls, 2);
    int32_t valid = -1;
    getValid(a, &valid);
    EXPECT_EQ(valid, 1);
    getValid(noOnload, &valid);
    EXPECT_EQ(valid, 0);
    char idA[64], idA2[64], idB[64];
    getHostId(a, idA, sizeof idA);
    getHostId(a, idA2, sizeof idA2);
    getHostId(b, idB, sizeof idB);
    EXPECT_STREQ(idA, idA2);
    EXPECT_STRNE(idA, idB);

    const HVScriptFunction f1 = first.script(), f2 = second.script(), f3 = replaced.script();
    putOnMessage(a, &f1);
    putOnMessage(b, &f2);
    // The failed connection queues the error for a and b on this thread.
    post(noOnload, u"{\"x\":1}", 7);
    // Then a goes and b's callback is replaced before the queue runs.
    deactivate(a);
    setSite(a, nullptr);
    release(a);
    putOnMessage(b, &f3);
    // The controls let go; each queued task still holds its own reference.
    EXPECT_EQ(first.references, 1);
    EXPECT_EQ(second.references, 1);
    runQueue();
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 0);
    EXPECT_EQ(replaced.calls, 0);
    EXPECT_EQ(first.references, 0);
    EXPECT_EQ(second.references, 0);

    post(b, u"{\"x\":2}", 7);
    runQueue();
    EXPECT_EQ(replaced.calls, 1);
    EXPECT_EQ(replaced.last, R"({"communicationError":{"what":"websocket disconnected"}})");
    EXPECT_EQ(canUnloadNow(), HV_S_FALSE);

    for (HVAPIControl* control : {b, noOnload}) {
        deactivate(control);
        setSite(control, nullptr);
        release(control);
    }
    EXPECT_EQ(replaced.references, 0);
    EXPECT_EQ(site.references, 0);
    EXPECT_EQ(canUnloadNow(), HV_S_OK);
}

// The browser may drop a control's last reference on another thread than its
// page's. The page's window, with the tasks queued for it, is then destroyed on
// the page's thread (until then the module cannot be unloaded), and a task
// that runs meanwhile does not call a callback of the control that is gone.
TEST_F(IEPluginControlTest, AControlReleasedOnAnotherThreadIsTakenDownOnItsPageThread)
{
    const auto setSite = get<decltype(&HVAPI_SetClientSite)>("HVAPI_SetClientSite");
    const auto activate = get<decltype(&HVAPI_InPlaceActivate)>("HVAPI_InPlaceActivate");
    const auto addRef = get<decltype(&HVAPI_AddRef)>("HVAPI_AddRef");
    const auto release = get<decltype(&HVAPI_Release)>("HVAPI_Release");
    const auto post = get<decltype(&HVAPI_postMessage)>("HVAPI_postMessage");
    const auto putOnMessage = get<decltype(&HVAPI_put_onMessage)>("HVAPI_put_onMessage");
    const auto canUnloadNow = get<decltype(&DllCanUnloadNow)>("DllCanUnloadNow");

    Site site;
    Function onMessage;
    const HVScriptObject script = site.script();
    const HVScriptFunction function = onMessage.script();
    auto openControl = [&] {
        HVAPIControl* control = create(u"onPluginLoad");
        setSite(control, &script);
        activate(control);
        putOnMessage(control, &function);
        // The browser's own reference, which it drops elsewhere.
        addRef(control);
        return control;
    };

    // The release ends before the page's thread looks at its queue.
    HVAPIControl* control = openControl();
    post(control, u"{}", 2);
    release(control);
    std::thread([&] { release(control); }).join();
    EXPECT_EQ(canUnloadNow(), HV_S_FALSE);
    runQueue();
    EXPECT_EQ(onMessage.calls, 0);
    EXPECT_EQ(onMessage.references, 0);
    EXPECT_EQ(canUnloadNow(), HV_S_OK);

    // The release runs while the page's thread runs the tasks for the control.
    for (int round = 0; round < 20; ++round) {
        control = openControl();
        for (int i = 0; i < 3; ++i)
            post(control, u"{}", 2);
        release(control);
        std::thread releaser([&] { release(control); });
        runQueue();
        releaser.join();
        runQueue();
        EXPECT_EQ(canUnloadNow(), HV_S_OK);
    }
    EXPECT_EQ(onMessage.references, 0);
    EXPECT_EQ(site.references, 0);
}

TEST_F(IEPluginControlTest, InACitrixSessionTheConnectionGoesToTheSessionsLoopbackAddress)
{
    using boost::asio::ip::tcp;
    using HV::Registry::Scope;
    // Session 4 with its client address, and a live ICA connection from it.
    ASSERT_EQ(HV::Registry::createKey(Scope::User, "SOFTWARE\\Citrix\\SessionSfr\\4"), 0);
    ASSERT_EQ(HV::Registry::setString(Scope::Machine, "SOFTWARE\\Citrix\\Ica\\Session\\4\\Connection",
                                      "ClientAddress", "127.0.0.20"),
              0);
    boost::asio::io_context io;
    tcp::acceptor ica(io, tcp::endpoint(tcp::v4(), 2598));
    tcp::socket icaConnection(io);
    icaConnection.open(tcp::v4());
    icaConnection.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.20"), 0));
    icaConnection.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 2598));

    // The session's own service: a WebSocket server on 127.0.0.5 that answers
    // the first message with its address.
    tcp::acceptor service(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.5"), 8083));
    std::shared_ptr<HV::WebSocket> session;
    std::string received;
    service.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
        if (error)
            return;
        session = std::make_shared<HV::NonSecureWebSocket>(std::move(socket));
        session->asyncAccept([&](const HV::HandshakeOutcome& accepted) {
            if (!accepted.isOpen())
                return;
            session->asyncRead([&](std::shared_ptr<HV::ChannelMessage> message) {
                if (!message)
                    return;
                received = message->channel().front() + "|" + message->message();
                session->asyncWrite(
                    std::make_shared<HV::ChannelMessage>(message->channel(), R"({"at":"127.0.0.5"})"),
                    [](bool) {});
            });
        });
    });
    std::thread server([&] { io.run_for(20s); });

    Site site;
    Function onMessage;
    HVAPIControl* control = create(u"onPluginLoad");
    const HVScriptObject script = site.script();
    get<decltype(&HVAPI_SetClientSite)>("HVAPI_SetClientSite")(control, &script);
    get<decltype(&HVAPI_InPlaceActivate)>("HVAPI_InPlaceActivate")(control);
    const HVScriptFunction function = onMessage.script();
    get<decltype(&HVAPI_put_onMessage)>("HVAPI_put_onMessage")(control, &function);
    get<decltype(&HVAPI_postMessage)>("HVAPI_postMessage")(control, u"hello", 5);

    // The answer comes back through the page thread's queue.
    HV::MessageQueue::Queue& queue = HV::MessageQueue::Queue::current();
    const auto deadline = HV::Test::deadlineAfter(20s);
    while (onMessage.calls == 0 && std::chrono::steady_clock::now() < deadline) {
        const auto timer = queue.setTimer(20ms, [&queue] { queue.postQuit(0); });
        queue.run();
        queue.killTimer(timer);
    }
    io.stop();
    server.join();
    EXPECT_EQ(received, "InternetExplorer|hello");
    EXPECT_EQ(onMessage.calls, 1);
    EXPECT_EQ(onMessage.last, R"({"at":"127.0.0.5"})");

    get<decltype(&HVAPI_InPlaceDeactivate)>("HVAPI_InPlaceDeactivate")(control);
    get<decltype(&HVAPI_SetClientSite)>("HVAPI_SetClientSite")(control, nullptr);
    get<decltype(&HVAPI_Release)>("HVAPI_Release")(control);
    session.reset();
}

} // namespace
