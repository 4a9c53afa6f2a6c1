#include "HVLogCleanup.h"

#include "HVLogCompression.h"
#include "HVPlatform.h"
#include "HVProductVersion.h"

#include <boost/filesystem/operations.hpp>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace HV {
namespace {

constexpr std::string_view kUtcEnd = "_UTC-";

bool isRunning(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

std::string liveLogFileName(std::time_t start, pid_t pid)
{
    std::tm parts{};
    ::gmtime_r(&start, &parts);
    char time[32];
    const std::size_t length = std::strftime(time, sizeof(time), "%Y-%m-%d_%H%M%S", &parts);
    return std::string(time, length) + std::string(kUtcEnd) + kProductVersion + "-" + std::to_string(pid);
}

std::optional<pid_t> liveLogFilePid(const std::string& name)
{
    const std::size_t utc = name.find(kUtcEnd);
    if (utc == std::string::npos)
        return std::nullopt;
    const std::size_t dash = name.find('-', utc + kUtcEnd.size());
    // A rolled file's name goes on with ".<day>" after the process id.
    if (dash == std::string::npos || dash + 1 == name.size() || name.size() - dash > 10 ||
        name.find_first_not_of("0123456789", dash + 1) != std::string::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(name.substr(dash + 1)));
}

void limitLogFolder(const boost::filesystem::path& folder, std::uint64_t maxBytes)
{
    struct File {
        boost::filesystem::path path;
        std::time_t written;
        std::uint64_t size;
    };
    std::vector<File> removable;
    std::set<std::string> guarded;
    std::uint64_t total = 0;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        boost::system::error_code ignored;
        if (!boost::filesystem::is_regular_file(entry->symlink_status(ignored)))
            continue;
        const boost::filesystem::path& path = entry->path();
        const std::uint64_t size = boost::filesystem::file_size(path, ignored);
        if (ignored)
            continue;
        total += size;
        const std::string name = path.filename().string();
        std::string gzipName;
        if (LogCompression::isMarker(name, &gzipName)) {
            guarded.insert(gzipName);
            continue;
        }
        if (const std::optional<pid_t> pid = liveLogFilePid(name); pid && isRunning(*pid))
            continue;
        removable.push_back({path, boost::filesystem::last_write_time(path, ignored), size});
    }
    if (total <= maxBytes)
        return;
    std::sort(removable.begin(), removable.end(), [](const File& a, const File& b) {
        return a.written != b.written ? a.written < b.written : a.path < b.path;
    });
    for (const File& file : removable) {
        if (total <= maxBytes)
            break;
        if (guarded.count(file.path.filename().string()))
            continue;
        boost::system::error_code removeError;
        boost::filesystem::remove(file.path, removeError);
        // Removed here or by another process: either way it takes no room.
        if (!removeError || !boost::filesystem::exists(file.path))
            total -= file.size;
    }
}

struct LogCleanupThread::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
};

LogCleanupThread::LogCleanupThread(boost::filesystem::path folder, std::chrono::milliseconds interval,
                                   Pass pass)
    : m_shared(std::make_shared<Shared>())
{
    if (!pass) {
        pass = [](const boost::filesystem::path& path) {
            LogCompression::finishCutShort(path);
            removeOldLogFiles(path);
            limitLogFolder(path, kMaxFolderBytes);
        };
    }
    // The thread owns its share of the state, so that it may outlive this object.
    m_thread = std::thread(logCleanupLoop, m_shared, std::move(folder), interval, std::move(pass));
}

LogCleanupThread::~LogCleanupThread()
{
    stop();
}

void LogCleanupThread::stop(bool join)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->stopped = true;
    }
    m_shared->wake.notify_all();
    if (!m_thread.joinable())
        return;
    if (join)
        m_thread.join();
    else
        m_thread.detach();
}

void LogCleanupThread::logCleanupLoop(const std::shared_ptr<Shared>& shared,
                                      const boost::filesystem::path& folder,
                                      std::chrono::milliseconds interval, const Pass& pass)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->stopped) {
        lock.unlock();
        try {
            pass(folder);
        } catch (const std::exception&) {
            // A failing folder listing ends this pass only.
        }
        lock.lock();
        shared->wake.wait_for(lock, interval, [&] { return shared->stopped; });
    }
}

} // namespace HV
