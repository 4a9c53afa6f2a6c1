#pragma once

#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace HV::Test {

struct SippOptions {
    std::string scenario;     // scenario file (see sippScenario)
    std::string remote;       // "127.0.0.1:port" to call; empty for a scenario that waits for calls
    std::string local = "127.0.0.1"; // -i: the loopback address sipp sends from
    std::string service;      // -s: [service] in the scenario
    std::string authUser;     // -au: user for digest challenges
    std::string authPassword; // -ap
    std::map<std::string, std::string> keys; // -key name value: [name] in the scenario
    unsigned calls = 1;                      // -m: sipp ends after this many calls
    std::chrono::seconds timeout{30};        // sipp fails when it runs longer (scaled)
    std::vector<std::string> extraArguments;
};

// The path of a scenario under tests/peers/sipp/.
std::string sippScenario(const std::string& name);

// One sipp run on a loopback address with free SIP, media and control ports, in a
// folder of its own (its logs live there until the object goes).
class Sipp {
public:
    Sipp() = default;
    ~Sipp();
    Sipp(const Sipp&) = delete;
    Sipp& operator=(const Sipp&) = delete;

    // Starts sipp; a scenario without `remote` is ready (its SIP port bound)
    // when this returns.
    ::testing::AssertionResult start(SippOptions options);
    // Waits for sipp to end (its time-out plus a margin, then it is killed):
    // success when every call of the scenario succeeded (exit status 0).
    ::testing::AssertionResult finish();

    std::uint16_t sipPort() const { return sipPort_; }
    std::uint16_t mediaPort() const { return mediaPort_; }
    std::optional<int> exitStatus() const { return process_.exitStatus(); }
    std::string messages() const; // every message sent and received
    std::string errors() const;   // unexpected messages
    std::string describe() const;
    ChildProcess& process() { return process_; }

private:
    SippOptions options_;
    std::unique_ptr<TempDir> folder_;
    ChildProcess process_;
    std::uint16_t sipPort_ = 0;
    std::uint16_t mediaPort_ = 0;
};

// Runs a scenario to its end: Sipp::start then Sipp::finish.
::testing::AssertionResult runSipp(const SippOptions& options);

} // namespace HV::Test
