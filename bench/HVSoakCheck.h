#pragma once

// The descriptor check of a soak: a leak is a count that grew over its
// baseline and does not come back down. A count that is lower than the
// baseline, or that is higher only until closed connections have finished,
// is no leak.

#include <functional>
#include <string>
#include <vector>

namespace HV::Bench {

// Open descriptors of the service and of its engine; -1 when unreadable.
struct DescriptorCounts {
    long service = 0;
    long engine = 0;
};

// Samples until neither count is above the baseline's, at most `attempts`
// times with `pause` between two samples; the last sample.
inline DescriptorCounts settle(const std::function<DescriptorCounts()>& sample, const DescriptorCounts& baseline,
                               int attempts, const std::function<void()>& pause)
{
    DescriptorCounts counts = sample();
    for (int attempt = 1; attempt < attempts && (counts.service > baseline.service || counts.engine > baseline.engine);
         ++attempt) {
        pause();
        counts = sample();
    }
    return counts;
}

// What grew (or could not be read) from the baseline to the settled counts,
// e.g. "service 19 -> 20"; empty when nothing did.
inline std::vector<std::string> descriptorGrowth(const DescriptorCounts& baseline, const DescriptorCounts& settled)
{
    std::vector<std::string> grown;
    const auto check = [&grown](const char* who, long before, long after) {
        if (before < 0 || after < 0 || after > before)
            grown.push_back(std::string(who) + " " + std::to_string(before) + " -> " + std::to_string(after));
    };
    check("service", baseline.service, settled.service);
    check("engine", baseline.engine, settled.engine);
    return grown;
}

} // namespace HV::Bench
