/*
 * Runs a private session bus for tests. start() writes a bus configuration into a fresh temporary
 * folder, launches dbus-daemon in the foreground through ChildProcess, and waits until the daemon
 * prints an address line, which becomes address(). stop() clears that address and ends the
 * daemon's process group, and the destructor calls stop(). The temporary folder holds the
 * configuration, the socket folder, the runtime folder, the log and the daemon's home.
 */
#include "HVTestDBus.h"

#include "HVTestFiles.h"

namespace HV::Test {
namespace {

// Only the listen address varies. The default policy allows every send, every eavesdrop and
// ownership of any name, so tests can reach any service on this bus.
std::string busConfig(const std::string& listenAddress)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>" + listenAddress + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// The first whole line starting with "unix:" (dbus-daemon --print-address).
std::string addressLine(std::string_view output)
{
    // Only lines closed by a newline count, so an address still being written is never taken half.
    // For example, "unix:path=/x,guid=1" with no newline yet gives an empty string until the
    // newline arrives.
    std::size_t begin = 0;
    while (begin < output.size()) {
        auto end = output.find('\n', begin);
        if (end == std::string_view::npos)
            break;
        auto line = output.substr(begin, end - begin);
        if (line.substr(0, 5) == "unix:")
            return std::string(line);
        begin = end + 1;
    }
    return {};
}

} // namespace

DBusSessionBus::~DBusSessionBus()
{
    stop();
}

::testing::AssertionResult DBusSessionBus::start(std::chrono::milliseconds timeout, const std::string& socketPath)
{
    // A second start is refused while the first daemon has a pid. After stop(), pid() is 0 again,
    // so the same object can start a new bus.
    if (process_.pid() != 0)
        return ::testing::AssertionFailure() << "dbus-daemon already started";
    folder_ = std::make_unique<TempDir>("hv-dbus");
    std::string configPath = folder_->file("session.conf");
    // Without a socket path the daemon makes its socket inside its own folder (unix:dir=). With
    // one, it listens at that exact path.
    const std::string listen =
        socketPath.empty() ? "unix:dir=" + folder_->makeFolder("socket") : "unix:path=" + socketPath;
    if (!writeTextFile(configPath, busConfig(listen)))
        return ::testing::AssertionFailure() << "cannot write " << configPath;

    ChildOptions child;
    child.argv = {"dbus-daemon", "--config-file=" + configPath, "--nofork", "--nopidfile", "--print-address"};
    child.workingDirectory = folder_->path();
    child.outputPath = folder_->file("dbus-daemon.log");
    child.environment["HOME"] = folder_->path();
    child.environment["XDG_RUNTIME_DIR"] = folder_->makeFolder("run");
    // The daemon gets no DBUS_SESSION_BUS_ADDRESS from this process's environment.
    child.environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    if (auto started = process_.start(std::move(child)); !started)
        return started;
    auto hasAddress = [](std::string_view output) { return !addressLine(output).empty(); };
    if (auto ready = process_.waitForOutput(hasAddress, "the bus address", timeout); !ready)
        return ready;
    // The line is parsed again from the whole output, because waitForOutput only reports that the
    // predicate held.
    address_ = addressLine(process_.output());
    return ::testing::AssertionSuccess();
}

bool DBusSessionBus::stop()
{
    address_.clear();
    return process_.stop();
}

} // namespace HV::Test
