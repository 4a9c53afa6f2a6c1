// Password masking throughput and log records per second through the file
// appender. Logs go to a temporary folder that is removed at the end, and
// when a signal stops the run.

#include "HVDailyRollingFileAppender.h"
#include "HVLogHead.h"
#include "HVLogLayout.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <benchmark/benchmark.h>

#include <log4cplus/layout.h>
#include <log4cplus/spi/loggingevent.h>

#include <boost/filesystem/operations.hpp>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace {

// A relayed message of the given size: an account with its password, padded
// with an ordinary JSON payload.
std::string accountMessage(std::size_t size)
{
    std::string message = R"({"id":"1","request":{"objectId":"account-1","verb":"set","args":{"password":"s3cret","data":")";
    const std::string tail = R"("}}})";
    message.append(size - message.size() - tail.size(), 'x');
    return message + tail;
}

// A page's message masked as the JSON it is, as the service logs it.
void hideSecretInfoThroughput(benchmark::State& state)
{
    const std::string message = accountMessage(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(maskedJson(message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(hideSecretInfoThroughput)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The same size of text full of addresses and URLs, some with a password:
// the user-information scan reads every byte.
void hideSecretInfoAddresses(benchmark::State& state)
{
    const std::string item = R"({"to":"sip:alice@host:5060","url":"https:\/\/user:pw@host\/x","p":"bob:pw@h:9"},)";
    std::string message;
    message.reserve(static_cast<std::size_t>(state.range(0)));
    while (message.size() + item.size() <= static_cast<std::size_t>(state.range(0)))
        message += item;
    for (auto _ : state)
        benchmark::DoNotOptimize(hideSecretInfo(message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(hideSecretInfoAddresses)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// For comparison: a plain copy of the same message, which the masking's
// result costs at least.
void stringCopyBaseline(benchmark::State& state)
{
    const std::string message = accountMessage(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(std::string(message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(stringCopyBaseline)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The head of a large message as a log record shows it: the messages of
// the benchmarks above as texts of no known grammar (arg 2: 0), one whose
// URL's user information runs from the head to the end (1: all of it is
// masked then), and a page's message of password keys spelled with escapes
// throughout, read as the JSON it is (2: read whole, decoded only as far as
// the head shows).
void logHeadOfALargeMessage(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string message = accountMessage(size);
    if (state.range(1) == 1) {
        message.insert(message.size() - 16, R"(@h\/)");
        message.insert(message.find("xxxx"), R"(https:\/\/user:p\"w)");
    } else if (state.range(1) == 2) {
        const std::string item = R"("pass\u0077ord":"Pw\"1",)";
        message = "{";
        while (message.size() + item.size() + 8 <= size)
            message += item;
        message += R"("k":"v"})";
    }
    const HV::LogHead::Kind kind = state.range(1) == 2 ? HV::LogHead::Kind::Page : HV::LogHead::Kind::Text;
    for (auto _ : state)
        benchmark::DoNotOptimize(HV::LogHead(message, kind));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(logHeadOfALargeMessage)
    ->Args({1 << 20, 0})
    ->Args({64 << 20, 0})
    ->Args({64 << 20, 1})
    ->Args({64 << 20, 2})
    ->Unit(benchmark::kMicrosecond);

// Many short values: the scanner's worst ordinary case.
void hideSecretInfoManyPasswords(benchmark::State& state)
{
    std::string message;
    while (message.size() < (1u << 20))
        message += R"({"password":"abc","user":"u"},)";
    for (auto _ : state)
        benchmark::DoNotOptimize(hideSecretInfo(message));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(hideSecretInfoManyPasswords)->Unit(benchmark::kMillisecond);

// The file appender of the programs, and one like it that never rolls for its
// size: the cost of a record, without the compression of every 64 MiB that a
// flood of records brings.
log4cplus::SharedAppenderPtr g_programsFile;
log4cplus::SharedAppenderPtr g_unboundedFile;

// file 0: into the file that never rolls for its size; 1: the programs' own.
void traceRecordsInto(benchmark::State& state, int64_t file)
{
    log4cplus::Logger global = HV::SimpleLogger::logger();
    global.removeAllAppenders();
    global.addAppender(file == 0 ? g_unboundedFile : g_programsFile);
    int counter = 0;
    for (auto _ : state) {
        ++counter;
        HV_TRACE_ENTRY_FREE(counter, file);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Arg 0: into the file that never rolls for its size; 1: the programs' own.
void traceRecords(benchmark::State& state) { traceRecordsInto(state, state.range(0)); }
BENCHMARK(traceRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The first record after an hourly roll-over of a file of 60 MiB: what the
// logging thread waits for, the compression of the rolled file aside (the
// appender's thread does it; the next round waits for it untimed).
void recordAfterHourlyRoll(benchmark::State& state)
{
    const std::string folder = boost::filesystem::unique_path(
        boost::filesystem::path(std::getenv("HV_SOFTPHONE_LOG_DIR")) / "roll-%%%%%%").string();
    boost::filesystem::create_directories(folder);
    // A MiB of record-like lines, each with its own numbers.
    std::string chunk;
    for (unsigned n = 0; chunk.size() < (1u << 20); ++n)
        chunk += "[TRACE] 2026-12-15 10:00:00,123.456 [4242] - [this = 0x55d0c0ffee" + std::to_string(n % 97) +
                 "] -> (counter = " + std::to_string(n) + ")\n\t^^^ from: void bench(),\n\t^^^ at: b.cpp:" +
                 std::to_string(n % 500) + "\n";
    log4cplus::helpers::Time now = log4cplus::helpers::now();
    const auto event = [&now](const std::string& text) {
        return log4cplus::spi::InternalLoggingEvent("global", log4cplus::INFO_LOG_LEVEL, "", {}, text, "1", "1", now,
                                                    __FILE__, __LINE__, "bench");
    };
    for (auto _ : state) {
        state.PauseTiming();
        log4cplus::SharedAppenderPtr file(
            new HV::DailyRollingFileAppender(folder + "/live", {}, [&now] { return now; }));
        file->setLayout(std::make_unique<log4cplus::PatternLayout>("%m"));
        for (int mib = 0; mib < 60; ++mib)
            file->doAppend(event(chunk));
        now += std::chrono::hours(1);
        state.ResumeTiming();
        file->doAppend(event("the first record of the next hour\n"));
        state.PauseTiming();
        file->close();
        file = nullptr;
        boost::system::error_code ec;
        for (const auto& entry : boost::filesystem::directory_iterator(folder))
            boost::filesystem::remove(entry.path(), ec);
        state.ResumeTiming();
    }
    boost::system::error_code ec;
    boost::filesystem::remove_all(folder, ec);
}
BENCHMARK(recordAfterHourlyRoll)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

// The held secrets below are held for the rest of the process: every
// benchmark that holds them runs with at least as many held as its first
// argument says, and the runs with one come before those with 256.

// Holds the first `count` of the bench's secrets.
void holdBenchSecrets(int64_t count)
{
    for (int64_t i = 0; i < count; ++i)
        HV::Secrets::hold("Bench-secret-" + std::to_string(i) + "-x\"y");
}

// An engine's record as pjsip writes a SIP request it sends: a request line,
// headers and a body, about 4,000 bytes.
std::string sipRecord()
{
    std::string record = "TX 3998 bytes Request msg INVITE/cseq=7 (tdta0x5581c0) to UDP 127.0.0.1:5999:\n"
                         "INVITE sip:bob@sip.halvo.test SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 127.0.0.1:5070;rport;branch=z9hG4bKPj3c1e5b2a-8d7f\r\n"
                         "Max-Forwards: 70\r\n"
                         "From: <sip:alice@sip.halvo.test>;tag=a8c1f2d4-41b3\r\n"
                         "To: <sip:bob@sip.halvo.test>\r\n"
                         "Contact: <sip:alice@127.0.0.1:5070;ob>\r\n"
                         "Call-ID: 5e8f1d2c-3b4a-4c5d-9e6f-7a8b9c0d1e2f\r\n"
                         "CSeq: 7 INVITE\r\n"
                         "Route: <sip:127.0.0.1:5999;lr>\r\n"
                         "Allow: PRACK, INVITE, ACK, BYE, CANCEL, UPDATE, INFO, SUBSCRIBE, NOTIFY, REFER, MESSAGE\r\n"
                         "Content-Type: application/sdp\r\n\r\n"
                         "v=0\r\no=- 3911 3911 IN IP4 127.0.0.1\r\ns=pjmedia\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 4000 RTP/AVP 96 9 8 0 101\r\n";
    for (int payload = 0; record.size() < 3900; ++payload)
        record += "a=rtpmap:" + std::to_string(96 + payload % 32) + " opus/48000/2\r\na=fmtp:" +
                  std::to_string(96 + payload % 32) + " useinbandfec=1;maxaveragebitrate=" +
                  std::to_string(24000 + payload) + "\r\n";
    return record + "a=sendrecv\r\n";
}

// What the engine does with such a record (hideLineSecrets: the held secrets,
// then the user information), with 1 and with 256 secrets held, whole and as
// pjsip cuts a record at its buffer's end (arg 2: 1).
void engineRecordMask(benchmark::State& state)
{
    holdBenchSecrets(state.range(0));
    const std::string record = sipRecord();
    const bool cut = state.range(1) == 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(hideLineSecrets(record, cut));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}

// The held-secret pass alone on a line of the given size (a JSON message with
// escapes and percents, so that every spelling is read) that holds one of
// them.
void heldSecretsMask(benchmark::State& state)
{
    holdBenchSecrets(state.range(0));
    const std::string item = R"({"to":"sip:alice@host:5060","url":"https:\/\/h\/x%20y","n":"Bench-secret-0-x\"y"},)";
    std::string line;
    line.reserve(static_cast<std::size_t>(state.range(1)));
    while (line.size() + item.size() <= static_cast<std::size_t>(state.range(1)))
        line += item;
    for (auto _ : state)
        benchmark::DoNotOptimize(HV::Secrets::mask(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

// traceRecords once the program holds secrets, none of which the records
// hold: each record's message is searched for all of them.
void traceRecordsHoldingSecrets(benchmark::State& state)
{
    holdBenchSecrets(state.range(0));
    traceRecordsInto(state, state.range(1));
}

BENCHMARK(engineRecordMask)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(heldSecretsMask)->Args({1, 4 << 10})->Args({1, 1 << 20})->Unit(benchmark::kMicrosecond);
BENCHMARK(traceRecordsHoldingSecrets)->Args({1, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(engineRecordMask)->Args({256, 0})->Args({256, 1})->Unit(benchmark::kMicrosecond);
BENCHMARK(heldSecretsMask)->Args({256, 4 << 10})->Args({256, 1 << 20})->Unit(benchmark::kMicrosecond);
BENCHMARK(traceRecordsHoldingSecrets)->Args({256, 0})->Unit(benchmark::kMicrosecond);

// SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the log folder, then end the
// run as the signal would have. Called before any other thread starts: they
// all leave these signals to the watcher.
void removeOnStopSignals(const std::string& folder)
{
    sigset_t stops;
    ::sigemptyset(&stops);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaddset(&stops, signal);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops, folder] {
        int signal = 0;
        while (::sigwait(&stops, &signal) != 0) {
        }
        // The appender's threads may still add a file behind a pass.
        boost::system::error_code ec;
        for (int pass = 0; pass < 5 && boost::filesystem::exists(folder, ec); ++pass)
            boost::filesystem::remove_all(folder, ec);
        ::signal(signal, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        ::raise(signal);
    }).detach();
}

} // namespace

int main(int argc, char** argv)
{
    std::string folder = (boost::filesystem::temp_directory_path() / "hv-logging-bench-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        return 1;
    removeOnStopSignals(folder);
    // A reader that goes (`| head`) fails the writes, not the run: the
    // folder is still removed at the end.
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("HV_SOFTPHONE_LOG_DIR", folder.c_str(), 1);
    HV::SimpleLogger::initialize("LoggingBench");
    g_programsFile = HV::SimpleLogger::logger().getAllAppenders().front();
    g_unboundedFile = log4cplus::SharedAppenderPtr(new HV::DailyRollingFileAppender(
        folder + "/unbounded", {}, {}, HV::SimpleLogger::kFlushDelay, std::numeric_limits<std::uint64_t>::max()));
    g_unboundedFile->setLayout(std::make_unique<HV::LogLayout>());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    boost::system::error_code ec;
    // What never rolled is not worth its compression at the close.
    HV::SimpleLogger::logger().removeAllAppenders();
    boost::filesystem::remove(folder + "/unbounded", ec);
    g_unboundedFile = nullptr;
    HV::SimpleLogger::logger().addAppender(g_programsFile);
    g_programsFile = nullptr;
    HV::SimpleLogger::shutdown();
    boost::filesystem::remove_all(folder, ec);
    return 0;
}
