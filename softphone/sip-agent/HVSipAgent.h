#pragma once

// The SIP agent: the PJSIP engine in a process of its own, driven by the SDK
// stand-in over one socket (HVAgentProtocol.h). Requests run one at a time on
// the thread that calls run(), the process's main thread; the engine's events
// are written from pjsua's threads as they arise.

#include "HVAgentProtocol.h"
#include "HVPJSIPEngine.h"

#include <boost/shared_ptr.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace HV {

class SipAgent {
public:
    explicit SipAgent(int fd);

    // Starts the engine, says "ready" (or "failed"), then answers requests
    // until "quit" (the engine is shut down, then answered) or the end of the
    // socket. The process's exit code.
    int run();

private:
    using Fields = Standin::Agent::Fields;
    // Values of a done request, or the failure's text.
    struct Outcome {
        bool done = true;
        Fields values;
    };
    using Operation = std::function<Outcome(const Fields& arguments)>;

    void send(const Fields& frame);
    void event(Fields fields);
    Engine::Callbacks callbacks();
    std::map<std::string, Operation> operations();

    // The stand-in's account handle of an engine account; "0" for none.
    std::string handleOf(int accountId);
    std::optional<int> accountOf(unsigned handle);

    Outcome registerAccount(const Fields& arguments);
    Outcome unregisterAccount(const Fields& arguments);
    Outcome acceptCall(const Fields& arguments);
    static Outcome setLogLevel(const Fields& arguments);
    Outcome devices();
    Outcome codecs();

    const int m_fd;
    std::mutex m_writeMutex;
    std::mutex m_accountsMutex;
    std::map<unsigned, int> m_accounts; // stand-in handle -> engine account id
    bool m_devicesListed = false;
    boost::shared_ptr<PJSIPEngine> m_engine;
};

} // namespace HV
