#pragma once

#include "HVAsyncProcessPipe.h"
#include "HVChannelMessage.h"
#include "HVRestartPolicy.h"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace HV {
namespace Test {
class MonitoredApplicationProbe;
} // namespace Test

// Keeps one child program running from the newest installed version folder:
// starts it, hands the channel messages it writes to the handler of their
// channel, starts it again through its restart policy when it ends or cannot
// be started, and moves it to a newer folder on upgrade().
//
// Runs on the thread of the io_context; the callbacks it hands out hold it by
// plain pointer, so it must outlive them (its owner keeps it for good).
class MonitoredApplication {
public:
    using SignalHandler = std::function<void(const std::string&)>;
    using BinDirProvider = std::function<boost::filesystem::path()>;
    using Callback = std::function<void()>;

    MonitoredApplication(boost::asio::io_context& ioService, const std::string& application,
                         BinDirProvider binDirProvider, const RestartPolicy& restartPolicy);
    ~MonitoredApplication();

    MonitoredApplication(const MonitoredApplication&) = delete;
    MonitoredApplication& operator=(const MonitoredApplication&) = delete;

    void launch();
    void upgrade();
    // Stops for good: no more starts; the child is closed the graceful way
    // (killed when it has not ended within the forced-close delay), then
    // onStopped is posted.
    void stop(Callback onStopped);

    void onSignal(const std::list<std::string>& channel, SignalHandler handler);
    void fireSignal(const std::list<std::string>& signalName, const std::string& signalMessage) const;

    const std::string& application() const { return m_application; }
    const boost::filesystem::path& applicationPath() const { return m_applicationPath; }
    bool isRunning() const { return m_processPipe.isRunning(); }
    const RestartPolicy& restartPolicy() const { return m_restartPolicy; }

private:
    // Tests look at the pipe to hold the order of a crash and an upgrade.
    friend class Test::MonitoredApplicationProbe;

    using MessageCallback = std::function<void(std::shared_ptr<ChannelMessage>)>;

    void asyncRead(MessageCallback callback);
    void asyncReadForever(MessageCallback callback);
    void applyRestartPolicy();

    boost::asio::io_context& m_ioService;
    std::string m_application;
    boost::filesystem::path m_applicationPath;
    BinDirProvider m_binDirProvider;
    RestartPolicy m_restartPolicy;
    Async::ProcessPipe m_processPipe;
    std::map<std::list<std::string>, SignalHandler> m_signalHandlers;
    bool m_stopped = false;
    bool m_upgrading = false;
    // Runs started so far (launch() calls).
    std::uint64_t m_runs = 0;
};

} // namespace HV
