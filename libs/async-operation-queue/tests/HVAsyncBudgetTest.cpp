#include "HVAsyncBudget.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <vector>

namespace {

using HV::Async::Budget;

// Past either bound it is high; it is low again only once both counts are at
// half, whichever way the tickets go (released, moved on, or outliving the
// budget). Each change is told once, posted: never from within take() or a
// ticket's end, and changes that cancel out before the post runs are not told.
TEST(BudgetTest, IsHighPastEitherBoundUntilHalfOfBothIsLeft)
{
    struct Case {
        const char* name;
        Budget::Bound limit;
        std::size_t size;
    };
    for (const Case& test : {Case{"bytes", {4000, 1000}, 1000}, Case{"count", {1u << 20, 4}, 10}}) {
        SCOPED_TRACE(test.name);
        boost::asio::io_context io;
        auto budget = std::make_unique<Budget>(io.get_executor(), test.limit);
        std::vector<bool> changes;
        budget->onChange([&](bool isHigh) { changes.push_back(isHigh); });
        std::vector<Budget::Ticket> tickets;
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(budget->fits(test.size));
            tickets.push_back(budget->take(test.size));
        }
        EXPECT_FALSE(budget->isHigh());
        EXPECT_FALSE(budget->fits(test.size));
        tickets.push_back(budget->take(test.size));
        EXPECT_TRUE(budget->isHigh());
        EXPECT_EQ(budget->bytes(), 5 * test.size);
        EXPECT_EQ(budget->count(), 5u);
        EXPECT_TRUE(changes.empty());
        io.run();
        io.restart();
        EXPECT_EQ(changes, (std::vector<bool>{true}));

        // Moved on, a ticket still counts once.
        Budget::Ticket moved = std::move(tickets.back());
        tickets.pop_back();
        tickets.pop_back();
        EXPECT_EQ(budget->bytes(), 4 * test.size);
        EXPECT_EQ(budget->count(), 4u);
        tickets.pop_back();
        EXPECT_TRUE(budget->isHigh());
        tickets.pop_back();
        EXPECT_FALSE(budget->isHigh());
        EXPECT_EQ(budget->count(), 2u);
        // High again before the post runs: nothing to tell.
        tickets.push_back(budget->take(3 * test.size));
        tickets.push_back(budget->take(test.size));
        tickets.push_back(budget->take(test.size));
        EXPECT_TRUE(budget->isHigh());
        io.run();
        io.restart();
        EXPECT_EQ(changes, (std::vector<bool>{true}));
        tickets.clear();
        moved.release();
        EXPECT_EQ(budget->count(), 0u);
        io.run();
        io.restart();
        EXPECT_EQ(changes, (std::vector<bool>{true, false}));

        // Tickets that outlive the budget count nowhere; a change posted
        // before its end is not told after it.
        tickets.push_back(budget->take(10 * test.size));
        budget.reset();
        tickets.clear();
        moved = Budget::Ticket();
        io.run();
        EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    }
}

// One entry larger than the whole limit never fits; marks of their own (low
// at zero) tell when a budget that held much is empty again.
TEST(BudgetTest, MarksOfTheirOwnTellWhenALargeBacklogIsGone)
{
    boost::asio::io_context io;
    Budget budget(io.get_executor(), {100, 10});
    EXPECT_FALSE(budget.fits(101));
    budget.setMarks({50, 1000}, {0, 0});
    std::vector<bool> changes;
    budget.onChange([&](bool isHigh) { changes.push_back(isHigh); });
    std::vector<Budget::Ticket> tickets;
    tickets.push_back(budget.take(40));
    tickets.push_back(budget.take(40));
    tickets.pop_back();
    io.run();
    io.restart();
    EXPECT_EQ(changes, (std::vector<bool>{true}));
    EXPECT_TRUE(budget.isHigh());
    tickets.clear();
    io.run();
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

} // namespace
