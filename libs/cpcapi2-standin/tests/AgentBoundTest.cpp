// The SIP agent's request bound: made of what a request may legitimately wait
// for, from the resolver's settings as the C library reads them.

#include "HVAgentBound.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

namespace Agent = HV::Standin::Agent;
using namespace std::chrono_literals;

// An environment variable set for the object's life.
class Variable {
public:
    Variable(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value, 1);
    }
    ~Variable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// One lookup asks each name of each server in turn, `attempts` rounds; with
// A and AAAA one after the other, twice that.
TEST(AgentBoundTest, ALookupWaitsForEveryTryTheResolverMakes)
{
    const struct {
        Agent::ResolverSettings settings;
        std::chrono::milliseconds lookup;
    } cases[] = {
        {{30, 4, 1, 0, false}, 120s},
        {{1, 1, 1, 0, false}, 1s},
        {{5, 2, 3, 0, false}, 30s},
        {{2, 1, 1, 2, false}, 6s},
        {{2, 3, 2, 0, true}, 24s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lookup.count());
        EXPECT_EQ(Agent::nameLookupBound(c.settings), c.lookup);
        EXPECT_EQ(Agent::requestBound(c.settings), c.lookup * Agent::kLookupsPerRequest + Agent::kStackTimeout);
    }
}

// The settings are read as the C library reads them, RES_OPTIONS and
// LOCALDOMAIN included; the bound follows them.
TEST(AgentBoundTest, TheResolversOwnSettingsAreRead)
{
    const Variable options("RES_OPTIONS", "timeout:7 attempts:3 single-request");
    const Variable domains("LOCALDOMAIN", "a.halvo.test b.halvo.test");
    const Agent::ResolverSettings read = Agent::ResolverSettings::current();
    EXPECT_EQ(read.timeoutSeconds, 7u);
    EXPECT_EQ(read.attempts, 3u);
    EXPECT_GE(read.servers, 1u);
    EXPECT_EQ(read.searchDomains, 2u);
    EXPECT_TRUE(read.oneFamilyAtATime);
    EXPECT_EQ(Agent::requestBound(), Agent::requestBound(read));
    const std::string described = Agent::describeRequestBound(read);
    EXPECT_NE(described.find(std::to_string(Agent::nameLookupBound(read).count() / 1000) + " s"), std::string::npos)
        << described;
}

} // namespace
