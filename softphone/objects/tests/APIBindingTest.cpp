/*
 * Tests how a toy object's properties and methods are exposed through the request binding; get and
 * post return the JSON answer or an error text. Each test starts from a fresh gadget and its API
 * face. The gadget records a note per member call, and newNotes returns only the notes added since
 * its previous call, so each case checks exactly what the member saw. TearDown drops the face and
 * then destroys the gadget on the loop.
 */
#include "HVAPIStorage.h"
#include "HVToyFace.h"

#include <boost/any.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace toy;

// The answer post gives when the binding refuses a call, for example when an argument conversion
// fails.
const std::string kRefused = "error: Unknown application error";

class APIBindingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_gadget = makeGadget();
        m_api = apiOf(m_gadget);
    }
    void TearDown() override
    {
        m_api.reset();
        if (m_gadget)
            destroyOnLoop(m_gadget);
    }

    // The entity's notes since the last call.
    std::vector<std::string> newNotes()
    {
        const std::vector<std::string> all = m_gadget->notes();
        // The slice starts at the count returned last time, so notes of earlier cases are not
        // returned again.
        std::vector<std::string> fresh(all.begin() + static_cast<long>(m_seen), all.end());
        m_seen = all.size();
        return fresh;
    }

    boost::shared_ptr<Gadget> m_gadget;
    boost::shared_ptr<HV::BaseAPI> m_api;
    std::size_t m_seen = 0;
};

TEST_F(APIBindingTest, PropertiesRunOnTheMainLoopAndKeepTheirWireForm)
{
    struct Case {
        const char* name;
        std::string json;
    };
    // Besides its JSON, each read must leave exactly one note with the property's name, showing
    // the getter ran once.
    const Case cases[] = {
        {"name", "\"toy\""},
        {"level", "7"},
        {"flag", "true"},
        {"items", "[1,\"two\"]"},
        {"settings", "{\"a\":\"x\",\"b\":true}"},
        {"error", "null"},
        {"self", "\"" + m_api->id() + "\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get(m_api, c.name), c.json) << c.name;
        EXPECT_EQ(newNotes(), std::vector<std::string>{c.name}) << c.name;
    }
}

// Each argument as the request reader hands it over: numbers arrive as text,
// "" as an empty map, null as a value no conversion takes.
TEST_F(APIBindingTest, ArgumentsAreConvertedOrRefusedBeforeTheMemberRuns)
{
    struct Case {
        const char* method;
        const char* args; // JSON after "args":, empty for none
        const char* answer;
        const char* note; // what the entity saw; empty for nothing
    };
    // setLevel takes 0 to 4294967295: 4294967296 overflows, "12ab" and -1 do not convert, and
    // true, null and no argument are refused. mute takes booleans, 0 and "1" but not 2 or "yes".
    // configure takes a map or an array, the latter arriving as an empty map.
    const Case cases[] = {
        {"setLevel", "50", "true", "setLevel 50"},
        {"setLevel", "\"50\"", "true", "setLevel 50"},
        {"setLevel", "4294967295", "true", "setLevel 4294967295"},
        {"setLevel", "4294967296", nullptr, ""},
        {"setLevel", "\"12ab\"", nullptr, ""},
        {"setLevel", "-1", nullptr, ""},
        {"setLevel", "true", nullptr, ""},
        {"setLevel", "null", nullptr, ""},
        {"setLevel", "", nullptr, ""},
        {"mute", "true", "true", "mute on"},
        {"mute", "\"1\"", "true", "mute on"},
        {"mute", "false", "true", "mute off"},
        {"mute", "0", "true", "mute off"},
        {"mute", "2", nullptr, ""},
        {"mute", "\"yes\"", nullptr, ""},
        {"mute", "{}", nullptr, ""},
        {"dtmf", "5", "true", "dtmf 5"},
        {"dtmf", "\"12*#\"", "true", "dtmf 12*#"},
        {"dtmf", "true", nullptr, ""},
        {"dtmf", "{\"d\":\"1\"}", nullptr, ""},
        {"dtmf", "\"\"", nullptr, ""},
        {"rename", "\"x y\"", "true", "rename x y"},
        {"rename", "null", nullptr, ""},
        {"configure", "{\"b\":1,\"a\":2}", "true", "configure [a][b]"},
        {"configure", "[1,2]", "true", "configure []"},
        {"configure", "\"text\"", nullptr, ""},
        {"configure", "", nullptr, ""},
        {"describe", "{\"k\":[true,\"v\"]}", "{\"k\":{\"\":\"v\"}}", "describe"},
        {"ping", "", "true", "ping"},
        {"ping", "null", "true", "ping"},
        {"ping", "{\"any\":[1]}", "true", "ping"},
        {"reset", "17", "null", "reset"},
    };
    for (const Case& c : cases) {
        // A null answer marks a refused call, expected to equal kRefused.
        const std::string expected = c.answer ? c.answer : kRefused;
        EXPECT_EQ(post(m_api, c.method, c.args), expected) << c.method << " " << c.args;
        const std::vector<std::string> expectedNotes =
            *c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{};
        EXPECT_EQ(newNotes(), expectedNotes) << c.method << " " << c.args;
    }
}

TEST_F(APIBindingTest, RefusedArgumentsThrowTheConversionErrorsNotARuntimeError)
{
    // callMethod is called directly to see each conversion's own exception: a boolean for a number
    // fails the any cast, text fails the lexical cast, and an out-of-range number fails the
    // numeric cast.
    EXPECT_THROW(m_api->callMethod("setLevel", requestArgs("true")), boost::bad_any_cast);
    EXPECT_THROW(m_api->callMethod("setLevel", requestArgs("\"x\"")), boost::bad_lexical_cast);
    EXPECT_THROW(m_api->callMethod("setLevel", requestArgs("4294967296")), boost::numeric::bad_numeric_cast);
    EXPECT_THROW(m_api->callMethod("mute", requestArgs("2")), boost::numeric::bad_numeric_cast);
    // The object stays usable.
    EXPECT_EQ(post(m_api, "setLevel", "3"), "true");
    EXPECT_EQ(get(m_api, "level"), "3");
}

TEST_F(APIBindingTest, OptionMapsReachTheMemberAsResultsWhateverTheirContent)
{
    // An empty options map is still delivered. The member reports the missing fields in its note
    // and the error property, and answers null.
    EXPECT_EQ(post(m_api, "account", "{}"), "null");
    EXPECT_EQ(newNotes(), std::vector<std::string>{
                              "account status=code=5, details=\"username, password, domain and protocol are not "
                              "specified\""});
    EXPECT_EQ(get(m_api, "error"),
              "{\"details\":\"username, password, domain and protocol are not specified\",\"what\":\"Some "
              "mandatory parameters are absent\"}");
    newNotes();

    // A complete map succeeds, answers the object's id and sets error back to null.
    EXPECT_EQ(post(m_api, "account",
                   "{\"username\":\"100\",\"password\":\"pw\",\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\"}"),
              "\"" + m_api->id() + "\"");
    EXPECT_EQ(newNotes(), std::vector<std::string>{
                              "account status=code=0, details=\"\", element=100@sip.halvo.test, password exists"});
    EXPECT_EQ(get(m_api, "error"), "null");
    newNotes();

    EXPECT_EQ(post(m_api, "account", "\"text\""), kRefused);
    EXPECT_EQ(post(m_api, "dial", ""), kRefused);
    EXPECT_TRUE(newNotes().empty());

    // A numeric username is taken as the text "200"; a map without a username answers null, with
    // status code 18 in the note.
    EXPECT_EQ(post(m_api, "dial", "{\"username\":200}"), "\"" + m_api->id() + "\"");
    EXPECT_EQ(post(m_api, "dial", "{\"domain\":\"x\"}"), "null");
    EXPECT_EQ(newNotes(), (std::vector<std::string>{"dial status=code=0, details=\"\", element=200@",
                                                    "dial status=code=18, details=\"\""}));
}

TEST_F(APIBindingTest, AGoneEntityAnswersDefaultsWithoutError)
{
    const std::string id = m_api->id();
    destroyOnLoop(m_gadget);
    // The face is still held (a request in flight), the entity is gone.
    const struct {
        const char* name;
        const char* json;
    } properties[] = {{"name", "\"\""}, {"level", "0"},     {"flag", "false"}, {"items", "[]"},
                      {"settings", "{}"}, {"error", "null"}, {"self", "null"}};
    for (const auto& p : properties)
        EXPECT_EQ(get(m_api, p.name), p.json) << p.name;

    const struct {
        const char* method;
        const char* args;
        const char* answer;
    } methods[] = {{"ping", "", "false"},
                   {"reset", "", "null"},
                   {"setLevel", "5", "false"},
                   {"describe", "{}", "null"},
                   {"account", "{}", "null"},
                   {"setLevel", "\"five\"", "error: Unknown application error"}};
    for (const auto& m : methods)
        EXPECT_EQ(post(m_api, m.method, m.args), m.answer) << m.method;

    m_api.reset();
    // Once the last face reference is dropped, the storage no longer holds the id.
    EXPECT_FALSE(HV::APIStorage::instance()->getObject(id));
}

} // namespace
