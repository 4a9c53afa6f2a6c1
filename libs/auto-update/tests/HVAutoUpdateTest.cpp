/*
 * Tests unpacking, validation, listing and removal of version folders on real folders. A global
 * VersionEnvironment is registered before any test, and each fixture's constructor clears its
 * captured log, so logged() sees only that test's messages. The destructor removes the work folder
 * and every entry of productBinDir(), so each test starts with an empty bin folder. makePackage
 * builds a small tree with an empty folder, a name with spaces and a file over 65535 bytes, then
 * packs it; the other tests write version folders and file lists by hand with the support helpers.
 */
#include "HVAutoUpdate.h"
#include "HVAutoUpdateTestSupport.h"

#include "HVCompression.h"
#include "HVPlatform.h"

#include <limits>

namespace fs = boost::filesystem;
namespace AutoUpdate = HV::AutoUpdate;
using HVTest::fileListText;
using HVTest::writeFile;

namespace {

// gtest takes ownership of the environment. Keeping the pointer in a namespace-scope constant
// makes the registration run during static initialisation.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new HVTest::VersionEnvironment(true));

class AutoUpdateTest : public ::testing::Test {
protected:
    AutoUpdateTest() : m_work(HVTest::makePrivateFolder("hv-auto-update-work")) { HVTest::VersionEnvironment::capture().clear(); }
    ~AutoUpdateTest() override
    {
        boost::system::error_code error;
        fs::remove_all(m_work, error);
        // Several tests reuse names such as "12.5.4" and "1.2.3", so leftovers from one test would
        // change another's listing.
        for (fs::directory_iterator it(productBinDir()), end; it != end; ++it)
            fs::remove_all(it->path(), error);
    }

    const fs::path& work() const { return m_work; }
    static fs::path bin() { return productBinDir(); }
    static bool logged(const std::string& text) { return HVTest::VersionEnvironment::capture().contains(text); }

    // A package as the supervisor ships it: a folder packed with its own name.
    fs::path makePackage()
    {
        const fs::path content = work() / "app";
        writeFile(content / "HalvoSoftphone", std::string(1000, 'b'));
        writeFile(content / "name with spaces.txt", "spaces\n");
        writeFile(content / "lib" / "libhv.so", std::string(70000, 'l'));
        // The empty folder must appear as the entry "app/empty/" with size 0.
        fs::create_directories(content / "empty");
        const fs::path package = work() / "package.zip";
        EXPECT_TRUE(HV::Compression::pack(content, package));
        return package;
    }

private:
    fs::path m_work;
};

} // namespace

TEST_F(AutoUpdateTest, UnpackedPackageIsValidUntilAFileChanges)
{
    const fs::path package = makePackage();
    ASSERT_TRUE(AutoUpdate::unpack(package, bin() / "12.5.4"));
    EXPECT_TRUE(fs::is_regular_file(bin() / "12.5.4" / "filelist.txt"));
    EXPECT_TRUE(AutoUpdate::isValidApplication("12.5.4"));
    EXPECT_EQ(AutoUpdate::findInstalledApplications(bin().string()), std::list<std::string>{"12.5.4"});

    const AutoUpdate::FileList list = AutoUpdate::getFileList("12.5.4");
    const AutoUpdate::FileList expected = {{"app/", 0},
                                           {"app/HalvoSoftphone", 1000},
                                           {"app/empty/", 0},
                                           {"app/lib/", 0},
                                           {"app/lib/libhv.so", 70000},
                                           {"app/name with spaces.txt", 7}};
    // The comparison uses sets, so the order of the list does not matter.
    EXPECT_EQ(std::set<AutoUpdate::FileList::value_type>(list.begin(), list.end()),
              std::set<AutoUpdate::FileList::value_type>(expected.begin(), expected.end()));

    // Appending one byte makes the file 8 bytes against the listed 7.
    std::ofstream((bin() / "12.5.4" / "app" / "name with spaces.txt").string(), std::ios::app) << "+";
    EXPECT_FALSE(AutoUpdate::isValidApplication("12.5.4"));
    EXPECT_TRUE(logged("Validation failed for expected file \"app/name with spaces.txt\" with expected size 7. "
                       "Extra info: filePath="));
    EXPECT_TRUE(logged("is_directory=0, is_regular_file=1, is_symlink=0, file_size=8"));

    EXPECT_TRUE(AutoUpdate::findInstalledApplications(bin().string()).empty());
    // bin() is the handed-down bin folder, so the failing folder is removed.
    EXPECT_FALSE(fs::exists(bin() / "12.5.4")) << "an invalid version folder is removed";
}

TEST_F(AutoUpdateTest, VersionsInFoldersThatOthersCanWriteAreSkippedAndNeverRemoved)
{
    ASSERT_TRUE(AutoUpdate::unpack(makePackage(), bin() / "12.5.4"));
    // Each mode gives group or others write access: 0777 and 0757 to others, 0730 and 0775 to the
    // group.
    const struct {
        fs::path folder;
        fs::perms mode;
    } cases[] = {
        {bin(), fs::perms(0777)},
        {bin(), fs::perms(0730)},
        {bin() / "12.5.4", fs::perms(0775)},
        {bin() / "12.5.4", fs::perms(0757)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        // Recreated each round. When bin() itself is open, findInstalledApplications returns
        // before listing, so it survives; when only "12.5.4" is open, it is removed as an invalid
        // folder.
        fs::create_directory(bin() / "not-a-version");
        const fs::perms saved = fs::status(c.folder).permissions();
        fs::permissions(c.folder, c.mode);
        EXPECT_FALSE(AutoUpdate::isValidApplication("12.5.4"));
        EXPECT_TRUE(AutoUpdate::findInstalledApplications(bin().string()).empty());
        EXPECT_TRUE(logged("can be written by group or others"));
        EXPECT_TRUE(fs::exists(bin() / "12.5.4"));
        if (c.folder == bin()) {
            EXPECT_TRUE(fs::exists(bin() / "not-a-version")) << "nothing is removed through such a folder";
        }
        // The saved mode is put back, so the final call finds the version valid again.
        fs::permissions(c.folder, saved);
    }
    EXPECT_EQ(AutoUpdate::findInstalledApplications(bin().string()), std::list<std::string>{"12.5.4"});
}

TEST_F(AutoUpdateTest, PackageThatIsNotAnArchiveMakesNoValidVersion)
{
    writeFile(work() / "broken.zip", "PK but not really\n");
    EXPECT_FALSE(AutoUpdate::unpack(work() / "broken.zip", bin() / "1.2.3"));
    EXPECT_FALSE(fs::exists(bin() / "1.2.3" / "filelist.txt"));
    EXPECT_FALSE(AutoUpdate::isValidApplication("1.2.3"));
}

TEST_F(AutoUpdateTest, FileListDecidesValidity)
{
    struct Case {
        const char* what;
        std::string fileList; // empty: no filelist.txt
        bool valid;
    };
    const Case cases[] = {
        {"every file with its size", fileListText({{"3", "a.txt"}, {"5", "sub/b.txt"}}), true},
        {"a folder entry", fileListText({{"0", "sub/"}, {"3", "a.txt"}}), true},
        {"a folder listed without its slash", fileListText({{"0", "sub"}}), false},
        {"a folder listed with a size", fileListText({{"1", "sub/"}}), false},
        {"a file shorter than listed", fileListText({{"4", "a.txt"}}), false},
        {"a missing file", fileListText({{"3", "a.txt"}, {"1", "gone.txt"}}), false},
        {"a link, whatever its size", fileListText({{"999", "link"}}), true},
        {"a name with blanks", fileListText({{"6", "with  two blanks.txt"}}), true},
        {"no file list", "", false},
        {"no header separator", "  Length      Date    Time    Name\n        3  2024-03-01 12:34   a.txt\n", false},
        {"no entries", fileListText({}), false},
        {"entries end at a blank line",
         "---------  ---------- -----   ----\n        3  2024-03-01 12:34   a.txt\n  \n"
         "        1  2024-03-01 12:34   gone\n",
         true},
        {"a size that is not a number", fileListText({{"abc", "a.txt"}}), false},
        {"a size beyond 32 bits", fileListText({{"4294967299", "a.txt"}}), false},
        {"an entry without a name", "---------  ---------- -----   ----\n        3  2024-03-01 12:34\n", false},
        {"a size with a sign", fileListText({{"-3", "a.txt"}}), false},
    };
    // Each case gets its own folder "1.0.N", so all stay in place for the count that follows.
    int patch = 0;
    for (const Case& c : cases) {
        const std::string name = "1.0." + std::to_string(patch++);
        const fs::path version = bin() / name;
        writeFile(version / "a.txt", "abc");
        writeFile(version / "sub" / "b.txt", "bbbbb");
        writeFile(version / "with  two blanks.txt", "blanks");
        // The link target is relative and resolves to a.txt in the same folder.
        fs::create_symlink("a.txt", version / "link");
        if (!c.fileList.empty())
            writeFile(version / "filelist.txt", c.fileList);
        EXPECT_EQ(AutoUpdate::isValidApplication(name), c.valid) << c.what;
    }
    // Logged by the "no file list" case.
    EXPECT_TRUE(logged("Cannot open file: "));

    std::list<std::string> installed;
    EXPECT_NO_THROW(installed = AutoUpdate::findInstalledApplications(bin().string()));
    std::size_t validCount = 0;
    for (const Case& c : cases)
        validCount += c.valid ? 1 : 0;
    EXPECT_EQ(installed.size(), validCount);
    std::size_t folders = 0;
    for (fs::directory_iterator it(bin()), end; it != end; ++it)
        ++folders;
    // Only the valid folders remain, since every invalid one sits in the bin folder and passes the
    // ownership check.
    EXPECT_EQ(folders, validCount) << "the invalid versions are removed";
}

TEST_F(AutoUpdateTest, OnlyVersionNamesAreValid)
{
    // Each of these fails splitVersion: too few or too many parts, a non-digit, an empty part or a
    // trailing blank.
    for (const char* name : {"12.5", "12.5.4.1", "12.5.x", "v12.5.4", "12..4", ".12.5.4", "12.5.4 "}) {
        writeFile(bin() / name / "a.txt", "abc");
        writeFile(bin() / name / "filelist.txt", fileListText({{"3", "a.txt"}}));
        EXPECT_FALSE(AutoUpdate::isValidApplication(name)) << name;
        EXPECT_TRUE(logged(std::string("Validation failed: appDir \"") + name + "\" should be a semver but it is not"));
    }
    writeFile(bin() / "notes.txt", "a file, not a version\n");
    writeFile(bin() / "1.2.3" / "a.txt", "abc");
    writeFile(bin() / "1.2.3" / "filelist.txt", fileListText({{"3", "a.txt"}}));

    EXPECT_EQ(AutoUpdate::findInstalledApplications(bin().string()), std::list<std::string>{"1.2.3"});
    std::set<std::string> left;
    for (fs::directory_iterator it(bin()), end; it != end; ++it)
        left.insert(it->path().filename().string());
    // The plain file is left in place, and every rejected name folder is removed.
    EXPECT_EQ(left, (std::set<std::string>{"1.2.3", "notes.txt"}));

    EXPECT_TRUE(AutoUpdate::findInstalledApplications((bin() / "missing").string()).empty());
    EXPECT_TRUE(AutoUpdate::findInstalledApplications((bin() / "notes.txt").string()).empty());
}

TEST_F(AutoUpdateTest, ListingAnotherFolderRemovesNothing)
{
    // This folder is not the handed-down bin folder, so neither the list-less "2.0.1" nor the
    // non-version "documents" may be removed.
    const fs::path other = work() / "other";
    writeFile(other / "2.0.0" / "a.txt", "abc");
    writeFile(other / "2.0.0" / "filelist.txt", fileListText({{"3", "a.txt"}}));
    fs::create_directories(other / "2.0.1");
    fs::create_directories(other / "documents");

    EXPECT_EQ(AutoUpdate::findInstalledApplications(other.string()), std::list<std::string>{"2.0.0"});
    EXPECT_TRUE(fs::is_directory(other / "2.0.1"));
    EXPECT_TRUE(fs::is_directory(other / "documents"));
}

TEST_F(AutoUpdateTest, SafeFileSize)
{
    writeFile(work() / "five", "12345");
    EXPECT_EQ(AutoUpdate::safeFileSize(work() / "five"), 5u);
    // A folder has no file size, so the error value is returned.
    EXPECT_EQ(AutoUpdate::safeFileSize(work()), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(logged("Cannot get file size of \"" + work().string() + "\", error=system:"));
    EXPECT_EQ(AutoUpdate::safeFileSize(work() / "missing"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(logged("\", error=system:2"));
}

TEST(VersionNumber, OrdersVersionNames)
{
    // Worked values: "1.70000.0" masks 70000 to 4464, giving 10446400000; "65536.0.1" masks 65536
    // to 0, giving 1; "2147483647" masks to 65535.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"12.5.4", 120000500004ull},
        {"1.0.0", 10000000000ull},
        {"0.0.1", 1},
        {"/opt/bin/12.5.4", 120000500004ull},
        {"1.70000.0", 10446400000ull},
        {"65536.0.1", 1},
        {"007.008.009", 70000800009ull},
        {"12.5", 0},
        {"12.5.4/", 0},
        {"12.5.4.1", 0},
        {"a12.5.4", 0},
        {"1.2.-3", 0},
        {"2147483648.0.0", 0},
        {"2147483647.0.0", 65535ull * 10000000000ull},
        {"", 0},
    };
    for (const auto& [name, number] : cases)
        EXPECT_EQ(versionNumber(name), number) << name;
    EXPECT_GT(versionNumber("12.5.10"), versionNumber("12.5.9"));
    // 99999 is the largest five-digit part, yet after the mask no part exceeds 65535, so a greater
    // major always wins.
    EXPECT_GT(versionNumber("13.0.0"), versionNumber("12.99999.99999"));
}
