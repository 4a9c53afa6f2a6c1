/*
 * Tests the process-wide APIStorage registry through BaseAPI::registerSelf, getObject and
 * removeObject. The cases cover one shared instance, lookups of unknown, empty and dead ids, a
 * duplicate id staying with its first live owner, replacement of an entry whose object has died,
 * removal followed by registering again, and concurrent use. The registry outlives each test, so
 * every test uses ids of its own.
 */
#include "HVAPIStorage.h"
#include "HVBaseAPI.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// An object with an id of the test's choosing.
class Named : public HV::BaseAPI {
public:
    // Sets the BaseAPI id directly so each test picks ids that cannot clash.
    explicit Named(const std::string& id) { m_id = id; }
    std::string apiType() const override { return "named"; }
};

// Every test shares this one instance, which is why ids carry a per-test prefix.
HV::APIStorage& registry() { return *HV::APIStorage::instance(); }

boost::shared_ptr<HV::BaseAPI> registered(const std::string& id)
{
    const boost::shared_ptr<HV::BaseAPI> object = boost::make_shared<Named>(id);
    object->registerSelf();
    return object;
}

TEST(APIStorageTest, OneRegistryForTheWholeProcess)
{
    // The raw and shared accessors must reach the same object.
    EXPECT_EQ(HV::APIStorage::sharedInstance().get(), HV::APIStorage::instance());
    EXPECT_EQ(HV::APIStorage::sharedInstance(), HV::APIStorage::sharedInstance());
}

TEST(APIStorageTest, UnknownEmptyAndDeadIdsAreNotFound)
{
    EXPECT_FALSE(registry().getObject("never-registered"));
    EXPECT_FALSE(registry().getObject(""));
    // Removing an id that was never registered must be harmless.
    registry().removeObject("never-registered");

    boost::shared_ptr<HV::BaseAPI> object = registered("storage-dead");
    EXPECT_EQ(registry().getObject("storage-dead"), object);
    object.reset();
    // The registry does not keep the object alive: once the last owner is gone, the lookup comes
    // back empty.
    EXPECT_FALSE(registry().getObject("storage-dead"));
}

TEST(APIStorageTest, AnIdHeldByALiveObjectStaysWithIt)
{
    const boost::shared_ptr<HV::BaseAPI> first = registered("storage-twice");
    // A second registration of an id that a live object holds is refused.
    boost::shared_ptr<HV::BaseAPI> second = registered("storage-twice");
    EXPECT_EQ(registry().getObject("storage-twice"), first);

    // The refused object's end does not take the first one's entry with it.
    second.reset();
    EXPECT_EQ(registry().getObject("storage-twice"), first);
}

TEST(APIStorageTest, AnEntryWhoseObjectHasDiedIsReplaced)
{
    // Owned without being deleted: its entry outlives its last owner, as it
    // does between the last release and the destructor.
    Named lingering("storage-lingering");
    // The deleter does nothing because the object lives on the stack and is destroyed at scope
    // end.
    boost::shared_ptr<HV::BaseAPI> owner(&lingering, [](HV::BaseAPI*) {});
    lingering.registerSelf();
    owner.reset();
    // The entry still exists, but its object is dead, so no object is returned.
    EXPECT_FALSE(registry().getObject("storage-lingering"));

    const boost::shared_ptr<HV::BaseAPI> successor = registered("storage-lingering");
    EXPECT_EQ(registry().getObject("storage-lingering"), successor);
    // lingering's destructor leaves the successor's entry alone.
}

TEST(APIStorageTest, RemoveObjectErasesWhateverTheIdNames)
{
    const boost::shared_ptr<HV::BaseAPI> object = registered("storage-removed");
    registry().removeObject("storage-removed");
    EXPECT_FALSE(registry().getObject("storage-removed"));
    // After removal, registering the same object again restores its entry.
    object->registerSelf();
    EXPECT_EQ(registry().getObject("storage-removed"), object);
}

TEST(APIStorageTest, ThreadsRegisterLookUpAndDropObjectsTogether)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &misses] {
            for (int i = 0; i < kRounds; ++i) {
                // Thread and round numbers make each id unique, so a miss can only come from
                // concurrent access, not from shared ids.
                const std::string id = "storage-thread-" + std::to_string(t) + "-" + std::to_string(i);
                boost::shared_ptr<HV::BaseAPI> object = registered(id);
                if (registry().getObject(id) != object)
                    ++misses;
                object.reset();
                // After release, a dead object must not be found.
                if (registry().getObject(id))
                    ++misses;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Misses are counted rather than asserted inside the threads, and checked once after all of
    // them join.
    EXPECT_EQ(misses.load(), 0);
}

} // namespace
