#include "HVLogCleanup.h"

#include "HVPlatform.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace HV {

struct LogCleanupThread::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
};

LogCleanupThread::LogCleanupThread(boost::filesystem::path folder, std::chrono::milliseconds interval,
                                   Pass pass)
    : m_shared(std::make_shared<Shared>())
{
    if (!pass)
        pass = [](const boost::filesystem::path& path) { removeOldLogFiles(path); };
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
