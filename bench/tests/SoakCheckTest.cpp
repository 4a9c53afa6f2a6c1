// The soak's descriptor check on scripted samples: growth that does not
// settle is a leak; a lower count, or one that settles, is not.

#include "HVSoakCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using HV::Bench::DescriptorCounts;

// The sampler returns the row's samples in order and repeats the last one. For "both grew",
// samples 3 to 5 are {22, 11}, so settle ends after its fifth sample and the growth reads "19 ->
// 22" and "10 -> 11".
TEST(SoakCheckTest, OnlyGrowthThatDoesNotSettleIsALeak)
{
    // Rows expect sampling to stop at the first sample with neither count above this, and to stop
    // after at most 5 samples otherwise. A count of -1 counts as growth.
    const DescriptorCounts baseline{19, 10};
    const struct {
        const char* name;
        std::vector<DescriptorCounts> samples; // the last one repeats
        std::vector<std::string> growth;
        std::size_t samplesTaken;
    } cases[] = {
        {"unchanged", {{19, 10}}, {}, 1},
        {"a descriptor of the baseline has gone", {{18, 10}}, {}, 1},
        {"closed connections still finishing", {{21, 10}, {20, 10}, {19, 10}}, {}, 3},
        {"settles below the baseline", {{20, 10}, {18, 9}}, {}, 2},
        {"the service keeps one more", {{20, 10}}, {"service 19 -> 20"}, 5},
        {"the engine keeps one more", {{19, 11}}, {"engine 10 -> 11"}, 5},
        {"both grew", {{25, 12}, {22, 11}}, {"service 19 -> 22", "engine 10 -> 11"}, 5},
        {"unreadable", {{-1, 10}}, {"service 19 -> -1"}, 1},
    };
    for (const auto& row : cases) {
        std::size_t taken = 0;
        int pauses = 0;
        const DescriptorCounts settled = HV::Bench::settle(
            [&] { return row.samples[std::min(taken++, row.samples.size() - 1)]; }, baseline, 5, [&] { ++pauses; });
        EXPECT_EQ(HV::Bench::descriptorGrowth(baseline, settled), row.growth) << row.name;
        EXPECT_EQ(taken, row.samplesTaken) << row.name;
        // A pause falls between each two samples and never after the last, so pauses are one fewer
        // than samples taken.
        EXPECT_EQ(pauses + 1, static_cast<int>(taken)) << row.name;
    }
}

} // namespace
