#include "HVAPIStorage.h"
#include "HVBaseAPI.h"
#include "HVToyFace.h"

#include <boost/make_shared.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace toy;

HV::APIStorage& registry() { return *HV::APIStorage::instance(); }

// The number after the last "-" of an id.
unsigned long numberOf(const std::string& id)
{
    const std::string digits = id.substr(id.rfind('-') + 1);
    EXPECT_FALSE(digits.empty());
    EXPECT_NE(digits.front(), '0') << id;
    return std::stoul(digits);
}

class BaseAPITest : public ::testing::Test {
protected:
    void SetUp() override { m_previousSink = HV::setEventSink(m_events); }
    void TearDown() override { HV::setEventSink(m_previousSink); }

    boost::shared_ptr<CapturedEvents> m_events = boost::make_shared<CapturedEvents>();
    boost::shared_ptr<HV::EventSink> m_previousSink;
};

TEST_F(BaseAPITest, IdsShareOneCounterAcrossKindsAndTheRootKeepsItsName)
{
    boost::shared_ptr<Gadget> first = makeGadget();
    const boost::shared_ptr<HV::BaseAPI> firstApi = apiOf(first);
    const boost::shared_ptr<HV::BaseAPI> widget =
        onLoop([] { return HV::BaseAPI::create<Widget>(); });
    const boost::shared_ptr<HV::BaseAPI> root = HV::BaseAPI::create<Root>();
    boost::shared_ptr<Gadget> second = makeGadget();
    const boost::shared_ptr<HV::BaseAPI> secondApi = apiOf(second);

    EXPECT_EQ(firstApi->id().rfind("gadget-", 0), 0u) << firstApi->id();
    EXPECT_EQ(widget->id(), "widget-" + std::to_string(numberOf(firstApi->id()) + 1));
    EXPECT_EQ(root->id(), "toyroot");
    EXPECT_EQ(secondApi->id(), "gadget-" + std::to_string(numberOf(firstApi->id()) + 2));

    for (const auto& object : {firstApi, widget, root, secondApi})
        EXPECT_EQ(registry().getObject(object->id()), object) << object->id();

    destroyOnLoop(first);
    destroyOnLoop(second);
}

TEST_F(BaseAPITest, AnEntityKeepsOneObjectWhoseIdGoesWithTheEntity)
{
    boost::shared_ptr<Gadget> gadget = makeGadget();
    boost::shared_ptr<HV::BaseAPI> api = apiOf(gadget);
    EXPECT_EQ(apiOf(gadget), api);
    const std::string id = api->id();
    EXPECT_EQ(registry().getObject(id), api);

    // A reply in flight still holds the object: it stays findable until then.
    destroyOnLoop(gadget);
    EXPECT_EQ(registry().getObject(id), api);
    api.reset();
    EXPECT_FALSE(registry().getObject(id));
}

TEST_F(BaseAPITest, NamesAreLookedUpExactlyInTheirOwnTable)
{
    boost::shared_ptr<Gadget> gadget = makeGadget();
    const boost::shared_ptr<HV::BaseAPI> api = apiOf(gadget);

    EXPECT_EQ(get(api, "name"), "\"toy\"");
    EXPECT_EQ(post(api, "ping", ""), "true");
    // A method is no property and the reverse; case counts; unknown is null.
    EXPECT_EQ(get(api, "ping"), "null");
    EXPECT_EQ(post(api, "name", ""), "null");
    EXPECT_EQ(get(api, "Name"), "null");
    EXPECT_EQ(post(api, "PING", ""), "null");
    EXPECT_EQ(get(api, "nothing"), "null");
    EXPECT_EQ(post(api, "nothing", "{\"a\":1}"), "null");
    EXPECT_EQ(gadget->notes(), (std::vector<std::string>{"name", "ping"}));

    destroyOnLoop(gadget);
}

// A face that binds one name twice.
class Rebound : public HV::BaseAPI {
public:
    std::string apiType() const override { return "rebound"; }
    void registerMethods()
    {
        addProperty("value", &Rebound::first);
        addProperty("value", &Rebound::second);
        addMethod("run", &Rebound::first);
        addMethod("run", &Rebound::second);
    }
    std::string first() const { return "first"; }
    std::string second() const { return "second"; }
};

TEST_F(BaseAPITest, RegisteringANameAgainReplacesItsBinding)
{
    const boost::shared_ptr<HV::BaseAPI> api = HV::BaseAPI::create<Rebound>();
    EXPECT_EQ(get(api, "value"), "\"second\"");
    EXPECT_EQ(post(api, "run", ""), "\"second\"");
}

TEST_F(BaseAPITest, EventsLeaveAsEventMessagesOnlyOnceTheEntityHasAnObject)
{
    boost::shared_ptr<Gadget> gadget = makeGadget();
    onLoop([&] { gadget->fireEvent("stateChanged", {Variant("early")}); });
    EXPECT_TRUE(m_events->events().empty());

    const boost::shared_ptr<HV::BaseAPI> api = apiOf(gadget);
    const std::string id = api->id();
    onLoop([&] {
        gadget->fireEvent("stateChanged", {Variant("registered"), Variant(5u), Variant(true), Variant(api),
                                           Variant(boost::shared_ptr<HV::BaseAPI>()), Variant(VariantMap())});
        gadget->fireEvent("devicesRefreshed", {});
    });
    EXPECT_EQ(m_events->events(),
              (std::vector<std::string>{
                  "{\"event\":{\"data\":[\"registered\",5,true,\"" + id + "\",null,{}],\"name\":\"stateChanged\","
                  "\"objectId\":\"" + id + "\"}}",
                  "{\"event\":{\"data\":[],\"name\":\"devicesRefreshed\",\"objectId\":\"" + id + "\"}}"}));

    destroyOnLoop(gadget);
}

TEST_F(BaseAPITest, EventsWithoutASinkAreDropped)
{
    HV::setEventSink(nullptr);
    const boost::shared_ptr<HV::BaseAPI> root = HV::BaseAPI::create<Root>();
    root->fireEvent("ready", {Variant("12.5.4")});
    HV::setEventSink(m_events);
    root->fireEvent("ready", {Variant("12.5.4")});
    EXPECT_EQ(m_events->events(),
              (std::vector<std::string>{"{\"event\":{\"data\":[\"12.5.4\"],\"name\":\"ready\",\"objectId\":\"toyroot\"}}"}));
}

TEST_F(BaseAPITest, AnObjectNoSharedPointerOwnsCannotRegisterOrFire)
{
    Widget loose;
    EXPECT_THROW(loose.registerSelf(), boost::bad_weak_ptr);
    EXPECT_THROW(loose.fireEvent("x", {}), boost::bad_weak_ptr);
    EXPECT_TRUE(m_events->events().empty());
}

} // namespace
