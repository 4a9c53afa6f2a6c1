// A neighbour (another user of the machine) plants a version of their own
// programs in a home folder that others can write (sticky, mode 1777). The
// supervisor that this user starts with that home folder runs none of them and
// writes nothing into the neighbour's folders.

#include "HVBuildTree.h"
#include "HVTestChildProcess.h"
#include "HVTestKernelSetting.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"
#include "HVTestWait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A version folder with programs that report the user they run as into ran,
// and a file list that matches them.
void plantVersion(const fs::path& version, const fs::path& ran)
{
    fs::create_directories(version);
    for (const char* program : {"HalvoSoftphoneService", "HalvoSoftphoneTray"})
        writeFile(version / program, "#!/bin/sh\nid -u >> '" + ran.string() + "'\n", fs::perms(0755));
    writeFile(version / "filelist.txt", fileList(version, {"HalvoSoftphoneService", "HalvoSoftphoneTray"}),
              fs::perms(0644));
}

// Runs a copy of the supervisor with the environment given until it ends or
// one of the planted programs has run; the supervisor's output.
struct SupervisorRun {
    bool ended;
    std::optional<int> exitStatus;
    std::string output;
    // What it printed alone.
    std::string printed;
};

SupervisorRun runSupervisor(const HV::Test::TempDir& root, const fs::path& ran,
                            std::map<std::string, std::optional<std::string>> environment)
{
    const fs::path installation = root.makeFolder("installation");
    fs::copy_file(HV::Test::builtFile(HV_SUPERVISOR_PROGRAM), installation / "HalvoSoftphoneSupervisor");
    environment.insert({{"HV_SOFTPHONE_LOG_DIR", std::nullopt},
                        {"XDG_RUNTIME_DIR", root.makeFolder("run")},
                        {"HV_SOFTPHONE_CI", "1"}});
    HV::Test::ChildProcess supervisor;
    if (!supervisor.start({{(installation / "HalvoSoftphoneSupervisor").string()}, environment, {},
                           root.file("supervisor.out")}))
        return {false, std::nullopt, "<not started>", {}};
    const auto deadline = HV::Test::deadlineAfter(10s);
    while (supervisor.running() && !fs::exists(ran) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const bool ended = !supervisor.running();
    supervisor.stop();
    return {ended, supervisor.exitStatus(), supervisor.output() + supervisor.describe(), supervisor.output()};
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

    // The neighbour's product folder.
    const fs::path product = home / ".local/share/Halvo/HalvoSoftphone-10.0";
    plantVersion(product / "bin" / "99.0.0", ran);
    ASSERT_EQ(::lchown((home / ".local").c_str(), neighbour.uid(), neighbour.gid()), 0);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(home / ".local")) {
        ASSERT_EQ(::lchown(entry.path().c_str(), neighbour.uid(), neighbour.gid()), 0);
        if (entry.is_directory())
            fs::permissions(entry.path(), fs::perms(0755));
    }

    const SupervisorRun run = runSupervisor(root, ran, {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}});
    EXPECT_FALSE(fs::exists(ran)) << "the neighbour's programs ran";
    EXPECT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitStatus, std::optional<int>(1)) << run.output;
    EXPECT_NE(run.output.find("no product folder"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(product / "supervisor.lock"));
    EXPECT_FALSE(fs::exists(product / "logs"));
}

// XDG_DATA_HOME outside the home folder, below a folder that the neighbour
// owns and anyone can write: the neighbour could swap the whole tree below it
// for a look-alike at any time, so the product folder there is never used,
// though every folder from XDG_DATA_HOME down is this user's.
TEST(PlantedVersionTest, AProductFolderBelowAFolderAnyoneCanWriteIsNeverUsed)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvnbxdg");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();

    const HV::Test::TempDir root("hv-planted-xdg");
    fs::permissions(root.path(), fs::perms(0755));
    const fs::path open = root.makeFolder("open");
    ASSERT_EQ(::chown(open.c_str(), neighbour.uid(), neighbour.gid()), 0);
    fs::permissions(open, fs::perms(0777));
    const fs::path data = open / "data";
    const fs::path product = data / "Halvo/HalvoSoftphone-10.0";
    const fs::path ran = root.file("ran");
    plantVersion(product / "bin" / "99.0.0", ran);
    for (fs::path folder = product / "bin" / "99.0.0"; folder != open; folder = folder.parent_path())
        fs::permissions(folder, fs::perms(0700));
    const fs::path home = root.makeFolder("home");
    fs::permissions(home, fs::perms(0700));

    const SupervisorRun run = runSupervisor(root, ran, {{"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}});
    EXPECT_FALSE(fs::exists(ran)) << "a program below the shared folder ran";
    EXPECT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.exitStatus, std::optional<int>(1)) << run.output;
    EXPECT_NE(run.output.find("no product folder"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(product / "logs"));
}

// Layouts in which another user can change a folder on the way from "/" to the
// product folder or the log folder, however the path to it is spelt: the
// supervisor starts nothing, makes nothing there and says in one line which
// folder broke which rule. In the last one, where every folder passes, the
// planted version runs: each refused layout would have run it too.
TEST(PlantedVersionTest, AFolderAnotherUserCanChangeOnTheWayToTheProductOrLogFolderStopsTheSuite)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvnbtree");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();

    const char* const above = "must be this user's or root's";
    const char* const own = "must be this user's and writable by no group or other user";
    struct Layout {
        const char* name;
        // Under the case's folder, which also holds "open", the neighbour's
        // folder that anyone can write: the home folder, XDG_DATA_HOME
        // (nullptr: unset) and HV_SOFTPHONE_LOG_DIR (nullptr: unset).
        const char* home;
        const char* data;
        const char* logs;
        // Made before the version is planted: links and folders' modes.
        std::function<void(const fs::path& root)> make;
        // The folder named as refused and words of its rule; nullptr: the suite runs.
        const char* refused;
        const char* rule;
        // The link through which the refused folder was reached, if any.
        const char* via = nullptr;
    };
    const auto folder = [](const char* name, fs::perms mode) {
        return [name, mode](const fs::path& root) {
            fs::create_directories(root / name);
            fs::permissions(root / name, mode);
        };
    };
    const auto linkToOpen = [](const fs::path& root) {
        fs::create_directories(root / "home");
        fs::create_directory_symlink(root / "open", root / "home/lnk");
    };
    const auto nothing = [](const fs::path&) {};
    const Layout layouts[] = {
        {"XDG_DATA_HOME through a link of the home folder into the neighbour's open folder", "home", "home/lnk/data",
         nullptr, linkToOpen, "open", above, "home/lnk"},
        {"XDG_DATA_HOME below a folder of the home folder that anyone can write", "home", "home/pub/data", nullptr,
         folder("home/pub", fs::perms(0777)), "home/pub", above},
        {"the home folder inside the neighbour's open folder", "open/home", nullptr, nullptr, nothing, "open", above},
        {".local writable by the group, XDG_DATA_HOME naming .local/share", "home", "home/.local/share", nullptr,
         folder("home/.local", fs::perms(0770)), "home/.local", above},
        {".local writable by anyone, XDG_DATA_HOME naming .local/share", "home", "home/.local/share", nullptr,
         folder("home/.local", fs::perms(0777)), "home/.local", above},
        {"a named log folder that the group can write", "home", "data", "logs", folder("logs", fs::perms(0775)),
         "logs", own},
        {"a named log folder inside the neighbour's open folder", "home", "data", "open/logs", nothing, "open", above},
        {"every folder private", "home", "data", "logs", folder("logs", fs::perms(0700)), nullptr, nullptr},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const HV::Test::TempDir root("hv-planted-tree");
        fs::permissions(root.path(), fs::perms(0755));
        const fs::path open = root.makeFolder("open");
        ASSERT_EQ(::chown(open.c_str(), neighbour.uid(), neighbour.gid()), 0);
        fs::permissions(open, fs::perms(0777));
        layout.make(root.path());
        const fs::path home = fs::path(root.path()) / layout.home;
        const fs::path data = layout.data ? fs::path(root.path()) / layout.data : home / ".local/share";
        const fs::path product = data / "Halvo/HalvoSoftphone-10.0";
        const fs::path ran = root.file("ran");
        plantVersion(product / "bin" / "99.0.0", ran);

        std::map<std::string, std::optional<std::string>> environment{{"HOME", home.string()},
                                                                      {"XDG_DATA_HOME", std::nullopt}};
        if (layout.data)
            environment["XDG_DATA_HOME"] = data.string();
        const std::optional<fs::path> logs =
            layout.logs ? std::optional<fs::path>(fs::path(root.path()) / layout.logs) : std::nullopt;
        if (logs)
            environment["HV_SOFTPHONE_LOG_DIR"] = logs->string();
        const SupervisorRun run = runSupervisor(root, ran, environment);
        if (!layout.refused) {
            EXPECT_TRUE(fs::exists(ran)) << run.output;
            continue;
        }
        EXPECT_FALSE(fs::exists(ran)) << "a planted program ran";
        EXPECT_TRUE(run.ended) << run.output;
        EXPECT_EQ(run.exitStatus, std::optional<int>(1)) << run.output;
        // One line that names the folder and the rule.
        const std::string refused = (fs::path(root.path()) / layout.refused).string() + " ";
        const std::size_t at = run.output.find("HalvoSoftphoneSupervisor: no ");
        const std::string line = at == std::string::npos ? "" : run.output.substr(at, run.output.find('\n', at) - at);
        EXPECT_NE(line.find(refused), std::string::npos) << run.output;
        EXPECT_NE(line.find(layout.rule), std::string::npos) << run.output;
        if (layout.via) {
            const std::string via = "(where " + (fs::path(root.path()) / layout.via).string() + " leads)";
            EXPECT_NE(line.find(via), std::string::npos) << line;
        }
        EXPECT_FALSE(fs::exists(product / "supervisor.lock"));
        EXPECT_FALSE(fs::exists(product / "logs"));
        if (logs) {
            EXPECT_FALSE(fs::exists(*logs / "HalvoSoftphoneSupervisor"));
        }
    }
}

// XDG_DATA_HOME, or HOME, names an entry of a shared sticky folder (as one
// under /tmp would), where the neighbour was first: a link of theirs that
// leads into this user's Documents, or a file. The supervisor stops with one
// line that names the entry and writes nothing where the link leads, whether
// the kernel's own rule for such links (fs.protected_symlinks) is on or off
// (on, the kernel refuses to follow the link at all); a link of this user's
// own there is followed.
TEST(PlantedVersionTest, AnEntryAnotherUserPlantedAtTheDataFoldersNameStopsTheSuite)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    const HV::Test::OtherUser neighbour("hvnblink");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();

    struct Plant {
        const char* name;
        bool isLink;
        bool isNeighbours;
        // Words of the refusal; nullptr: the suite runs from where the link leads.
        const char* refusal;
        // Which variable names the entry: XDG_DATA_HOME, or HOME.
        bool isHome = false;
    };
    const char* const plantedLink = "is a link of user %u in a folder that others can write; a link in a folder "
                                    "that others can write is followed only when it is this user's or root's";
    const Plant plants[] = {
        {"the neighbour's link", true, true, plantedLink},
        {"this user's own link", true, false, nullptr},
        {"the neighbour's file", false, true, "is not a folder"},
        {"the neighbour's link as the home folder", true, true, plantedLink, true},
        {"this user's own link as the home folder", true, false, nullptr, true},
    };
    for (const char* kernelRule : {"0", "1"}) {
        for (const Plant& plant : plants) {
            SCOPED_TRACE(std::string(plant.name) + ", fs.protected_symlinks " + kernelRule);
            const HV::Test::KernelSetting setting("fs/protected_symlinks", kernelRule);
            ASSERT_TRUE(setting.isSet()) << setting.error();
            const HV::Test::TempDir root("hv-planted-link");
            fs::permissions(root.path(), fs::perms(0755));
            const fs::path shared = root.makeFolder("shared");
            fs::permissions(shared, fs::perms(01777));
            root.makeFolder("home");
            const fs::path documents = root.makeFolder("home/Documents");
            const fs::path data = shared / "xdg";
            if (plant.isLink)
                fs::create_directory_symlink(documents, data);
            else
                writeFile(data, "", fs::perms(0644));
            if (plant.isNeighbours) {
                ASSERT_EQ(::lchown(data.c_str(), neighbour.uid(), neighbour.gid()), 0);
            }
            const fs::path ran = root.file("ran");
            const fs::path share = plant.isHome ? documents / ".local/share" : documents;
            if (!plant.refusal)
                plantVersion(share / "Halvo/HalvoSoftphone-10.0/bin/99.0.0", ran);

            const SupervisorRun run = runSupervisor(
                root, ran,
                plant.isHome ? std::map<std::string, std::optional<std::string>>{{"HOME", data.string()},
                                                                                 {"XDG_DATA_HOME", std::nullopt}}
                             : std::map<std::string, std::optional<std::string>>{{"HOME", root.file("home")},
                                                                                 {"XDG_DATA_HOME", data.string()}});
            if (!plant.refusal) {
                EXPECT_TRUE(fs::exists(ran)) << run.output;
                continue;
            }
            EXPECT_TRUE(run.ended) << run.output;
            EXPECT_EQ(run.exitStatus, std::optional<int>(1)) << run.output;
            char refusal[512];
            std::snprintf(refusal, sizeof refusal, plant.refusal, static_cast<unsigned>(neighbour.uid()));
            const std::string line = "HalvoSoftphoneSupervisor: no product folder: " + data.string() + " " + refusal;
            EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
            EXPECT_EQ(std::count(run.printed.begin(), run.printed.end(), '\n'), 1) << run.output;
            EXPECT_TRUE(fs::is_empty(documents));
            EXPECT_FALSE(fs::exists(root.file("home/.local")));
        }
    }
}

} // namespace
