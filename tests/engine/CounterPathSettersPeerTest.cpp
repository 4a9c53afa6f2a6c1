// The "counterpath" phone's audio processing setters with the real SIP agent,
// with a private PulseAudio daemon and with no sound server at all: each
// answers true, again with the same value, and the phone reads back what was
// set, with no error.

#include "HVPulseAudioFixture.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

// Named for this file: the engine tests share one translation unit.
namespace CounterPathSettersPeerTest {

using HV::Test::EngineHarness;

struct Sound {
    static std::vector<std::string> lines()
    {
        return {"load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                "load-module module-sine-source source_name=mic frequency=440 rate=16000",
                "set-default-sink speakers", "set-default-source mic"};
    }
};

class CounterPathSettersTest : public HV::Test::PulseAudioSuite<Sound> {
protected:
    void TearDown() override
    {
        m_engine.closeInput();
        EXPECT_EQ(m_engine.waitForExit(), 0);
        EXPECT_EQ(HV::Test::sanitizerReports(m_root), "");
    }

    // The engine with the SIP agent installed beside it, on the private
    // daemon or on a sound server that is not there; its "counterpath" phone.
    std::string startPhone(bool soundServer)
    {
        EXPECT_TRUE(HV::Test::installEngine(m_root.file("bin"), "12.5.4"));
        EngineHarness::Options options = HV::Test::sandboxOptions(m_root, "", "counterpath-setters");
        options.program = m_root.file("bin") + "/12.5.4/HalvoSoftphone";
        options.environment["PULSE_SERVER"] =
            soundServer ? daemon()->server() : "unix:" + m_root.file("no-sound-server");
        EXPECT_TRUE(HV::Test::startEngine(m_engine, options, HV::Test::kEngineReady));
        return request("post", "softphone", "createPhone",
                       R"({"contextId":"c","version":"12.5.4","engine":"counterpath"})");
    }

    // The "response" of an answer as text ("true", "null", ...).
    std::string request(const std::string& verb, const std::string& objectId, const std::string& name,
                        const std::string& args = "")
    {
        const std::string id = std::to_string(++m_lastId);
        std::string body = R"({"id":")" + id + R"(","hostId":"h1","request":{"objectId":")" + objectId +
                           R"(","attrName":")" + name + R"(","verb":")" + verb + "\"";
        if (!args.empty())
            body += R"(,"args":)" + args;
        const std::string answer = HV::Test::answer(m_engine, body + "}}");
        const boost::property_tree::ptree tree = HV::Test::parseJson(answer);
        const auto response = tree.get_child_optional("response");
        if (!response)
            return "(none: " + answer + ")";
        return response->empty() && response->data().empty() ? "null" : response->data();
    }

    // Each setter twice with each value, from the value the phone starts with.
    void expectEverySetterAnswersTrue(const std::string& phone)
    {
        const struct {
            const char* setter;
            const char* property;
        } settings[] = {
            {"setSilenceSupression", "silenceSupression"},
            {"setAutoEchoCancellation", "autoEchoCancellation"},
            {"setAutoGainControl", "autoGainControl"},
        };
        for (const auto& s : settings) {
            SCOPED_TRACE(s.setter);
            const std::string initial = request("get", phone, s.property);
            ASSERT_TRUE(initial == "true" || initial == "false") << initial;
            const std::string other = initial == "true" ? "false" : "true";
            for (const std::string& value : {initial, initial, other, other, initial}) {
                SCOPED_TRACE(value);
                EXPECT_EQ(request("post", phone, s.setter, value), "true");
                EXPECT_EQ(request("get", phone, s.property), value);
                EXPECT_EQ(request("get", phone, "error"), "null");
            }
        }
    }

    HV::Test::TempDir m_root{"hv-counterpath-setters"};
    EngineHarness m_engine;
    int m_lastId = 0;
};

TEST_F(CounterPathSettersTest, WithASoundServerEverySetterAnswersTrue)
{
    const std::string phone = startPhone(true);
    ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
    expectEverySetterAnswersTrue(phone);
}

TEST_F(CounterPathSettersTest, WithoutASoundServerEverySetterAnswersTrue)
{
    const std::string phone = startPhone(false);
    ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
    expectEverySetterAnswersTrue(phone);
}

// The phone switches gain control off as it starts, and the SIP agent,
// whose engine has none, takes that as done; switching it on is refused (the
// phone answers true all the same, as the SDK's calls are not answered), and
// that refusal is the one warning of the run.
TEST_F(CounterPathSettersTest, GainControlOffIsDoneAndOnIsRefused)
{
    const std::string phone = startPhone(true);
    ASSERT_EQ(phone.rfind("phone-", 0), 0u) << phone;
    EXPECT_EQ(request("post", phone, "setAutoGainControl", "false"), "true");
    EXPECT_EQ(request("post", phone, "setAutoGainControl", "true"), "true");
    const std::string refused = "SIP agent: agc failed";
    EXPECT_TRUE(HV::Test::waitFor([&]() {
        return HV::Test::readLogFolder(m_root.file("logs")).find(refused) != std::string::npos;
    }));
    EXPECT_EQ(request("post", phone, "setAutoGainControl", "false"), "true");
    EXPECT_EQ(request("get", phone, "autoGainControl"), "false");
    m_engine.closeInput();
    ASSERT_EQ(m_engine.waitForExit(), 0);

    const std::vector<std::string> warnings = HV::Test::warningRecords(HV::Test::readLogFolder(m_root.file("logs")));
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings.front().find(refused), std::string::npos) << warnings.front();
}

} // namespace CounterPathSettersPeerTest
