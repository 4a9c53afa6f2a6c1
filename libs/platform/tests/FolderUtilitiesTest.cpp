/*
 * Checks the package name, and that makeTempFile and TempFolder leave nothing behind in TMPDIR.
 * The temporary-file case runs in a child process through inChild, with TMPDIR pointing at a fresh
 * folder. The child reports either "removed" or the reason it failed, and the parent compares that
 * text.
 */
#include "FolderTestSupport.h"
#include "HVPlatform.h"
#include "HVTemporary.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

namespace fs = boost::filesystem;

TEST(FolderUtilitiesTest, PackageName)
{
    EXPECT_EQ(packageName(), "HalvoSoftphone-Win.zip");
}

// A temporary file has no name from the start; a temporary folder is
// private, worked in through its descriptor, and goes whole with its object,
// a folder that was made unreadable included, without following a link.
TEST(FolderUtilitiesTest, TemporaryFilesAreNamelessAndTemporaryFoldersGoWhole)
{
    const HV::Testing::TemporaryFolder root("hv-temporary");
    const fs::path tmp = root.path() / "tmp";
    const fs::path outside = root.path() / "outside";
    fs::create_directories(tmp);
    fs::create_directories(outside);
    std::ofstream((outside / "kept").string()) << "kept\n";
    // The case runs in a child so that the temporary folder is taken from this TMPDIR and not from
    // a value already cached in the test process.
    const std::string got = HV::Testing::inChild({{"TMPDIR", tmp.c_str()}}, [&]() -> std::string {
        std::string error;
        const HV::Descriptor file = HV::makeTempFile(error);
        if (!file.isValid())
            return "no file: " + error;
        // tmp must stay empty while the file is still open, because its name was unlinked when it
        // was made.
        if (!fs::is_empty(tmp))
            return "the file has a name";
        {
            const HV::TempFolder folder;
            if (!folder.isValid())
                return "no folder: " + folder.error();
            struct stat status {};
            if (folder.shown().parent_path() != tmp || ::stat(folder.shown().c_str(), &status) != 0 ||
                (status.st_mode & 07777) != 0700)
                return "not a private folder in " + tmp.string() + ": " + folder.shown().string();
            // Adds a subfolder with mode 0 that holds a file, plus a link to outside. Removal must
            // make the subfolder accessible again to empty it, and must unlink the link without
            // entering it.
            if (::mkdirat(folder.fd(), "closed", 0700) != 0 ||
                !HV::Descriptor(::openat(folder.fd(), "closed/file", O_WRONLY | O_CREAT, 0600)).isValid() ||
                ::fchmodat(folder.fd(), "closed", 0, 0) != 0 ||
                ::symlinkat(outside.c_str(), folder.fd(), "link") != 0)
                return "cannot fill the folder";
        }
        // The folder's destructor has run by this point, when its scope ended.
        if (!fs::is_empty(tmp))
            return "left behind";
        // If "kept" still exists, the link itself was removed rather than followed into outside.
        return fs::exists(outside / "kept") ? "removed" : "followed the link";
    });
    EXPECT_EQ(got, "removed");
}

} // namespace
