/*
 * Tests the utilities for working folders, cached getters and port ranges. It covers how a channel
 * identifier becomes one safe folder name, where the folder is made and with what mode, and how
 * folders and shared files are removed with the last engine of a channel. The cached getters run
 * each in a fresh child process so their one-time answer is not already fixed. PortRange is
 * checked for how it clamps a port and range and how it is read from an options map.
 */
#include "HVPortRange.h"
#include "HVTestChild.h"
#include "HVUtil.h"

#include <boost/filesystem/operations.hpp>
#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

// A fresh folder removed with everything in it when the test ends.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp replaces the XXXXXX in place, so pattern becomes the path of the folder it made.
        std::string pattern = (fs::temp_directory_path() / "hv-util-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        // canonical removes symbolic links and dot parts, so the base used in expectations
        // compares equal to resolved paths.
        m_path = fs::canonical(pattern);
    }
    ~TempFolder()
    {
        // Errors are ignored so the destructor never throws.
        boost::system::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(WorkingFolderTest, IdentifierBecomesOnePathComponent)
{
    struct Case {
        std::string identifier;
        const char* name; // nullptr: refused
    };
    // Letters, digits, '-', '_' and '.' pass as they are. Every other byte becomes '%' and two
    // upper-case hex digits, '/', '%' and zero bytes included, so "a b%c" gives "a%20b%25c". An
    // empty name, "." and ".." are refused, but "..." is kept.
    const Case cases[] = {
        {"chan-1_A.b", "chan-1_A.b"},
        {"../../etc", "..%2F..%2Fetc"},
        {"/tmp/x", "%2Ftmp%2Fx"},
        {"a b%c", "a%20b%25c"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xC3\xA9\\", "%C3%A9%5C"},
        {"...", "..."},
        {".", nullptr},
        {"..", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto name = HV::Util::workingFolderName(c.identifier);
        if (c.name)
            EXPECT_EQ(name, std::string(c.name)) << c.identifier;
        else
            EXPECT_FALSE(name) << c.identifier;
    }
}

TEST(WorkingFolderTest, MadeUnderTheBaseOrFallsBackToIt)
{
    TempFolder base;
    fs::create_directory(base.path() / "existing");
    std::ofstream(fs::path(base.path() / "file").string()) << "x";

    struct Case {
        boost::optional<std::string> identifier;
        fs::path expected;
    };
    // With no identifier the folder is named after the number, 4242. An empty name, "..", a name
    // taken by a file and a 300-character name all fall back to the base itself.
    const Case cases[] = {
        {boost::none, base.path() / "4242"},
        {std::string("channel-7"), base.path() / "channel-7"},
        {std::string("existing"), base.path() / "existing"},
        {std::string("/etc"), base.path() / "%2Fetc"},
        {std::string(""), base.path()},
        {std::string(".."), base.path()},
        {std::string("file"), base.path()},
        {std::string(300, 'x'), base.path()},
    };
    for (const Case& c : cases) {
        const fs::path folder = HV::Util::makeWorkingFolder(c.identifier, 4242, base.path());
        EXPECT_EQ(folder, c.expected) << (c.identifier ? *c.identifier : "<unset>");
        EXPECT_TRUE(fs::is_directory(folder));
    }
}

// Whatever the umask, a folder the engine makes is this user's alone.
TEST(WorkingFolderTest, AMadeFolderIsPrivateUnderAnyUmask)
{
    TempFolder base;
    // With umask 0 a default mode would pass through unmasked, so owner_all alone shows the mode
    // is set explicitly.
    const mode_t previous = ::umask(0);
    const fs::path folder = HV::Util::makeWorkingFolder(std::string("channel-9"), 4242, base.path());
    ::umask(previous);
    ASSERT_EQ(folder, base.path() / "channel-9");
    EXPECT_EQ(fs::status(folder).permissions(), fs::owner_all);
}

// Engines of one channel share its folder: it goes with the last of them,
// when it is empty. A folder that holds a file, and the base folder that a
// refused name falls back to, stay.
TEST(WorkingFolderTest, RemovedWhenTheLastEngineOfTheChannelEndsAndItIsEmpty)
{
    TempFolder base;
    const fs::path shared = base.path() / "channel-3";
    // Two engines, numbered 1 and 2, give the same identifier and so share one folder.
    auto first = std::make_unique<HV::Util::WorkingFolder>(std::string("channel-3"), 1, base.path());
    auto second = std::make_unique<HV::Util::WorkingFolder>(std::string("channel-3"), 2, base.path());
    EXPECT_EQ(first->path(), shared);
    EXPECT_EQ(second->path(), shared);
    first.reset();
    EXPECT_TRUE(fs::is_directory(shared));
    // One that comes later holds it too.
    auto third = std::make_unique<HV::Util::WorkingFolder>(std::string("channel-3"), 3, base.path());
    second.reset();
    EXPECT_TRUE(fs::is_directory(shared));
    third.reset();
    // The folder goes only when the third and last holder ends.
    EXPECT_FALSE(fs::exists(shared));
    // And one after the removal makes it anew.
    EXPECT_TRUE(fs::is_directory(HV::Util::WorkingFolder(std::string("channel-3"), 4, base.path()).path()));

    {
        // With no identifier the folder is named after the number 5; the file written into it
        // keeps it after its holder ends.
        const HV::Util::WorkingFolder holding(boost::none, 5, base.path());
        std::ofstream((holding.path() / "calist.cert").string()) << "x";
    }
    EXPECT_TRUE(fs::exists(base.path() / "5" / "calist.cert"));

    TempFolder empty;
    // Each refused name falls back to the base, and the base is never removed.
    for (const char* refused : {"", "..", "."}) {
        const HV::Util::WorkingFolder fallback{std::string(refused), 6, empty.path()};
        EXPECT_EQ(fallback.path(), empty.path()) << refused;
    }
    EXPECT_TRUE(fs::is_directory(empty.path()));
}

// The files the engines of a channel share go with the last of them, then
// its folder goes when nothing else is in it; in the base folder that a
// refused name falls back to the same, the base staying.
TEST(WorkingFolderTest, SharedFilesGoWithTheLastEngineOfTheChannel)
{
    struct Case {
        const char* identifier;
        const char* folder; // under the base; null: the base itself
        const char* other;  // a file that is not shared; null: none
    };
    const Case cases[] = {
        {"channel-5", "channel-5", nullptr},
        {"channel-6", "channel-6", "notes.txt"},
        {"..", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        TempFolder base;
        const fs::path folder = c.folder ? base.path() / c.folder : base.path();
        const std::vector<std::string> shared{"one.txt", "two.txt"};
        // Both engines list the same shared files; they are deleted only when the last engine
        // ends, and the folder is then removed only if nothing else is in it.
        auto first = std::make_unique<HV::Util::WorkingFolder>(std::string(c.identifier), 1, base.path(), shared);
        auto second = std::make_unique<HV::Util::WorkingFolder>(std::string(c.identifier), 2, base.path(), shared);
        ASSERT_EQ(first->path(), folder);
        std::ofstream((folder / "one.txt").string()) << "x";
        if (c.other)
            std::ofstream((folder / c.other).string()) << "x";
        first.reset();
        EXPECT_TRUE(fs::exists(folder / "one.txt"));
        second.reset();
        EXPECT_FALSE(fs::exists(folder / "one.txt"));
        // The folder remains only when it is the base itself or still holds the unshared file.
        EXPECT_EQ(fs::exists(folder), !c.folder || c.other);
        EXPECT_TRUE(!c.other || fs::exists(folder / c.other));
    }
}

// The cached getters, each in a fresh process: the child's part writes the
// getter's answer and its process id, then exits.
const bool g_getterChild = [] {
    const int fd = HV::Test::childDescriptor("HV_UTIL_CHILD_FD");
    if (fd < 0)
        return false;
    const std::string getter = std::getenv("HV_UTIL_CHILD_GETTER");
    // HV_UTIL_CHILD_GETTER picks the getter; any value but "identifier" asks for the debug file
    // path.
    const fs::path& answer = getter == "identifier" ? softphoneIdentifierDir() : debugFilePath();
    HV::Test::writeAll(fd, answer.string() + "|" + std::to_string(::getpid()) + "|" +
                               (fs::is_directory(answer) ? "folder" : ""));
    std::exit(0);
}();

struct GetterAnswer {
    std::string path;
    std::string pid;
    // Whether the answer was a folder while the child ran.
    bool wasFolder = false;
};

GetterAnswer askChild(const char* getter, const fs::path& cwd, const char* variable,
                      const boost::optional<std::string>& value)
{
    const HV::Test::ChildRun child = HV::Test::runSelfAsChild(
        "HV_UTIL_CHILD_FD", {{"HV_UTIL_CHILD_GETTER", std::string(getter)}, {variable, value}}, cwd.string());
    EXPECT_EQ(child.exitCode, 0);
    std::vector<std::string> parts;
    std::istringstream fields(child.output);
    for (std::string field; std::getline(fields, field, '|');)
        parts.push_back(field);
    // Resizing to three fields turns a short or empty output into empty fields instead of
    // out-of-range access.
    parts.resize(3);
    return {parts[0], parts[1], parts[2] == "folder"};
}

TEST(WorkingFolderTest, SoftphoneIdentifierDirInAFreshProcess)
{
    TempFolder cwd;
    const char* variable = "__HV_SOFTPHONE_IDENTIFIER";

    const GetterAnswer unset = askChild("identifier", cwd.path(), variable, boost::none);
    // With the variable unset, the folder is named after the child's process id under its working
    // folder.
    EXPECT_EQ(unset.path, (cwd.path() / unset.pid).string());
    EXPECT_TRUE(unset.wasFolder);
    // Empty when the process ended: removed.
    EXPECT_FALSE(fs::exists(cwd.path() / unset.pid));

    EXPECT_EQ(askChild("identifier", cwd.path(), variable, std::string("")).path, cwd.path().string());
    EXPECT_EQ(askChild("identifier", cwd.path(), variable, std::string("..")).path, cwd.path().string());
    EXPECT_EQ(askChild("identifier", cwd.path(), variable, std::string("../escape")).path,
              (cwd.path() / "..%2Fescape").string());
    // "../escape" is encoded into one component, so nothing is made beside cwd.
    EXPECT_FALSE(fs::exists(cwd.path().parent_path() / "escape"));
}

TEST(DebugFilePathTest, InTheBinFolder)
{
    TempFolder cwd;
    const char* variable = "__HV_PRODUCT_BIN_DIR";
    // Unset gives the working folder, a relative value is taken under it, and an absolute value is
    // used as it stands.
    EXPECT_EQ(askChild("debug", cwd.path(), variable, boost::none).path, (cwd.path() / "softphone.debug").string());
    EXPECT_EQ(askChild("debug", cwd.path(), variable, std::string("bin")).path,
              (cwd.path() / "bin" / "softphone.debug").string());
    EXPECT_EQ(askChild("debug", cwd.path(), variable, std::string("/opt/halvo/bin")).path,
              "/opt/halvo/bin/softphone.debug");
    // The getter only names the debug file and never creates it.
    EXPECT_FALSE(fs::exists(cwd.path() / "softphone.debug"));
}

TEST(PortRangeTest, Invariant)
{
    struct Case {
        std::uint16_t port, range, expectedRange, lastPort;
    };
    // lastPort is port + range - 1, with range cut so lastPort stays within 65535: 65530 with 10
    // keeps 6 ports. A range of 0 runs to 65535: 5060 gives 65535 - 5060 + 1 = 60476. A port of 0
    // with range 0 keeps range 0 but reports 65535 as lastPort.
    const Case cases[] = {
        {5060, 1, 1, 5060},      {5060, 10, 10, 5069},   {65530, 10, 6, 65535},
        {5060, 0, 60476, 65535}, {0, 0, 0, 65535},       {1, 0, 65535, 65535},
        {65535, 1, 1, 65535},    {65535, 2, 1, 65535},   {0, 65535, 65535, 65534},
    };
    for (const Case& c : cases) {
        const HV::Options::PortRange range(c.port, c.range);
        EXPECT_EQ(range.port(), c.port);
        EXPECT_EQ(range.range(), c.expectedRange) << c.port << "+" << c.range;
        EXPECT_EQ(range.lastPort(), c.lastPort) << c.port << "+" << c.range;
    }
}

TEST(PortRangeTest, ReadFromOptions)
{
    struct Case {
        const char* json; // the options map; nullptr: absent
        int port, range;  // -1: no range
    };
    // The port may be a number or digits in a string. A range that is not a number or is above
    // 65535 becomes 1. A missing, out-of-range, negative, object or boolean port, or absent
    // options, gives no range.
    const Case cases[] = {
        {R"({"port":"5060"})", 5060, 1},
        {R"({"port":5060,"range":10})", 5060, 10},
        {R"({"port":65530,"range":10})", 65530, 6},
        {R"({"port":5060,"range":0})", 5060, 60476},
        {R"({"port":0,"range":0})", 0, 0},
        {R"({"port":5060,"range":"many"})", 5060, 1},
        {R"({"port":5060,"range":70000})", 5060, 1},
        {R"({"range":10})", -1, -1},
        {R"({"port":"70000"})", -1, -1},
        {R"({"port":"-1"})", -1, -1},
        {R"({"port":{"a":"1"}})", -1, -1},
        {R"({"port":true})", -1, -1},
        {nullptr, -1, -1},
    };
    for (const Case& c : cases) {
        const boost::optional<HV::VariantMap> options =
            c.json ? boost::optional<HV::VariantMap>(HV::jsonToVariantMap(c.json)) : boost::none;
        const auto range = readPortRange(options);
        const char* shown = c.json ? c.json : "<absent>";
        if (c.port < 0) {
            EXPECT_FALSE(range) << shown;
            continue;
        }
        ASSERT_TRUE(range) << shown;
        EXPECT_EQ(range->port(), c.port) << shown;
        EXPECT_EQ(range->range(), c.range) << shown;
    }
    // A value already held as unsigned short is accepted too.
    EXPECT_TRUE(readPortRange(HV::VariantMap{{"port", static_cast<unsigned short>(5)}}));
}

} // namespace
