/*
 * Tests HV::Storage with two key kinds: a Thing's own address with int identifiers, and account
 * options. Each stored entry holds a shared pointer to its entity, and the storage can also link
 * an entity object to one identifier. A Thing records its name, plus "=id" when it is still
 * linked, into `ended` as it is destroyed. The tests use this to see when the storage drops the
 * last reference and whether the link still existed at that moment. They cover link uniqueness,
 * remove, store over an existing key, ordered and filtered walks, removal during a walk, clear and
 * the storage's own destruction.
 */
#include "HVAccountOptions.h"
#include "HVStorage.h"

#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Declared ahead because ThingTraits names Thing as its entity before Thing is defined.
struct Thing;

// Call-like storage: keyed by the entity's own address.
struct ThingTraits {
    using Entity = Thing;
    using Key = const Thing*;
    using Identifier = int;
};
using ThingStorage = HV::Storage<ThingTraits>;

// Notes, when it ends, which identifier its storage still gives it.
struct Thing {
    // Both pointers may be null; with `ended` null the destructor records nothing, which suits
    // Things made only as values.
    Thing(std::string name, ThingStorage* storage, std::vector<std::string>* ended)
        : name(std::move(name)), storage(storage), ended(ended)
    {
    }
    ~Thing()
    {
        if (!ended)
            return;
        // Asked while the object still exists, so it shows whether remove, store, clear or the
        // storage's end has left the link in place.
        const boost::optional<int> id = storage->identifier(*this);
        // Worked example: a Thing "a" linked to 7 records "a=7"; an unlinked "b" records just "b".
        ended->push_back(name + (id ? "=" + std::to_string(*id) : ""));
        // Unlinks by this object, so no link is left pointing at the dead Thing.
        if (id)
            storage->unlink(*this);
    }

    std::string name;
    // Not owned; it must outlive the Thing whenever `ended` is set.
    ThingStorage* storage;
    std::vector<std::string>* ended;
};

// Account-like storage: keyed by the options.
struct AccountTraits {
    using Entity = Thing;
    using Key = HV::Options::Account;
    using Identifier = int;
};

// Parses the JSON into a variant map and then into account options; on a failed status it marks
// the test failed and shows the offending JSON.
HV::Options::Account options(const std::string& json)
{
    const HV::Result<HV::Options::Account> result = HV::Options::Account::instance(HV::jsonToVariantMap(json));
    EXPECT_TRUE(result.status().isSuccess()) << json;
    return result.get();
}

class StorageTest : public ::testing::Test {
protected:
    // Bound to the fixture's storage and `ended`, but not stored.
    boost::shared_ptr<Thing> make(const std::string& name)
    {
        return boost::make_shared<Thing>(name, &storage, &ended);
    }
    // Stored under its own address, so the caller and the storage share ownership until the caller
    // lets go.
    boost::shared_ptr<Thing> stored(const std::string& name)
    {
        const boost::shared_ptr<Thing> thing = make(name);
        storage.store(thing.get(), thing);
        return thing;
    }

    // Declared before `storage`, so it is destroyed after it; the storage's destructor releases
    // Things whose destructors still push into this vector.
    std::vector<std::string> ended; // outlives storage
    ThingStorage storage;
};

TEST_F(StorageTest, LinksAreUniqueBothWaysAndFoundBothWays)
{
    const boost::shared_ptr<Thing> a = stored("a");
    const boost::shared_ptr<Thing> b = stored("b");
    // A fresh storage has no links either way, even with entities stored.
    EXPECT_EQ(storage.find(1), nullptr);
    EXPECT_EQ(storage.identifier(*a), boost::none);

    EXPECT_TRUE(storage.link(*a, 1));
    EXPECT_FALSE(storage.link(*a, 2)); // a has one already
    EXPECT_FALSE(storage.link(*b, 1)); // 1 belongs to a
    // Re-linking a pair that is already linked still returns false; link succeeds only when both
    // sides are free.
    EXPECT_FALSE(storage.link(*a, 1)); // already linked to each other
    EXPECT_TRUE(storage.link(*b, 2));
    EXPECT_EQ(storage.find(1), a.get());
    EXPECT_EQ(storage.find(2), b.get());
    EXPECT_EQ(storage.identifier(*a), 1);
    EXPECT_EQ(storage.identifier(*b), 2);

    EXPECT_TRUE(storage.unlink(*a));
    EXPECT_FALSE(storage.unlink(*a));
    EXPECT_EQ(storage.find(1), nullptr);
    EXPECT_EQ(storage.identifier(*a), boost::none);
    EXPECT_EQ(storage.find(2), b.get());
    // After unlink both the entity and the identifier are free again.
    EXPECT_TRUE(storage.link(*a, 1)); // 1 is free again
}

TEST_F(StorageTest, LinkingIsByTheEntityObjectNotItsValue)
{
    const boost::shared_ptr<Thing> a = stored("same");
    // Equal in value to `a` but a separate object; `ended` is null so its end is not recorded.
    const Thing twin("same", &storage, nullptr);
    EXPECT_TRUE(storage.link(*a, 1));
    EXPECT_EQ(storage.identifier(twin), boost::none);
    EXPECT_TRUE(storage.link(twin, 2));
    // A temporary that was never linked: unlink fails rather than matching on value.
    EXPECT_FALSE(storage.unlink(Thing("other", &storage, nullptr)));
    EXPECT_TRUE(storage.unlink(twin));
}

TEST_F(StorageTest, RemoveAndStoreLeaveLinksAloneAndReleaseTheEntity)
{
    boost::shared_ptr<Thing> a = stored("a");
    const Thing* const key = a.get();
    EXPECT_TRUE(storage.link(*a, 7));
    a.reset(); // the storage holds the only reference

    // This drops the last reference, so the Thing ends here while link 7 still exists, as "a=7"
    // shows.
    storage.remove(key);
    EXPECT_EQ(ended, std::vector<std::string>{"a=7"});
    EXPECT_EQ(storage.find(key), nullptr);
    // Removing an absent key is a no-op.
    storage.remove(key); // nothing left to remove

    boost::shared_ptr<Thing> b = stored("b");
    const Thing* const bKey = b.get();
    b.reset();
    // Storing under a key that is already present replaces the entity and releases the old one;
    // "b" was never linked, so it records no identifier.
    storage.store(bKey, make("b2"));
    EXPECT_EQ(ended, (std::vector<std::string>{"a=7", "b"}));
    EXPECT_EQ(storage.find(bKey)->name, "b2");
}

TEST_F(StorageTest, ElementsWalksInKeyOrderAndKeepsWhatThePredicateAccepts)
{
    HV::Storage<AccountTraits> accounts;
    // On an empty storage the predicate is never called; the throwing lambda would fail the test
    // if it were.
    EXPECT_TRUE(accounts.elements([](const boost::shared_ptr<Thing>&) -> bool { throw "not called"; }).empty());

    // Inserted out of order; the options differ only in username, and the walk below yields 100,
    // 200, 300.
    for (const char* user : {"300", "100", "200"}) {
        const std::string json = std::string("{\"username\":\"") + user +
                                 "\",\"password\":\"p\",\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\"}";
        // Null storage and `ended`, so these Things record nothing when they end.
        accounts.store(options(json), boost::make_shared<Thing>(user, nullptr, nullptr));
    }
    std::vector<std::string> seen;
    EXPECT_TRUE(accounts
                    .elements([&seen](const boost::shared_ptr<Thing>& thing) {
                        seen.push_back(thing->name);
                        // Returning false keeps nothing, but every entry is still visited.
                        return false;
                    })
                    .empty());
    EXPECT_EQ(seen, (std::vector<std::string>{"100", "200", "300"}));

    // Keeps the entities the predicate accepts, in walk order: 100 and 300.
    const auto odd = accounts.elements([](const boost::shared_ptr<Thing>& thing) { return thing->name != "200"; });
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0]->name, "100");
    EXPECT_EQ(odd[1]->name, "300");
}

TEST_F(StorageTest, ThePredicateMayRemoveEntriesWhileTheWalkGoesOn)
{
    const boost::shared_ptr<Thing> a = stored("a");
    const boost::shared_ptr<Thing> b = stored("b");
    const boost::shared_ptr<Thing> c = stored("c");
    std::vector<const Thing*> keys{a.get(), b.get(), c.get()};
    // Keys are pointers, so the walk follows address order; keys[0] is visited first and keys[2]
    // last.
    std::sort(keys.begin(), keys.end());

    std::vector<std::string> seen;
    const auto accepted = storage.elements([&](const boost::shared_ptr<Thing>& thing) {
        seen.push_back(thing->name);
        storage.remove(thing.get()); // itself
        if (thing.get() == keys[0])
            storage.remove(keys[2]); // one not visited yet
        return true;
    });
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(accepted.size(), 2u);
    // Every entry is gone: two removed themselves and the third was removed before it was reached.
    EXPECT_EQ(storage.elements([](const boost::shared_ptr<Thing>&) { return true; }).size(), 0u);
}

TEST_F(StorageTest, AccountOptionsDifferingOnlyInTransportSelectTheSameEntry)
{
    HV::Storage<AccountTraits> accounts;
    // This one also sets a SIP port and RTCP-XR and the TLS one sets neither, yet both find the
    // same entry below; a different proxy does not.
    const HV::Options::Account udp =
        options("{\"username\":\"100\",\"password\":\"p\",\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\","
                "\"sip\":{\"port\":\"5070\"},\"rtcpXr\":{\"isEnabled\":true}}");
    const HV::Options::Account tls =
        options("{\"username\":\"100\",\"password\":\"p\",\"domain\":\"sip.halvo.test\",\"protocol\":\"TLS\"}");
    const HV::Options::Account otherProxy = options(
        "{\"username\":\"100\",\"password\":\"p\",\"domain\":\"sip.halvo.test\",\"protocol\":\"udp\",\"proxy\":\"x\"}");

    const auto first = boost::make_shared<Thing>("first", nullptr, nullptr);
    accounts.store(udp, first);
    EXPECT_EQ(accounts.find(tls), first);
    EXPECT_EQ(accounts.find(udp), first);
    EXPECT_FALSE(accounts.find(otherProxy));
    // Stored under the TLS options, it replaces the entry the UDP options find, leaving one
    // element.
    accounts.store(tls, boost::make_shared<Thing>("second", nullptr, nullptr));
    EXPECT_EQ(accounts.find(udp)->name, "second");
    EXPECT_EQ(accounts.elements([](const boost::shared_ptr<Thing>&) { return true; }).size(), 1u);
}

TEST_F(StorageTest, ClearReleasesEntitiesWhileTheirLinksStillExist)
{
    const boost::shared_ptr<Thing> kept = stored("kept");
    {
        const boost::shared_ptr<Thing> a = stored("a");
        const boost::shared_ptr<Thing> b = stored("b");
        EXPECT_TRUE(storage.link(*a, 1));
        EXPECT_TRUE(storage.link(*b, 2));
    }
    EXPECT_TRUE(storage.link(*kept, 3));
    // Clear releases a and b while their links still exist, then drops every link and entry,
    // kept's link 3 included.
    storage.clear();

    // Sorted so the test does not depend on the order in which clear releases entities.
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(storage.find(3), nullptr);
    EXPECT_EQ(storage.identifier(*kept), boost::none);
    EXPECT_EQ(storage.find(kept.get()), nullptr);
}

TEST_F(StorageTest, TheStorageReleasesItsEntitiesWhenItEnds)
{
    std::vector<std::string> endedHere;
    {
        ThingStorage local;
        // Declared after `local`, so this pointer is released first and the storage's destruction
        // drops the last reference while link 9 still exists.
        const auto thing = boost::make_shared<Thing>("t", &local, &endedHere);
        local.store(thing.get(), thing);
        EXPECT_TRUE(local.link(*thing, 9));
    }
    EXPECT_EQ(endedHere, std::vector<std::string>{"t=9"});
}

} // namespace
