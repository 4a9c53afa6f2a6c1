/*
 * Runs a private pulseaudio daemon in a temporary folder, records from it with parec, and measures
 * tones in the recorded samples. start() prepares the folder and writes the start-up script and
 * client config. launch() then spawns the daemon and polls until the socket exists and pactl info
 * succeeds; restart() reuses the same folder and script. Every client command (pactl, parec) gets
 * clientEnvironment(), which points it at the daemon's socket. A recording is a growing raw file
 * whose size gives its sample count, and toneLevel, peakToneLevel and dominantFrequency all build
 * on one Goertzel filter.
 */
#include "HVPulseAudioFixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace HV {
namespace Test {

PulseAudioDaemon::Started PulseAudioDaemon::start(const std::vector<std::string>& scriptLines,
                                                  std::chrono::milliseconds timeout)
{
    Started result;
    std::unique_ptr<PulseAudioDaemon> daemon;
    try {
        // Construction can throw. Its message becomes the returned error instead of propagating.
        daemon.reset(new PulseAudioDaemon());
    } catch (const std::exception& e) {
        result.error = e.what();
        return result;
    }
    const TempDir& folder = daemon->m_folder;
    // The socket path is fixed once here, so restart() and every client keep the same server
    // address.
    daemon->m_server = "unix:" + folder.file("native");
    for (const char* sub : {"run", "home", "state", "config"})
        folder.makeFolder(sub);
    {
        // The native protocol module is loaded first, with anonymous auth so clients need no
        // cookie, then the caller's lines. Leaving the block closes both files before the daemon
        // reads them.
        std::ofstream script(folder.file("daemon.pa"));
        script << "load-module module-native-protocol-unix socket=" << folder.file("native")
               << " auth-anonymous=1\n";
        for (const auto& line : scriptLines)
            script << line << "\n";
        std::ofstream client(folder.file("client.conf"));
        // Keeps a client from spawning a daemon of its own when this one is not answering.
        client << "autospawn = no\n";
        if (!script || !client) {
            result.error = "unable to write the daemon's script in " + folder.path();
            return result;
        }
    }

    // On failure, result still owns nothing and the daemon object is destroyed here, so its
    // destructor stops any process launch() began.
    result.error = daemon->launch(timeout);
    if (!result.error.empty())
        return result;
    result.daemon = std::move(daemon);
    return result;
}

std::string PulseAudioDaemon::launch(std::chrono::milliseconds timeout)
{
    ChildOptions options;
    // As root, pulseaudio only warns that it is not meant to run as root; no
    // --system is needed. No realtime scheduling, no pid file, no D-Bus.
    options.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                    "--realtime=no", "--high-priority=no", "--log-target=stderr", "-F", m_folder.file("daemon.pa")};
    // Every per-user path is pinned inside the folder, and the D-Bus and server variables are
    // unset. The daemon therefore neither reaches nor inherits the caller's session.
    options.environment = {{"HOME", m_folder.file("home")},
                           {"XDG_RUNTIME_DIR", m_folder.file("run")},
                           {"PULSE_RUNTIME_PATH", m_folder.file("run")},
                           {"PULSE_STATE_PATH", m_folder.file("state")},
                           {"XDG_CONFIG_HOME", m_folder.file("config")},
                           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                           {"PULSE_SERVER", std::nullopt}};
    options.outputPath = m_folder.file("daemon.log");
    if (auto started = m_process.start(std::move(options)); !started)
        return started.message();

    const auto deadline = deadlineAfter(timeout);
    for (;;) {
        // Early exit is checked first, so a daemon that dies on a bad script line is reported at
        // once rather than after the timeout.
        if (!m_process.running())
            return "pulseaudio ended at start: " + m_process.describe();
        struct stat socket {};
        // The socket file can exist before the daemon accepts clients, so only a successful pactl
        // info counts as ready. Each probe has its own 2 s bound on top of the 50 ms polling.
        if (::stat(m_folder.file("native").c_str(), &socket) == 0 &&
            pactl({"info"}, std::chrono::milliseconds(2000)).exitCode == 0)
            return {};
        if (Clock::now() >= deadline)
            return "pulseaudio did not answer in time: " + m_process.describe();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string PulseAudioDaemon::restart(std::chrono::milliseconds timeout)
{
    stop();
    return launch(timeout);
}

PulseAudioDaemon::~PulseAudioDaemon()
{
    stop();
}

bool PulseAudioDaemon::stop()
{
    // The state is read before stopping, so the result tells whether a live daemon was ended.
    const bool wasRunning = m_process.running();
    m_process.stop(std::chrono::seconds(3));
    return wasRunning;
}

std::map<std::string, std::optional<std::string>> PulseAudioDaemon::clientEnvironment() const
{
    return {{"PULSE_SERVER", m_server},
            {"PULSE_CLIENTCONFIG", m_folder.file("client.conf")},
            {"HOME", m_folder.file("home")},
            {"XDG_RUNTIME_DIR", m_folder.file("run")}};
}

void PulseAudioDaemon::useInThisProcess() const
{
    ::setenv("PULSE_SERVER", m_server.c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", m_folder.file("client.conf").c_str(), 1);
}

PulseAudioDaemon::CommandResult PulseAudioDaemon::pactl(const std::vector<std::string>& args,
                                                        std::chrono::milliseconds timeout) const
{
    ChildOptions options;
    options.argv = {"pactl"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment = clientEnvironment();
    CommandOutcome outcome = runCommand(std::move(options), timeout);
    CommandResult result;
    // With no exit status, the code is -1 and the runner's error text is put before the output, so
    // the reason appears in a failure message.
    result.exitCode = outcome.exitStatus ? *outcome.exitStatus : -1;
    result.output = outcome.exitStatus ? std::move(outcome.output) : outcome.error + outcome.output;
    return result;
}

std::unique_ptr<PulseAudioDaemon::Recording> PulseAudioDaemon::startRecording(const std::string& source,
                                                                             unsigned rate) const
{
    // The counter is shared by all daemons in the process, so successive recordings get distinct
    // file names (recording-1.raw, recording-2.raw, …).
    static int count = 0;
    std::unique_ptr<Recording> recording(new Recording);
    recording->m_file = m_folder.file("recording-" + std::to_string(++count) + ".raw");
    ChildOptions options;
    // parec writes raw mono s16le straight into the file. The 20 ms latency makes the file grow in
    // small steps that samples() can watch.
    options.argv = {"parec", "--raw", "--format=s16le", "--channels=1", "--rate=" + std::to_string(rate),
                    "--latency-msec=20", "--device=" + source, recording->m_file};
    options.environment = clientEnvironment();
    options.outputPath = m_folder.file("parec.log");
    // When parec does not start, the half-built Recording is freed and the caller gets nullptr.
    if (!recording->m_parec.start(std::move(options)))
        return nullptr;
    return recording;
}

PulseAudioDaemon::Recording::~Recording()
{
    m_parec.stop(std::chrono::seconds(2));
}

std::size_t PulseAudioDaemon::Recording::samples() const
{
    struct stat info {};
    // Two bytes per mono 16-bit sample, so a 96000-byte file holds 48000 samples; a missing file
    // counts as 0.
    return ::stat(m_file.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) / 2 : 0;
}

bool PulseAudioDaemon::Recording::waitForSamples(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = deadlineAfter(timeout);
    for (;;) {
        if (samples() >= count)
            return true;
        // Samples are checked before the process state, so samples written just before parec ended
        // still count.
        if (!m_parec.running() || Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::int16_t> PulseAudioDaemon::Recording::finish(std::size_t limit)
{
    // parec is stopped before reading, so the file is complete when it is read.
    m_parec.stop(std::chrono::seconds(2));
    return recorded(limit);
}

std::vector<std::int16_t> PulseAudioDaemon::Recording::recorded(std::size_t limit) const
{
    std::ifstream input(m_file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    // Drops an odd trailing byte from a partial write and caps at limit. For example, 9601 bytes
    // with limit 3000 keep 6000 bytes.
    data.resize(std::min<std::size_t>(data.size() / 2, limit) * 2);
    std::vector<std::int16_t> samples(data.size() / 2);
    std::memcpy(samples.data(), data.data(), data.size());
    return samples;
}

std::vector<std::int16_t> PulseAudioDaemon::record(const std::string& source, unsigned rate,
                                                   std::chrono::milliseconds duration) const
{
    const std::unique_ptr<Recording> recording = startRecording(source, rate);
    if (!recording)
        return {};
    // The wanted count for the duration: 48000 Hz for 500 ms gives 24000. The wait allows 5 s
    // beyond duration, and if the count falls short, finish returns whatever was written.
    const auto wanted = static_cast<std::size_t>(rate) * static_cast<std::size_t>(duration.count()) / 1000;
    recording->waitForSamples(wanted, duration + std::chrono::seconds(5));
    return recording->finish(wanted);
}

std::vector<std::int16_t> PulseAudioDaemon::recordTone(const std::string& source, unsigned rate, double frequency,
                                                       std::chrono::milliseconds duration,
                                                       std::chrono::milliseconds timeout) const
{
    const auto deadline = deadlineAfter(timeout);
    for (;;) {
        // Each attempt is a whole new recording, and the deadline is only checked after one ends,
        // so the total may exceed timeout by up to one recording.
        std::vector<std::int16_t> samples = record(source, rate, duration);
        // The strongest frequency is searched over the default 100–4000 Hz range. The level
        // threshold of 0.01 is relative to full scale.
        const bool heard = !samples.empty() && std::abs(dominantFrequency(samples, rate) - frequency) <= 20 &&
                           toneLevel(samples, rate, frequency) > 0.01;
        if (heard || Clock::now() >= deadline)
            return samples;
    }
}

namespace {

double goertzel(const std::int16_t* samples, std::size_t count, unsigned rate, double frequency)
{
    const double pi = std::acos(-1.0);
    // The Goertzel coefficient 2·cos(2πf/rate) tunes the second-order recurrence to one frequency
    // bin.
    const double coefficient = 2.0 * std::cos(2.0 * pi * frequency / rate);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        // Samples are scaled into [-1, 1) by 32768 before entering the recurrence.
        const double current = samples[i] / 32768.0 + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    // Squared magnitude of the bin from the last two states; max() below absorbs rounding that
    // could make it slightly negative.
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // Multiplying by 2/N turns the magnitude into amplitude. A bin of a sine with amplitude A over
    // N samples is about A·N/2, so a full-scale sine gives about 1.0.
    return 2.0 * std::sqrt(std::max(power, 0.0)) / count;
}

} // namespace

double toneLevel(const std::vector<std::int16_t>& samples, unsigned rate, double frequency)
{
    if (samples.empty() || rate == 0)
        return 0.0;
    // Averaged over 100 ms windows, so that a gap or a phase jump in played
    // audio does not cancel the tone out.
    const std::size_t window = std::max<std::size_t>(rate / 10, 1);
    // With fewer than two windows (under 9600 samples at 48 kHz), one filter runs over all
    // samples.
    if (samples.size() < 2 * window)
        return goertzel(samples.data(), samples.size(), rate, frequency);
    double sum = 0.0;
    std::size_t windows = 0;
    // Only whole windows count. A 25000-sample signal at 48 kHz gives 5 windows of 4800, and the
    // last 1000 samples are ignored.
    for (std::size_t at = 0; at + window <= samples.size(); at += window, ++windows)
        sum += goertzel(samples.data() + at, window, rate, frequency);
    return sum / windows;
}

double peakToneLevel(const std::vector<std::int16_t>& samples, unsigned rate, double frequency)
{
    // 50 ms windows that overlap by half, so a short burst falls wholly inside some window. At 48
    // kHz that is 2400 samples every 1200. A signal shorter than one window gives 0.
    const std::size_t window = std::max<std::size_t>(rate / 20, 1);
    double peak = 0.0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window / 2)
        peak = std::max(peak, goertzel(samples.data() + at, window, rate, frequency));
    return peak;
}

std::vector<std::int16_t> soundFileSamples(const std::string& path, unsigned rate, const std::string& rawPath)
{
    // sox converts to raw signed 16-bit at rate, and remix 1 keeps only the first channel. The
    // remaining option fields are left default.
    const auto converted = runCommand({{"sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1", "-r",
                                        std::to_string(rate), rawPath, "remix", "1"},
                                       {}, {}, {}});
    std::vector<std::int16_t> samples;
    // Any outcome other than exit status 0, including no status at all, gives no samples.
    if (converted.exitStatus != std::optional<int>(0))
        return samples;
    std::ifstream in(rawPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples.resize(bytes.size() / 2);
    // An odd trailing byte is left out of the copy.
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::map<std::string, std::vector<std::int16_t>> receivedRecordings(const std::string& folder, unsigned rate,
                                                                    std::size_t minSamples,
                                                                    const std::string& rawPath)
{
    std::map<std::string, std::vector<std::int16_t>> recordings;
    std::error_code error;
    // The error_code overload means a missing or unreadable folder yields no entries instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find("dec") == std::string::npos || entry.path().extension() != ".wav")
            continue;
        // The map entry is created before reading, so a file that never converts still appears,
        // with fewer samples or none.
        std::vector<std::int16_t>& samples = recordings[name];
        // Up to 30 reads, 100 ms apart, stopping once minSamples are present; each read replaces
        // the previous one. With minSamples 0 nothing is read and the entry stays empty.
        for (int attempt = 0; attempt < 30 && samples.size() < minSamples; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The same rawPath is overwritten for every file.
            samples = soundFileSamples(entry.path().string(), rate, rawPath);
        }
    }
    return recordings;
}

double dominantFrequency(const std::vector<std::int16_t>& samples, unsigned rate, double from, double to, double step)
{
    double best = 0.0;
    double bestLevel = -1.0;
    // The search stops below the Nyquist frequency: at 8000 Hz the default range ends at 3990. A
    // strict comparison keeps the lowest frequency on ties, and if no frequency is tried, the
    // result is 0.
    for (double frequency = from; frequency <= to && frequency < rate / 2.0; frequency += step) {
        const double level = toneLevel(samples, rate, frequency);
        if (level > bestLevel) {
            bestLevel = level;
            best = frequency;
        }
    }
    return best;
}

double rmsLevel(const std::vector<std::int16_t>& samples)
{
    if (samples.empty())
        return 0.0;
    double sum = 0.0;
    for (std::int16_t sample : samples)
        sum += static_cast<double>(sample) * sample;
    // A full-scale square wave gives about 32767 here.
    return std::sqrt(sum / samples.size());
}

} // namespace Test
} // namespace HV
