// A neighbour (another user of the machine) plants a version of their own
// programs in a home folder that others can write (sticky, mode 1777). The
// supervisor that this user starts with that home folder runs none of them and
// writes nothing into the neighbour's folders.

#include "HVBuildTree.h"
#include "HVTestChildProcess.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const fs::path& path, const std::string& text, fs::perms mode)
{
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// A version folder's file list in the listing format of "unzip -l".
std::string fileList(const fs::path& version, const std::vector<std::string>& names)
{
    std::string text = "  Length      Date    Time    Name\n---------  ---------- -----   ----\n";
    for (const std::string& name : names) {
        char line[256];
        std::snprintf(line, sizeof line, "%9ju  2024-03-01 12:34   %s\n", static_cast<std::uintmax_t>(fs::file_size(version / name)),
                      name.c_str());
        text += line;
    }
    return text + "---------                     -------\n";
}

TEST(PlantedVersionTest, AVersionThatAnotherUserPlantedInASharedHomeIsNeverRun)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvnb");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();

    const HV::Test::TempDir root("hv-planted");
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path home = root.makeFolder("home");
    fs::permissions(home, fs::perms(01777));
    const fs::path ran = root.file("ran");

    // The neighbour's product folder, with programs that would report the
    // user they run as, and a file list that matches them.
    const fs::path product = home / ".local/share/Halvo/HalvoSoftphone-10.0";
    const fs::path version = product / "bin" / "99.0.0";
    fs::create_directories(version);
    for (const char* program : {"HalvoSoftphoneService", "HalvoSoftphoneTray"})
        writeFile(version / program, "#!/bin/sh\nid -u >> '" + ran.string() + "'\n", fs::perms(0755));
    writeFile(version / "filelist.txt", fileList(version, {"HalvoSoftphoneService", "HalvoSoftphoneTray"}),
              fs::perms(0644));
    ASSERT_EQ(::lchown((home / ".local").c_str(), neighbour.uid(), neighbour.gid()), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home / ".local")) {
        ASSERT_EQ(::lchown(entry.path().c_str(), neighbour.uid(), neighbour.gid()), 0);
        if (entry.is_directory())
            fs::permissions(entry.path(), fs::perms(0755));
    }

    const fs::path installation = root.makeFolder("installation");
    fs::copy_file(HV::Test::builtFile(HV_SUPERVISOR_PROGRAM), installation / "HalvoSoftphoneSupervisor");
    HV::Test::ChildProcess supervisor;
    ASSERT_TRUE(supervisor.start({{(installation / "HalvoSoftphoneSupervisor").string()},
                                  {{"HOME", home.string()},
                                   {"XDG_DATA_HOME", std::nullopt},
                                   {"HV_SOFTPHONE_LOG_DIR", std::nullopt},
                                   {"XDG_RUNTIME_DIR", root.makeFolder("run")},
                                   {"HV_SOFTPHONE_CI", "1"}},
                                  {},
                                  root.file("supervisor.out")}));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (supervisor.running() && !fs::exists(ran) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const bool ended = !supervisor.running();
    supervisor.stop();

    EXPECT_FALSE(fs::exists(ran)) << "the neighbour's programs ran";
    EXPECT_TRUE(ended) << supervisor.describe();
    EXPECT_EQ(supervisor.exitStatus(), std::optional<int>(1)) << supervisor.describe();
    EXPECT_NE(supervisor.output().find("no product folder"), std::string::npos) << supervisor.output();
    EXPECT_FALSE(fs::exists(product / "supervisor.lock"));
    EXPECT_FALSE(fs::exists(product / "logs"));
}

} // namespace
