/*
 * Checks HV::Status and HV::Result. For Status it covers the fixed text for each code, the numbers
 * codes carry, the error map and its JSON form, and the log form. For Result it covers how a value
 * and a status are assigned independently, and how conversion to another element type carries a
 * failed status but drops the element.
 */
#include "HVResult.h"
#include "HVStatus.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Code = HV::Status::Code;

TEST(StatusTest, FixedTexts)
{
    const struct {
        Code code;
        const char* text;
    } cases[] = {
        {Code::Success, "Success"},
        {Code::Failure, "Failure"},
        {Code::CallNotFound, "Call is not found"},
        {Code::UnsupportedDtmfFormat, "Unsupported DTMF format"},
    };
    // The code number is streamed on failure so the failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(HV::Status(c.code).what(), c.text) << static_cast<int>(c.code);
    // The codes travel as numbers.
    EXPECT_EQ(static_cast<int>(Code::UnsupportedDtmfFormat), 34);
    // The numbers are pinned because codes travel as integers; reordering the enum would change
    // them.
    EXPECT_EQ(static_cast<int>(Code::PlaybackDeviceNotFound), 26);
    // 35 is one above UnsupportedDtmfFormat, and the other two are a negative and a large value;
    // all map to the text "Unknown".
    for (int code : {35, -1, 1000})
        EXPECT_EQ(HV::Status(static_cast<Code>(code)).what(), "Unknown") << code;
}

TEST(StatusTest, TextsAreSharedAndSafeOnFirstUseFromManyThreads)
{
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &HV::Status(Code::CallNotFound).what(); });
    for (auto& thread : threads)
        thread.join();
    for (const std::string* text : seen)
        EXPECT_EQ(text, seen.front());
    // Different unknown codes share the single "Unknown" string object.
    EXPECT_EQ(&HV::Status(static_cast<Code>(99)).what(), &HV::Status(static_cast<Code>(-5)).what());
}

TEST(StatusTest, ErrorMap)
{
    const HV::Status success;
    EXPECT_TRUE(success.isSuccess());
    EXPECT_EQ(success.code(), Code::Success);
    EXPECT_EQ(success.details(), "");
    // A success carries no error map, so error() tests false.
    EXPECT_FALSE(success.error());

    const HV::Status unknown(static_cast<Code>(35));
    EXPECT_FALSE(unknown.isSuccess());
    ASSERT_TRUE(unknown.error());
    // An unknown code still yields a map, with empty details and "Unknown" as what.
    EXPECT_EQ(HV::variantMapToJson(*unknown.error()), R"({"details":"","what":"Unknown"})");

    const HV::Status absent(Code::MandatoryParametersAbsent, "abc");
    EXPECT_EQ(HV::variantToJson(absent.error()),
              R"({"details":"abc","what":"Some mandatory parameters are absent"})");
    // The absent error map of a success becomes JSON null.
    EXPECT_EQ(HV::variantToJson(success.error()), "null");
}

TEST(StatusTest, LogForm)
{
    std::ostringstream out;
    out << HV::Status(Code::AccountNotFound) << " | " << HV::Status(Code::Failure, "pj \"x\"");
    // AccountNotFound streams as 16, and details are quoted as they stand, with inner quotes left
    // unescaped.
    EXPECT_EQ(out.str(), R"(code=16, details="" | code=1, details="pj "x"")");
}

TEST(ResultTest, ValueAndStatusAssignment)
{
    HV::Result<int> result;
    EXPECT_TRUE(result.status().isSuccess());
    EXPECT_FALSE(result.hasElement());
    // An empty Result reports success but has no element, so get() throws.
    EXPECT_THROW(result.get(), boost::bad_optional_access);

    result = 5;
    EXPECT_TRUE(result.status().isSuccess());
    EXPECT_EQ(result.get(), 5);

    // Assigning a Status drops the element.
    result = HV::Status(Code::CallNotFound, "gone");
    EXPECT_EQ(result.status().code(), Code::CallNotFound);
    EXPECT_FALSE(result.hasElement());

    result = 7;
    // Assigning a value after a failure keeps the failed status, so a Result can hold a failure
    // and an element at once.
    EXPECT_EQ(result.status().code(), Code::CallNotFound);
    EXPECT_EQ(result.get(), 7);

    const HV::Result<std::string> made(std::string("x"));
    EXPECT_EQ(made.get(), "x");
    const HV::Result<bool> failed(HV::Status(Code::Failure));
    EXPECT_FALSE(failed.hasElement());
}

TEST(ResultTest, ConversionToAnotherType)
{
    const HV::Result<unsigned int> ok(42u);
    // Conversion to another element type copies a successful status with its element: 42u becomes
    // 42.
    const HV::Result<int> convertedOk = ok;
    EXPECT_TRUE(convertedOk.status().isSuccess());
    EXPECT_EQ(convertedOk.get(), 42);

    HV::Result<unsigned int> failed(HV::Status(Code::VolumeNotSet, "d"));
    failed = 9u;
    const HV::Result<int> convertedFailed = failed;
    // Although failed holds 9, a failed status crosses with its details and the element is
    // dropped.
    EXPECT_EQ(convertedFailed.status().code(), Code::VolumeNotSet);
    EXPECT_EQ(convertedFailed.status().details(), "d");
    EXPECT_FALSE(convertedFailed.hasElement());

    const HV::Result<int> convertedEmpty = HV::Result<unsigned int>();
    EXPECT_TRUE(convertedEmpty.status().isSuccess());
    EXPECT_FALSE(convertedEmpty.hasElement());
}

TEST(ResultTest, LogForm)
{
    std::ostringstream out;
    out << HV::Result<int>(3) << " | " << HV::Result<int>(HV::Status(Code::Failure));
    // The element is printed only when present; a failed Result shows just its status.
    EXPECT_EQ(out.str(), R"(status=code=0, details="", element=3 | status=code=1, details="")");
}

} // namespace
