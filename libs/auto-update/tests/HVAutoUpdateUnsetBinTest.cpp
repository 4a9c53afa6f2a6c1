/*
 * Runs the installed-version lookup with no bin folder handed down, under the shared environment
 * that unsets that variable before the logger starts. The test builds version folders and an
 * unrelated folder in a private folder and switches the current folder to it. It then calls the
 * lookup by "." and by absolute path and restores the current folder. Only after that does it
 * check the results and that every folder is still there.
 */
#include "HVAutoUpdate.h"
#include "HVAutoUpdateTestSupport.h"

#include "HVPlatform.h"

namespace fs = boost::filesystem;
using HVTest::fileListText;
using HVTest::writeFile;

namespace {

// Registered during static initialisation so gtest runs SetUp before any test; false makes it
// unset the bin folder variable.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new HVTest::VersionEnvironment(false));

} // namespace

// Without a bin folder handed down, the bin folder is the current folder: its
// subfolders are listed but never removed.
TEST(AutoUpdateWithoutBinFolder, NeverRemovesFoldersOfTheCurrentFolder)
{
    ASSERT_EQ(productBinDir(), fs::path("."));
    const fs::path folder = HVTest::makePrivateFolder("hv-auto-update-cwd");
    writeFile(folder / "2.0.0" / "a.txt", "abc");
    writeFile(folder / "2.0.0" / "filelist.txt", fileListText({{"3", "a.txt"}}));
    writeFile(folder / "1.2.3" / "a.txt", "abc");
    writeFile(folder / "documents" / "letter.txt", "keep me");
    fs::create_directories(folder / "9.9.9");

    // Restored before the checks and before the private folder is removed at the end.
    const fs::path saved = fs::current_path();
    fs::current_path(folder);
    const std::list<std::string> relative = HV::AutoUpdate::findInstalledApplications(".");
    const std::list<std::string> absolute = HV::AutoUpdate::findInstalledApplications(folder.string());
    const bool valid = HV::AutoUpdate::isValidApplication("2.0.0");
    fs::current_path(saved);

    EXPECT_EQ(relative, std::list<std::string>{"2.0.0"});
    EXPECT_EQ(absolute, std::list<std::string>{"2.0.0"});
    EXPECT_TRUE(valid);
    for (const char* name : {"2.0.0", "1.2.3", "documents", "9.9.9"})
        EXPECT_TRUE(fs::is_directory(folder / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(folder / "documents" / "letter.txt"));
    fs::remove_all(folder);
}
