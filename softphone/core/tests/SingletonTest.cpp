/*
 * Checks Util::Singleton and Util::InitableSingleton. Release order can only be seen at process
 * exit, so that test re-runs this program as a child, whose static initialiser makes the
 * singletons and exits while the destructors write to a pipe. The other tests run in process and
 * check three things: concurrent first calls, a retry after a throwing constructor, and that the
 * first arguments win.
 */
#include "HVSingleton.h"
#include "HVTestChild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Destructors of the order test write their name here; set in the child.
int g_reportFd = -1;

// In a normal test run g_reportFd stays -1, so singletons of A, B and C that the parent makes
// write nothing when it exits.
void report(const char* name)
{
    if (g_reportFd >= 0)
        HV::Test::writeAll(g_reportFd, name);
}

struct A {
    ~A() { report("A"); }
};
struct B {
    ~B() { report("B"); }
};
// C's constructor asks for A, so in the child the creation order is B, A, C.
struct C {
    // Makes A on its way, so A exists before C does.
    C() { HV::Util::Singleton<A>::instance(); }
    ~C() { report("C"); }
};

// The child's part of the release-order test: runs before main, then exits.
const bool g_releaseOrderChild = [] {
    g_reportFd = HV::Test::childDescriptor("HV_RELEASE_ORDER_FD");
    if (g_reportFd < 0)
        return false;
    HV::Util::Singleton<B>::instance();
    HV::Util::Singleton<C>::instance(); // makes A, then C
    // A already exists here, so this call makes nothing and must not change the order.
    HV::Util::Singleton<A>::instance();
    // std::exit runs the static destructors, and their writes reach the pipe before the parent
    // sees it close.
    std::exit(0);
}();

TEST(SingletonTest, ReleasedAtExitInReverseOrderOfCreation)
{
    const HV::Test::ChildRun child = HV::Test::runSelfAsChild("HV_RELEASE_ORDER_FD", {});
    EXPECT_EQ(child.exitCode, 0);
    // Creation order was B, A, C, so release in reverse gives C, A, B.
    EXPECT_EQ(child.output, "CAB");
}

struct Slow {
    Slow()
    {
        ++made;
        // The sleep keeps the first construction running long enough for the other threads' calls
        // to overlap it unless construction is serialised.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static inline std::atomic<int> made{0};
};

TEST(SingletonTest, ConcurrentFirstCallsMakeOneObject)
{
    std::vector<std::thread> threads;
    std::vector<Slow*> seen(8);
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            // Each thread spins until go, so all eight first calls start close together.
            while (!go)
                std::this_thread::yield();
            seen[i] = HV::Util::Singleton<Slow>::instance().get();
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Slow::made.load(), 1);
    for (Slow* object : seen)
        EXPECT_EQ(object, seen.front());
}

struct Flaky {
    Flaky()
    {
        // Only the first construction throws, and the second succeeds; attempts staying at 2 shows
        // later calls reuse the object.
        if (attempts++ == 0)
            throw std::runtime_error("first attempt fails");
    }
    static inline int attempts = 0;
};

TEST(SingletonTest, AFailedConstructionIsTriedAgain)
{
    EXPECT_THROW(HV::Util::Singleton<Flaky>::instance(), std::runtime_error);
    EXPECT_TRUE(HV::Util::Singleton<Flaky>::instance());
    EXPECT_EQ(HV::Util::Singleton<Flaky>::instance(), HV::Util::Singleton<Flaky>::instance());
    EXPECT_EQ(Flaky::attempts, 2);
}

struct Configured {
    explicit Configured(const std::string& name) : name(name) {}
    std::string name;
};

TEST(InitableSingletonTest, FirstArgumentsWin)
{
    using Holder = HV::Util::InitableSingleton<Configured, const std::string&>;
    // Before any arguments have been given, instance() without arguments yields an empty holder.
    EXPECT_FALSE(Holder::instance());
    const auto first = Holder::instance(std::string("first"));
    // The arguments "second" are ignored because an object already exists.
    const auto second = Holder::instance(std::string("second"));
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->name, "first");
    EXPECT_EQ(Holder::instance(), first);
}

} // namespace
