// The installation's key admits remote peers as the user: a neighbour (another
// user of the machine) who could read it connects, with a copy of it, to an
// address of this machine outside 127.0.0.0/8, where a peer counts as remote.
// The key is judged at each new connection, however late it became readable.
// A real service in local mode with the real engine, a second user made by
// the test, and Debian's Python websockets client run as that user.

#include "HVBuildTree.h"
#include "HVPrivateNetwork.h"
#include "HVServiceTestSupport.h"
#include "HVTestEngineHarness.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"
#include "HVTestUser.h"
#include "HVWebSocketTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An address of this machine outside 127.0.0.0/8 (a documentation range).
const std::string kAddress = "192.0.2.10";

// A key that others can read is never used, so no remote peer is admitted
// with it, whoever holds a copy; once it is the user's alone, the tunnel's
// peers are admitted as before.
TEST(TunnelKeyTest, AKeyAnotherUserCouldReadAdmitsNoRemotePeerUntilItIsTheUsersAlone)
{
    ASSERT_TRUE(HV::Test::g_privateNetwork) << "the test needs a network namespace of its own";
    ASSERT_EQ(::geteuid(), 0u) << "adding a user needs root";
    ASSERT_FALSE(HV::Test::debianPython().empty()) << "Debian's python3-websockets is missing";
    const HV::Test::OtherUser neighbour("hvkey");
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();
    const HV::Test::AddedInterface interface("hvk" + std::to_string(::getpid() % 100000), kAddress + "/24");
    ASSERT_TRUE(interface.isAdded());

    // An installation that others may enter, its key copied in with the
    // usual mode 0644.
    const HV::Test::TempDir root("hv-tunnel-key");
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    for (const char* folder : {"run", "logs", "bin", "data", "home", "registry", "work", "theirs"})
        root.makeFolder(folder);
    const std::string work = root.file("work");
    const std::string key = work + "/vdi.key";
    ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
    const HV::Test::TestCertificates certificates;
    ASSERT_TRUE(certificates.isValid());
    std::string text;
    ASSERT_TRUE(HV::Test::readTextFile(certificates.file("vdi.crt"), text));
    ASSERT_TRUE(HV::Test::writeTextFile(work + "/vdi.crt", text, 0644));
    ASSERT_TRUE(HV::Test::readTextFile(certificates.file("vdi.key"), text));
    ASSERT_TRUE(HV::Test::writeTextFile(key, text, 0644));
    ASSERT_TRUE(HV::Test::installEngine(root.file("bin"), "12.5.4"));

    HV::Test::EngineHarness::Options options;
    options.program = HV::Test::builtFile(HV_SERVICE_PROGRAM);
    options.environment = {{"XDG_RUNTIME_DIR", root.file("run")},
                           {"HV_SOFTPHONE_LOG_DIR", root.file("logs")},
                           {"__HV_PRODUCT_BIN_DIR", root.file("bin")},
                           {"__HV_PRODUCT_INSTALLATION_DIR", work},
                           {"XDG_DATA_HOME", root.file("data")},
                           {"HOME", root.file("home")},
                           {"HV_SOFTPHONE_REGISTRY_DIR", root.file("registry")},
                           {"HV_SOFTPHONE_CI", "1"},
                           {"HV_SOFTPHONE_VDI_REMOTE_IP", std::nullopt},
                           {"HV_SOFTPHONE_ENGINE_IDLE_TIMEOUT", std::nullopt}};
    options.workingDirectory = work;
    options.outputPath = root.file("output.txt");
    HV::Test::EngineHarness service;
    ASSERT_TRUE(HV::Test::startService(service, options));

    // The neighbour copies the key into a folder of theirs and presents it.
    const std::string theirs = root.file("theirs");
    ASSERT_EQ(::chown(theirs.c_str(), neighbour.uid(), neighbour.gid()), 0);
    const std::vector<std::string> asNeighbour = {"setpriv", "--reuid=" + neighbour.name(),
                                                  "--regid=" + neighbour.name(), "--clear-groups", "--"};
    std::vector<std::string> copy = asNeighbour;
    copy.insert(copy.end(), {"cp", key, theirs + "/vdi.key"});
    const auto copied = HV::Test::runCommand({copy, {}, {}, {}});
    ASSERT_EQ(copied.exitStatus, std::optional<int>(0)) << copied.error << copied.output;
    const auto connected = HV::Test::runPythonClient(
        {"--url", "wss://" + kAddress + ":8083/", "--cert", work + "/vdi.crt", "--key", theirs + "/vdi.key", "--send",
         HV::Test::getRequest("abc", "1", "softphone", "version"), "--timeout", "20"},
        60s, asNeighbour);
    EXPECT_EQ(connected.exitStatus, std::optional<int>(2)) << connected.output;
    EXPECT_EQ(connected.output.find("received:"), std::string::npos) << connected.output;
    // One line says which key and what to do.
    const std::string refusal = "private key " + key + " not used: " + key +
                                " can be read by group or others; a private key must be a file of this user's or "
                                "root's, no link, that no group or other user can read or write (chmod 600)";
    EXPECT_TRUE(HV::Test::waitFor(
        [&] { return HV::Test::readLogFolder(root.file("logs")).find(refusal) != std::string::npos; }, 20s));

    // The key made the user's alone: the same service takes it at the next
    // peer, whose own client gets its answer.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    HV::Test::ClientOptions own;
    own.address = kAddress;
    own.port = 8083;
    own.tls = true;
    own.certificateFile = work + "/vdi.crt";
    own.keyFile = key;
    const auto answers = [&](const std::string& id) {
        HV::Test::RawClient client(own, 60s);
        const bool answered = client.open() &&
                              client.write(HV::Test::getRequest("abc", id, "softphone", "version")) &&
                              client.readUntil(HV::Test::versionAnswer("abc", id));
        client.close();
        return answered;
    };
    ASSERT_TRUE(answers("2"));

    // Made readable again after that good connection: the key is judged at
    // each new one, and the next peer is refused in the same line.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    EXPECT_FALSE(answers("3"));
    EXPECT_TRUE(HV::Test::waitFor(
        [&] {
            const std::string log = HV::Test::readLogFolder(root.file("logs"));
            return log.find(refusal) != log.rfind(refusal);
        },
        20s));
    // The user's alone once more: admitted without a restart.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    EXPECT_TRUE(answers("4"));

    service.closeInput();
    EXPECT_EQ(service.waitForExit(15s + HV::Test::leakCheckAllowance()), std::optional<int>(0));
}

} // namespace
