// Every program of the suite raises its soft limit of open descriptors to the
// hard limit as it starts. Each is started under a soft limit of 256 and a
// hard limit of 1024, and its limits are read while it runs or once it has
// ended (a process not yet reaped keeps them).

#include "HVBuildTree.h"
#include "HVServiceTestSupport.h"
#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The soft limit of open descriptors of a process; -1 when it cannot be read.
long softDescriptorLimit(pid_t pid)
{
    const char* const field = "Max open files";
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream values(line.substr(std::strlen(field)));
            long soft = -1;
            values >> soft;
            return soft;
        }
    }
    return -1;
}

TEST(DescriptorLimitTest, EveryProgramRaisesItsSoftLimitToTheHardLimit)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_max, 1024u);
    const std::string engine = HV::Test::builtEngine();
    std::vector<std::pair<std::string, std::string>> programs = {
        {"engine", engine},
        {"SIP agent", (std::filesystem::path(engine).parent_path() / "HalvoSoftphoneSipAgent").string()},
        {"service", HV::Test::builtFile(HV_SERVICE_PROGRAM)},
        {"supervisor", HV::Test::builtFile(HV_SUPERVISOR_PROGRAM)},
    };
    // A build without the desktop's libraries has no tray.
    const std::string tray = HV::Test::builtFile(HV_TRAY_PROGRAM);
    if (std::filesystem::path(tray).filename() == "HalvoSoftphoneTray")
        programs.emplace_back("tray", tray);

    for (const auto& [name, program] : programs) {
        SCOPED_TRACE(name);
        HV::Test::TempDir root("hv-descriptors");
        for (const char* folder : {"run", "logs", "bin", "data", "home", "work"})
            root.makeFolder(folder);
        HV::Test::ChildOptions options;
        options.argv = {"prlimit", "--nofile=256:1024", "--", program};
        options.environment = {{"XDG_RUNTIME_DIR", root.file("run")},
                               {"HV_SOFTPHONE_LOG_DIR", root.file("logs")},
                               {"__HV_PRODUCT_BIN_DIR", root.file("bin")},
                               {"__HV_PRODUCT_INSTALLATION_DIR", root.file("work")},
                               {"XDG_DATA_HOME", root.file("data")},
                               {"HOME", root.file("home")},
                               {"HV_SOFTPHONE_CI", "1"},
                               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
        options.workingDirectory = root.file("work");
        options.outputPath = root.file("output.txt");
        HV::Test::ChildProcess process;
        ASSERT_TRUE(process.start(options));
        EXPECT_TRUE(HV::Test::waitFor([&] { return softDescriptorLimit(process.pid()) == 1024; }))
            << softDescriptorLimit(process.pid()) << "\n" << process.describe();
        process.stop();
    }
}

} // namespace
