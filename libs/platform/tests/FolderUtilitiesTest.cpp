#include "HVPlatform.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(TemporaryNameTest, FreshNamesAndPackageName)
{
    const std::string first = makeTempFolderName();
    const std::string second = makeTempFolderName();
    EXPECT_TRUE(std::regex_match(first, std::regex("hv-temp-[0-9]+-[0-9]+"))) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(packageName(), "HalvoSoftphone-Win.zip");
}

} // namespace
