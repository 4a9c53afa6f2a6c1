#pragma once

#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"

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
        m_isAdded = ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) &&
                    ip({"link", "set", name + "p", "up"}) && ip({"addr", "add", address, "dev", name}) &&
                    ip({"link", "set", name, "up"});
    }
    ~AddedInterface() { ip({"link", "del", m_name}); }
    AddedInterface(const AddedInterface&) = delete;
    AddedInterface& operator=(const AddedInterface&) = delete;

    bool isAdded() const { return m_isAdded; }

private:
    static bool ip(std::vector<std::string> args)
    {
        args.insert(args.begin(), "ip");
        const auto outcome = runCommand({args, {}, {}, {}});
        return outcome.exitStatus == std::optional<int>(0);
    }

    std::string m_name;
    bool m_isAdded = false;
};

} // namespace HV::Test
