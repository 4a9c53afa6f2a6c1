// The supervisor's single-instance lock, its choice of version folder, the
// first installation from the package of its installation folder, and its
// reaction to status bodies.

#include "HVSupervisor.h"
#include "HVTestChildProcess.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

// The product and bin folders are computed once per process: set them first.
HV::Test::TempDir g_root("hv-supervisor");
// Runs during static initialisation, before any test; g_root is defined above it, so in this
// translation unit it is built first.
const bool g_environment = [] {
    ::setenv("XDG_DATA_HOME", g_root.makeFolder("data").c_str(), 1);
    ::setenv("__HV_PRODUCT_BIN_DIR", g_root.file("bin").c_str(), 1);
    ::setenv("HV_SOFTPHONE_LOG_DIR", g_root.file("logs").c_str(), 1);
    return true;
}();

std::string bin()
{
    return g_root.file("bin");
}

std::string installation()
{
    return g_root.makeFolder("installation");
}

// Only the folder's own entries, not those of subfolders, sorted so that comparisons do not depend
// on directory order.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (fs::directory_iterator entry(folder), end; entry != end; ++entry)
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SupervisorTest : public ::testing::Test {
protected:
    // Each test starts from an empty bin folder, because other tests install versions into it.
    void SetUp() override
    {
        fs::remove_all(bin());
        fs::create_directories(bin());
    }

    // The version folder is created first so that installFakeVersion can fill it.
    bool install(const std::string& version)
    {
        fs::create_directories(bin() + "/" + version);
        return HV::Test::installFakeVersion(bin() + "/" + version);
    }

    boost::asio::io_context m_io;
};

TEST_F(SupervisorTest, OneInstanceHoldsTheLockAndASecondIsRefused)
{
    // Both supervisors ask for the same lock; only the first one constructed gets it.
    HV::Supervisor first(m_io, installation());
    HV::Supervisor second(m_io, installation());
    EXPECT_TRUE(first.isRegistered());
    EXPECT_FALSE(second.isRegistered());
    EXPECT_TRUE(fs::exists(g_root.file("data") + "/Halvo/HalvoSoftphone-10.0/supervisor.lock"));
}

TEST_F(SupervisorTest, TheHighestValidVersionIsChosenAndInvalidFoldersAreDeleted)
{
    HV::Supervisor supervisor(m_io, installation());
    ASSERT_TRUE(install("12.5.4"));
    ASSERT_TRUE(install("12.10.0"));
    ASSERT_TRUE(install("12.9.0"));
    // Does not fit a 32-bit number: version number 0.
    ASSERT_TRUE(install("99999999999.0.0"));
    // Missing a listed file; a malformed list; not a version; a plain file.
    ASSERT_TRUE(install("12.6.0"));
    // Without its engine file, the version no longer matches its own file list.
    fs::remove(bin() + "/12.6.0/engine");
    fs::create_directories(bin() + "/12.7.0");
    // 15 bytes with control characters, then a 100000-character line: a file list that cannot be
    // read.
    ASSERT_TRUE(HV::Test::writeTextFile(bin() + "/12.7.0/filelist.txt",
                                        std::string("---\n\x01\x02 garbage\n", 15) + std::string(100000, 'x') + "\n"));
    ASSERT_TRUE(install("backup"));
    ASSERT_TRUE(HV::Test::writeTextFile(bin() + "/notes.txt", "kept"));

    // The versions are ordered by number, not by text: 99999999999 overflows and counts as 0, so
    // it comes first, and 12.9.0 comes before 12.10.0.
    const std::list<std::string> versions = supervisor.listInstalledVersions(bin());
    EXPECT_EQ(std::vector<std::string>(versions.begin(), versions.end()),
              (std::vector<std::string>{"99999999999.0.0", "12.5.4", "12.9.0", "12.10.0"}));
    // The folders 12.6.0, 12.7.0 and backup are gone from disk, while the plain file notes.txt
    // stays.
    EXPECT_EQ(entries(bin()), (std::vector<std::string>{"12.10.0", "12.5.4", "12.9.0", "99999999999.0.0", "notes.txt"}));
    // The highest version, 12.10.0, is chosen, not the one listed last by text.
    EXPECT_EQ(supervisor.binDirProvider(bin()), fs::path(bin()) / "12.10.0");
}

TEST_F(SupervisorTest, AnEmptyBinFolderIsFilledFromThePackageOfTheInstallationFolderNeverTheCurrentOne)
{
    HV::Supervisor supervisor(m_io, installation());
    // The current folder holds a package of its own, which must not count.
    const std::string elsewhere = g_root.makeFolder("elsewhere");
    ASSERT_TRUE(HV::Test::writeTextFile(g_root.file("HalvoSoftphone"), "engine program", 0755));
    ASSERT_TRUE(HV::Test::writeTextFile(g_root.file("HalvoSoftphoneService"), "decoy program", 0755));
    // One package goes in the installation folder and a decoy package in the folder that becomes
    // current.
    for (const auto& [folder, program] : {std::pair(installation(), std::string("HalvoSoftphone")),
                                          std::pair(elsewhere, std::string("HalvoSoftphoneService"))}) {
        const auto packed = HV::Test::runCommand({{"bash", HV::Test::sourceDir() + "/scripts/make-package.sh",
                                                   folder + "/HalvoSoftphone-Win.zip", g_root.file(program)},
                                                  {}, {}, {}});
        ASSERT_EQ(packed.exitStatus, std::optional<int>(0)) << packed.output;
    }

    const fs::path previous = fs::current_path();
    // With the decoy's folder current, only the supervisor's installation folder may supply the
    // package.
    fs::current_path(elsewhere);
    const fs::path chosen = supervisor.binDirProvider(bin());
    // The second look finds the folder and does not unpack again.
    fs::remove(installation() + "/HalvoSoftphone-Win.zip");
    const fs::path again = supervisor.binDirProvider(bin());
    fs::current_path(previous);

    // The package from the installation folder unpacks as 12.5.4.
    EXPECT_EQ(chosen, fs::path(bin()) / "12.5.4");
    EXPECT_EQ(again, chosen);
    EXPECT_EQ(entries(bin() + "/12.5.4"), (std::vector<std::string>{"HalvoSoftphone", "filelist.txt"}));
    // The unpacked program keeps its owner execute bit.
    EXPECT_EQ(fs::status(bin() + "/12.5.4/HalvoSoftphone").permissions() & fs::owner_exe, fs::owner_exe);
}

TEST_F(SupervisorTest, TheFirstInstallationIsWritableByNoOtherUserWhateverTheUmask)
{
    HV::Supervisor supervisor(m_io, installation());
    ASSERT_TRUE(HV::Test::writeTextFile(g_root.file("HalvoSoftphone"), "engine program", 0777));
    const auto packed = HV::Test::runCommand({{"bash", HV::Test::sourceDir() + "/scripts/make-package.sh",
                                               installation() + "/HalvoSoftphone-Win.zip", g_root.file("HalvoSoftphone")},
                                              {}, {}, {}});
    ASSERT_EQ(packed.exitStatus, std::optional<int>(0)) << packed.output;
    fs::remove_all(bin());

    // With umask 0, every mode bit the supervisor does not clear itself would stay set; the source
    // program is 0777, yet the test expects 0700, 0755, 0755 and 0644.
    const mode_t saved = ::umask(0);
    const fs::path chosen = supervisor.binDirProvider(bin());
    ::umask(saved);
    fs::remove(installation() + "/HalvoSoftphone-Win.zip");

    EXPECT_EQ(chosen, fs::path(bin()) / "12.5.4");
    const auto mode = [](const std::string& path) { return fs::status(path).permissions(); };
    EXPECT_EQ(mode(bin()), fs::owner_all);
    EXPECT_EQ(mode(bin() + "/12.5.4"), fs::perms(0755));
    EXPECT_EQ(mode(bin() + "/12.5.4/HalvoSoftphone"), fs::perms(0755));
    EXPECT_EQ(mode(bin() + "/12.5.4/filelist.txt"), fs::perms(0644));
}

TEST_F(SupervisorTest, WithoutPackageAndVersionTheProviderGivesNothingAndRemovesTheEmptyBinFolder)
{
    // Nor does a package in the current folder count, nor one in a relative
    // installation folder.
    const std::string elsewhere = g_root.makeFolder("elsewhere-too");
    ASSERT_TRUE(HV::Test::writeTextFile(g_root.file("HalvoSoftphone"), "decoy program", 0755));
    const auto packed = HV::Test::runCommand({{"bash", HV::Test::sourceDir() + "/scripts/make-package.sh",
                                               elsewhere + "/HalvoSoftphone-Win.zip", g_root.file("HalvoSoftphone")},
                                              {}, {}, {}});
    ASSERT_EQ(packed.exitStatus, std::optional<int>(0)) << packed.output;
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere);
    // An empty absolute folder, then "." and an empty string; the last two are relative and would
    // point at the current folder, whose package must be ignored.
    for (const std::string& folder : {g_root.makeFolder("empty"), std::string("."), std::string()}) {
        // Recreated on each round, because each round expects the provider to remove it.
        fs::create_directories(bin());
        HV::Supervisor supervisor(m_io, folder);
        const fs::path chosen = supervisor.binDirProvider(bin());
        EXPECT_TRUE(chosen.empty()) << folder;
        EXPECT_FALSE(fs::exists(bin())) << folder;
    }
    fs::current_path(previous);
}

TEST_F(SupervisorTest, OnlyAWaitingStatusMovesTheApplications)
{
    HV::Supervisor supervisor(m_io, installation());
    ASSERT_TRUE(install("12.5.4"));
    int looks = 0;
    // The application's folder provider counts its calls, which is how the test sees whether a
    // status moved the application.
    auto application = std::make_shared<HV::MonitoredApplication>(
        m_io, "HalvoSoftphoneService",
        [&]() {
            ++looks;
            return fs::path(bin()) / "12.5.4";
        },
        HV::RestartPolicy(m_io, HV::Supervisor::restartIntervals(), HV::Supervisor::successfulAttemptTimeout()));
    supervisor.addApplication(application);

    const struct {
        const char* body;
        int looks;
    } cases[] = {
        {"ConnectionState:Waiting,ErrorCode:Success", 1},
        {"ConnectionState:Waiting,ErrorCode:Socket", 1},
        {"ConnectionState:Waiting,ErrorCode:Bogus", 1},
        {"ConnectionState:Connected,ErrorCode:Success", 0},
        {"ConnectionState:Unknown,ErrorCode:Unknown", 0},
        {"connectionstate:waiting,errorcode:success", 0},
        {"not a status", 0},
        {"", 0},
    };
    // Only a ConnectionState of exactly "Waiting", matched case-sensitively, calls the provider
    // once, whatever the ErrorCode.
    for (const auto& c : cases) {
        looks = 0;
        supervisor.onServiceSignal(c.body);
        EXPECT_EQ(looks, c.looks) << c.body;
    }
}

} // namespace
