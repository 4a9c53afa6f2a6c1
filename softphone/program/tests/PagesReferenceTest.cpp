// The page developer's reference names everything a page can use: every
// property and method in the tables of live objects of each kind, and every
// event the engine's sources fire.

#include "HVBuildTree.h"
#include "HVPhoneFixture.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace phone {
namespace {

const char kReference[] = "docs/pages.md";
const std::string kAccount = R"({"username":"alice","password":"pw","domain":"sip.halvo.test","protocol":"udp"})";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The part of the reference about one kind of object: from the level-2
// heading that names the kind in backticks to the next level-2 heading;
// empty without such a heading.
std::string sectionOf(const std::string& reference, const std::string& kind)
{
    std::istringstream lines(reference);
    std::string section;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("## ", 0) == 0)
            inside = line.find("`" + kind + "`") != std::string::npos;
        if (inside)
            section += line + "\n";
    }
    return section;
}

// The names the engine's own sources (not their tests) fire events with.
// Every event's data is a VariantList written beside its name; a call of
// fireEvent or fireOnMainLoop that passes neither such a literal nor the
// forwarded parameter `name` is reported in `unread`.
std::set<std::string> firedEvents(std::vector<std::string>& unread)
{
    static const std::regex fired(R"re("([A-Za-z]+)"\s*,\s*VariantList\b)re");
    static const std::regex call(R"re(\b(fireEvent|fireOnMainLoop)\s*\(([^)]*))re");
    static const std::regex literalOrForwarded(R"re("[A-Za-z]+"\s*,\s*VariantList\b|\bname\b)re");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(HV::Test::sourceFile("softphone"))) {
        const std::string path = entry.path().string();
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos ||
            (extension != ".cpp" && extension != ".h"))
            continue;
        std::istringstream lines(readFile(path));
        for (std::string line; std::getline(lines, line);) {
            line = line.substr(0, line.find("//"));
            for (std::sregex_iterator it(line.begin(), line.end(), fired), end; it != end; ++it)
                names.insert((*it)[1]);
            for (std::sregex_iterator it(line.begin(), line.end(), call), end; it != end; ++it) {
                const std::string arguments = (*it)[2];
                if (!std::regex_search(arguments, literalOrForwarded))
                    unread.push_back(path + ": " + line);
            }
        }
    }
    return names;
}

class PagesReferenceTest : public PhoneFixture {
protected:
    std::string reference() const { return readFile(HV::Test::sourceFile(kReference)); }
};

TEST_F(PagesReferenceTest, NamesEveryPropertyAndMethodOfEachKindOfObject)
{
    const auto phoneObject = phone();
    ASSERT_TRUE(phoneObject);
    const auto account = object(idIn(post(phoneObject, "account", kAccount)));
    ASSERT_TRUE(account);
    ASSERT_EQ(post(account, "register", ""), "true");
    const auto call = object(idIn(post(account, "dial", R"({"username":"bob"})")));
    ASSERT_TRUE(call);
    const auto capture = devices(phoneObject, "captureDevices");
    const auto playback = devices(phoneObject, "playbackDevices");
    ASSERT_FALSE(capture.empty());
    ASSERT_FALSE(playback.empty());

    const std::string text = reference();
    ASSERT_FALSE(text.empty()) << kReference << " is missing";
    for (const auto& live : {m_softphone, phoneObject, account, call, capture.front(), playback.front()}) {
        const std::string kind = live->apiType();
        const std::string section = sectionOf(text, kind);
        EXPECT_FALSE(section.empty()) << kReference << " has no section headed `" << kind << "`";
        std::vector<std::string> names = live->propertyNames();
        const std::vector<std::string> methods = live->methodNames();
        names.insert(names.end(), methods.begin(), methods.end());
        EXPECT_FALSE(names.empty()) << kind;
        for (const std::string& name : names)
            EXPECT_NE(section.find("`" + name + "`"), std::string::npos)
                << kReference << ": the " << kind << " section does not name `" << name << "`";
    }
}

TEST_F(PagesReferenceTest, NamesEveryEventTheEngineFires)
{
    std::vector<std::string> unread;
    const std::set<std::string> events = firedEvents(unread);
    EXPECT_TRUE(unread.empty()) << "events whose name is not a literal beside its data:\n"
                                << ::testing::PrintToString(unread);
    // The root object's own events, so that a scan that finds nothing fails.
    for (const char* known : {"ready", "log"})
        EXPECT_EQ(events.count(known), 1u) << known;

    const std::string text = reference();
    ASSERT_FALSE(text.empty()) << kReference << " is missing";
    for (const std::string& name : events)
        EXPECT_NE(text.find("`" + name + "`"), std::string::npos) << kReference << " does not name the event `" << name
                                                                   << "`";
}

} // namespace
} // namespace phone
