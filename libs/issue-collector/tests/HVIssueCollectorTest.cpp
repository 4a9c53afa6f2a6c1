#include "HVIssueCollector.h"

#include "HVCompression.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVTestFiles.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace fs = boost::filesystem;

namespace {

class HVIssueCollectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_root = new HV::Test::TempDir("hv-issue-collector");
        const std::string home = s_root->makeFolder("home");
        s_root->makeFolder("home/.config");
        s_downloads = s_root->makeFolder("home/Saved");
        ASSERT_TRUE(HV::Test::writeTextFile(home + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Saved\"\n"));
        s_logs = s_root->makeFolder("logs");
        s_root->makeFolder("logs/HalvoSoftphoneService");
        ASSERT_TRUE(HV::Test::writeTextFile(s_logs + "/HalvoSoftphoneService/service.log", "service log\n"));
        s_tmp = s_root->makeFolder("tmp");
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HV_SOFTPHONE_LOG_DIR", s_logs.c_str(), 1);
        ::setenv("TMPDIR", s_tmp.c_str(), 1);
        ASSERT_EQ(downloadsDir(), fs::path(s_downloads));
    }
    static void TearDownTestSuite() { delete s_root; }

    // The archive's listing, as unzip gives it; the archive is removed.
    static std::string takeListing(const fs::path& archive)
    {
        const std::string listing = s_root->file("listing");
        const bool listed = HV::Compression::listContent(archive, listing);
        fs::remove(archive);
        std::string text;
        EXPECT_TRUE(listed && HV::Test::readTextFile(listing, text)) << archive;
        return text;
    }

    static HV::Test::TempDir* s_root;
    static std::string s_downloads;
    static std::string s_logs;
    static std::string s_tmp;
};

HV::Test::TempDir* HVIssueCollectorTest::s_root = nullptr;
std::string HVIssueCollectorTest::s_downloads;
std::string HVIssueCollectorTest::s_logs;
std::string HVIssueCollectorTest::s_tmp;

TEST_F(HVIssueCollectorTest, ArchiveHoldsConnectionsProcessesAndLogs)
{
    const std::time_t before = std::time(nullptr);
    const fs::path archive = HV::IssueCollector::prepareReport();
    const std::time_t after = std::time(nullptr);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(archive.parent_path(), fs::path(s_downloads));
    // Named after a second of the call, which may take longer than a second.
    bool named = false;
    for (std::time_t second = before; second <= after; ++second)
        named = named || archive.filename() == HV::IssueCollector::reportFileName(second);
    EXPECT_TRUE(named) << archive;

    struct stat status {};
    ASSERT_EQ(::stat(archive.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const std::string listing = s_root->file("listing");
    ASSERT_TRUE(HV::Compression::listContent(archive, listing));
    std::string text;
    ASSERT_TRUE(HV::Test::readTextFile(listing, text));
    for (const char* entry : {"report/nestat", "report/tasklist", "report/logs/HalvoSoftphoneService/service.log"})
        EXPECT_NE(text.find(entry), std::string::npos) << entry << "\n" << text;

    // Nothing of the report is left in the temporary folder.
    EXPECT_TRUE(fs::is_empty(s_tmp));
    fs::remove(archive);
}

// A compression's marker is not copied; a file that cannot be read (here a
// socket) fails the report.
TEST_F(HVIssueCollectorTest, TheLogCopyLeavesMarkersOutAndFailsOnAFileItCannotRead)
{
    const std::string folder = s_logs + "/HalvoSoftphoneService";
    const std::string marker = folder + "/service.log.2024-03-10.gz.4096.part";
    ASSERT_TRUE(HV::Test::writeTextFile(marker, ""));
    const fs::path archive = HV::IssueCollector::prepareReport();
    fs::remove(marker);
    ASSERT_FALSE(archive.empty());
    const std::string text = takeListing(archive);
    EXPECT_NE(text.find("report/logs/HalvoSoftphoneService/service.log"), std::string::npos) << text;
    EXPECT_EQ(text.find(".part"), std::string::npos) << text;

    const std::string socketPath = folder + "/socket";
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_TRUE(HV::IssueCollector::prepareReport().empty());
    ::close(socket);
    fs::remove(socketPath);
}

TEST_F(HVIssueCollectorTest, NameHeldByALinkIsNotFollowed)
{
    // Links at the names of the next few seconds point at a file the report
    // must not touch.
    const std::string victim = s_root->file("victim");
    ASSERT_TRUE(HV::Test::writeTextFile(victim, "keep me\n"));
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 30; ++t)
        ASSERT_EQ(::symlink(victim.c_str(), (s_downloads + "/" + HV::IssueCollector::reportFileName(t)).c_str()), 0);

    EXPECT_TRUE(HV::IssueCollector::prepareReport().empty());
    for (std::time_t t = now; t < now + 30; ++t)
        fs::remove(s_downloads + "/" + HV::IssueCollector::reportFileName(t));
    std::string text;
    ASSERT_TRUE(HV::Test::readTextFile(victim, text));
    EXPECT_EQ(text, "keep me\n");
}

// A link in a log folder (planted where the log folder let others write) is
// left out of the report and named in the collection's log: neither the
// user's file nor the folder it leads to gets into the archive.
TEST_F(HVIssueCollectorTest, ALinkInALogFolderIsLeftOutAndNamed)
{
    const std::string folder = s_logs + "/HalvoSoftphoneService";
    const std::string secrets = s_root->makeFolder("secrets");
    ASSERT_TRUE(HV::Test::writeTextFile(secrets + "/key", "the user's key\n"));
    ASSERT_EQ(::symlink((secrets + "/key").c_str(), (folder + "/file-link").c_str()), 0);
    ASSERT_EQ(::symlink(secrets.c_str(), (folder + "/folder-link").c_str()), 0);

    HV::SimpleLogger::initialize("CollectorTestProgram");
    const fs::path archive = HV::IssueCollector::prepareReport();
    HV::SimpleLogger::flush();
    std::string log;
    for (const fs::directory_entry& entry : fs::directory_iterator(s_logs + "/CollectorTestProgram"))
        ASSERT_TRUE(HV::Test::readTextFile(entry.path().string(), log));
    HV::SimpleLogger::shutdown(true);
    fs::remove(folder + "/file-link");
    fs::remove(folder + "/folder-link");
    fs::remove_all(s_logs + "/CollectorTestProgram");

    ASSERT_FALSE(archive.empty()) << log;
    const std::string text = takeListing(archive);
    EXPECT_NE(text.find("report/logs/HalvoSoftphoneService/service.log"), std::string::npos) << text;
    EXPECT_EQ(text.find("link"), std::string::npos) << text;
    EXPECT_EQ(text.find("key"), std::string::npos) << text;
    EXPECT_NE(log.find("Left out of the log copy, neither a folder nor a file: HalvoSoftphoneService/file-link, "
                       "HalvoSoftphoneService/folder-link"),
              std::string::npos)
        << log;
}

// The log folder has become a link into a folder that others can write,
// which holds logs of someone else's: the collection judges the folder where
// its path leads, refuses it, and copies nothing of it.
TEST_F(HVIssueCollectorTest, ALogFolderLeadingIntoAFolderOthersCanWriteIsNotCollected)
{
    const std::string open = s_root->makeFolder("open");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    s_root->makeFolder("open/logs");
    s_root->makeFolder("open/logs/HalvoSoftphoneService");
    ASSERT_TRUE(HV::Test::writeTextFile(open + "/logs/HalvoSoftphoneService/planted.log", "planted\n"));
    const std::string aside = s_logs + "-aside";
    fs::rename(s_logs, aside);
    fs::create_directory_symlink(open + "/logs", s_logs);

    const fs::path archive = HV::IssueCollector::prepareReport();
    fs::remove(s_logs);
    fs::rename(aside, s_logs);
    fs::remove_all(open);
    EXPECT_TRUE(archive.empty()) << takeListing(archive);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(s_tmp))
        EXPECT_NE(entry.path().filename(), "planted.log");
}

} // namespace
