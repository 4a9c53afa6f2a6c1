#include "HVSecureWebSocket.h"

#include "HVFolders.h"
#include "HVKeyRefusals.h"
#include "HVTestCleanup.h"
#include "HVTestFiles.h"
#include "HVWebSocketTestSupport.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/operations.hpp>

#include <openssl/ssl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using HV::Test::ClientOptions;
using HV::Test::RawClient;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// The installation of this test program holds the test certificates.
const HV::Test::TestCertificates& certificates()
{
    return HV::Test::installedTestCertificates();
}

class SecureWebSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certificates().isValid()); }

    HV::Test::AcceptOutcome accept(const std::function<bool()>& connect, std::chrono::milliseconds timeout = 10s)
    {
        return HV::Test::acceptWhileConnecting(
            io, acceptor,
            [timeout](tcp::socket&& socket) {
                auto webSocket = std::make_shared<HV::SecureWebSocket>(std::move(socket));
                webSocket->setHandshakeTimeout(timeout);
                return webSocket;
            },
            connect);
    }

    ClientOptions tlsOptions(const std::string& certificate)
    {
        ClientOptions options;
        options.port = acceptor.port();
        options.tls = true;
        options.trustedFile = certificates().file("ca.crt");
        if (!certificate.empty()) {
            options.certificateFile = certificates().file(certificate + ".crt");
            options.keyFile = certificates().file(certificate + ".key");
        }
        return options;
    }

    HV::Test::IoThread io;
    HV::Test::TestAcceptor acceptor{io};
};

TEST_F(SecureWebSocketTest, InstallationsTrustEachOtherAndExchangeMessages)
{
    auto client = std::make_shared<HV::SecureWebSocket>(io.context());
    auto outcome = accept([&] { return client->connect("127.0.0.1", acceptor.port(), "/"); });
    ASSERT_TRUE(outcome.accepted);
    ASSERT_TRUE(outcome.connected);
    EXPECT_EQ(client->identifier(), "127.0.0.1:" + std::to_string(acceptor.port()));

    auto message = std::make_shared<HV::ChannelMessage>(std::list<std::string>{"vdi", "127.0.0.1"}, "{\"x\":1}");
    ASSERT_EQ(HV::Test::writeOn(io, client, message), true);
    auto received = HV::Test::readOn(io, outcome.server);
    ASSERT_TRUE(received && *received);
    EXPECT_EQ((*received)->channel(), message->channel());
    EXPECT_EQ((*received)->message(), message->message());

    ASSERT_EQ(HV::Test::writeOn(io, outcome.server, message), true);
    received = HV::Test::readOn(io, client);
    ASSERT_TRUE(received && *received);
    EXPECT_EQ((*received)->message(), message->message());

    // The closing handshake runs over TLS as well.
    auto ended = HV::Test::startRead(io, outcome.server);
    io.run([&] { client->close(); });
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(ended.get());
    EXPECT_TRUE(outcome.server->isClosed());
}

TEST_F(SecureWebSocketTest, ServerAcceptsOnlyTheInstallationsCertificateOverTls12)
{
    struct Case {
        const char* name;
        std::string certificate;
        int tlsVersion;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the installation's own certificate", "vdi", TLS1_2_VERSION, true},
        {"one the same CA issued to another host", "client", 0, false},
        {"no certificate", "", 0, false},
        {"untrusted certificate", "rogue", 0, false},
        {"TLS 1.3 only", "vdi", TLS1_3_VERSION, false},
    };
    for (const auto& c : cases) {
        auto options = tlsOptions(c.certificate);
        options.tlsVersion = c.tlsVersion;
        RawClient client(options, 5s);
        auto outcome = accept([&] { return bool(client.open()); });
        EXPECT_EQ(outcome.accepted, c.accepted) << c.name;
        EXPECT_EQ(outcome.connected, c.accepted) << c.name << ": " << client.error().message();
    }
}

TEST_F(SecureWebSocketTest, ClientRefusesAServerOutsideTheInstallation)
{
    // TLS servers that present a certificate nobody trusts, and one that the
    // installation's CA issued to another host.
    for (const std::string name : {"rogue", "client"}) {
        SCOPED_TRACE(name);
        boost::asio::ssl::context other(boost::asio::ssl::context::tls_server);
        other.use_certificate_chain_file(certificates().file(name + ".crt"));
        other.use_private_key_file(certificates().file(name + ".key"), boost::asio::ssl::context::pem);

        auto client = std::make_shared<HV::SecureWebSocket>(io.context());
        auto connected =
            std::async(std::launch::async, [&] { return client->connect("127.0.0.1", acceptor.port(), "/"); });
        auto socket = acceptor.accept();
        ASSERT_TRUE(socket);
        boost::asio::ssl::stream<tcp::socket&> server(*socket, other);
        boost::system::error_code error;
        server.handshake(boost::asio::ssl::stream_base::server, error);
        EXPECT_TRUE(error);
        ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(connected.get());
        EXPECT_TRUE(client->isClosed());
        io.run([&] { socket.reset(); });
    }
}

TEST_F(SecureWebSocketTest, SilentPeersFailTheTlsHandshakeInTime)
{
    boost::asio::io_context context;
    tcp::socket peer(context);
    auto outcome = accept(
        [&] {
            peer.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), acceptor.port()));
            return true;
        },
        200ms);
    EXPECT_FALSE(outcome.accepted);
}

// The connection attempt without blocking: the I/O thread serves other work
// meanwhile, a silent server fails it at the bound, abort() ends it at once.
TEST_F(SecureWebSocketTest, AsyncConnectOpensFailsInTimeAndCanBeAborted)
{
    auto connectOn = [&](const std::shared_ptr<HV::SecureWebSocket>& client) {
        auto result = std::make_shared<std::promise<bool>>();
        io.run([&] {
            client->asyncConnect("127.0.0.1", acceptor.port(), "/", HV::Test::fulfilAfterCompletion(io.context(), result));
        });
        return result->get_future();
    };

    auto client = std::make_shared<HV::SecureWebSocket>(io.context());
    std::future<bool> opened;
    auto outcome = accept([&] {
        opened = connectOn(client);
        return opened.wait_for(10s) == std::future_status::ready && opened.get();
    });
    EXPECT_TRUE(outcome.accepted);
    ASSERT_TRUE(outcome.connected);
    EXPECT_FALSE(client->isClosed());
    auto message = std::make_shared<HV::ChannelMessage>(std::list<std::string>{"vdi"}, "{}");
    ASSERT_EQ(HV::Test::writeOn(io, client, message), true);
    auto received = HV::Test::readOn(io, outcome.server);
    ASSERT_TRUE(received && *received);

    // A server that takes the connection and never speaks.
    auto silent = std::make_shared<HV::SecureWebSocket>(io.context());
    silent->setHandshakeTimeout(300ms);
    auto timedOut = connectOn(silent);
    auto held = acceptor.accept();
    ASSERT_TRUE(held);
    EXPECT_TRUE(io.run([] {}, 10s)); // the I/O thread is free
    ASSERT_EQ(timedOut.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(timedOut.get());
    EXPECT_TRUE(silent->isClosed());

    auto aborted = std::make_shared<HV::SecureWebSocket>(io.context());
    auto ended = connectOn(aborted);
    auto heldToo = acceptor.accept();
    ASSERT_TRUE(heldToo);
    io.run([&] { aborted->abort(); });
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(ended.get());
    io.run([&] {
        held.reset();
        heldToo.reset();
    });
}

// The key and certificates are judged again for every connection: a key made
// readable by others after a good connection admits no one, in the one line
// that names it, and once it is the user's alone again the next connection
// is made without a restart; a key replaced by another one is read anew.
TEST_F(SecureWebSocketTest, TheKeyIsJudgedAtEachNewConnection)
{
    const auto connects = [&] {
        auto client = std::make_shared<HV::SecureWebSocket>(io.context());
        const auto outcome = accept([&] { return client->connect("127.0.0.1", acceptor.port(), "/"); });
        return outcome.accepted && outcome.connected;
    };
    ASSERT_TRUE(connects());
    const std::string key = certificates().file("vdi.key");
    std::string saved, other;
    ASSERT_TRUE(HV::Test::readTextFile(key, saved));
    ASSERT_TRUE(HV::Test::readTextFile(certificates().file("client.key"), other));
    const HV::Test::Cleanup restore([key, saved] { HV::Test::writeTextFile(key, saved, 0600); });
    boost::asio::io_context context;

    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    const std::string readable = "private key " + key + " not used: " + key + " can be read by group or others; " +
                                 HV::Folders::kPrivateKey.rule;
    EXPECT_EQ(HV::Test::refusalsOfANewConnection(context), (std::vector<std::string>{readable, readable}));
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    EXPECT_TRUE(HV::Test::refusalsOfANewConnection(context).empty());
    EXPECT_TRUE(connects());

    // Another key put in its place, which is not the certificate's.
    ASSERT_TRUE(HV::Test::writeTextFile(key + ".new", other, 0600));
    ASSERT_EQ(::rename((key + ".new").c_str(), key.c_str()), 0);
    EXPECT_EQ(HV::Test::refusalsOfANewConnection(context).size(), 2u);
    ASSERT_TRUE(HV::Test::writeTextFile(key + ".new", saved, 0600));
    ASSERT_EQ(::rename((key + ".new").c_str(), key.c_str()), 0);
    EXPECT_TRUE(connects());
}

// Without the installation's files neither side can be made; the next attempt
// tries the files again. Run in a fresh process, whose contexts are not set up.
TEST(SecureWebSocketFiles, MissingFilesMakeTheConstructorsThrow)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const auto& made = certificates();
    HV::Test::TempDir installation("hv-ws-empty");
    const std::string folder = installation.path();
    EXPECT_EXIT(
        {
            ::setenv("__HV_PRODUCT_INSTALLATION_DIR", folder.c_str(), 1);
            boost::asio::io_context context;
            int thrown = 0;
            try {
                HV::SecureWebSocket client(context);
            } catch (const boost::system::system_error&) {
                ++thrown;
            }
            try {
                HV::SecureWebSocket server{tcp::socket(context)};
            } catch (const boost::system::system_error&) {
                ++thrown;
            }
            std::string text;
            for (const char* name : {"vdi.crt", "vdi.key"}) {
                if (!HV::Test::readTextFile(made.file(name), text) ||
                    !HV::Test::writeTextFile(installation.file(name), text))
                    std::_Exit(10);
            }
            HV::SecureWebSocket client(context);
            std::_Exit(thrown + 1);
        },
        ::testing::ExitedWithCode(3), "");
}

// A key that other users can read, or could replace (by a link, or in a
// folder on its way that they can write), and certificates they could change
// (to add one of their own) are used by neither side: each constructor throws
// one line that names the file, what is wrong and the rule. Each case runs in
// a fresh process, whose contexts are not set up. (A key in root's sticky
// folder: HVStickyKeyFolderTest, as root makes that folder.)
TEST(SecureWebSocketFiles, AKeyOthersCanReadOrReplaceIsNeverUsed)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const auto& made = certificates();
    struct Case {
        const char* name;
        unsigned keyMode;
        unsigned folderMode;
        bool isLink; // the file refused is a link
        // What the refusal names and why; none: both files are used.
        const char* refused; // "vdi.key", "vdi.crt", or "" for the folder
        const char* fault;
        unsigned certificateMode = 0644;
    };
    const Case cases[] = {
        {"certificates others can write", 0600, 0700, false, "vdi.crt", "can be written by group or others; ", 0646},
        {"a link to a private key", 0600, 0700, true, "vdi.key", "is a link; a private key must be"},
        {"readable by others", 0644, 0700, false, "vdi.key", "can be read by group or others; "},
        {"the user's alone, read only", 0400, 0700, false, nullptr, nullptr},
        {"readable by the group", 0640, 0700, false, "vdi.key", "can be read by group or others; "},
        {"a link to the certificates", 0600, 0700, true, "vdi.crt", "is a link; certificates the tunnel trusts"},
        {"in a folder the group can write", 0600, 0770, false, "", "can be written by group or others; "},
        {"certificates only the user can read", 0600, 0700, false, nullptr, nullptr, 0600},
        {"writable by others", 0602, 0700, false, "vdi.key", "can be written by group or others; "},
        {"certificates the group can write", 0600, 0700, false, "vdi.crt", "can be written by group or others; ", 0664},
    };
    std::string certificate, key;
    ASSERT_TRUE(HV::Test::readTextFile(made.file("vdi.crt"), certificate));
    ASSERT_TRUE(HV::Test::readTextFile(made.file("vdi.key"), key));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HV::Test::TempDir root("hv-ws-key");
        const std::string folder = root.makeFolder("installation");
        const std::string keyFile = folder + "/vdi.key";
        const std::string certificateFile = folder + "/vdi.crt";
        const bool isCertificate = c.refused && std::string(c.refused) == "vdi.crt";
        for (const auto& [file, text, mode] : {std::tuple{keyFile, key, c.keyMode},
                                               std::tuple{certificateFile, certificate, c.certificateMode}}) {
            const bool isRefused = c.isLink && (file == certificateFile) == isCertificate;
            const std::string elsewhere = root.file(boost::filesystem::path(file).filename().string());
            ASSERT_TRUE(HV::Test::writeTextFile(isRefused ? elsewhere : file, text, mode));
            if (isRefused) {
                ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
            }
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::string named = isCertificate ? "certificates " + certificateFile : "private key " + keyFile;
        const std::string expected =
            c.refused ? named + " not used: " + (*c.refused ? folder + "/" + c.refused : folder) + " " + c.fault : "";
        EXPECT_EXIT(std::_Exit(HV::Test::refusedConstructors(folder, expected)), ::testing::ExitedWithCode(c.refused ? 2 : 0),
                    "");
    }
}

} // namespace
