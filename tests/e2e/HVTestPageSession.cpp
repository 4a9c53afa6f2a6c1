/*
 * Starts and stops what a PageSession runs. start brings up, in order, kamailio, the installed
 * engine, the service, the page and the phone, and returns at the first failure. stop closes the
 * page before ending the service, then checks the exit status and sanitizer reports; the
 * destructor calls it, so it may run twice.
 */
#include "HVBuildTree.h"
#include "HVTestPageSession.h"

#include "HVServiceTestSupport.h"

#include <chrono>

namespace HV::Test {

PageSession::PageSession(const std::string& name, const std::string& channel,
                         std::chrono::milliseconds pageReadTimeout)
    : root(name), page(channel, pageReadTimeout)
{
}

PageSession::~PageSession()
{
    stop();
}

void PageSession::stop(std::chrono::seconds patience)
{
    // The page closes on every call, even when the service never started (pid 0) or was stopped
    // already.
    page.close();
    if (service.pid() == 0 || m_stopped)
        return;
    // Set before waiting, so the destructor's later stop does not wait or check again, even after
    // a failed exit.
    m_stopped = true;
    service.closeInput();
    const std::optional<int> exit = service.waitForExit(patience + leakCheckAllowance());
    EXPECT_EQ(exit, std::optional<int>(0))
        << (exit ? std::string() : stuckProgram(service.pid(), root.file("logs/HalvoSoftphoneService")));
    EXPECT_EQ(sanitizerReports(root), "");
}

::testing::AssertionResult PageSession::start(const Options& options)
{
    kamailio = std::make_unique<Kamailio>(options.users, options.tls);
    if (auto started = kamailio->start(); !started)
        return started;

    EngineHarness::Options serviceOptions = sandboxOptions(root, HV::Test::builtFile(HV_SERVICE_PROGRAM), "");
    if (!installEngine(root.file("bin"), "12.5.4"))
        return ::testing::AssertionFailure() << "the engine could not be installed";
    serviceOptions.environment["__HV_SOFTPHONE_IDENTIFIER"] = std::nullopt;
    serviceOptions.environment["__HV_PRODUCT_INSTALLATION_DIR"] = root.file("work");
    serviceOptions.environment["HV_SOFTPHONE_CI"] = "1";
    serviceOptions.environment["HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT"] = std::nullopt;
    if (options.tls == KamailioTls::On) {
        serviceOptions.environment["SSL_CERT_FILE"] = kamailio->caFile();
        serviceOptions.environment["SSL_CERT_DIR"] = std::nullopt;
    }
    // The suite's own entries come last and so override the values set above.
    for (const auto& [name, value] : options.environment)
        serviceOptions.environment[name] = value;
    if (auto started = startService(service, serviceOptions); !started)
        return started;

    if (auto opened = page.open(); !opened)
        return opened;
    phone = page.post("softphone", "createPhone",
                      R"({"contextId":"page-1","version":"12.5.4","engine":")" + options.engine + R"("})");
    // Only an answer starting with "phone-" counts; otherwise phone is emptied, which
    // PageSuite::SetUp reads as a suite that did not start.
    if (phone.rfind("phone-", 0) == 0)
        return ::testing::AssertionSuccess();
    const std::string answer = phone;
    phone.clear();
    return ::testing::AssertionFailure() << answer << "\n" << page.describe();
}

} // namespace HV::Test
