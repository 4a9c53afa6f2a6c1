// Every test program works in folders of its own, whatever folders the
// runner's environment names: a run of this program leaves the runner's
// home, XDG and temporary folders as they were.

#include "HVPlatform.h"
#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

bool isBelow(const boost::filesystem::path& path, const std::string& folder)
{
    return !folder.empty() && path.string().rfind(folder + "/", 0) == 0;
}

// What the product's code makes for this user: the data folder (its logs)
// and the private folder (the home folder's when no runtime folder is named).
TEST(OwnFoldersTest, TheProductsFoldersAreBelowTheProgramsOwnFolder)
{
    const char* own = std::getenv("HV_TEST_TMPDIR");
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(isBelow(productDataDir(), own)) << productDataDir();
    HV::FolderFault fault;
    const boost::filesystem::path privateFolder = HV::Platform::privateDir(fault);
    EXPECT_TRUE(isBelow(privateFolder, own)) << privateFolder << " " << fault;
}

TEST(OwnFoldersTest, ARunLeavesTheRunnersFoldersAsTheyWere)
{
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const HV::Test::TempDir runner("hv-runner");
    const std::vector<const char*> folders = {"home", "data", "config", "cache", "state", "runtime", "tmp"};
    for (const char* folder : folders)
        runner.makeFolder(folder);
    using Environment = std::map<std::string, std::optional<std::string>>;
    const struct {
        const char* name;
        Environment environment;
    } cases[] = {
        {"only HOME set",
         {{"HOME", runner.file("home")},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt},
          {"XDG_RUNTIME_DIR", std::nullopt},
          {"TMPDIR", std::nullopt}}},
        {"every folder named",
         {{"HOME", runner.file("home")},
          {"XDG_DATA_HOME", runner.file("data")},
          {"XDG_CONFIG_HOME", runner.file("config")},
          {"XDG_CACHE_HOME", runner.file("cache")},
          {"XDG_STATE_HOME", runner.file("state")},
          {"XDG_RUNTIME_DIR", runner.file("runtime")},
          {"TMPDIR", runner.file("tmp")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HV::Test::ChildOptions options;
        options.argv = {self, "--gtest_filter=OwnFoldersTest.TheProductsFoldersAreBelowTheProgramsOwnFolder"};
        options.environment = c.environment;
        // A program of its own, as CTest starts it.
        options.environment["HV_TEST_TMPDIR"] = std::nullopt;
        const HV::Test::CommandOutcome run = HV::Test::runCommand(options);
        EXPECT_EQ(run.exitStatus, std::optional<int>(0)) << run.error << run.output;
        for (const char* folder : folders)
            EXPECT_TRUE(std::filesystem::is_empty(runner.file(folder))) << folder;
    }
}

} // namespace
