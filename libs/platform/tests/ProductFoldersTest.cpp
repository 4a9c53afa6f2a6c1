#include "FolderTestSupport.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace {

namespace fs = boost::filesystem;
using HV::Testing::Environment;
using HV::Testing::inChild;

// The home folder's data folder that the password database gives this user;
// empty when it names no folder.
std::string passwordDatabaseHome()
{
    const passwd* entry = ::getpwuid(::getuid());
    if (!entry || !entry->pw_dir || !fs::is_directory(entry->pw_dir))
        return {};
    return std::string(entry->pw_dir) + "/.local/share";
}

class ProductFoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"data", "home", "home/Dl", "home/Downloads", "tmp", "config", "install", "run", "shared"})
            fs::create_directories(m_root.path() / name);
        fs::permissions(m_root.path() / "run", fs::perms::owner_all);
        fs::permissions(m_root.path() / "shared", fs::perms::all_all | fs::perms::sticky_bit);
        std::ofstream((m_root.path() / "file").string()) << "x";
    }
    std::string at(const char* relative) const { return (m_root.path() / relative).string(); }

    HV::Testing::TemporaryFolder m_root{"hv-folders-test"};
};

TEST_F(ProductFoldersTest, PerUserFoldersFollowTheEnvironment)
{
    const std::string data = at("data"), home = at("home"), tmp = at("tmp"), file = at("file");
    const std::string missing = at("missing"), fresh = at("fresh/data"), run = at("run"), shared = at("shared");
    // Temporary files go only where no one else can write: a $TMPDIR that
    // passes the product folders' rule, else $XDG_RUNTIME_DIR/halvophone,
    // else a private folder of the home folder; never /tmp.
    const std::string homeTemp = home + "/.halvophone-runtime";
    struct Case {
        Environment environment;
        std::string localAppData;
        std::string temp;
    };
    const Case cases[] = {
        {{{"XDG_DATA_HOME", data.c_str()}, {"HOME", home.c_str()}}, data, homeTemp},
        {{{"HOME", home.c_str()}, {"TMPDIR", tmp.c_str()}}, home + "/.local/share", tmp},
        // A relative value counts as unset; a temporary folder that is
        // missing too.
        {{{"XDG_DATA_HOME", "data"}, {"HOME", home.c_str()}, {"TMPDIR", missing.c_str()}},
         home + "/.local/share", homeTemp},
        // A data folder that does not exist yet is made and used, home folder or not.
        {{{"XDG_DATA_HOME", fresh.c_str()}, {"HOME", missing.c_str()}, {"TMPDIR", tmp.c_str()}}, fresh, tmp},
        // Without a home folder there is no data folder: never the shared
        // temporary folder, where another user could have prepared one.
        {{{"HOME", missing.c_str()}}, "", ""},
        {{{"HOME", file.c_str()}}, "", ""},
        {{{"HOME", "home"}, {"TMPDIR", "."}}, "", ""},
        // A $TMPDIR that others can write into is passed over.
        {{{"HOME", home.c_str()}, {"TMPDIR", shared.c_str()}, {"XDG_RUNTIME_DIR", run.c_str()}},
         home + "/.local/share", run + "/halvophone"},
        {{{"HOME", home.c_str()}, {"TMPDIR", "/tmp"}}, home + "/.local/share", homeTemp},
    };
    for (const Case& c : cases) {
        const std::string got = inChild(c.environment, [] {
            return localAppDataDir().string() + "|" + makerDataDir().string() + "|" +
                   productDataDir().string() + "|" + logDir().string() + "|" + tempDir().string();
        });
        const std::string product = c.localAppData + "/Halvo/HalvoSoftphone-10.0";
        if (c.localAppData.empty())
            EXPECT_EQ(got, "||||" + c.temp);
        else
            EXPECT_EQ(got, c.localAppData + "|" + c.localAppData + "/Halvo|" + product + "|" + product +
                               "/logs|" + c.temp)
                << c.localAppData;
    }
    // Without $HOME the password database names the home folder: only looked
    // at, as the product folder would be made in the user's real home folder.
    const std::string passwordHome = passwordDatabaseHome();
    EXPECT_EQ(inChild({{"TMPDIR", tmp.c_str()}},
                      [] { return localAppDataDir().string() + "|" + makerDataDir().string() + "|" + tempDir().string(); }),
              (passwordHome.empty() ? "|" : passwordHome + "|" + passwordHome + "/Halvo") + "|" + tmp);

    // XDG_DATA_HOME naming a file is refused as a folder that cannot be used
    // is, in one line that names it: never the home folder's instead.
    const std::string refused = inChild({{"XDG_DATA_HOME", file.c_str()}, {"HOME", tmp.c_str()}}, [] {
        return productDataDir().string() + "|" + logDir().string() + "|" + productDataFault().explanation();
    });
    EXPECT_EQ(refused.rfind("||" + file + " is not a folder; ", 0), 0u) << refused;
    EXPECT_EQ(refused.find('\n'), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(tmp + "/.local"));

    // Nothing relative to the current folder either; a log folder that is
    // given still counts.
    const std::string root = m_root.path().string();
    const std::string got = inChild({{"HOME", "."}, {"TMPDIR", "."}, {"HV_SOFTPHONE_LOG_DIR", "/logs"}}, [&] {
        if (::chdir(root.c_str()) != 0)
            return std::string("<chdir failed>");
        return localAppDataDir().string() + "|" + productDataDir().string() + "|" + logDir().string();
    });
    EXPECT_EQ(got, "||/logs");
}

TEST_F(ProductFoldersTest, ProductFoldersAreMadePrivateAndNeverUsedWhenOthersCanWriteThem)
{
    const std::string data = at("data");
    const std::string product = data + "/Halvo/HalvoSoftphone-10.0";
    const auto folders = [] {
        ::umask(0);
        return productDataDir().string() + "|" + logDir().string();
    };
    EXPECT_EQ(inChild({{"XDG_DATA_HOME", data.c_str()}}, folders), product + "|" + product + "/logs");
    for (const std::string& folder : {data + "/Halvo", product})
        EXPECT_EQ(fs::status(folder).permissions(), fs::owner_all) << folder;
    // A data folder not made yet is made with its missing parents, the user's alone.
    const std::string fresh = at("new/data"), freshProduct = fresh + "/Halvo/HalvoSoftphone-10.0";
    EXPECT_EQ(inChild({{"XDG_DATA_HOME", fresh.c_str()}}, folders), freshProduct + "|" + freshProduct + "/logs");
    for (const std::string& folder : {at("new"), fresh, fresh + "/Halvo", freshProduct})
        EXPECT_EQ(fs::status(folder).permissions(), fs::owner_all) << folder;

    // Another user could have put anything there.
    for (const auto& [folder, mode] : {std::pair(data + "/Halvo", fs::perms(0777)), std::pair(product, fs::perms(0720))}) {
        fs::permissions(folder, mode);
        EXPECT_EQ(inChild({{"XDG_DATA_HOME", data.c_str()}}, folders), "|") << folder;
        fs::permissions(folder, fs::owner_all);
    }
}

// A program's log folders, made where logDir() points, whatever the umask.
TEST_F(ProductFoldersTest, LogFoldersAreMadePrivate)
{
    const std::string data = at("data"), given = at("given/logs");
    const auto logFolderModes = [] {
        ::umask(0);
        HV::SimpleLogger::initialize("ModeProbe");
        HV::SimpleLogger::shutdown(false);
        std::string modes;
        for (fs::path folder = logDir() / "ModeProbe"; folder != logDir().parent_path(); folder = folder.parent_path())
            modes += std::to_string(static_cast<unsigned>(fs::status(folder).permissions())) + " ";
        return modes;
    };
    const std::string privateModes = std::to_string(static_cast<unsigned>(fs::owner_all)) + " ";
    EXPECT_EQ(inChild({{"XDG_DATA_HOME", data.c_str()}}, logFolderModes), privateModes + privateModes);
    EXPECT_EQ(inChild({{"HV_SOFTPHONE_LOG_DIR", given.c_str()}}, logFolderModes), privateModes + privateModes);
    EXPECT_EQ(fs::status(at("given")).permissions(), fs::owner_all);
}

// The folder HV_SOFTPHONE_LOG_DIR names is judged with every folder from "/"
// down to it, as the product folder is: nothing is made in a refused one, and
// the fault names the folder and its rule.
TEST_F(ProductFoldersTest, ANamedLogFolderCountsOnlyWhenItAndTheFoldersAboveItPass)
{
    const std::string root = m_root.path().string();
    struct Case {
        const char* name;
        const char* logs; // under the fixture's folder
        const char* folder; // made first, with mode
        mode_t mode;
        std::string fault; // the message; empty: passes
        const char* rule;
    };
    const Case cases[] = {
        {"the named folder writable by the group", "logs", "logs", 0775,
         root + "/logs can be written by group or others", "must be this user's and writable by no group"},
        {"a folder above it writable by anyone", "open/logs", "open", 0777,
         root + "/open can be written by group or others", "must be this user's or root's"},
        {"all private, the named folder made", "mine/logs", "mine", 0700, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(m_root.path() / c.folder);
        ASSERT_EQ(::chmod((m_root.path() / c.folder).c_str(), c.mode), 0);
        const std::string logs = at(c.logs);
        const std::string got = inChild({{"HV_SOFTPHONE_LOG_DIR", logs.c_str()}}, [] {
            const HV::FolderFault fault = makeUserFolder(logDir() / "Program");
            return fault.message() + "|" + fault.rule();
        });
        EXPECT_EQ(got.substr(0, got.find('|')), c.fault);
        EXPECT_NE(got.find(c.rule, got.find('|')), std::string::npos) << got;
        EXPECT_EQ(fs::exists(logs + "/Program"), c.fault.empty());
    }
}

// The folders are checked again before a log or version folder is made in
// them: one that has become writable by others since the start is refused.
TEST_F(ProductFoldersTest, AFolderIsCheckedAgainBeforeALogFolderIsMadeInIt)
{
    const fs::path home = m_root.path() / "home";
    const std::string homeText = home.string();
    const std::string got = HV::Testing::inChild({{"HOME", homeText.c_str()}}, [&home] {
        const fs::path logs = productDataDir() / "logs" / "Program";
        const std::string before = productDataDir().string() + "|" + std::to_string(bool(makeUserFolder(logs)));
        ::chmod((home / ".local").c_str(), 0777);
        const std::string after = makeUserFolder(logs / "Later").message();
        return before + "|" + after + "|" + std::to_string(fs::exists(logs / "Later"));
    });
    const std::string product = homeText + "/.local/share/Halvo/HalvoSoftphone-10.0";
    EXPECT_EQ(got, product + "|0|" + homeText + "/.local can be written by group or others|0");
}

TEST_F(ProductFoldersTest, LogBinAndInstallationFoldersFollowTheirVariables)
{
    const std::string data = at("data");
    const auto folders = [] {
        return logDir().string() + "|" + productBinDir().string() + "|" + productInstallationDir().string();
    };
    const std::string defaultLogs = data + "/Halvo/HalvoSoftphone-10.0/logs";
    EXPECT_EQ(inChild({{"XDG_DATA_HOME", data.c_str()}}, folders), defaultLogs + "|.|.");
    EXPECT_EQ(inChild({{"XDG_DATA_HOME", data.c_str()},
                       {"HV_SOFTPHONE_LOG_DIR", "relative/logs/"},
                       {"__HV_PRODUCT_BIN_DIR", "/opt/hv/bin"},
                       {"__HV_PRODUCT_INSTALLATION_DIR", "inst/../x"}},
                      folders),
              "relative/logs/|/opt/hv/bin|inst/../x");
    EXPECT_EQ(inChild({{"XDG_DATA_HOME", data.c_str()}, {"HV_SOFTPHONE_LOG_DIR", ""}}, folders),
              defaultLogs + "|.|.");

    // Filled caches keep their values; the log variable is read once.
    EXPECT_EQ(inChild({{"HV_SOFTPHONE_LOG_DIR", "/first"}, {"__HV_PRODUCT_BIN_DIR", "/bin1"}},
                      [&] {
                          const std::string first = folders();
                          ::setenv("HV_SOFTPHONE_LOG_DIR", "/second", 1);
                          ::setenv("__HV_PRODUCT_BIN_DIR", "/bin2", 1);
                          ::setenv("__HV_PRODUCT_INSTALLATION_DIR", "/inst2", 1);
                          return first + "#" + folders();
                      }),
              "/first|/bin1|.#/first|/bin1|.");
    // An empty value leaves the cache empty, so the next call reads again.
    EXPECT_EQ(inChild({{"__HV_PRODUCT_BIN_DIR", ""}},
                      [] {
                          const std::string first = productBinDir().string();
                          ::setenv("__HV_PRODUCT_BIN_DIR", "/later", 1);
                          return first + "#" + productBinDir().string();
                      }),
              "#/later");
}

TEST_F(ProductFoldersTest, DownloadsFolderFromUserDirsElseHomeElseTemp)
{
    const std::string home = at("home"), config = at("config"), tmp = at("tmp");
    const Environment environment{{"HOME", home.c_str()}, {"XDG_CONFIG_HOME", config.c_str()}, {"TMPDIR", tmp.c_str()}};
    const auto downloads = [] { return downloadsDir().string(); };
    const auto userDirs = [&](const std::string& line) {
        std::ofstream((m_root.path() / "config" / "user-dirs.dirs").string())
            << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n" << line << "\n";
    };

    userDirs("XDG_DOWNLOAD_DIR=\"$HOME/Dl\"");
    EXPECT_EQ(inChild(environment, downloads), home + "/Dl");
    userDirs("XDG_DOWNLOAD_DIR=\"" + tmp + "\"");
    EXPECT_EQ(inChild(environment, downloads), tmp);
    userDirs("XDG_DOWNLOAD_DIR=\"$HOME/Missing\"");
    EXPECT_EQ(inChild(environment, downloads), home + "/Downloads");
    userDirs("XDG_DOWNLOAD_DIR=\"$HOME/\"");
    EXPECT_EQ(inChild(environment, downloads), home + "/Downloads");
    fs::remove(m_root.path() / "home" / "Downloads");
    EXPECT_EQ(inChild(environment, downloads), tmp);
}

TEST_F(ProductFoldersTest, VdiRemoteIpFromVariableElseMarkerFile)
{
    const std::string install = at("install");
    const auto vdi = [] { return vdiRemoteIp(); };
    const auto marker = m_root.path() / "install" / "vdi_mode";

    EXPECT_EQ(inChild({{"__HV_PRODUCT_INSTALLATION_DIR", install.c_str()}}, vdi), "");
    EXPECT_EQ(inChild({{"__HV_PRODUCT_INSTALLATION_DIR", install.c_str()},
                       {"HV_SOFTPHONE_VDI_REMOTE_IP", "10.1.2.3"}},
                      vdi),
              "10.1.2.3");
    fs::create_directory(marker);
    EXPECT_EQ(inChild({{"__HV_PRODUCT_INSTALLATION_DIR", install.c_str()}}, vdi), "");
    fs::remove(marker);
    std::ofstream(marker.string()) << "";
    EXPECT_EQ(inChild({{"__HV_PRODUCT_INSTALLATION_DIR", install.c_str()}}, vdi), "auto");
    EXPECT_EQ(inChild({{"__HV_PRODUCT_INSTALLATION_DIR", install.c_str()}, {"HV_SOFTPHONE_VDI_REMOTE_IP", ""}},
                      vdi),
              "");
    // Read once: a later change of the variable changes nothing.
    EXPECT_EQ(inChild({{"HV_SOFTPHONE_VDI_REMOTE_IP", "a"}},
                      [] {
                          const std::string first = vdiRemoteIp();
                          ::setenv("HV_SOFTPHONE_VDI_REMOTE_IP", "b", 1);
                          return first + vdiRemoteIp();
                      }),
              "aa");
}

TEST_F(ProductFoldersTest, SetProductEnvironmentHandsDownFullPaths)
{
    const std::string data = at("data");
    const std::string root = m_root.path().string();
    const std::string got = inChild({{"XDG_DATA_HOME", data.c_str()}, {"__HV_PRODUCT_BIN_DIR", "/kept"}}, [&] {
        if (::chdir(root.c_str()) != 0)
            return std::string("<chdir failed>");
        const std::string before = productBinDir().string();
        setProductEnvironment("inst/./a/../b/.");
        return before + "|" + std::getenv("__HV_PRODUCT_BIN_DIR") + "|" +
               std::getenv("__HV_PRODUCT_INSTALLATION_DIR") + "|" + productBinDir().string();
    });
    // ".." stays: the kernel walks it, after a link to the parent of its target.
    EXPECT_EQ(got, "/kept|" + data + "/Halvo/HalvoSoftphone-10.0/bin|" + root + "/inst/a/../b|/kept");
}

} // namespace
