#pragma once

// A private PulseAudio daemon for a test: its own folder (runtime, home,
// state, socket), a start-up script of modules, bounded start, and stop by
// process id in the destructor (the daemon also dies with the test process).
//
//   auto pulse = HV::Test::PulseAudioDaemon::start({
//       "load-module module-null-sink sink_name=speakers",
//       "load-module module-sine-source source_name=mic frequency=440"});
//   ASSERT_TRUE(pulse) << pulse.error;
//   pulse->useInThisProcess();

#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace HV {
namespace Test {

class PulseAudioDaemon {
public:
    struct Started;

    // Starts pulseaudio with the native protocol on a socket in a fresh
    // folder, then the given script lines; waits until `pactl info` answers.
    static Started start(const std::vector<std::string>& scriptLines,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon&) = delete;
    PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

    // "unix:<folder>/native"
    const std::string& server() const { return m_server; }
    const std::string& folder() const { return m_folder.path(); }
    pid_t pid() const { return m_process.pid(); }

    // Points the libpulse clients of this process at the daemon
    // (PULSE_SERVER, PULSE_CLIENTCONFIG). Call before starting threads.
    void useInThisProcess() const;

    struct CommandResult {
        int exitCode = -1; // -1: could not run or timed out
        std::string output;
    };

    // Runs pactl with the arguments against the daemon, bounded in time.
    CommandResult pactl(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Records mono signed 16-bit samples at `rate` from a source (a null
    // sink's monitor: "<sink>.monitor") with parec, for about `duration`.
    std::vector<std::int16_t> record(const std::string& source, unsigned rate,
                                     std::chrono::milliseconds duration) const;

    // A recording with parec that runs until finish() (or its destruction).
    class Recording {
    public:
        ~Recording();
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;
        // Waits until parec has written `count` samples in all (1: the
        // recording runs); false when it ended or the timeout passed first.
        bool waitForSamples(std::size_t count, std::chrono::milliseconds timeout);
        std::size_t samples() const;
        // Stops parec: the first `limit` samples recorded.
        std::vector<std::int16_t> finish(std::size_t limit = SIZE_MAX);
        // The samples recorded so far; the recording goes on.
        std::vector<std::int16_t> recorded(std::size_t limit = SIZE_MAX) const;

    private:
        friend class PulseAudioDaemon;
        Recording() = default;
        std::string m_file;
        ChildProcess m_parec;
    };
    // Starts a recording as record() does; none when parec does not start.
    std::unique_ptr<Recording> startRecording(const std::string& source, unsigned rate) const;

    // Records as record() does until a recording's strongest frequency is
    // within 20 Hz of `frequency` at a level above 0.01 (the tone has come),
    // for at most `timeout`; returns that recording, or the last one.
    std::vector<std::int16_t> recordTone(const std::string& source, unsigned rate, double frequency,
                                         std::chrono::milliseconds duration,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

    // Stops the daemon (SIGTERM, then SIGKILL) and reaps it; true when it was running.
    bool stop();

    // Starts the daemon again, stopping it first when it runs: same socket,
    // same start-up script (the devices it loaded since are gone). Returns an
    // empty text once it answers, else the reason.
    std::string restart(std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    PulseAudioDaemon() = default;
    // Starts the daemon on the prepared folder; empty text once it answers.
    std::string launch(std::chrono::milliseconds timeout);
    std::map<std::string, std::optional<std::string>> clientEnvironment() const;

    TempDir m_folder{"hv-pulse"};
    std::string m_server;
    ChildProcess m_process;
};

struct PulseAudioDaemon::Started {
    std::unique_ptr<PulseAudioDaemon> daemon;
    std::string error;

    explicit operator bool() const { return daemon != nullptr; }
    PulseAudioDaemon* operator->() const { return daemon.get(); }
    PulseAudioDaemon& operator*() const { return *daemon; }
};

// Base of a test suite that shares one daemon: `Script` gives the daemon's
// start-up script as `static std::vector<std::string> lines()`. The daemon is
// started before the suite's first test (and used by this process's libpulse
// clients) and stopped after its last.
template <typename Script>
class PulseAudioSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = PulseAudioDaemon::start(Script::lines());
        ASSERT_TRUE(started) << started.error;
        daemon() = std::move(started.daemon);
        daemon()->useInThisProcess();
    }
    static void TearDownTestSuite() { daemon().reset(); }
    void SetUp() override { ASSERT_TRUE(daemon()) << "no PulseAudio daemon"; }

    static std::unique_ptr<PulseAudioDaemon>& daemon()
    {
        static std::unique_ptr<PulseAudioDaemon> running;
        return running;
    }
    // pactl against the daemon; a failure fails the test. Returns its output.
    static std::string pactl(const std::vector<std::string>& args)
    {
        const auto result = daemon()->pactl(args);
        EXPECT_EQ(result.exitCode, 0) << "pactl failed: " << result.output;
        return result.output;
    }
};

// Strength of one frequency in a signal (Goertzel over 100 ms windows,
// averaged), scaled so that a full scale sine of that frequency gives about 1.0.
double toneLevel(const std::vector<std::int16_t>& samples, unsigned rate, double frequency);

// The strongest level of one frequency in any 50 ms window (for short tones).
double peakToneLevel(const std::vector<std::int16_t>& samples, unsigned rate, double frequency);

// The strongest frequency between `from` and `to` Hz, searched in `step` Hz steps.
double dominantFrequency(const std::vector<std::int16_t>& samples, unsigned rate, double from = 100,
                         double to = 4000, double step = 10);

// Root mean square of the samples, in sample units.
double rmsLevel(const std::vector<std::int16_t>& samples);

// Mono 16-bit samples at `rate` of a sound file, converted by sox (through the
// file rawPath); empty when it cannot be read.
std::vector<std::int16_t> soundFileSamples(const std::string& path, unsigned rate, const std::string& rawPath);

// The samples at `rate` of each recording of received audio (baresip's "dec"
// .wav files) in folder, by file name; each is read again for up to 3 s until
// it holds minSamples (the far end completes a file once its call is gone).
std::map<std::string, std::vector<std::int16_t>> receivedRecordings(const std::string& folder, unsigned rate,
                                                                    std::size_t minSamples,
                                                                    const std::string& rawPath);

} // namespace Test
} // namespace HV
