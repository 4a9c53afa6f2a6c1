#pragma once

#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"

#include <chrono>
#include <memory>
#include <string>

namespace HV::Test {

// A private session bus: dbus-daemon in the foreground with a configuration
// of its own, listening on a Unix socket in its own folder, open to every
// name and message of this user.
class DBusSessionBus {
public:
    DBusSessionBus() = default;
    ~DBusSessionBus();
    DBusSessionBus(const DBusSessionBus&) = delete;
    DBusSessionBus& operator=(const DBusSessionBus&) = delete;

    // Starts the bus and waits for its address. With a socket path the bus
    // listens there (for a client that was given the address before).
    ::testing::AssertionResult start(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                     const std::string& socketPath = std::string());
    bool stop();

    // "unix:path=...,guid=..."; the value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    pid_t pid() const { return process_.pid(); }
    std::string log() const { return process_.output(); }
    ChildProcess& process() { return process_; }

private:
    std::unique_ptr<TempDir> folder_;
    ChildProcess process_;
    std::string address_;
};

} // namespace HV::Test
