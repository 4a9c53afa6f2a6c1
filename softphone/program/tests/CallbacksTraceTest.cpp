// The trace entries of the callback set, with the logger set up for real in a
// temporary log folder and a capturing appender beside its file appender.
#include "HVCallbacksFixture.h"
#include "HVSimpleLogger.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <stdlib.h>

#include <mutex>
#include <sstream>

namespace {

using namespace HV::Test;

// Keeps only the messages of trace records whose source file path contains HVCore. The list is
// guarded by a mutex because records can arrive from any thread.
class CapturingAppender : public log4cplus::Appender {
public:
    // log4cplus expects derived appenders to call destructorImpl in their own destructor, so the
    // appender is closed while the derived part still exists.
    ~CapturingAppender() override { destructorImpl(); }
    void close() override {}

    std::vector<std::string> traces()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy taken under the lock, so callers never read the list while it is being
        // appended to.
        return m_traces;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        if (event.getLogLevel() != log4cplus::TRACE_LOG_LEVEL || event.getFile().find("HVCore") == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_traces.push_back(event.getMessage());
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_traces;
};

class CallbacksTraceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (boost::filesystem::temp_directory_path() / "hv-trace-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder. It returns null on
        // failure, which makes the assertion stop the suite's setup.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        s_logDir = new std::string(pattern);
        ::setenv("HV_SOFTPHONE_LOG_DIR", pattern.c_str(), 1);
        // The log folder variable is set before initialize, so the logger's file goes into the
        // temporary folder.
        HV::SimpleLogger::initialize("CallbacksTraceTest");
        HV_LOG_INFO("trace test starts"); // the file's header goes out with the first record
    }
    static void TearDownTestSuite()
    {
        HV::SimpleLogger::shutdown();
        boost::system::error_code ignored;
        // Errors during removal are ignored so that cleanup never fails the suite.
        boost::filesystem::remove_all(*s_logDir, ignored);
        delete s_logDir;
    }

    void SetUp() override
    {
        capture = new CapturingAppender;
        // SharedAppenderPtr takes ownership of capture. The raw pointer stays usable while the
        // logger holds it, until TearDown removes it.
        HV::SimpleLogger::logger().addAppender(log4cplus::SharedAppenderPtr(capture));
        env = makeEnvironment(journal);
        callbacks = getCallbacks(env);
    }
    void TearDown() override
    {
        // Queued handlers run first, so their traces reach capture before it is removed.
        entriesAfterQueuedWork(journal);
        HV::SimpleLogger::logger().removeAppender(log4cplus::SharedAppenderPtr(capture));
    }

    // Streams a pointer the same way the traces print manager addresses, so the expected strings
    // match.
    static std::string address(const void* pointer)
    {
        std::ostringstream out;
        out << pointer;
        return out.str();
    }

    static inline std::string* s_logDir = nullptr;
    CapturingAppender* capture = nullptr;
    Journal journal;
    HV::EnvironmentManager::Environment env;
    HV::Engine::Callbacks callbacks;
};

TEST_F(CallbacksTraceTest, EachHandlerTracesItsNamedValues)
{
    const std::string deviceManager = address(env.m_deviceManager.get());
    const std::string callManager = address(env.m_callManager.get());
    const std::string accountManager = address(env.m_accountManager.get());

    callbacks.captureDeviceVolumeChanged(3, 70, true);
    callbacks.playbackDeviceVolumeChanged(3, 20, false);
    callbacks.ptimeChanged();
    callbacks.silenceSupressionChanged();
    callbacks.devicesChanged();
    HV::Engine::CallInfo info;
    info.from = "sip:a@halvo.test";
    info.to = "sip:b@halvo.test";
    // This info has no registrar, so its trace omits the registrar part; the second call adds it.
    callbacks.incomingCall(info);
    info.registrarAddress = "127.0.0.1:5060";
    callbacks.incomingCall(info);
    callbacks.registrationFailure(5, HV::Status(HV::Status::Code::RegistrationFailed, "403"));
    callbacks.acceptedCall(8);
    // The engine is replaced before networkChanged, so the trace shows this engine's address.
    env.m_engine = boost::make_shared<JournalEngine>(journal, "e");
    callbacks.networkChanged();
    entriesAfterQueuedWork(journal);

    const std::vector<std::string> expected = {
        "[] -> (deviceManager = " + deviceManager + ", deviceId = 3, volume = 70, isMuted = 1)",
        "[] -> (deviceManager = " + deviceManager + ", deviceId = 3, volume = 20, isMuted = 0)",
        "[] -> (deviceManager = " + deviceManager + ")",
        "[] -> (deviceManager = " + deviceManager + ")",
        "[] -> (deviceManager = " + deviceManager + ")",
        "[] -> (callManager = " + callManager + ", info = sip:a@halvo.test to sip:b@halvo.test)",
        "[] -> (callManager = " + callManager +
            ", info = sip:a@halvo.test to sip:b@halvo.test, registrar=127.0.0.1:5060)",
        "[] -> (accountManager = " + accountManager + ", accountId = 5, error = code=10, details=\"403\")",
        "[] -> (callManager = " + callManager + ", callId = 8)",
        "[] -> (env.m_engine = " + address(env.m_engine.get()) + ")",
    };
    EXPECT_EQ(capture->traces(), expected);
    // Each of the ten raises also writes exactly one journal entry.
    EXPECT_EQ(journal.entries.size(), expected.size());
}

} // namespace
