#include "FolderTestSupport.h"
#include "HVPlatform.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

// A user id that the password database does not know, without $HOME, has no
// data, product or log folder: never one in /tmp or the current folder.
TEST(UnknownUserFoldersTest, AUserWithoutAHomeFolderHasNoDataFolder)
{
    const uid_t stranger = 54321;
    ASSERT_EQ(::geteuid(), 0u) << "changing to an unknown user id needs root";
    ASSERT_EQ(::getpwuid(stranger), nullptr) << "user id " << stranger << " is in use here";
    const std::string got = HV::Testing::inChild({}, [] {
        if (::setgid(stranger) != 0 || ::setuid(stranger) != 0)
            return std::string("<setuid failed>");
        return localAppDataDir().string() + "|" + productDataDir().string() + "|" + logDir().string();
    });
    EXPECT_EQ(got, "||");
}

} // namespace
