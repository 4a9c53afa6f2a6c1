/*
 * Runs sipp as a child process for tests. Sipp::start picks free loopback ports and builds sipp's
 * command line from SippOptions; for a scenario that waits for calls, it returns only once the SIP
 * port is bound. Sipp::finish then waits for the exit and judges the run by its exit status. Each
 * run logs to a temporary folder of its own, which messages(), errors() and describe() read back,
 * and the destructor stops any sipp still running.
 */
#include "HVTestSipp.h"

#include "HVTestFiles.h"

namespace HV::Test {

std::string sippScenario(const std::string& name)
{
    return testsSourceDir() + "/peers/sipp/" + name;
}

Sipp::~Sipp()
{
    process_.stop();
}

::testing::AssertionResult Sipp::start(SippOptions options)
{
    // Refused while a sipp is running, so that run's ports and folder are left as they are.
    if (process_.pid() != 0)
        return ::testing::AssertionFailure() << "sipp already started";
    options_ = std::move(options);
    folder_ = std::make_unique<TempDir>("hv-sipp");
    sipPort_ = freeLoopbackPort(Transport::Udp);
    // sipp binds the media port and the ports after it for RTCP and video.
    mediaPort_ = freeLoopbackPort({{Transport::Udp, 0}, {Transport::Udp, 1}, {Transport::Udp, 2}, {Transport::Udp, 3}});
    std::uint16_t controlPort = freeLoopbackPort(Transport::Udp);
    // If any of the three lookups returns 0, sipp is not run.
    if (!sipPort_ || !mediaPort_ || !controlPort)
        return ::testing::AssertionFailure() << "no free loopback port for sipp";

    std::vector<std::string> argv = {"sipp"};
    if (!options_.remote.empty())
        argv.push_back(options_.remote);
    auto add = [&argv](std::initializer_list<std::string> items) { argv.insert(argv.end(), items); };
    // The time-out is scaled and cut to whole seconds: if scaled gives 60 s, sipp gets "-timeout
    // 60s". -timeout_error makes hitting it a failure.
    add({"-sf", options_.scenario, "-i", options_.local, "-bind_local", "-p", std::to_string(sipPort_), "-mp",
         std::to_string(mediaPort_), "-cp", std::to_string(controlPort), "-m", std::to_string(options_.calls),
         "-nostdin", "-timeout",
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(scaled(options_.timeout)).count()) + "s",
         "-timeout_error", "-trace_msg", "-message_file", folder_->file("messages.log"), "-trace_err", "-error_file", folder_->file("errors.log")});
    if (!options_.service.empty())
        add({"-s", options_.service});
    if (!options_.authUser.empty())
        add({"-au", options_.authUser});
    if (!options_.authPassword.empty())
        add({"-ap", options_.authPassword});
    // One -key pair per entry, in the map's key order.
    for (const auto& [name, value] : options_.keys)
        add({"-key", name, value});
    // extraArguments come last, after every option built above.
    argv.insert(argv.end(), options_.extraArguments.begin(), options_.extraArguments.end());

    ChildOptions child;
    child.argv = std::move(argv);
    child.workingDirectory = folder_->path();
    child.outputPath = folder_->file("sipp.out");
    // HOME is the run's folder, so files sipp keeps under HOME stay in that folder.
    child.environment["HOME"] = folder_->path();
    if (auto started = process_.start(std::move(child)); !started)
        return started;
    // A scenario that calls out needs no readiness check. One that waits for calls is ready only
    // once its process holds the UDP SIP port.
    if (options_.remote.empty())
        return process_.waitForPort(Transport::Udp, sipPort_, std::chrono::seconds(10));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Sipp::finish()
{
    // The object counts as started if it has a pid or a known exit status.
    if (process_.pid() == 0 && !process_.exitStatus())
        return ::testing::AssertionFailure() << "sipp not started";
    // The wait is sipp's own time-out plus a 5 s margin.
    auto status = process_.waitForExit(options_.timeout + std::chrono::seconds(5));
    if (!status) {
        process_.stop();
        return ::testing::AssertionFailure() << "sipp did not end in time: " << describe();
    }
    process_.stop();
    if (*status != 0)
        return ::testing::AssertionFailure() << "sipp failed: " << describe();
    return ::testing::AssertionSuccess();
}

std::string Sipp::messages() const
{
    std::string text;
    if (folder_)
        readTextFile(folder_->file("messages.log"), text);
    return text;
}

std::string Sipp::errors() const
{
    std::string text;
    if (folder_)
        readTextFile(folder_->file("errors.log"), text);
    return text;
}

std::string Sipp::describe() const
{
    std::string text = process_.describe();
    std::string unexpected = errors();
    if (!unexpected.empty())
        text += "\n--- unexpected messages ---\n" + unexpected.substr(unexpected.size() > 4096 ? unexpected.size() - 4096 : 0);
    return text;
}

::testing::AssertionResult runSipp(const SippOptions& options)
{
    // The local Sipp stops its process when it goes out of scope, however this function returns.
    Sipp sipp;
    if (auto started = sipp.start(options); !started)
        return started;
    return sipp.finish();
}

} // namespace HV::Test
