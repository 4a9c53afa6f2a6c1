#include "FolderTestSupport.h"
#include "HVPlatform.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = boost::filesystem;

class FolderUtilitiesTest : public ::testing::Test {
protected:
    void write(const fs::path& path, const std::string& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path.string()) << text;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path.string());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::set<std::string> names(const fs::path& folder) const
    {
        std::set<std::string> result;
        for (const auto& entry : fs::directory_iterator(folder))
            result.insert(entry.path().filename().string());
        return result;
    }

    HV::Testing::TemporaryFolder m_folder{"hv-folder-utilities"};
    const fs::path m_root = m_folder.path();
};

TEST_F(FolderUtilitiesTest, RemovesEntriesOlderThanFourDaysOnly)
{
    const std::time_t now = 1700000000;
    const fs::path logs = m_root / "logs";
    write(logs / "exactly-four-days", "x");
    write(logs / "one-second-older", "x");
    write(logs / "fresh", "x");
    write(logs / "old-full" / "ancient", "x");
    fs::create_directories(logs / "old-empty");
    fs::last_write_time(logs / "exactly-four-days", now - 345600);
    fs::last_write_time(logs / "one-second-older", now - 345601);
    fs::last_write_time(logs / "fresh", now);
    fs::last_write_time(logs / "old-full" / "ancient", now - 10 * 86400);
    fs::last_write_time(logs / "old-full", now - 10 * 86400);
    fs::last_write_time(logs / "old-empty", now - 10 * 86400);

    removeOldLogFiles(logs, now);
    EXPECT_EQ(names(logs), (std::set<std::string>{"exactly-four-days", "fresh", "old-full"}));
    EXPECT_TRUE(fs::exists(logs / "old-full" / "ancient")) << "never recurses";

    removeOldLogFiles(m_root / "missing", now); // no entries, no error
}

TEST_F(FolderUtilitiesTest, CopyDirectoryMergesIntoTheTarget)
{
    write(m_root / "source" / "a.txt", "new a");
    write(m_root / "source" / "sub" / "b.txt", "b");
    fs::create_symlink("a.txt", m_root / "source" / "link");
    write(m_root / "target" / "a.txt", "old a");
    write(m_root / "target" / "extra.txt", "extra");
    write(m_root / "target" / "sub" / "kept.txt", "kept");

    EXPECT_TRUE(copyDirectory(m_root / "source", m_root / "target"));
    EXPECT_EQ(names(m_root / "target"), (std::set<std::string>{"a.txt", "extra.txt", "link", "sub"}));
    EXPECT_EQ(read(m_root / "target" / "a.txt"), "new a");
    EXPECT_EQ(names(m_root / "target" / "sub"), (std::set<std::string>{"b.txt", "kept.txt"}));
    EXPECT_TRUE(fs::is_symlink(m_root / "target" / "link"));
    EXPECT_EQ(fs::read_symlink(m_root / "target" / "link"), "a.txt");
}

TEST_F(FolderUtilitiesTest, CopyDirectoryReportsAFailedEntry)
{
    write(m_root / "source" / "sub" / "b.txt", "b");
    write(m_root / "target" / "sub", "a file where the folder should go");
    EXPECT_FALSE(copyDirectory(m_root / "source", m_root / "target"));

    EXPECT_THROW(copyDirectory(m_root / "missing", m_root / "target"), fs::filesystem_error);
}

TEST(TemporaryNameTest, FreshNamesAndPackageName)
{
    const std::string first = makeTempFolderName();
    const std::string second = makeTempFolderName();
    EXPECT_TRUE(std::regex_match(first, std::regex("hv-temp-[0-9]+-[0-9]+"))) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(packageName(), "HalvoSoftphone-Win.zip");
}

} // namespace
