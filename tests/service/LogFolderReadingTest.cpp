// The log folder as the tests read it (readLogFolder) while a real
// compression moves a rolled file into its gzip part: every reading holds
// each record once, before, during and after.

#include "HVLogCompression.h"
#include "HVServiceTestSupport.h"
#include "HVTestTempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LogFolderReadingTest, EachRecordCountsOnceWhileItsRolledFileIsCompressed)
{
    HV::Test::TempDir folder("hv-log-reading");
    const std::string rolled = folder.file("program.2024-05-06");
    const std::string record = "[WARN ] 2024-05-06 07:08:09,123.456 [1] - the record counted\n";
    {
        // The record first, then 32 MiB of others that take the compression
        // a while: a MiB of lines of random letters, again and again
        // (farther apart than the compression looks back).
        std::ofstream out(rolled, std::ios::binary);
        out << record;
        std::minstd_rand letters;
        std::string others;
        while (others.size() < (std::size_t{1} << 20))
            others += (others.size() % 100 == 99) ? '\n' : static_cast<char>('a' + letters() % 26);
        for (int i = 0; i < 32; ++i)
            out << others;
    }
    std::atomic<bool> isCompressed{false};
    std::thread compression([&] {
        EXPECT_TRUE(HV::LogCompression::compressRolled(rolled));
        isCompressed = true;
    });
    std::vector<std::size_t> counts;
    do
        counts.push_back(HV::Test::occurrences(HV::Test::readLogFolder(folder.path()), record));
    while (!isCompressed);
    compression.join();
    counts.push_back(HV::Test::occurrences(HV::Test::readLogFolder(folder.path()), record));
    EXPECT_EQ(counts, std::vector<std::size_t>(counts.size(), 1u));
}

} // namespace
