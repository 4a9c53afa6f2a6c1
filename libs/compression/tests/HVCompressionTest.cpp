#include "HVCompression.h"

#include "HVPlatform.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = boost::filesystem;
namespace Compression = HV::Compression;

namespace {

fs::path makePrivateFolder(const std::string& prefix)
{
    std::string name = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(name.data()))
        throw std::runtime_error("mkdtemp failed");
    return name;
}

// The temporary folder of the library (TMPDIR, read at its first use) is a
// private one, so that the tests can see what unpacking leaves there.
class PrivateTmpDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_folder = makePrivateFolder("hv-compression-tmp");
        ::setenv("TMPDIR", m_folder.c_str(), 1);
        ASSERT_EQ(tempDir(), m_folder);
    }
    void TearDown() override
    {
        boost::system::error_code error;
        fs::remove_all(m_folder, error);
    }

private:
    fs::path m_folder;
};

const auto* const g_tmpDir = ::testing::AddGlobalTestEnvironment(new PrivateTmpDir);

class CompressionTest : public ::testing::Test {
protected:
    CompressionTest() : m_root(makePrivateFolder("hv-compression-test")) {}
    ~CompressionTest() override
    {
        boost::system::error_code error;
        fs::remove_all(m_root, error);
    }

    const fs::path& root() const { return m_root; }

    static void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << text;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path.string(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Paths of every entry below folder, relative to it ("/" after folders).
    static std::set<std::string> tree(const fs::path& folder)
    {
        std::set<std::string> entries;
        for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
            std::string relative = it->path().string().substr(folder.string().size() + 1);
            entries.insert(fs::is_directory(it->path()) ? relative + "/" : relative);
        }
        return entries;
    }
    // No "hv-temp-" folder of unpacking is left in the temporary folder.
    static bool tempDirIsEmpty()
    {
        for (fs::directory_iterator it(tempDir()), end; it != end; ++it) {
            if (it->path().filename().string().rfind("hv-temp-", 0) == 0)
                return false;
        }
        return true;
    }

    // root/a/report with names that need care on a command line.
    fs::path makeReport()
    {
        const fs::path report = root() / "a" / "report";
        write(report / "name with spaces.txt", "spaces\n");
        write(report / "sub dir" / "data.bin", std::string("\0\1\2binary", 9));
        write(report / "-dash.txt", "dash\n");
        write(report / "quote\"and$dollar.txt", "odd\n");
        fs::create_directories(report / "empty");
        return report;
    }

private:
    fs::path m_root;
};

} // namespace

TEST_F(CompressionTest, PacksListsAndUnpacksAFolder)
{
    const fs::path report = makeReport();
    const fs::path archive = root() / "archive with space.zip";
    ASSERT_TRUE(Compression::pack(report, archive));
    ASSERT_TRUE(fs::is_regular_file(archive));

    const fs::path listing = root() / "list.txt";
    write(listing, std::string(10000, '#'));
    ASSERT_TRUE(Compression::listContent(archive, listing));
    const std::string list = read(listing);
    EXPECT_EQ(list.find('#'), std::string::npos) << "the listing replaces the file";
    for (const char* name : {"report/name with spaces.txt", "report/sub dir/data.bin", "report/-dash.txt",
                             "report/quote\"and$dollar.txt", "report/empty/"})
        EXPECT_NE(list.find(name), std::string::npos) << name << " in\n" << list;
    EXPECT_NE(list.find("---------"), std::string::npos);

    const fs::path target = root() / "target";
    ASSERT_TRUE(Compression::unpack(archive, target));
    EXPECT_EQ(tree(target), (std::set<std::string>{"report/", "report/name with spaces.txt", "report/sub dir/",
                                                   "report/sub dir/data.bin", "report/-dash.txt",
                                                   "report/quote\"and$dollar.txt", "report/empty/"}));
    EXPECT_EQ(read(target / "report" / "sub dir" / "data.bin"), std::string("\0\1\2binary", 9));
    EXPECT_EQ(read(target / "report" / "name with spaces.txt"), "spaces\n");
    EXPECT_TRUE(tempDirIsEmpty());
}

TEST_F(CompressionTest, UnpackIntoAnExistingFolderReplacesAndKeeps)
{
    const fs::path report = makeReport();
    const fs::path archive = root() / "report.zip";
    ASSERT_TRUE(Compression::pack(report, archive));
    const fs::path target = root() / "target";
    write(target / "report" / "name with spaces.txt", "older and longer content\n");
    write(target / "report" / "extra.txt", "kept\n");

    ASSERT_TRUE(Compression::unpack(archive, target));
    EXPECT_EQ(read(target / "report" / "name with spaces.txt"), "spaces\n");
    EXPECT_EQ(read(target / "report" / "extra.txt"), "kept\n");
    EXPECT_TRUE(tempDirIsEmpty());
}

TEST_F(CompressionTest, RelativeTargetAndBareSourceFollowTheFolders)
{
    const fs::path report = makeReport();
    ASSERT_TRUE(Compression::pack(report, "relative.zip"));
    EXPECT_TRUE(fs::is_regular_file(report.parent_path() / "relative.zip"));

    const fs::path saved = fs::current_path();
    fs::current_path(report.parent_path());
    const bool packed = Compression::pack("report", root() / "bare.zip");
    fs::current_path(saved);
    ASSERT_TRUE(packed);
    ASSERT_TRUE(Compression::unpack(root() / "bare.zip", root() / "bare"));
    EXPECT_TRUE(fs::is_regular_file(root() / "bare" / "report" / "-dash.txt"));
}

TEST_F(CompressionTest, ArchiveThatIsNotAZipFailsEveryStep)
{
    const fs::path archive = root() / "not-a.zip";
    write(archive, "this is plain text, not an archive\n");
    const fs::path target = root() / "target";
    EXPECT_FALSE(Compression::unpack(archive, target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(tempDirIsEmpty());

    const fs::path listing = root() / "list.txt";
    write(listing, "an older listing\n");
    EXPECT_FALSE(Compression::listContent(archive, listing));
    EXPECT_FALSE(fs::exists(listing)) << "no listing is left behind";

    EXPECT_FALSE(Compression::unpack(root() / "missing.zip", target));
    EXPECT_FALSE(Compression::pack(root() / "missing-folder", root() / "out.zip"));
    EXPECT_FALSE(fs::exists(root() / "out.zip"));
}

TEST_F(CompressionTest, UnpackIntoAFolderWithoutParentFailsAndCleansUp)
{
    const fs::path archive = root() / "report.zip";
    ASSERT_TRUE(Compression::pack(makeReport(), archive));
    EXPECT_FALSE(Compression::unpack(archive, root() / "no-parent" / "target"));
    EXPECT_FALSE(fs::exists(root() / "no-parent"));
    EXPECT_TRUE(tempDirIsEmpty());
}

TEST_F(CompressionTest, ProgramsComeFromPathOnly)
{
    const fs::path report = makeReport();
    const fs::path archive = root() / "report.zip";
    ASSERT_TRUE(Compression::pack(report, archive));

    // A "zip" in the current folder is never run, and PATH holds none.
    const fs::path fakeBin = root() / "fake";
    write(fakeBin / "zip", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    write(fakeBin / "unzip", "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n");
    fs::permissions(fakeBin / "zip", fs::owner_all);
    fs::permissions(fakeBin / "unzip", fs::owner_all);
    const fs::path emptyBin = root() / "empty-bin";
    fs::create_directory(emptyBin);

    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path savedFolder = fs::current_path();
    fs::current_path(fakeBin);
    ::setenv("PATH", ("." + std::string(":") + emptyBin.string()).c_str(), 1);
    const bool packed = Compression::pack(report, root() / "other.zip");
    const bool unpacked = Compression::unpack(archive, root() / "target");
    const bool listed = Compression::listContent(archive, root() / "list.txt");
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::current_path(savedFolder);

    EXPECT_FALSE(packed);
    EXPECT_FALSE(unpacked);
    EXPECT_FALSE(listed);
    EXPECT_FALSE(fs::exists(fakeBin / "ran"));
    EXPECT_FALSE(fs::exists(root() / "other.zip"));
    EXPECT_TRUE(tempDirIsEmpty());
}
