/*
 * Tests of the registry store that HVRegistry keeps in files, and of the hv-registry tool that
 * writes to it. Each test runs against a fresh temporary folder named by
 * HV_SOFTPHONE_REGISTRY_DIR, and that folder is removed afterwards. The tests cover
 * case-insensitive lookup of keys and values, the order in which subkeys are listed, and names
 * that are refused. They also cover size and type errors, how the store folder is chosen from the
 * environment, and the permissions of the folders the tool creates.
 */
#include "HVRegistry.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace HV::Registry;
namespace fs = boost::filesystem;

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The %-signs become random characters, so each test gets its own store. The variable is
        // overwritten because the last argument is 1.
        m_dir = fs::temp_directory_path() / fs::unique_path("hv-registry-%%%%-%%%%");
        ::setenv("HV_SOFTPHONE_REGISTRY_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(m_dir);
        ::unsetenv("HV_SOFTPHONE_REGISTRY_DIR");
    }
    fs::path m_dir;
};

TEST_F(RegistryTest, ValuesAreFilesFoundWithoutRegardToCase)
{
    ASSERT_EQ(setString(Scope::Machine, "SOFTWARE\\Citrix\\Ica\\Session\\3\\Connection", "ClientAddress",
                        "192.0.2.20"),
              0);
    // Each scope has its own top folder, each backslash-separated key name is a folder, and each
    // value is a regular file.
    EXPECT_TRUE(fs::is_regular_file(m_dir / "machine/SOFTWARE/Citrix/Ica/Session/3/Connection/ClientAddress"));
    std::string value;
    ASSERT_EQ(getString(Scope::Machine, "software\\CITRIX\\ica\\session\\3\\connection", "clientaddress", value), 0);
    EXPECT_EQ(value, "192.0.2.20");
    // The other scope is another tree.
    EXPECT_EQ(getString(Scope::User, "SOFTWARE\\Citrix\\Ica\\Session\\3\\Connection", "ClientAddress", value),
              ENOENT);

    // Writing under another case replaces the one value.
    ASSERT_EQ(setString(Scope::Machine, "Software\\Citrix\\Ica\\Session\\3\\Connection", "CLIENTADDRESS", "x"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(valueNames(Scope::Machine, "SOFTWARE\\Citrix\\Ica\\Session\\3\\Connection", names), 0);
    // The stored name keeps its first spelling, "ClientAddress", even after a write spelled
    // "CLIENTADDRESS".
    EXPECT_EQ(names, std::vector<std::string>{"ClientAddress"});
    ASSERT_EQ(getString(Scope::Machine, "SOFTWARE\\Citrix\\Ica\\Session\\3\\Connection", "ClientAddress", value), 0);
    EXPECT_EQ(value, "x");

    ASSERT_EQ(deleteValue(Scope::Machine, "SOFTWARE\\Citrix\\Ica\\Session\\3\\Connection", "clientADDRESS"), 0);
    EXPECT_EQ(getString(Scope::Machine, "SOFTWARE\\Citrix\\Ica\\Session\\3\\Connection", "ClientAddress", value),
              ENOENT);
    // Deleting "software\citrix" removes Citrix and everything under it but leaves the parent
    // SOFTWARE key in place.
    ASSERT_EQ(deleteKey(Scope::Machine, "software\\citrix"), 0);
    EXPECT_FALSE(hasKey(Scope::Machine, "SOFTWARE\\Citrix"));
    EXPECT_TRUE(hasKey(Scope::Machine, "SOFTWARE"));
}

TEST_F(RegistryTest, SubkeysComeInCaseFoldedOrder)
{
    for (const char* name : {"b", "A", "c", "10", "2"})
        ASSERT_EQ(createKey(Scope::User, std::string("SOFTWARE\\Citrix\\SessionSfr\\") + name), 0);
    // A value is no subkey.
    ASSERT_EQ(setString(Scope::User, "SOFTWARE\\Citrix\\SessionSfr", "0", "value"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(subkeys(Scope::User, "SOFTWARE\\Citrix\\SessionSfr", names), 0);
    // Names are compared after case folding, byte by byte, so "10" sorts before "2" and "A" falls
    // between nothing and "b". The value "0" does not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"10", "2", "A", "b", "c"}));
    std::string name;
    ASSERT_EQ(subkeyAt(Scope::User, "software\\citrix\\sessionsfr", 0, name), 0);
    EXPECT_EQ(name, "10");
    // Index 5 equals the count of five subkeys, so it is past the end.
    EXPECT_EQ(subkeyAt(Scope::User, "SOFTWARE\\Citrix\\SessionSfr", 5, name), ENOENT);
    EXPECT_EQ(subkeyAt(Scope::User, "SOFTWARE\\Missing", 0, name), ENOENT);
}

TEST_F(RegistryTest, NamesThatCouldLeaveTheStoreAreRefused)
{
    std::string value;
    // The cases are a dot-dot component, a slash, an empty component, a leading or trailing
    // separator, and an embedded NUL (std::string with length 3).
    const std::vector<std::string> keys = {"..", "a\\..\\b", "a/b", "a\\\\b", "\\a", "a\\", std::string("a\0b", 3)};
    for (const std::string& key : keys) {
        EXPECT_EQ(setString(Scope::User, key, "v", "x"), EINVAL) << key;
        EXPECT_EQ(getString(Scope::User, key, "v", value), EINVAL) << key;
        EXPECT_FALSE(hasKey(Scope::User, key)) << key;
    }
    // The refused value names include the name ".hv-tmp-1".
    for (const std::string name : {"", ".", "..", "../x", ".hv-tmp-1"})
        EXPECT_EQ(setString(Scope::User, "k", name, "x"), EINVAL) << name;
    EXPECT_EQ(deleteKey(Scope::User, ""), EINVAL);
    // Nothing may appear beside the store, as a "../x" name would have written.
    EXPECT_FALSE(fs::exists(m_dir.parent_path() / "x"));
}

TEST_F(RegistryTest, LongValuesAndKeysInPlaceOfValuesAreErrors)
{
    ASSERT_EQ(setString(Scope::User, "Volatile Environment", "ViewClient_IP_Address", std::string(5000, '1')), 0);
    std::string value = "unchanged";
    // A 5000-byte value exceeds the default size limit of getString. The output argument is left
    // as it was.
    EXPECT_EQ(getString(Scope::User, "Volatile Environment", "ViewClient_IP_Address", value), EMSGSIZE);
    EXPECT_EQ(value, "unchanged");
    ASSERT_EQ(createKey(Scope::User, "Volatile Environment\\Sub"), 0);
    EXPECT_EQ(setString(Scope::User, "Volatile Environment", "sub", "x"), EISDIR);
    // A subkey's name is never read as a value.
    EXPECT_EQ(getString(Scope::User, "Volatile Environment", "Sub", value), ENOENT);
}

TEST_F(RegistryTest, TheStoreFollowsTheEnvironment)
{
    // Lookup order is HV_SOFTPHONE_REGISTRY_DIR, then XDG_CONFIG_HOME/halvophone/registry, then
    // HOME/.config/halvophone/registry.
    EXPECT_EQ(storeDir(), m_dir);
    ::unsetenv("HV_SOFTPHONE_REGISTRY_DIR");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(storeDir(), fs::path("/cfg/halvophone/registry"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(storeDir(), fs::path("/home/someone/.config/halvophone/registry"));
}

// The tool makes the store's folders private whatever the umask, from the
// configuration folder down.
TEST_F(RegistryTest, TheToolMakesTheStoreFoldersPrivateUnderAnyUmask)
{
    const fs::path home = m_dir / "home";
    fs::create_directories(home);
    // The umask and environment changes happen in the forked child only, so the test process is
    // unaffected. Exit code 127 reports a failed execl.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::umask(0);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HV_SOFTPHONE_REGISTRY_DIR");
        ::execl(HV_REGISTRY_TOOL, "hv-registry", "set", "user", "Software\\Key", "name", "value", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* folder : {".config", ".config/halvophone", ".config/halvophone/registry",
                               ".config/halvophone/registry/user", ".config/halvophone/registry/user/Software",
                               ".config/halvophone/registry/user/Software/Key"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((home / folder).c_str(), &info), 0) << folder;
        // The mask 07777 also covers the setuid, setgid and sticky bits, so the folder's mode must
        // be exactly 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

} // namespace
