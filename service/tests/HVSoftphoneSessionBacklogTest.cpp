#include "HVSoftphoneSessionBacklog.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using HV::ChannelMessage;
using HV::SoftphoneSessionBacklog;

// Past the limit it is full; it empties only at half the limit, whichever way
// the tickets go (released, moved on, or outliving the backlog).
TEST(SoftphoneSessionBacklogTest, IsFullPastTheLimitUntilHalfOfItIsLeft)
{
    const ChannelMessage message({"abc", "127.0.0.1"}, std::string(1000, 'x'));
    const std::size_t cost = SoftphoneSessionBacklog::costOf(message);
    EXPECT_GT(cost, 1000 + SoftphoneSessionBacklog::kMessageOverhead);

    auto backlog = std::make_unique<SoftphoneSessionBacklog>(4 * cost);
    std::vector<bool> changes;
    backlog->onChange([&](bool isFull) { changes.push_back(isFull); });
    std::vector<SoftphoneSessionBacklog::Ticket> tickets;
    for (int i = 0; i < 4; ++i)
        tickets.push_back(backlog->add(message));
    EXPECT_FALSE(backlog->isFull());
    tickets.push_back(backlog->add(message));
    EXPECT_TRUE(backlog->isFull());
    EXPECT_EQ(backlog->bytes(), 5 * cost);

    // Moved on, a ticket still counts once.
    SoftphoneSessionBacklog::Ticket moved = std::move(tickets.back());
    tickets.pop_back();
    tickets.pop_back();
    EXPECT_EQ(backlog->bytes(), 4 * cost);
    tickets.pop_back();
    EXPECT_TRUE(backlog->isFull());
    tickets.pop_back();
    EXPECT_FALSE(backlog->isFull());
    EXPECT_EQ(backlog->bytes(), 2 * cost);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));

    backlog.reset();
    tickets.clear();
    moved = SoftphoneSessionBacklog::Ticket();
}

} // namespace
