#include "HVNoFollowCopy.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using HV::Compression::copyFileNoFollow;
using HV::Compression::copyFolderNoFollow;
using HV::Compression::kMaxCopyDepth;

class NoFollowCopyTest : public ::testing::Test {
protected:
    NoFollowCopyTest()
    {
        std::string pattern = (fs::temp_directory_path() / "hv-no-follow-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
    }
    ~NoFollowCopyTest() override
    {
        boost::system::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    fs::path m_root;
};

// Runs copy on a thread of its own. A copy still running after a while waits
// in an open of one of pipes: after release, a writer opened on each lets it
// go on, and the result is false.
bool finishes(const std::function<bool()>& copy, const std::vector<fs::path>& pipes,
              const std::function<void()>& release = [] {})
{
    std::future<bool> running = std::async(std::launch::async, copy);
    if (running.wait_for(30s) == std::future_status::ready)
        return true;
    release();
    for (const fs::path& pipe : pipes) {
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    }
    running.wait();
    return false;
}

TEST_F(NoFollowCopyTest, APipeIsRefusedWithoutBlocking)
{
    const fs::path source = m_root / "source";
    fs::create_directory(source);
    const fs::path pipe = source / "pipe";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    const fs::path target = m_root / "target";

    bool copied = true;
    ASSERT_TRUE(finishes([&] { return copied = copyFileNoFollow(pipe, m_root / "copy"); }, {pipe}));
    EXPECT_FALSE(copied);
    EXPECT_FALSE(fs::exists(m_root / "copy"));
    ASSERT_TRUE(finishes([&] { return copied = copyFolderNoFollow(source, target); }, {pipe}));
    EXPECT_FALSE(copied);
    EXPECT_FALSE(fs::exists(target));
}

// Someone who can write into the source swaps a file for a pipe and back, as
// fast as they can: whatever each copy sees, none waits for a writer.
TEST_F(NoFollowCopyTest, AFileSwappedForAPipeNeverBlocksTheCopy)
{
    const fs::path source = m_root / "source";
    fs::create_directory(source);
    const fs::path file = source / "file";
    std::ofstream(file.string()) << "content";
    const fs::path parked = m_root / "parked";
    ASSERT_EQ(0, ::mkfifo(parked.c_str(), 0600));
    const fs::path target = m_root / "target";

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop)
            ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, parked.c_str(), RENAME_EXCHANGE);
    });
    // The pipe stays where a blocked copy opened it.
    const auto stopSwapping = [&] {
        stop = true;
        if (swapper.joinable())
            swapper.join();
    };
    bool blocked = false;
    unsigned copies = 0;
    for (const auto end = std::chrono::steady_clock::now() + 1s; !blocked && std::chrono::steady_clock::now() < end;
         ++copies)
        blocked = !finishes([&] { return copyFolderNoFollow(source, target); }, {file, parked}, stopSwapping);
    stopSwapping();
    EXPECT_FALSE(blocked) << "after " << copies << " copies";
}

TEST_F(NoFollowCopyTest, FoldersNestedTooDeepAreRefused)
{
    struct Case {
        unsigned levels;
        bool copied;
    };
    for (const Case c : {Case{kMaxCopyDepth, true}, Case{kMaxCopyDepth + 1, false}}) {
        SCOPED_TRACE(c.levels);
        const fs::path source = m_root / ("source-" + std::to_string(c.levels));
        fs::path deepest = source;
        for (unsigned level = 0; level < c.levels; ++level)
            deepest /= "d";
        fs::create_directories(deepest);
        std::ofstream((deepest / "file").string()) << "deep";
        const fs::path target = m_root / ("target-" + std::to_string(c.levels));
        EXPECT_EQ(c.copied, copyFolderNoFollow(source, target));
        EXPECT_EQ(c.copied, fs::exists(target / deepest.lexically_relative(source) / "file"));
        EXPECT_EQ(c.copied, fs::exists(target));
    }
}

// Entries that are neither folders nor files with a single link (links to a
// file and to a folder of the user, a pipe, a file with a second name) fail
// the copy, or, when the caller takes a list of them, are left out and
// listed; what the copy is told to leave out goes silently, and the caller
// sees each file before it is copied.
TEST_F(NoFollowCopyTest, OnlyFoldersAndSingleFilesAreCopied)
{
    const fs::path source = m_root / "source";
    const fs::path elsewhere = m_root / "elsewhere";
    fs::create_directories(source / "sub");
    fs::create_directories(elsewhere);
    std::ofstream((source / "kept").string()) << "kept";
    std::ofstream((source / "sub" / "marker").string()) << "";
    std::ofstream((elsewhere / "secret").string()) << "secret";
    fs::create_symlink(elsewhere / "secret", source / "sub" / "file-link");
    fs::create_symlink(elsewhere, source / "folder-link");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
    fs::create_hard_link(elsewhere / "secret", source / "second-name");

    EXPECT_FALSE(copyFolderNoFollow(source, m_root / "strict"));
    EXPECT_FALSE(fs::exists(m_root / "strict"));

    std::vector<fs::path> others;
    std::vector<std::string> seen;
    HV::Compression::FolderCopy how;
    how.leaveOut = [](const std::string& name) { return name == "marker"; };
    how.beforeCopy = [&seen](int, const std::string& name) { seen.push_back(name); };
    how.otherEntries = &others;
    const fs::path target = m_root / "target";
    ASSERT_TRUE(copyFolderNoFollow(source, target, how));
    std::vector<std::string> copied;
    for (fs::recursive_directory_iterator entry(target), end; entry != end; ++entry)
        copied.push_back(entry->path().lexically_relative(target).string());
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"kept", "sub"}));
    EXPECT_EQ(seen, std::vector<std::string>{"kept"});
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<fs::path>{"folder-link", "pipe", "second-name", "sub/file-link"}));
}

} // namespace
