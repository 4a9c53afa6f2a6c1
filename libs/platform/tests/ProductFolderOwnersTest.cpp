#include "FolderTestSupport.h"
#include "HVPlatform.h"
#include "HVTestKernelSetting.h"
#include "HVTestUser.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

namespace fs = boost::filesystem;

// Who owns the folders from "/" down to the product folder, and who can write
// them, decides whether the product folder is used: a user of the test's own runs the
// getters, while a second one (the neighbour) or root owns a folder on the way.
TEST(ProductFolderOwnersTest, EveryFolderFromTheRootDownIsTheUsersOrRootsAndWritableByNoOneElse)
{
    ASSERT_EQ(::geteuid(), 0u) << "adding users needs root";
    const HV::Test::OtherUser user("hvfown");
    const HV::Test::OtherUser neighbour("hvfnb");
    ASSERT_TRUE(user.isCreated()) << user.error();
    ASSERT_TRUE(neighbour.isCreated()) << neighbour.error();
    // The kernel would refuse to follow the neighbour's link in a sticky
    // folder that anyone can write, if the machine is set so: the walk must
    // refuse it of its own.
    const HV::Test::KernelSetting anyLink("fs/protected_symlinks", "0");
    ASSERT_TRUE(anyLink.isSet()) << anyLink.error();

    struct Case {
        const char* name;
        // Under the folder of each case, which holds home/.local/share and a
        // shared folder "shared" (root's, mode 1777).
        std::function<void(const fs::path& root)> change;
        bool accepted;
        const char* xdg = nullptr; // the folder XDG_DATA_HOME names, under the case's folder
        const char* home = "home"; // the folder HOME names, under the case's folder
    };
    const auto owner = [](const HV::Test::OtherUser& by, const char* folder) {
        return [&by, folder](const fs::path& root) { ASSERT_EQ(0, ::chown((root / folder).c_str(), by.uid(), by.gid())); };
    };
    const auto mode = [](mode_t bits, const char* folder) {
        return [bits, folder](const fs::path& root) { ASSERT_EQ(0, ::chmod((root / folder).c_str(), bits)); };
    };
    const auto rootOwns = [](const char* folder) {
        return [folder](const fs::path& root) {
            ASSERT_EQ(0, ::chown((root / folder).c_str(), 0, 0));
            ASSERT_EQ(0, ::chmod((root / folder).c_str(), 0755));
        };
    };
    const auto linkedInto = [&](const char* target) {
        return [&user, target](const fs::path& root) {
            fs::create_directories(root / target);
            ASSERT_EQ(0, ::chown((root / target).c_str(), user.uid(), user.gid()));
            fs::remove(root / "home/.local/share");
            fs::create_directory_symlink(root / target, root / "home/.local/share");
        };
    };
    // XDG_DATA_HOME outside the home folder: parent/data, the data folder the
    // user's, its parent made by `change`; every folder up to "/" counts.
    const auto dataBelow = [&user](const char* parent, std::function<void(const fs::path& root)> change) {
        return [&user, parent, change](const fs::path& root) {
            fs::create_directories(root / parent / "data");
            ASSERT_EQ(0, ::chown((root / parent / "data").c_str(), user.uid(), user.gid()));
            ASSERT_EQ(0, ::chmod((root / parent / "data").c_str(), 0700));
            change(root);
        };
    };
    const auto both = [](std::function<void(const fs::path& root)> first,
                         std::function<void(const fs::path& root)> second) {
        return [first, second](const fs::path& root) {
            first(root);
            second(root);
        };
    };
    // "open": the neighbour's folder that anyone can write.
    const auto openFolder = [&neighbour](const fs::path& root) {
        fs::create_directory(root / "open");
        ASSERT_EQ(0, ::chown((root / "open").c_str(), neighbour.uid(), neighbour.gid()));
        ASSERT_EQ(0, ::chmod((root / "open").c_str(), 0777));
    };
    const auto homeInOpen = [&](const fs::path& root) {
        openFolder(root);
        fs::rename(root / "home", root / "open/home");
    };
    const auto linkIntoOpen = [&](const fs::path& root) {
        openFolder(root);
        dataBelow("open", [](const fs::path&) {})(root);
        fs::create_directory_symlink(root / "open", root / "home/lnk");
    };
    // The neighbour's home folder with a folder anyone can write, "shared",
    // and one prepared beside it, "data"; home/lnk leads into "shared", so
    // that the kernel takes home/lnk/../data to the prepared one, whatever
    // the text names.
    const auto linkIntoNeighbours = [&](const fs::path& root) {
        for (const char* folder : {"nb", "nb/shared", "nb/data"}) {
            fs::create_directory(root / folder);
            ASSERT_EQ(0, ::chown((root / folder).c_str(), neighbour.uid(), neighbour.gid()));
            ASSERT_EQ(0, ::chmod((root / folder).c_str(), folder == std::string("nb") ? 0755 : 0777));
        }
        dataBelow("home", [](const fs::path&) {})(root);
        fs::create_directory_symlink(root / "nb/shared", root / "home/lnk");
    };
    // home/lnk leads into a folder of the user's, mine/sub, whose "data"
    // the kernel takes home/lnk/../data to; home/data does not exist.
    const auto linkIntoMine = [&](const fs::path& root) {
        dataBelow("mine", [](const fs::path&) {})(root);
        fs::create_directories(root / "mine/sub");
        for (const char* folder : {"mine", "mine/sub"})
            ASSERT_EQ(0, ::chown((root / folder).c_str(), user.uid(), user.gid()));
        fs::create_directory_symlink(root / "mine/sub", root / "home/lnk");
    };
    // folder/xdg: a link made by `by` that leads to the user's home/Documents.
    const auto linkIn = [&user](const char* folder, const HV::Test::OtherUser& by) {
        return [&user, &by, folder](const fs::path& root) {
            fs::create_directories(root / "home/Documents");
            ASSERT_EQ(0, ::chown((root / "home/Documents").c_str(), user.uid(), user.gid()));
            fs::create_directory_symlink(root / "home/Documents", root / folder / "xdg");
            ASSERT_EQ(0, ::lchown((root / folder / "xdg").c_str(), by.uid(), by.gid()));
        };
    };
    // "group": root's, sticky, writable by the neighbour's group alone, which
    // the kernel's rule for sticky folders leaves alone.
    const auto groupFolder = [&neighbour](const fs::path& root) {
        fs::create_directory(root / "group");
        ASSERT_EQ(0, ::chown((root / "group").c_str(), 0, neighbour.gid()));
        ASSERT_EQ(0, ::chmod((root / "group").c_str(), 01775));
    };
    const Case cases[] = {
        {"all the user's", [](const fs::path&) {}, true},
        {"the home folder root's", rootOwns("home"), true},
        {".local root's", rootOwns("home/.local"), true},
        {"the home folder the neighbour's", owner(neighbour, "home"), false},
        {".local the neighbour's", owner(neighbour, "home/.local"), false},
        {".local/share the neighbour's", owner(neighbour, "home/.local/share"), false},
        {"the home folder writable by everyone, sticky", mode(01777, "home"), false},
        {".local writable by the group", mode(0770, "home/.local"), false},
        {".local/share writable by others", mode(0703, "home/.local/share"), false},
        {"XDG_DATA_HOME the neighbour's", owner(neighbour, "home/.local/share"), false, "home/.local/share"},
        {"XDG_DATA_HOME writable by the group", mode(0770, "home/.local/share"), false, "home/.local/share"},
        {"XDG_DATA_HOME elsewhere, below root's sticky shared folder", dataBelow("shared", [](const fs::path&) {}),
         true, "shared/data"},
        {"XDG_DATA_HOME elsewhere, below the neighbour's folder that anyone can write",
         dataBelow("open", both(owner(neighbour, "open"), mode(0777, "open"))), false, "open/data"},
        {"XDG_DATA_HOME elsewhere, below the neighbour's folder",
         dataBelow("theirs", both(owner(neighbour, "theirs"), mode(0755, "theirs"))), false, "theirs/data"},
        {"XDG_DATA_HOME elsewhere, below the user's sticky folder that anyone can write",
         dataBelow("mine", both(owner(user, "mine"), mode(01777, "mine"))), false, "mine/data"},
        {"XDG_DATA_HOME elsewhere, two folders below one that the group can write",
         dataBelow("group/x", mode(0775, "group")), false, "group/x/data"},
        // A link in a folder others can write counts only when it is the
        // user's or root's.
        {"XDG_DATA_HOME the neighbour's link in root's sticky shared folder, to the user's folder",
         linkIn("shared", neighbour), false, "shared/xdg"},
        {"XDG_DATA_HOME the user's link in root's sticky shared folder", linkIn("shared", user), true, "shared/xdg"},
        {"XDG_DATA_HOME the neighbour's link in root's sticky folder that the group can write",
         both(groupFolder, linkIn("group", neighbour)), false, "group/xdg"},
        {".local/share a link to the user's folder", linkedInto("home/elsewhere"), true},
        {".local/share a link into root's sticky shared folder", linkedInto("shared/elsewhere"), true},
        {".local/share a link into a folder anyone can write", both(linkedInto("open/elsewhere"), mode(0777, "open")),
         false},
        // Judged from "/" however the path is spelt, XDG_DATA_HOME set or not.
        {"the home folder inside the neighbour's folder that anyone can write", homeInOpen, false, nullptr,
         "open/home"},
        {".local writable by the group, XDG_DATA_HOME naming .local/share", mode(0770, "home/.local"), false,
         "home/.local/share"},
        {"XDG_DATA_HOME through a link of the home folder into the neighbour's folder that anyone can write",
         linkIntoOpen, false, "home/lnk/data"},
        {"XDG_DATA_HOME below a folder of the home folder that anyone can write",
         dataBelow("home/pub", both(owner(user, "home/pub"), mode(0777, "home/pub"))), false, "home/pub/data"},
        {"XDG_DATA_HOME below a folder of the home folder, all the user's",
         dataBelow("home/mine", owner(user, "home/mine")), true, "home/mine/data"},
        // A ".." after a link leads to the parent of where the link leads.
        {"XDG_DATA_HOME as lnk/../data, lnk leading into the neighbour's folder that anyone can write",
         linkIntoNeighbours, false, "home/lnk/../data"},
        {"XDG_DATA_HOME as lnk/../data, lnk leading into a folder of the user's", linkIntoMine, true,
         "home/lnk/../data"},
        // A data folder that does not exist yet is made, where the folders
        // above it let it be.
        {"XDG_DATA_HOME not made yet, below the home folder", [](const fs::path&) {}, true, "home/new/data"},
        {"XDG_DATA_HOME not made yet, below the neighbour's folder that anyone can write", openFolder, false,
         "open/new/data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HV::Testing::TemporaryFolder root("hv-owners");
        ASSERT_EQ(0, ::chmod(root.path().c_str(), 0755));
        fs::create_directories(root.path() / "home/.local/share");
        fs::create_directory(root.path() / "shared");
        ASSERT_EQ(0, ::chmod((root.path() / "shared").c_str(), 01777));
        for (const char* folder : {"home", "home/.local", "home/.local/share"}) {
            ASSERT_EQ(0, ::chown((root.path() / folder).c_str(), user.uid(), user.gid()));
            ASSERT_EQ(0, ::chmod((root.path() / folder).c_str(), 0755));
        }
        c.change(root.path());
        const std::string home = (root.path() / c.home).string();
        const std::string share = c.xdg ? (root.path() / c.xdg).string() : home + "/.local/share";
        HV::Testing::Environment environment{{"HOME", home.c_str()}};
        if (c.xdg)
            environment["XDG_DATA_HOME"] = share.c_str();
        const uid_t uid = user.uid();
        const gid_t gid = user.gid();
        const std::string got = HV::Testing::inChild(environment, [uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                return std::string("<cannot become the user>");
            return productDataDir().string();
        });
        const fs::path product = fs::path(share) / "Halvo/HalvoSoftphone-10.0";
        EXPECT_EQ(got, c.accepted ? product.string() : "");
        // Nothing is made in a folder that is refused; what is made is where
        // the kernel takes the path.
        EXPECT_EQ(fs::exists(product), c.accepted);
        EXPECT_TRUE(!fs::exists(root.path() / "nb") || fs::is_empty(root.path() / "nb/data"));
        EXPECT_TRUE(c.accepted || !fs::exists(root.path() / "home/Documents/Halvo"));
        EXPECT_FALSE(fs::exists(root.path() / "open/new"));
    }
}

} // namespace
