// A SIP agent for tests, installed in place of HalvoSoftphoneSipAgent: it
// speaks the agent's protocol (HVAgentProtocol.h) on its standard output and
// answers every request done at once, with one microphone, one speaker and
// PCMU, and an account registered from 127.0.0.1:5060. The file that
// $HV_TEST_SIP_AGENT_SCRIPT names changes that for one request, which takes
// the file away:
//   stall <operation>            the request is never answered: the thread
//                                that runs the requests waits for good
//   slow <operation> <seconds>   the request thread works that long (it
//                                wakes every 20 ms), then answers
//   spin <operation>             the request thread loops for good without a
//                                system call

#include "HVAgentProtocol.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using HV::Standin::Agent::Fields;

constexpr int kSocket = 1;

std::mutex g_writeMutex;

void send(const Fields& frame)
{
    std::lock_guard<std::mutex> lock(g_writeMutex);
    HV::Standin::Agent::writeFrame(kSocket, frame);
}

// The script's mode for this operation, taken from the file; empty for none.
std::string takeScript(const std::string& operation, unsigned& seconds)
{
    const char* path = std::getenv("HV_TEST_SIP_AGENT_SCRIPT");
    if (!path || !*path)
        return {};
    std::ifstream file(path);
    std::string mode;
    std::string scripted;
    if (!(file >> mode >> scripted) || scripted != operation)
        return {};
    file >> seconds;
    ::unlink(path);
    return mode;
}

Fields valuesOf(const std::string& operation, const Fields& arguments)
{
    if (operation == "devices")
        return {"50", "0", "50", "0", "0", "Microphone", "1", "0", "1", "Speakers", "0", "1"};
    if (operation == "codecs")
        return {"PCMU/8000/1", "128"};
    if (operation == "register")
        send({"E", "registered", HV::Standin::Agent::field(arguments, 0), "127.0.0.1:5060"});
    return {};
}

} // namespace

int main()
{
    ::signal(SIGPIPE, SIG_IGN);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    send({"E", "ready"});

    Fields frame;
    while (HV::Standin::Agent::readFrame(kSocket, frame)) {
        if (frame.size() < 3 || frame[0] != "Q")
            return 1;
        const std::string& operation = frame[2];
        unsigned seconds = 0;
        const std::string mode = takeScript(operation, seconds);
        if (mode == "stall") {
            for (;;)
                ::pause();
        }
        if (mode == "spin") {
            for (volatile unsigned long turns = 0;; turns = turns + 1) {
            }
        }
        if (mode == "slow") {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Fields answer{"A", frame[1], "0"};
        const Fields values = valuesOf(operation, Fields(frame.begin() + 3, frame.end()));
        answer.insert(answer.end(), values.begin(), values.end());
        send(answer);
        if (operation == "quit")
            break;
    }
    return 0;
}
