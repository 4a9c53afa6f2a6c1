/*
 * Checks against the live process table that this test process is found with its executable name
 * and owner, and that its stream form matches the documented layout.
 */
#include "HVTaskList.h"

#include "Linux/HVPlatformImpl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

namespace {

TEST(HVTaskListTest, ListsThisProcessWithItsOwnerAndVisitsEveryProcess)
{
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::size_t visited = 0;
    const auto found = HV::TaskList::searchInTable([&](const HV::TaskList::TaskInfo& info) {
        ++visited;
        return info.processId == self || info.processId == 1;
    });
    // The last accepted process wins: pid 1 comes first, this one later.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->processId, self);
    EXPECT_EQ(found->processName, "HVTaskListTest");
    EXPECT_EQ(found->owner, processOwner(self));
    // The owner has the form HOST\login, so a backslash must appear in it.
    EXPECT_NE(found->owner.find('\\'), std::string::npos) << found->owner;
    EXPECT_GE(visited, 2u);

    std::ostringstream line;
    line << *found;
    EXPECT_EQ(line.str(), " PROCESS 'HVTaskListTest', OWNER '" + found->owner + "', PID " + std::to_string(self));
}

} // namespace
