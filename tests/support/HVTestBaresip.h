#pragma once

#include "HVTestChildProcess.h"
#include "HVTestSip.h"
#include "HVTestTempDir.h"

#include <chrono>
#include <memory>
#include <string>

namespace HV::Test {

struct BaresipOptions {
    SipUser account = {};       // who the far end is (password used when it registers)
    std::string registrar = {}; // "127.0.0.1:<port>" to register through; empty: only listens
    bool autoAnswer = true;
    unsigned toneHz = 440;    // the sine tone it sends in every call
    bool recordAudio = false; // both directions of each call as .wav under recordingsDir()
};

// baresip as a far-end user agent on 127.0.0.1: SIP on a free port (UDP and
// TCP; baresip also takes the next TCP port for TLS), PCMU/PCMA, a sine tone
// as its microphone, received audio dropped, and its TCP control interface
// (ctrl_tcp) on another free port. Config, accounts and HOME live in a
// folder of its own.
class Baresip {
public:
    explicit Baresip(BaresipOptions options);
    ~Baresip();
    Baresip(const Baresip&) = delete;
    Baresip& operator=(const Baresip&) = delete;

    // Starts baresip; with a registrar, waits until the registration got 200
    // (fails at once when it is refused).
    ::testing::AssertionResult start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool stop();

    std::uint16_t sipPort() const { return sipPort_; }
    std::uint16_t controlPort() const { return controlPort_; }
    std::string aor() const { return options_.account.aor(); }
    // Where it can be called without a registrar: "sip:<user>@127.0.0.1:<port>".
    std::string contactUri() const;
    std::string recordingsDir() const;

    // Runs a control command (e.g. "dial" with a URI, "hangup", "accept",
    // "reginfo") over ctrl_tcp; `response` gets the JSON reply.
    ::testing::AssertionResult command(const std::string& name, const std::string& params = {},
                                       std::string* response = nullptr,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Its console output, e.g. "Call established" / "session closed" lines;
    // pass logSize() taken before an action as `from`.
    ::testing::AssertionResult waitForLog(const std::string& text, std::chrono::milliseconds timeout,
                                          std::size_t from = 0);
    std::size_t logSize() const { return process_.outputSize(); }
    std::string log() const { return process_.output(); }
    pid_t pid() const { return process_.pid(); }
    ChildProcess& process() { return process_; }

private:
    ::testing::AssertionResult startOnce(std::chrono::steady_clock::time_point deadline);

    BaresipOptions options_;
    std::unique_ptr<TempDir> folder_;
    ChildProcess process_;
    std::uint16_t sipPort_ = 0;
    std::uint16_t controlPort_ = 0;
};

} // namespace HV::Test
