// The run command's pieces run for real for a user of the test's own: who
// the suite runs as and in which environment (scripts/desktop-user.sh), who
// owns the build tree, and the set-up step (scripts/deps.sh). They are
// started by that user, by root for that user through sudo ($SUDO_USER), and
// by root alone, from copies in a folder the user can read. The user's
// session folder /run/user/<uid> with its bus socket is made as logind would.

#include "HVTestChildProcess.h"
#include "HVTestCleanup.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The "NAME=value" lines of a text.
std::map<std::string, std::string> variables(const std::string& text)
{
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            found[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return found;
}

std::optional<std::string> valueOf(const std::map<std::string, std::string>& found, const std::string& name)
{
    const auto entry = found.find(name);
    return entry == found.end() ? std::nullopt : std::optional<std::string>(entry->second);
}

class RunAsDesktopUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "this test needs root";
        ASSERT_TRUE(m_user.isCreated()) << m_user.error();
        const passwd* entry = ::getpwnam(m_user.name().c_str());
        ASSERT_NE(entry, nullptr);
        m_home = entry->pw_dir;
        m_uid = std::to_string(m_user.uid());

        fs::permissions(m_tree.path(), fs::perms(0755));
        fs::create_directories(m_tree.file("scripts"));
        for (const char* script : {"desktop-user.sh", "deps.sh"})
            fs::copy_file(HV::Test::sourceDir() + "/scripts/" + script, m_tree.file("scripts/") + script);
        fs::create_directories(m_tree.file("third_party"));
        fs::copy(HV::Test::sourceDir() + "/third_party/pjproject", m_tree.file("third_party/pjproject"),
                 fs::copy_options::recursive);

        // The user's session folder and its bus, as logind and the session's bus make them.
        const bool madeRunUser = !fs::exists("/run/user");
        m_runtime = "/run/user/" + m_uid;
        fs::create_directories(m_runtime);
        m_runtimeRemoval.emplace([folder = m_runtime, madeRunUser] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            if (madeRunUser)
                fs::remove("/run/user", ignored);
        });
        ASSERT_EQ(::chown(m_runtime.c_str(), m_user.uid(), m_user.gid()), 0) << std::strerror(errno);
        ASSERT_EQ(::chmod(m_runtime.c_str(), 0700), 0);
        ASSERT_TRUE(makeSocket(m_runtime + "/bus"));
    }

    static ::testing::AssertionResult makeSocket(const std::string& path)
    {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const bool bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const int error = errno;
        ::close(socket);
        if (!bound)
            return ::testing::AssertionFailure() << "bind " << path << ": " << std::strerror(error);
        return ::testing::AssertionSuccess();
    }

    // bash running `commands` after sourcing desktop-user.sh, as started in one of three ways.
    enum class Starter { User, RootThroughSudo, RootAlone };
    std::vector<std::string> bashAs(Starter starter, const std::string& commands) const
    {
        const std::string script = "source '" + m_tree.file("scripts/desktop-user.sh") + "' && " + commands;
        switch (starter) {
        case Starter::User:
            return {"runuser", "-u", m_user.name(), "--", "env", "-i", kPath, "HOME=" + m_home,
                    "USER=" + m_user.name(), "HV_SOFTPHONE_CI=1", "bash", "-c", script};
        case Starter::RootThroughSudo:
            // As sudo leaves it: root's home, the caller's name, the caller's display settings.
            return {"env", "-i", kPath, "HOME=/root", "USER=root", "SUDO_USER=" + m_user.name(), "SUDO_UID=" + m_uid,
                    "HV_SOFTPHONE_CI=1", "XDG_RUNTIME_DIR=/run/user/0",
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus", "bash", "-c", script};
        case Starter::RootAlone:
            return {"env", "-i", kPath, "HOME=/root", "USER=root", "bash", "-c", script};
        }
        return {};
    }

    HV::Test::OtherUser m_user{"hvrun"};
    HV::Test::TempDir m_tree{"hv-run"};
    std::string m_home;
    std::string m_uid;
    std::string m_runtime;
    std::optional<HV::Test::Cleanup> m_runtimeRemoval;
};

TEST_F(RunAsDesktopUserTest, TheSuiteRunsAsTheUserWhoStartedItInThatUsersSession)
{
    const std::string bus = "unix:path=" + m_runtime + "/bus";
    const std::optional<std::string> rootRuntime =
        fs::is_directory("/run/user/0") ? std::optional<std::string>("/run/user/0") : std::nullopt;
    struct Case {
        const char* how;
        Starter starter;
        std::string uid;
        std::string home;
        std::optional<std::string> runtime;
        std::optional<std::string> setting;
    };
    const Case cases[] = {
        {"started by the user", Starter::User, m_uid, m_home, m_runtime, "1"},
        {"started through sudo", Starter::RootThroughSudo, m_uid, m_home, m_runtime, "1"},
        {"started by root alone", Starter::RootAlone, "0", "/root", rootRuntime, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const auto ran = HV::Test::runCommand(
            {bashAs(c.starter,
                    R"sh(desktop_user_init && desktop_user_command && )sh"
                    R"sh(exec "${as_desktop_user[@]}" sh -c 'echo "UID=$(id -u)"; echo "GID=$(id -g)"; env')sh"),
             {}, {}, {}},
            20s);
        ASSERT_EQ(ran.exitStatus, std::optional<int>(0)) << ran.output << ran.error;
        const auto found = variables(ran.output);
        EXPECT_EQ(valueOf(found, "UID"), c.uid);
        EXPECT_EQ(valueOf(found, "HOME"), c.home);
        EXPECT_EQ(valueOf(found, "XDG_RUNTIME_DIR"), c.runtime);
        if (c.runtime == m_runtime) {
            EXPECT_EQ(valueOf(found, "DBUS_SESSION_BUS_ADDRESS"), bus);
        }
        EXPECT_EQ(valueOf(found, "HV_SOFTPHONE_CI"), c.setting);
        if (c.uid == m_uid) {
            EXPECT_EQ(valueOf(found, "GID"), std::to_string(m_user.gid()));
            EXPECT_EQ(valueOf(found, "USER"), m_user.name());
        }
    }
}

TEST_F(RunAsDesktopUserTest, TheBuildTreeIsTheUsers)
{
    const std::string build = m_tree.file("build");
    struct Case {
        const char* how;
        Starter starter;
        int exitStatus;
        uid_t owner;
    };
    const Case cases[] = {
        // Run by the user, files that root left are in the way: the user is
        // told how to take them.
        {"started by the user", Starter::User, 1, 0},
        // Through sudo, root hands over what it made there.
        {"started through sudo", Starter::RootThroughSudo, 0, m_user.uid()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        fs::create_directories(build + "/made-by-root");
        ASSERT_TRUE(HV::Test::writeTextFile(build + "/made-by-root/file", "built\n", 0644));
        fs::permissions(build, fs::perms(0755));
        ASSERT_EQ(::chown(build.c_str(), m_user.uid(), m_user.gid()), 0);
        const auto ran =
            HV::Test::runCommand({bashAs(c.starter, "desktop_user_init && desktop_user_owns '" + build + "'"), {}, {}, {}});
        EXPECT_EQ(ran.exitStatus, std::optional<int>(c.exitStatus)) << ran.output << ran.error;
        struct stat file {};
        ASSERT_EQ(::stat((build + "/made-by-root/file").c_str(), &file), 0);
        EXPECT_EQ(file.st_uid, c.owner);
        if (c.exitStatus != 0) {
            EXPECT_NE(ran.output.find("sudo chown -R " + m_user.name() + ": " + build), std::string::npos)
                << ran.output;
        }
    }
}

// The set-up step in a mount namespace whose /var/cache, the machine's
// cache, is the test's own.
TEST_F(RunAsDesktopUserTest, TheSetUpFindsWhatRootBuiltAndRunsNoApt)
{
    const std::string deps = m_tree.file("scripts/deps.sh");
    const std::string home = m_tree.makeFolder("home");
    ASSERT_EQ(::chown(home.c_str(), m_user.uid(), m_user.gid()), 0);
    const std::string asUser = "runuser -u " + m_user.name() + " -- env -i " + kPath + " HOME=" + home + " bash " + deps;
    // Each step's output, error output and exit status go to files of the tree.
    const std::string steps = "set -u; cd '" + m_tree.path() + "'\n" +
                              "mount -t tmpfs tmpfs /var/cache || exit 9\n"
                              // What is missing, and the prefix to build.
                              + asUser + " --check >check.out 2>check.err; echo $? >check.status\n"
                              // Without the prefix the user is told to run the step as root.
                              + asUser + " >bare.out 2>bare.err </dev/null; echo $? >bare.status\n"
                              // Root built it into the machine's cache.
                              + "prefix=/var/cache/halvophone-deps/$(basename \"$(tail -1 check.out)\")\n"
                              + "mkdir -p \"$prefix\" && touch \"$prefix/.done\" && echo \"$prefix\" >prefix\n"
                              + asUser + " >found.out 2>found.err; echo $? >found.status\n";
    // A session of its own: no terminal on which a sudo could ask for a password.
    const auto ran = HV::Test::runCommand(
        {{"setsid", "--wait", "unshare", "--mount", "--propagation", "private", "bash", "-c", steps}, {}, {}, {}}, 60s);
    ASSERT_EQ(ran.exitStatus, std::optional<int>(0)) << ran.output << ran.error;
    const auto read = [&](const std::string& name) {
        std::string text;
        HV::Test::readTextFile(m_tree.file(name), text);
        return text;
    };

    EXPECT_EQ(read("check.status"), "1\n") << read("check.err");
    EXPECT_TRUE(std::regex_match(read("check.out"),
                                 std::regex(home + "/\\.cache/halvophone-deps/pjproject-[0-9a-f]{16}\n")))
        << read("check.out") << read("check.err");
    EXPECT_EQ(read("bare.status"), "1\n");
    EXPECT_NE(read("bare.err").find("as root, run: bash " + deps), std::string::npos) << read("bare.err");
    EXPECT_EQ(read("bare.err").find("apt-get"), std::string::npos) << read("bare.err");
    EXPECT_EQ(read("found.status"), "0\n") << read("found.err");
    EXPECT_EQ(read("found.out"), read("prefix"));
    EXPECT_EQ(read("found.err"), "");
}

} // namespace
