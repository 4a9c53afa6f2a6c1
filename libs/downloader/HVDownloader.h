#pragma once

#include "HVCompression.h"

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <curl/system.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace HV {

// Fetches an update package, installs it as a version folder of the bin folder
// and keeps the five newest versions. One download at a time, each on a worker
// thread of its own. The package comes over https only (redirects too), with
// the server's certificate verified, since switching to it runs its code; a
// transfer is bounded in bytes, redirects and speed.
class Downloader {
public:
    // The most a package may hold, declared or received: as much as it may unpack to.
    static constexpr std::uint64_t kMaxPackageBytes = Compression::kMaxUnpackedBytes;
    // Redirects followed for one download.
    static constexpr long kMaxRedirects = 10;
    // Bytes a second that a transfer must keep up, over the low-speed time.
    static constexpr long kLowSpeedLimit = 1024;
    // The longest one transfer may take in all, in seconds: a trickle just
    // above the speed floor gives the download slot back.
    static constexpr long kMaxTransferSeconds = 30 * 60;
    // The error of a download whose address is not https.
    static constexpr const char* kHttpsOnly = "only https downloads are allowed";

    using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;
    using FinishCallback = std::function<void(std::string, std::string)>;
    // Gives the root certificate file the server's certificate is checked against.
    using CAFileSource = std::function<boost::filesystem::path()>;

    enum class StartResult {
        Started,          // the worker runs; it calls finished once at its end
        AlreadyInstalled, // finished("", version) has been called on this thread
        NotHttps,         // finished(kHttpsOnly, version) has been called on this thread
        Busy,             // another download runs; nothing is called
        InvalidVersion,   // version is not major.minor.patch; nothing is called
        NotStarted,       // stopped, or no worker thread; nothing is called
    };

    // The bin folder of the process; the running version is the folder of
    // this program when that folder is a version folder of the bin folder.
    Downloader();
    Downloader(boost::filesystem::path binDir, std::string runningVersion);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    static boost::shared_ptr<Downloader> instance();

    // Set once before the first download.
    void setCAFileSource(CAFileSource source);

    // Fetches url and installs it as the folder `version` unless that version
    // is installed; a url that is not https fetches nothing. progress gets
    // (received, expected; 0 while unknown), thinned to one report per two
    // seconds plus the completed ones; finished gets (error text, empty on
    // success; version). Neither is called once stop() has begun.
    StartResult start(const std::string& url, const std::string& version, ProgressCallback progress,
                      FinishCallback finished);

    // Ends a running transfer, refuses later downloads, and waits up to bound
    // for the worker to end. No callback is called after it began.
    void stop(std::chrono::milliseconds bound = std::chrono::seconds(10));

    // Removes the oldest version folders (and their log folders) until five
    // remain, never the running version; returns how many it removed.
    unsigned removeOldInstalledApplications() const;

    // Connect and low-speed time-outs in seconds: $HV_SOFTPHONE_DOWNLOAD_CONNECT_TIMEOUT
    // (default 60) and $HV_SOFTPHONE_DOWNLOAD_LOW_SPEED_TIME (default 60; a transfer
    // slower than kLowSpeedLimit for that long fails).
    static long connectTimeout();
    static long lowSpeedTime();
    // kMaxTransferSeconds, or less for tests: $HV_SOFTPHONE_DOWNLOAD_TEST_TOTAL_TIME
    // lowers it, never raises it.
    static long transferTime();

private:
    static void download_thread(boost::shared_ptr<Downloader> downloader, std::string url, std::string version);
    // Fetches url into the open file; the error text, empty on success.
    std::string transfer(const std::string& url, int file);
    // libcurl's progress callback: aborts the transfer once stop() has begun.
    static int curlProgress(void* downloader, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t);
    // Unpacks package as the version folder; the error text, empty on success.
    std::string install(const Compression::Archive& package, const std::string& version) const;
    void onProgress(std::uint64_t now, std::uint64_t total);
    void onFinish(const std::string& error, const std::string& version);
    bool isStopping() const { return m_stopping.load(); }
    void setRunning(bool running);

    std::atomic<bool> m_inProgress{false};
    std::atomic<bool> m_stopping{false};
    const boost::filesystem::path m_binDir;
    const std::string m_runningVersion;
    ProgressCallback m_progressCallback;
    FinishCallback m_finishCallback;
    CAFileSource m_caFileSource;
    std::mutex m_threadMutex; // m_thread
    boost::thread m_thread;
    std::mutex m_runningMutex; // m_running
    std::condition_variable m_ended;
    bool m_running = false; // a worker has not yet ended
};

// The valid version folders of binDir, oldest last write first; folders with
// equal times keep their listing order. Invalid subfolders of the process's
// bin folder are removed by the listing.
std::list<std::string> findInstalledVersionsByAge(const boost::filesystem::path& binDir);

} // namespace HV
