#pragma once

#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace HV::Test {

// Whether this program runs in a network namespace of its own, entered before
// main() starts a thread. Every test program that includes this header runs
// there, so that port 8083 and the addresses are its own; its tests fail
// when this is false.
inline const bool g_privateNetwork = enterPrivateNetwork();

// A veth pair in the test's namespace whose near end gets an IPv4 address and
// comes up: a new interface for the engine's network monitor. Removed with
// the object.
class AddedInterface {
public:
    AddedInterface(const std::string& name, const std::string& address) : m_name(name)
    {
        m_failure = ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
        for (std::vector<std::string> step : {std::vector<std::string>{"link", "set", name + "p", "up"},
                                              {"addr", "add", address, "dev", name},
                                              {"link", "set", name, "up"}}) {
            if (m_failure.empty())
                m_failure = ip(std::move(step));
        }
    }
    ~AddedInterface() { ip({"link", "del", m_name}); }
    AddedInterface(const AddedInterface&) = delete;
    AddedInterface& operator=(const AddedInterface&) = delete;

    // Fails with the ip command that failed and what it said.
    ::testing::AssertionResult isAdded() const
    {
        if (m_failure.empty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << m_failure;
    }

private:
    // The command and its output when it failed; empty when it succeeded.
    static std::string ip(std::vector<std::string> args)
    {
        args.insert(args.begin(), "ip");
        const auto outcome = runCommand({args, {}, {}, {}});
        if (outcome.exitStatus == std::optional<int>(0))
            return {};
        std::string text;
        for (const std::string& arg : args)
            text += arg + " ";
        return text + "failed: " + outcome.error + outcome.output;
    }

    std::string m_name;
    std::string m_failure;
};

} // namespace HV::Test
