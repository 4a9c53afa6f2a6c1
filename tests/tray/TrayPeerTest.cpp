// The tray program on a private session bus: a watcher, a notification server
// and a file manager of the test's own, a test service on the local channel
// pipe, and the plain parent that starts the tray on its three pipes.

#include "HVBuildTree.h"
#include "HVAsyncLocalPipe.h"
#include "HVTestChildProcess.h"
#include "HVTestDBus.h"
#include "HVTestDesktop.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Every property read of the tray's item goes through this interface at /StatusNotifierItem.
const std::string kItemInterface = "org.kde.StatusNotifierItem";

// The service's end of the local channel pipe "tray", on a thread of its own.
class TestService {
public:
    // Members are built in declaration order. The work guard keeps run() from returning while
    // nothing is queued. The sender is built on the io thread because every later use of it also
    // goes through onThread.
    TestService()
        : m_work(boost::asio::make_work_guard(m_io))
        , m_thread([this]() { m_io.run(); })
    {
        onThread([this]() { m_sender = std::make_unique<HV::Async::LocalPipe::Sender>(m_io, "tray"); });
    }
    // The sender is dropped on its own thread while run() is still turning. Only after that is the
    // guard released, the context stopped and the thread joined.
    ~TestService()
    {
        onThread([this]() { m_sender.reset(); });
        m_work.reset();
        m_io.stop();
        m_thread.join();
    }

    ::testing::AssertionResult waitConnected(std::chrono::milliseconds timeout = 60s)
    {
        // Asks the sender on the io thread every 20 ms until the timeout runs out.
        const auto deadline = HV::Test::Clock::now() + timeout;
        while (HV::Test::Clock::now() < deadline) {
            bool connected = false;
            onThread([&]() { connected = m_sender->isConnected(); });
            if (connected)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << "the tray's local pipe never accepted the test service";
    }

    // Blocks until sendMessage has run on the io thread, which does not mean the tray has read the
    // message; tests learn that from the item's display or from the log.
    void send(std::list<std::string> channel, const std::string& body)
    {
        onThread([&]() { m_sender->sendMessage(std::make_shared<HV::ChannelMessage>(channel, body)); });
    }
    void sendStatus(const std::string& body) { send({"ServiceStatus"}, body); }

private:
    // Posts work to the io thread and blocks until it has run, which is why work may capture
    // locals by reference. Calling this from the io thread itself would wait forever.
    void onThread(const std::function<void()>& work)
    {
        std::promise<void> done;
        boost::asio::post(m_io, [&]() {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::thread m_thread;
    std::unique_ptr<HV::Async::LocalPipe::Sender> m_sender;
};

struct ToolTip {
    std::string title;
    std::string text;
};

struct Icon {
    std::vector<int> sizes;
    std::vector<std::uint8_t> largest; // the last picture's pixels
};

// Reads the tray's item and menu over the bus as a status-notifier host does.
class Host {
public:
    // The connection may be null, which connected() reports. The other methods assume a
    // connection, so callers check first.
    explicit Host(const std::string& address)
        : m_bus(HV::Test::openBus(address))
    {
    }
    ~Host()
    {
        if (m_bus)
            sd_bus_flush_close_unref(m_bus);
    }
    bool connected() const { return m_bus != nullptr; }

    // nullopt on any failure, for example while the item is not yet on the bus. The library
    // allocates value, hence the free.
    std::optional<std::string> status(const std::string& item)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        char* value = nullptr;
        const int rc = sd_bus_get_property_string(m_bus, item.c_str(), "/StatusNotifierItem", kItemInterface.c_str(),
                                                  "Status", &error, &value);
        sd_bus_error_free(&error);
        if (rc < 0)
            return std::nullopt;
        std::string text(value);
        free(value);
        return text;
    }

    std::optional<ToolTip> toolTip(const std::string& item)
    {
        // ToolTip is (icon name, pixmaps, title, text). The name is read and the pixmaps are
        // skipped; any step that fails leaves nullopt.
        sd_bus_message* reply = property(item, "ToolTip", "(sa(iiay)ss)");
        if (!reply)
            return std::nullopt;
        const char *icon = nullptr, *title = nullptr, *text = nullptr;
        std::optional<ToolTip> result;
        if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0 &&
            sd_bus_message_read(reply, "s", &icon) >= 0 && sd_bus_message_skip(reply, "a(iiay)") >= 0 &&
            sd_bus_message_read(reply, "ss", &title, &text) >= 0)
            result = ToolTip{title, text};
        sd_bus_message_unref(reply);
        return result;
    }

    std::optional<Icon> icon(const std::string& item)
    {
        sd_bus_message* reply = property(item, "IconPixmap", "a(iiay)");
        if (!reply)
            return std::nullopt;
        Icon icon;
        int rc = sd_bus_message_enter_container(reply, 'a', "(iiay)");
        // Each entry is (width, height, bytes). An entry that is not square, or whose size is not
        // width*height*4 at four bytes a pixel, turns the whole reply into nullopt; a 32x32
        // picture must carry 4096 bytes. The loop ends when enter_container returns 0 at the end
        // of the array.
        while (rc >= 0 && (rc = sd_bus_message_enter_container(reply, 'r', "iiay")) > 0) {
            int width = 0, height = 0;
            const void* data = nullptr;
            size_t size = 0;
            if (sd_bus_message_read(reply, "ii", &width, &height) < 0 ||
                sd_bus_message_read_array(reply, 'y', &data, &size) < 0 ||
                size != static_cast<size_t>(width * height * 4) || width != height) {
                rc = -1;
                break;
            }
            icon.sizes.push_back(width);
            // Overwritten for each entry, so largest is the last picture. The first test expects
            // the sizes in ascending order, so that picture is the 64-pixel one.
            icon.largest.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_unref(reply);
        if (rc < 0)
            return std::nullopt;
        return icon;
    }

    // The labels of the menu's items by id.
    std::map<int, std::string> menu(const std::string& item)
    {
        std::map<int, std::string> labels;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // GetLayout from parent id 0, with depth -1 and no property filter. A failed call gives an
        // empty map.
        if (sd_bus_call_method(m_bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &error, &reply,
                               "iias", 0, -1, 0) < 0) {
            sd_bus_error_free(&error);
            return labels;
        }
        std::uint32_t revision = 0;
        int root = -1;
        sd_bus_message_read(reply, "u", &revision);
        sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        sd_bus_message_read(reply, "i", &root);
        sd_bus_message_skip(reply, "a{sv}");
        sd_bus_message_enter_container(reply, 'a', "v");
        // Only the root's direct children are walked. Each child's own children (av) are skipped,
        // and an item without a label property gets no entry.
        while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
            int id = 0;
            sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
            sd_bus_message_read(reply, "i", &id);
            sd_bus_message_enter_container(reply, 'a', "{sv}");
            while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(reply, "s", &key);
                const char* label = nullptr;
                if (std::string(key) == "label" && sd_bus_message_read(reply, "v", "s", &label) >= 0)
                    labels[id] = label;
                else
                    sd_bus_message_skip(reply, "v");
                sd_bus_message_exit_container(reply);
            }
            sd_bus_message_exit_container(reply);
            sd_bus_message_skip(reply, "av");
            sd_bus_message_exit_container(reply);
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_unref(reply);
        return labels;
    }

    ::testing::AssertionResult click(const std::string& item, int id)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Sends the dbusmenu Event for item id: the kind is clicked, the data is an empty string
        // and the timestamp is 0. The error text is copied before sd_bus_error_free releases it.
        const int rc = sd_bus_call_method(m_bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &error,
                                          nullptr, "isvu", id, "clicked", "s", "", 0u);
        const std::string message = error.message ? error.message : "";
        sd_bus_error_free(&error);
        if (rc < 0)
            return ::testing::AssertionFailure() << "Event failed: " << message;
        return ::testing::AssertionSuccess();
    }

    bool hasOwner(const std::string& name)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int has = 0;
        // Asks the bus driver; any failure reads as no owner.
        if (sd_bus_call_method(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0)
            sd_bus_message_read(reply, "b", &has);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return has != 0;
    }

private:
    // A non-null reply belongs to the caller, who must unref it.
    sd_bus_message* property(const std::string& item, const char* name, const char* type)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int rc = sd_bus_get_property(m_bus, item.c_str(), "/StatusNotifierItem", kItemInterface.c_str(), name,
                                           &error, &reply, type);
        sd_bus_error_free(&error);
        return rc < 0 ? nullptr : reply;
    }

    sd_bus* m_bus = nullptr;
};

// Every log file of a folder, gzip-compressed ones included, in one text.
std::string readLogs(const std::string& folder)
{
    std::string text;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return text;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // gzopen also reads a file that is not gzip as it stands, so plain and compressed parts
        // come out alike. Only the top level of the folder is read, in readdir's order, so callers
        // search the text and do not rely on its order.
        gzFile file = gzopen((folder + "/" + entry->d_name).c_str(), "rb");
        if (!file)
            continue;
        char buffer[65536];
        int read = 0;
        while ((read = gzread(file, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<size_t>(read));
        gzclose(file);
    }
    ::closedir(dir);
    return text;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t found = 0;
    // The search resumes one character after each hit, so overlapping hits count: aa is found
    // twice in aaa.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

class TrayPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets fresh folders. user-dirs.dirs puts the download folder at home/Downloads,
        // which is where the archive tests look for reports.
        m_folder = std::make_unique<HV::Test::TempDir>("hv-tray");
        m_runtime = m_folder->makeFolder("run");
        m_logs = m_folder->makeFolder("logs");
        m_home = m_folder->makeFolder("home");
        m_folder->makeFolder("home/.config");
        m_downloads = m_folder->makeFolder("home/Downloads");
        m_tmp = m_folder->makeFolder("tmp");
        ASSERT_TRUE(HV::Test::writeTextFile(m_home + "/.config/user-dirs.dirs",
                                            "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
        // The test service finds the tray's pipe through the same folder.
        ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
    }

    ::testing::AssertionResult startTray(const std::string& busAddress, const std::string& path = {})
    {
        HV::Test::ChildOptions options;
        // The parent program gets the tray's path as its argument and starts the tray. With
        // XDG_CONFIG_HOME unset, the tray reads home/.config. A path given here replaces PATH
        // whole.
        options.argv = {HV::Test::builtFile(HV_PARENT_PROGRAM), HV::Test::builtFile(HV_TRAY_PROGRAM)};
        options.environment = {
            {"DBUS_SESSION_BUS_ADDRESS", busAddress},
            {"XDG_RUNTIME_DIR", m_runtime},
            {"HV_SOFTPHONE_LOG_DIR", m_logs},
            {"HOME", m_home},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"TMPDIR", m_tmp},
        };
        if (!path.empty())
            options.environment["PATH"] = path;
        options.outputPath = m_folder->file("parent.out");
        if (auto started = m_parent.start(options); !started)
            return started;
        // The parent writes started and the tray's pid on one line. Both the marker and the
        // newline after it are awaited, so the number is complete before it is read.
        if (auto ready = m_parent.waitForOutput("started ", 10s); !ready)
            return ready;
        if (auto line = m_parent.waitForOutput([](std::string_view out) { return out.find('\n') != out.npos; },
                                               "the tray's pid", 10s);
            !line)
            return line;
        const std::string out = m_parent.output();
        // The pid follows the eight characters of started and its space: started 4242 gives 4242.
        // atoi gives 0 when no digits follow, and the next check turns that into a failure.
        m_trayPid = static_cast<pid_t>(std::atoi(out.c_str() + out.find("started ") + 8));
        if (m_trayPid <= 0)
            return ::testing::AssertionFailure() << "no pid in " << out;
        // The item's bus name is built from the tray's pid and the suffix 1; registrations are
        // compared with it.
        m_item = "org.kde.StatusNotifierItem-" + std::to_string(m_trayPid) + "-1";
        return ::testing::AssertionSuccess();
    }

    // The tray logs into a subfolder of its own inside the log folder.
    std::string trayLogs() const { return readLogs(m_logs + "/HalvoSoftphoneTray"); }

    ::testing::AssertionResult waitForLog(const std::string& text, std::chrono::milliseconds timeout = 60s) const
    {
        const auto deadline = HV::Test::Clock::now() + timeout;
        while (HV::Test::Clock::now() < deadline) {
            // Rereads every log file on each 20 ms pass, because records reach the file some time
            // after they are logged.
            if (trayLogs().find(text) != std::string::npos)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << "no \"" << text << "\" in the tray's log";
    }

    // Waits until the item shows the tooltip text and status.
    ::testing::AssertionResult waitForDisplay(Host& host, const std::string& text, const std::string& status)
    {
        const auto deadline = HV::Test::Clock::now() + 10s;
        std::optional<ToolTip> tip;
        std::optional<std::string> shown;
        while (HV::Test::Clock::now() < deadline) {
            tip = host.toolTip(m_item);
            shown = host.status(m_item);
            // Both must match on the same pass. The last values read go into the failure message.
            if (tip && tip->text == text && shown == status)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(20ms);
        }
        return ::testing::AssertionFailure() << "the item shows \"" << (tip ? tip->text : "?") << "\", "
                                             << shown.value_or("?") << "; expected \"" << text << "\", " << status;
    }

    // A private bus with the test's desktop, the tray's item registered there,
    // a host that reads it, and the test service on the tray's pipe.
    struct Desktop {
        // Members are destroyed in reverse order: the service leaves the tray's pipe first, then
        // the host and the desktop close their connections, and the bus goes last.
        HV::Test::DBusSessionBus bus;
        HV::Test::TestDesktop desktop;
        std::unique_ptr<Host> host;
        std::unique_ptr<TestService> service;
    };

    ::testing::AssertionResult startOnDesktop(Desktop& on)
    {
        // The desktop owns its names before the tray starts, and the host is made only once the
        // item has registered. The service connects last, to the pipe of a tray that is already
        // running.
        if (auto started = on.bus.start(); !started)
            return started;
        if (auto started = on.desktop.start(on.bus.address()); !started)
            return started;
        if (auto started = startTray(on.bus.address()); !started)
            return started;
        if (auto registered = on.desktop.waitFor([&]() { return !on.desktop.registrations().empty(); },
                                                 "the item's registration");
            !registered)
            return registered;
        on.host = std::make_unique<Host>(on.bus.address());
        on.service = std::make_unique<TestService>();
        return on.service->waitConnected();
    }

    // Stops the parent alone, the way a supervisor stops the tray.
    void stopParentAndExpectTrayGone()
    {
        // Only the parent gets SIGTERM. The tray must notice by itself that its parent has ended,
        // and exit with status 0.
        ASSERT_EQ(::kill(m_parent.pid(), SIGTERM), 0);
        EXPECT_EQ(m_parent.waitForExit(20s), 0) << m_parent.describe();
        // This process adopts the tray when its parent goes first.
        const auto deadline = HV::Test::Clock::now() + 10s;
        for (;;) {
            int status = 0;
            // Polled every 20 ms with WNOHANG. A negative result means this process cannot reap
            // the tray, and then only the tray's disappearance counts. The logs go into the
            // failure message cut to their last 6000 characters.
            const pid_t reaped = ::waitpid(m_trayPid, &status, WNOHANG);
            if (reaped == m_trayPid) {
                const std::string logs = trayLogs();
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << status << "\n" << logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
                break;
            }
            if (reaped < 0 && HV::Test::processGone(m_trayPid))
                break;
            ASSERT_LT(HV::Test::Clock::now(), deadline) << "the tray outlived its parent";
            std::this_thread::sleep_for(20ms);
        }
        const std::string logs = trayLogs();
        EXPECT_NE(logs.find("parent process has stopped"), std::string::npos) << logs.substr(logs.size() - 2000);
        EXPECT_NE(logs.find("tray application has been stopped"), std::string::npos);
    }

    std::unique_ptr<HV::Test::TempDir> m_folder;
    std::string m_runtime, m_logs, m_home, m_downloads, m_tmp;
    HV::Test::ChildProcess m_parent;
    pid_t m_trayPid = 0;
    std::string m_item;
};

TEST_F(TrayPeerTest, FollowsEveryStatusWithIconTooltipAndBalloon)
{
    HV::Test::DBusSessionBus bus;
    ASSERT_TRUE(bus.start());
    HV::Test::TestDesktop desktop;
    ASSERT_TRUE(desktop.start(bus.address()));
    ASSERT_TRUE(startTray(bus.address()));
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.registrations().empty(); }, "the item's registration"))
        << m_parent.describe();
    EXPECT_EQ(desktop.registrations().front(), m_item);

    Host host(bus.address());
    ASSERT_TRUE(host.connected());
    // From start-up on, before the service says anything: waiting.
    ASSERT_TRUE(waitForDisplay(host, "Waiting", "Active"));
    EXPECT_EQ(host.toolTip(m_item)->title, "Halvo Softphone (12.5.4)");
    const auto waitingIcon = host.icon(m_item);
    ASSERT_TRUE(waitingIcon);
    EXPECT_EQ(waitingIcon->sizes, (std::vector<int>{16, 20, 24, 32, 48, 64}));
    // Id 11 is the collect-logs entry, the one the other tests click.
    EXPECT_EQ(host.menu(m_item), (std::map<int, std::string>{{11, "Collect logs into a ZIP file"}}));

    TestService service;
    ASSERT_TRUE(service.waitConnected());

    struct Step {
        std::string body;
        std::string toolTip;
        std::string status;
        std::string balloon; // empty: no new balloon
    };
    // The second step repeats the first: the same error sends a new balloon, which replaces the
    // one still shown. Steps with an empty balloon send no Notify.
    const Step steps[] = {
        {"ConnectionState:Waiting,ErrorCode:Socket", "Error: Port busy", "NeedsAttention", "Port busy"},
        {"ConnectionState:Waiting,ErrorCode:Socket", "Error: Port busy", "NeedsAttention", "Port busy"},
        {"ConnectionState:Connected,ErrorCode:Socket", "Connected", "Active", ""},
        {"ConnectionState:Waiting,ErrorCode:Validation", "Error: Invalid client connection", "NeedsAttention",
         "Invalid client connection"},
        {"ConnectionState:Waiting,ErrorCode:Unknown", "Error: Internal error", "NeedsAttention", "Internal error"},
        {"ConnectionState:Waiting,ErrorCode:NoVDISession", "Error: Unknown host", "NeedsAttention", "Unknown host"},
        {"ConnectionState:Waiting,ErrorCode:Success", "Waiting", "Active", ""},
        {"ConnectionState:Connected,ErrorCode:Success", "Connected", "Active", ""},
    };
    std::map<std::string, std::vector<std::uint8_t>> pictures;
    std::size_t balloons = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.body);
        // Each step waits for its display before the next status goes out, so the statuses are
        // handled one at a time.
        service.sendStatus(step.body);
        if (!step.balloon.empty()) {
            ++balloons;
            // Counts the Notify calls: the step's balloon is the one that brings the total up to
            // balloons.
            ASSERT_TRUE(desktop.waitFor([&]() { return desktop.notifications().size() == balloons; }, "the balloon"));
            const auto balloon = desktop.notifications().back();
            EXPECT_EQ(balloon.summary, "Connection Error");
            EXPECT_EQ(balloon.body, step.balloon);
            EXPECT_EQ(balloon.appName, "Halvo Softphone");
            EXPECT_EQ(balloon.urgency, 2);
            // A balloon takes the place of one still shown.
            if (&step != steps && !(&step)[-1].balloon.empty()) {
                EXPECT_NE(balloon.replacesId, 0u);
            }
        }
        ASSERT_TRUE(waitForDisplay(host, step.toolTip, step.status));
        EXPECT_EQ(host.toolTip(m_item)->title, "Halvo Softphone (12.5.4)");
        // Keyed by the first five characters of the tooltip, so every error step shares Error, and
        // a later step overwrites an earlier one with the same display.
        pictures[step.toolTip.substr(0, 5)] = host.icon(m_item)->largest;
    }
    // Five steps carry a balloon, so five Notify calls in all.
    EXPECT_EQ(desktop.notifications().size(), balloons);
    // Leaving the error display takes its balloon away.
    EXPECT_FALSE(desktop.closedNotifications().empty());
    // Three pictures: error, waiting, connected.
    ASSERT_EQ(pictures.size(), 3u);
    // The waiting picture read at start-up is the same one that the waiting step shows again.
    EXPECT_EQ(pictures["Waiti"], waitingIcon->largest);
    EXPECT_NE(pictures["Error"], pictures["Waiti"]);
    EXPECT_NE(pictures["Error"], pictures["Conne"]);
    EXPECT_NE(pictures["Waiti"], pictures["Conne"]);
}

// The notification server answers each Notify only after the tray has
// handled every status of a step: whatever the order of its replies, the tray
// never shows two balloons at once, and leaving the error display takes its
// balloon away once its id is known.
TEST_F(TrayPeerTest, OneBalloonAtATimeWhenTheServerAnswersLate)
{
    Desktop on;
    ASSERT_TRUE(startOnDesktop(on));
    HV::Test::TestDesktop& desktop = on.desktop;
    Host& host = *on.host;
    TestService& service = *on.service;

    const std::string busy = "ConnectionState:Waiting,ErrorCode:Socket";
    const std::string invalid = "ConnectionState:Waiting,ErrorCode:Validation";
    const std::string connected = "ConnectionState:Connected,ErrorCode:Success";
    struct Step {
        std::vector<std::string> statuses; // handled while the server holds its replies
        std::string toolTip;               // the display they end in
        std::string status;
        std::size_t notifies;    // Notify calls the step costs
        std::string balloonLeft; // the balloon still shown at the end; empty: none
    };
    // Each step sends its statuses while Notify replies are held. notifies counts the Notify calls
    // the tray makes during that step: the first step costs one, even though two errors pass
    // before Connected.
    const Step steps[] = {
        {{busy, invalid, connected}, "Connected", "Active", 1, ""},
        {{busy, invalid}, "Error: Invalid client connection", "NeedsAttention", 2, "Invalid client connection"},
        {{busy, connected, busy}, "Error: Port busy", "NeedsAttention", 2, "Port busy"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.toolTip + " after " + std::to_string(step.statuses.size()) + " statuses");
        const std::size_t before = desktop.notifications().size();
        // Held before the statuses go out, so every Notify of the step waits for the release.
        desktop.holdReplies();
        for (const std::string& status : step.statuses)
            service.sendStatus(status);
        ASSERT_TRUE(waitForDisplay(host, step.toolTip, step.status));
        // The release comes only once at least one Notify has arrived, so the tray is still
        // waiting for an id when the answer comes.
        ASSERT_TRUE(desktop.waitFor([&]() { return desktop.notifications().size() > before; }, "a held Notify"));
        ASSERT_TRUE(desktop.releaseReplies());
        EXPECT_TRUE(desktop.waitFor(
            [&]() {
                // Both counts must settle together: the calls the step made, and either no balloon
                // left open or one whose body is that of the last call.
                const auto sent = desktop.notifications();
                const auto open = desktop.openNotifications();
                return sent.size() == before + step.notifies &&
                       open.size() == (step.balloonLeft.empty() ? 0u : 1u) &&
                       (step.balloonLeft.empty() || sent.back().body == step.balloonLeft);
            },
            "the balloons after the late replies"))
            << desktop.notifications().size() - before << " Notify calls, " << desktop.openNotifications().size()
            << " balloons shown";
        // The peak covers the whole test so far, so 1 means that two balloons were never open at
        // once.
        EXPECT_EQ(desktop.mostOpenNotifications(), 1u);
    }
    // Nothing else was on its way: a last balloon takes the place of the one shown.
    service.sendStatus("ConnectionState:Waiting,ErrorCode:NoVDISession");
    // answerHeldReplies stopped the holding, so this Notify is answered at once.
    ASSERT_TRUE(desktop.waitFor([&]() { return desktop.notifications().back().body == "Unknown host"; }, "the last balloon"));
    EXPECT_EQ(desktop.openNotifications().size(), 1u);
    EXPECT_EQ(desktop.mostOpenNotifications(), 1u);
}

TEST_F(TrayPeerTest, IgnoresOtherChannelsAndUnknownStates)
{
    Desktop on;
    ASSERT_TRUE(startOnDesktop(on));
    HV::Test::TestDesktop& desktop = on.desktop;
    Host& host = *on.host;
    TestService& service = *on.service;

    service.sendStatus("ConnectionState:Connected,ErrorCode:Success");
    ASSERT_TRUE(waitForDisplay(host, "Connected", "Active"));
    service.send({"ServiceStatus", "extra"}, "ConnectionState:Waiting,ErrorCode:Socket");
    service.send({"Status"}, "ConnectionState:Waiting,ErrorCode:Socket");
    service.sendStatus("ConnectionState:Unknown,ErrorCode:Socket");
    service.sendStatus("garbage");
    // A marker behind them: once it shows, the four before have been handled.
    service.sendStatus("ConnectionState:Waiting,ErrorCode:Success");
    ASSERT_TRUE(waitForDisplay(host, "Waiting", "Active"));
    // None of the ignored messages may raise a balloon.
    EXPECT_TRUE(desktop.notifications().empty());
    // Records reach the file in bursts, shortly after they are logged.
    const auto deadline = HV::Test::Clock::now() + 10s;
    while (count(trayLogs(), "Unexpected status; ignored") < 2u && HV::Test::Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Two records are expected, one each for the unknown state and for the garbage body on the
    // status channel; the bodies sent on other channels must leave none.
    EXPECT_EQ(count(trayLogs(), "Unexpected status; ignored"), 2u);
}

TEST_F(TrayPeerTest, MenuCommandPacksConnectionsProcessesAndLogs)
{
    HV::Test::DBusSessionBus bus;
    ASSERT_TRUE(bus.start());
    HV::Test::TestDesktop desktop;
    ASSERT_TRUE(desktop.start(bus.address()));
    ASSERT_TRUE(startTray(bus.address()));
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.registrations().empty(); }, "the item's registration"));

    // A listening socket of this process shows in the connection list.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the kernel pick a free loopback port, and getsockname then reads which one it
    // picked.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The line that the connection list must hold for this socket, ending in this test process's
    // pid.
    const std::string listening = "    TCP 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                  " --> 0.0.0.0:0 LISTEN, PID " + std::to_string(::getpid());

    Host host(bus.address());
    // Item 11 starts the collection. The listener is closed only after the file manager has been
    // asked to show the archive, so it is still open when connections are listed.
    ASSERT_TRUE(host.click(m_item, 11));
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.shownItems().empty(); }, "the file manager", 60s))
        << m_parent.describe();
    ::close(listener);
    const std::string uri = desktop.shownItems().front();
    const std::string prefix = "file://" + m_downloads + "/halvo-softphone-report-";
    ASSERT_EQ(uri.rfind(prefix, 0), 0u) << uri;
    ASSERT_EQ(uri.substr(uri.size() - 11), "-12.5.4.zip") << uri;
    const std::string archive = uri.substr(7);
    // YYYY-MM-DD_HHMMSS_UTC
    const std::string stamp = archive.substr(prefix.size() - 7, 21);
    // The stamp starts where the prefix ends, less those seven characters. Index 10 is the
    // underscore between date and time, and from index 17 comes _UTC, so the check reads __UTC.
    EXPECT_EQ(stamp.substr(10, 1) + stamp.substr(17), "__UTC") << stamp;

    HV::Test::ChildOptions list;
    // unzip -l lists the entries; -p below writes the named files' contents to standard output.
    list.argv = {"unzip", "-l", archive};
    const auto listing = HV::Test::runCommand(list);
    ASSERT_EQ(listing.exitStatus, 0) << listing.output;
    for (const char* entry : {"report/nestat", "report/tasklist", "report/logs/HalvoSoftphoneTray/"})
        EXPECT_NE(listing.output.find(entry), std::string::npos) << entry << "\n" << listing.output;

    HV::Test::ChildOptions extract;
    extract.argv = {"unzip", "-p", archive, "report/nestat", "report/tasklist"};
    const auto files = HV::Test::runCommand(extract);
    ASSERT_EQ(files.exitStatus, 0) << files.output;
    EXPECT_NE(files.output.find(listening + "\n"), std::string::npos) << files.output.substr(0, 2000);
    // Other trays may run beside this one: find the line of ours by its pid.
    const std::string trayLine = " PROCESS 'HalvoSoftphoneTray', OWNER '";
    const std::string pidEnd = ", PID " + std::to_string(m_trayPid);
    std::string line;
    // Walks every tray line of the process list and keeps the first one that ends with this tray's
    // pid.
    for (std::size_t at = files.output.find(trayLine); at != std::string::npos && line.empty();
         at = files.output.find(trayLine, at + 1)) {
        const std::string candidate = files.output.substr(at, files.output.find('\n', at) - at);
        // Matching the tail means a line ending in , PID 420 is not taken for pid 42.
        if (candidate.size() >= pidEnd.size() && candidate.compare(candidate.size() - pidEnd.size(), pidEnd.size(), pidEnd) == 0)
            line = candidate;
    }
    ASSERT_FALSE(line.empty()) << files.output.substr(0, 2000);
    EXPECT_NE(line.find("\\"), std::string::npos) << line;
}

// The files under folder that do not read to their end: a gzip file must
// hold whole members only; any other file reads as it is.
std::vector<std::string> unreadableFiles(const std::string& folder)
{
    std::vector<std::string> unreadable;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        gzFile file = gzopen(entry.path().c_str(), "rb");
        if (!file) {
            unreadable.push_back(entry.path().string());
            continue;
        }
        char buffer[65536];
        int read = 0;
        while ((read = gzread(file, buffer, sizeof(buffer))) > 0) {
        }
        // A gzip file cut inside a member shows either as a negative last read or as gzclose not
        // returning Z_OK, and either one marks the file.
        if (gzclose(file) != Z_OK || read < 0)
            unreadable.push_back(entry.path().string());
    }
    return unreadable;
}

// Another program floods its log folder, rolling, compressing and removing
// its oldest parts all the time, while the logs are collected again and
// again: what vanished under the copy is left out, and every click gives an
// archive whose files read whole.
TEST_F(TrayPeerTest, CollectsTheLogsWhileAProgramFloodsItsOwn)
{
    Desktop on;
    ASSERT_TRUE(startOnDesktop(on));
    HV::Test::TestDesktop& desktop = on.desktop;

    // A second program logs into its own subfolder of the same log folder, so the collection
    // copies it too.
    const std::string floodLogs = m_folder->makeFolder("logs/Flood");
    HV::Test::ChildProcess flood;
    HV::Test::ChildOptions options;
    options.argv = {HV::Test::builtFile(HV_LOG_FLOOD_PROGRAM), floodLogs};
    options.outputPath = m_folder->file("flood.out");
    ASSERT_TRUE(flood.start(options));
    // The flood program prints flooding only after its appender is open.
    ASSERT_TRUE(flood.waitForOutput("flooding", 10s));
    const auto compressed = [&floodLogs] {
        std::size_t parts = 0;
        for (const auto& entry : std::filesystem::directory_iterator(floodLogs))
            parts += entry.path().extension() == ".gz";
        return parts;
    };
    const auto deadline = HV::Test::Clock::now() + 30s;
    // Clicks start only once at least two compressed parts exist, so the flood is already rolling,
    // compressing and removing parts while the copies run.
    while (compressed() < 2 && HV::Test::Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(compressed(), 2u) << "the flood never compressed";

    constexpr int kClicks = 10;
    int failed = 0;
    for (int click = 0; click < kClicks; ++click) {
        SCOPED_TRACE(click);
        const std::size_t shown = desktop.shownItems().size();
        const std::size_t warned = desktop.notifications().size();
        ASSERT_TRUE(on.host->click(m_item, 11));
        // A collection ends either with the file manager asked to show an archive or with a
        // warning balloon. A warning is counted and the next click is tried; all warnings are
        // reported together at the end.
        ASSERT_TRUE(desktop.waitFor(
            [&]() { return desktop.shownItems().size() > shown || desktop.notifications().size() > warned; },
            "the collection's end", 60s));
        if (desktop.notifications().size() > warned) {
            ++failed;
            continue;
        }
        const std::string archive = desktop.shownItems().back().substr(7);
        const std::string unpacked = m_folder->makeFolder("unpacked-" + std::to_string(click));
        HV::Test::ChildOptions extract;
        extract.argv = {"unzip", "-q", archive, "-d", unpacked};
        const auto extracted = HV::Test::runCommand(extract);
        ASSERT_EQ(extracted.exitStatus, 0) << extracted.output;
        // Each archive and its unpacked folder are removed once checked, so the clicks do not pile
        // up files.
        std::filesystem::remove(archive);
        const std::string copied = unpacked + "/report/logs/Flood";
        ASSERT_TRUE(std::filesystem::is_directory(copied));
        // Every copied file must read whole, and no .part file may have been copied.
        EXPECT_EQ(unreadableFiles(copied), std::vector<std::string>{});
        std::size_t gzipParts = 0;
        for (const auto& entry : std::filesystem::directory_iterator(copied)) {
            gzipParts += entry.path().extension() == ".gz";
            EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        }
        EXPECT_GT(gzipParts, 0u);
        std::filesystem::remove_all(unpacked);
    }
    const std::string logs = trayLogs();
    // min leaves error at the end of the log when no copy error was logged, so the substr below is
    // then empty.
    const std::size_t error = std::min(logs.find("Unable to copy "), logs.size());
    EXPECT_EQ(failed, 0) << "clicks that showed the warning, of " << kClicks << "; the first error: "
                         << logs.substr(error, logs.find('\n', error) - error);
    ASSERT_TRUE(flood.stop(20s));
    EXPECT_EQ(flood.exitStatus(), 0) << flood.describe();
}

// The user's TMPDIR is a sticky folder that a neighbour (another user of the
// machine) made first, and the neighbour swaps whatever appears there at
// once: the logs are collected all the same, and nothing of the collection
// is made there.
TEST_F(TrayPeerTest, ANeighboursTemporaryFolderNeverHoldsTheCollection)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvtmptray");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();
    // The fixture's folder is opened to others so that the neighbour can reach the shared folder
    // inside it.
    ASSERT_EQ(::chmod(m_folder->path().c_str(), 0755), 0);
    const std::string decoy = m_folder->file("decoy");
    ASSERT_TRUE(HV::Test::writeTextFile(decoy, "the neighbour's\n", 0644));
    const std::string shared = m_folder->file("shared");
    HV::Test::NeighboursFolder folder(neighbour, shared, decoy, m_folder->file("watch.out"));
    ASSERT_TRUE(folder.isWatched());
    // Set before the tray starts, so the tray's TMPDIR is the neighbour's folder.
    m_tmp = shared;
    Desktop on;
    ASSERT_TRUE(startOnDesktop(on));
    HV::Test::TestDesktop& desktop = on.desktop;

    ASSERT_TRUE(on.host->click(m_item, 11));
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.shownItems().empty() || !desktop.notifications().empty(); },
                                "the collection's end", 60s));
    // A warning would mean the collection failed; in that case the tray's log goes into the
    // failure message.
    ASSERT_TRUE(desktop.notifications().empty()) << trayLogs();
    const std::string archive = desktop.shownItems().back().substr(7);
    // The archive must land in the download folder, not in the shared one.
    EXPECT_EQ(archive.rfind(m_downloads + "/", 0), 0u) << archive;
    const auto listed = HV::Test::runCommand({{"unzip", "-l", archive}, {}, {}, {}});
    ASSERT_EQ(listed.exitStatus, 0) << listed.output;
    EXPECT_NE(listed.output.find("report/logs/HalvoSoftphoneTray/"), std::string::npos) << listed.output;
    EXPECT_EQ(folder.othersEntries(), "");
    EXPECT_TRUE(std::filesystem::is_empty(shared));
}

TEST_F(TrayPeerTest, FailedCollectionShowsTheWarning)
{
    HV::Test::DBusSessionBus bus;
    ASSERT_TRUE(bus.start());
    HV::Test::TestDesktop desktop;
    ASSERT_TRUE(desktop.start(bus.address()));
    // No zip program to pack the report with.
    ASSERT_TRUE(startTray(bus.address(), m_folder->makeFolder("bin")));
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.registrations().empty(); }, "the item's registration"));
    Host host(bus.address());
    ASSERT_TRUE(host.click(m_item, 11));
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.notifications().empty(); }, "the warning", 30s));
    const auto warning = desktop.notifications().front();
    EXPECT_EQ(warning.summary, "Error while preparing logs");
    EXPECT_EQ(warning.body, "Unable to prepare Halvo softphone logs");
    EXPECT_TRUE(desktop.shownItems().empty());
    // The log names packing as the step that failed.
    EXPECT_TRUE(waitForLog("Unable to pack folder: "));
}

TEST_F(TrayPeerTest, ShowsItsItemWhenAWatcherAppearsAndEndsWithItsParent)
{
    HV::Test::DBusSessionBus bus;
    ASSERT_TRUE(bus.start());
    HV::Test::TestDesktop desktop;
    // The desktop starts without the watcher's name, so at first the tray finds no watcher.
    ASSERT_TRUE(desktop.start(bus.address(), false));
    ASSERT_TRUE(startTray(bus.address()));
    ASSERT_TRUE(waitForLog("No status-notifier watcher"));

    // The service is followed all the same.
    TestService service;
    ASSERT_TRUE(service.waitConnected());
    service.sendStatus("ConnectionState:Connected,ErrorCode:Success");
    Host host(bus.address());
    ASSERT_TRUE(waitForDisplay(host, "Connected", "Active"));

    // The test desktop takes the name now, and the tray must register its item without a restart.
    ASSERT_TRUE(desktop.becomeWatcher());
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.registrations().empty(); }, "the item's registration"));
    EXPECT_EQ(desktop.registrations().front(), m_item);
    // The missing watcher is logged once, and not again when the watcher appears.
    EXPECT_EQ(count(trayLogs(), "No status-notifier watcher"), 1u);

    stopParentAndExpectTrayGone();
    // The tray's bus name must be gone once the tray has ended.
    EXPECT_FALSE(host.hasOwner(m_item));
}

TEST_F(TrayPeerTest, WaitsForASessionBusThatStartsLater)
{
    const std::string socket = m_folder->file("bus");
    // The bus address names a socket that does not exist yet.
    ASSERT_TRUE(startTray("unix:path=" + socket));
    ASSERT_TRUE(waitForLog("No session bus"));
    TestService service;
    ASSERT_TRUE(service.waitConnected());
    service.sendStatus("ConnectionState:Waiting,ErrorCode:Socket");
    // A status that arrives while there is no bus is logged with its balloon text instead of being
    // shown.
    EXPECT_TRUE(waitForLog("No session bus for the message: Connection Error: Port busy"));

    HV::Test::DBusSessionBus bus;
    // The bus now starts on the same socket the tray was given.
    ASSERT_TRUE(bus.start(10s, socket));
    HV::Test::TestDesktop desktop;
    ASSERT_TRUE(desktop.start(bus.address()));
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.registrations().empty(); }, "the item's registration", 20s))
        << m_parent.describe();
    Host host(bus.address());
    // The item shows the status that was sent while there was no bus.
    ASSERT_TRUE(waitForDisplay(host, "Error: Port busy", "NeedsAttention"));
    // Only one such record, however long the bus took to appear.
    EXPECT_EQ(count(trayLogs(), "No session bus ("), 1u);
    stopParentAndExpectTrayGone();
}

TEST_F(TrayPeerTest, StartedWithoutParentEndsWithExitCodeZero)
{
    HV::Test::DBusSessionBus bus;
    ASSERT_TRUE(bus.start());
    HV::Test::ChildOptions options;
    // The tray runs alone, with none of the parent's pipes: it must log that it cannot open them
    // and end by itself with status 0.
    options.argv = {HV::Test::builtFile(HV_TRAY_PROGRAM)};
    options.environment = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                           {"XDG_RUNTIME_DIR", m_runtime},
                           {"HV_SOFTPHONE_LOG_DIR", m_logs},
                           {"HOME", m_home}};
    const auto outcome = HV::Test::runCommand(options);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.error << outcome.output;
    const std::string logs = trayLogs();
    EXPECT_NE(logs.find("unable to open one of named pipe"), std::string::npos);
    EXPECT_NE(logs.find("parent process has stopped"), std::string::npos);
    EXPECT_NE(logs.find("tray application has been stopped"), std::string::npos);
}

TEST_F(TrayPeerTest, WithoutFileManagerOpensTheArchivesFolder)
{
    HV::Test::DBusSessionBus bus;
    ASSERT_TRUE(bus.start());
    HV::Test::TestDesktop desktop;
    // No file manager name is taken, so the tray falls back to the opener.
    ASSERT_TRUE(desktop.start(bus.address(), true, false));
    // Stands in for the desktop's opener, which a test cannot watch: writes
    // the arguments it was given and what it has of a terminal.
    const std::string bin = m_folder->makeFolder("bin");
    const std::string opened = m_folder->file("opened");
    // The script writes to a .new file and then renames it, so the polling below never reads half
    // a report.
    ASSERT_TRUE(HV::Test::writeTextFile(bin + "/xdg-open",
                                        "#!/bin/sh\n{ printf '%s\\n' \"$@\"; " + HV::Test::helperTerminalReport() +
                                            "; } > " + opened + ".new && mv " + opened + ".new " + opened + "\n",
                                        0700));
    // The bin folder comes before the system folders, so this xdg-open is found first.
    ASSERT_TRUE(startTray(bus.address(), bin + ":/usr/bin:/bin"));
    ASSERT_TRUE(desktop.waitFor([&]() { return !desktop.registrations().empty(); }, "the item's registration"));
    Host host(bus.address());
    ASSERT_TRUE(host.click(m_item, 11));
    ASSERT_TRUE(waitForLog("No file manager on the session bus", 60s));
    std::string text;
    const auto deadline = HV::Test::Clock::now() + 10s;
    while (!(HV::Test::readTextFile(opened, text) && !text.empty()) && HV::Test::Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // The expected text is the download folder as the only argument, followed by the terminal
    // report constant.
    EXPECT_EQ(text, m_downloads + "\n" + HV::Test::kHelperWithoutTerminal + "\n");
}

} // namespace
