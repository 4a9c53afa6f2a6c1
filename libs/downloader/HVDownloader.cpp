#include "HVDownloader.h"

#include "HVAutoUpdate.h"
#include "HVCurlLibrary.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "HVTemporary.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <exception>
#include <map>
#include <memory>

namespace fs = boost::filesystem;

namespace HV {
namespace {

const char* const kUnpackFailed = "unable to unpack downloaded package";
const std::size_t kKeptVersions = 5;

// The time of the last progress report passed on, shared by all downloads.
std::atomic<std::int64_t> g_lastProgressTime{-1};

// The version folder this program runs from, when it is one of binDir.
std::string runningVersionIn(const fs::path& binDir)
{
    boost::system::error_code error;
    const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
    if (error || !fs::equivalent(folder.parent_path(), binDir, error) || error)
        return {};
    const std::string name = folder.filename().string();
    return AutoUpdate::isVersionName(name) ? name : std::string();
}

// A folder removed with everything in it when the owner goes.
class RemovedPath {
public:
    explicit RemovedPath(fs::path path) : m_path(std::move(path)) {}
    ~RemovedPath()
    {
        boost::system::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    RemovedPath(const RemovedPath&) = delete;
    RemovedPath& operator=(const RemovedPath&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

struct CurlCleanup {
    const CurlLibrary* curl;
    void operator()(CURL* handle) const { curl->easyCleanup(handle); }
};

// Whether url names the https scheme; libcurl would take an address without
// a scheme for http.
bool isHttpsUrl(const std::string& url)
{
    return boost::algorithm::istarts_with(url, "https://");
}

// Where a transfer writes: the file, up to kMaxPackageBytes in all.
struct PackageSink {
    int file;
    std::uint64_t received = 0;
    bool tooLarge = false;
};

size_t curlWriteToFile(char* block, size_t size, size_t count, void* data)
{
    PackageSink* const sink = static_cast<PackageSink*>(data);
    const std::uint64_t bytes = std::uint64_t(size) * count;
    if (bytes > Downloader::kMaxPackageBytes - sink->received) {
        // Anything but the bytes given ends the transfer.
        sink->tooLarge = true;
        return 0;
    }
    sink->received += bytes;
    return writeAll(sink->file, block, bytes) ? bytes : 0;
}

} // namespace

Downloader::Downloader() : Downloader(productBinDir(), runningVersionIn(productBinDir())) {}

Downloader::Downloader(fs::path binDir, std::string runningVersion)
    : m_binDir(std::move(binDir))
    , m_runningVersion(std::move(runningVersion))
{
    HV_TRACE_ENTRY(m_binDir, m_runningVersion);
}

Downloader::~Downloader()
{
    // The last owner may be the worker itself.
    if (m_thread.joinable())
        m_thread.detach();
}

boost::shared_ptr<Downloader> Downloader::instance()
{
    static const boost::shared_ptr<Downloader> downloader = boost::make_shared<Downloader>();
    return downloader;
}

void Downloader::setCAFileSource(CAFileSource source)
{
    m_caFileSource = std::move(source);
}

long Downloader::connectTimeout()
{
    return numberSetting("HV_SOFTPHONE_DOWNLOAD_CONNECT_TIMEOUT", 60);
}

long Downloader::lowSpeedTime()
{
    return numberSetting("HV_SOFTPHONE_DOWNLOAD_LOW_SPEED_TIME", 60);
}

long Downloader::transferTime()
{
    return std::min(numberSetting("HV_SOFTPHONE_DOWNLOAD_TEST_TOTAL_TIME", kMaxTransferSeconds), kMaxTransferSeconds);
}

Downloader::StartResult Downloader::start(const std::string& url, const std::string& version,
                                          ProgressCallback progress, FinishCallback finished)
{
    // libcurl's lines and ours may show the URL in any form.
    Secrets::holdUserInfo(url);
    HV_TRACE_ENTRY(hideValueUserInfo(url), version);
    // The version names a folder: it must have a version's form first.
    if (!AutoUpdate::isVersionName(version))
        return StartResult::InvalidVersion;
    const std::list<std::string> installed = AutoUpdate::findInstalledApplications(m_binDir.string());
    if (std::find(installed.begin(), installed.end(), version) != installed.end()) {
        if (finished)
            finished(std::string(), version);
        return StartResult::AlreadyInstalled;
    }
    if (!isHttpsUrl(url)) {
        HV_LOG_WARN("download of " << hideValueUserInfo(url) << " refused: not https");
        if (finished)
            finished(kHttpsOnly, version);
        return StartResult::NotHttps;
    }
    bool idle = false;
    if (!m_inProgress.compare_exchange_strong(idle, true))
        return StartResult::Busy;

    m_progressCallback = std::move(progress);
    m_finishCallback = std::move(finished);
    std::lock_guard<std::mutex> lock(m_threadMutex);
    const auto abandon = [this] {
        m_progressCallback = nullptr;
        m_finishCallback = nullptr;
        m_inProgress = false;
        return StartResult::NotStarted;
    };
    // Once stop() has begun it waits for no worker started later.
    if (isStopping())
        return abandon();
    try {
        // The previous worker has given the flag back: it is ending.
        if (m_thread.joinable())
            m_thread.join();
        setRunning(true);
        m_thread = boost::thread(&Downloader::download_thread, instance(), url, version);
    } catch (const std::exception& e) {
        HV_LOG_ERROR("unable to start the download: " << e.what());
        setRunning(false);
        return abandon();
    }
    return StartResult::Started;
}

void Downloader::stop(std::chrono::milliseconds bound)
{
    HV_TRACE_ENTRY(bound.count());
    m_stopping = true;
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (!m_thread.joinable())
        return;
    std::unique_lock<std::mutex> running(m_runningMutex);
    if (m_ended.wait_for(running, bound, [this] { return !m_running; })) {
        running.unlock();
        m_thread.join();
    } else {
        HV_LOG_ERROR("download did not end in " << bound.count() << " ms");
        m_thread.detach();
    }
}

void Downloader::download_thread(boost::shared_ptr<Downloader> downloader, std::string url, std::string version)
{
    HV_TRACE_ENTRY_FREE(hideValueUserInfo(url), version);
    std::string error;
    try {
        // Nameless: what curl writes is what is unpacked, whoever can write
        // where it was made.
        std::string reason;
        const Descriptor package = makeTempFile(reason);
        if (!package.isValid()) {
            HV_LOG_ERROR("unable to create temporary file: " << reason);
            error = "unable to create temporary file";
        } else {
            error = downloader->transfer(url, package.get());
            if (error.empty() && downloader->isStopping())
                error = "download stopped";
            if (error.empty())
                error = downloader->install({package.get(), "the downloaded package of " + version}, version);
            if (error.empty())
                downloader->removeOldInstalledApplications();
        }
    } catch (const std::exception& e) {
        error = std::string("download failed: ") + e.what();
    }
    downloader->onFinish(error, version);
    downloader->setRunning(false);
}

void Downloader::setRunning(bool running)
{
    std::lock_guard<std::mutex> lock(m_runningMutex);
    m_running = running;
    m_ended.notify_all();
}

std::string Downloader::transfer(const std::string& url, int file)
{
    HV_TRACE_ENTRY(hideValueUserInfo(url), file);
    std::string loadError;
    const CurlLibrary* const library = CurlLibrary::load(loadError);
    if (!library)
        return "unable to load libcurl: " + loadError;
    const std::unique_ptr<CURL, CurlCleanup> curl(library->easyInit(), CurlCleanup{library});
    if (!curl)
        return "unable to initialize curl";
    HV_LOG_INFO("downloading of " << hideValueUserInfo(url) << " to a temporary file in " << tempDir());

    CURL* const handle = curl.get();
    // What keeps the transfer to https and within its bounds must hold: a
    // library that refuses one of these is not used.
    const bool bounded =
        library->easySetopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        library->easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        library->easySetopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
        library->easySetopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPackageBytes)) == CURLE_OK &&
        library->easySetopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit) == CURLE_OK &&
        library->easySetopt(handle, CURLOPT_LOW_SPEED_TIME, lowSpeedTime()) == CURLE_OK &&
        library->easySetopt(handle, CURLOPT_TIMEOUT, transferTime()) == CURLE_OK &&
        library->easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        library->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    if (!bounded)
        return "unable to initialize curl";
    library->easySetopt(handle, CURLOPT_URL, url.c_str());
    library->easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
    library->easySetopt(handle, CURLOPT_NOPROGRESS, 0L);
    library->easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    library->easySetopt(handle, CURLOPT_CONNECTTIMEOUT, connectTimeout());
    library->easySetopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    library->easySetopt(handle, CURLOPT_TCP_KEEPIDLE, 10L);
    library->easySetopt(handle, CURLOPT_TCP_KEEPINTVL, 5L);
    library->easySetopt(handle, CURLOPT_FAILONERROR, 1L);
    if (m_caFileSource) {
        // The root list alone decides which servers are trusted.
        const std::string caFile = m_caFileSource().string();
        library->easySetopt(handle, CURLOPT_CAINFO, caFile.c_str());
        library->easySetopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    PackageSink sink{file};
    library->easySetopt(handle, CURLOPT_WRITEFUNCTION, &curlWriteToFile);
    library->easySetopt(handle, CURLOPT_WRITEDATA, &sink);
    library->easySetopt(handle, CURLOPT_XFERINFOFUNCTION, &Downloader::curlProgress);
    library->easySetopt(handle, CURLOPT_XFERINFODATA, this);

    const CURLcode result = library->easyPerform(handle);
    if (result == CURLE_OK)
        return {};
    long code = 0;
    library->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // A body that outgrew the bound ended as a write error; it is the bound's
    // error, as when the server declared such a size.
    if (sink.tooLarge)
        HV_LOG_ERROR("download of " << hideValueUserInfo(url) << " ended past " << kMaxPackageBytes << " bytes");
    const CURLcode reported = sink.tooLarge ? CURLE_FILESIZE_EXCEEDED : result;
    return std::string(library->easyStrerror(reported)) + " (HTTP CODE: " + std::to_string(code) + ")";
}

int Downloader::curlProgress(void* downloader, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    Downloader* const self = static_cast<Downloader*>(downloader);
    if (self->isStopping())
        return 1;
    self->onProgress(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(total));
    return 0;
}

std::string Downloader::install(const Compression::Archive& package, const std::string& version) const
{
    HV_TRACE_ENTRY(package.shown, version);
    // Unpacked beside the bin folder, where no look-up of installed versions
    // removes it, and renamed into place once it is valid.
    const fs::path binDir = fs::absolute(m_binDir);
    std::string staging = (binDir.parent_path() / ".hv-download-XXXXXX").string();
    if (!::mkdtemp(staging.data())) {
        HV_LOG_ERROR("unable to make a folder beside " << binDir);
        return kUnpackFailed;
    }
    const RemovedPath folder{fs::path(staging)};
    const fs::path unpacked = folder.path() / version;
    if (!AutoUpdate::unpack(package, unpacked))
        return kUnpackFailed;
    if (!AutoUpdate::isValidApplicationIn(folder.path(), version))
        return "downloaded package is not valid";

    const fs::path target = binDir / version;
    boost::system::error_code error;
    // A left-over folder of that name (not valid: else it would be installed)
    // moves aside.
    const bool leftOver = fs::exists(fs::symlink_status(target, error));
    error.clear();
    if (leftOver)
        fs::rename(target, folder.path() / "replaced", error);
    if (!error)
        fs::rename(unpacked, target, error);
    if (error) {
        HV_LOG_ERROR("unable to move version " << version << " into " << binDir << ": " << error.message());
        return kUnpackFailed;
    }
    // The newest version is the last one pruned.
    fs::last_write_time(target, std::time(nullptr), error);
    return {};
}

void Downloader::onProgress(std::uint64_t now, std::uint64_t total)
{
    const std::int64_t time = std::time(nullptr);
    const bool complete = total != 0 && now == total;
    if (!complete && time <= g_lastProgressTime.load() + 1)
        return;
    g_lastProgressTime = time;
    if (m_progressCallback && !isStopping())
        m_progressCallback(now, total);
}

void Downloader::onFinish(const std::string& error, const std::string& version)
{
    HV_TRACE_ENTRY(error, version);
    // The flag is given back before the report goes out, so that a request
    // made on seeing it is taken; that request's start waits for this worker.
    const FinishCallback finished = std::move(m_finishCallback);
    m_finishCallback = nullptr;
    m_progressCallback = nullptr;
    m_inProgress = false;
    if (finished && !isStopping())
        finished(error, version);
}

unsigned Downloader::removeOldInstalledApplications() const
{
    HV_TRACE_ENTRY();
    const std::list<std::string> versions = findInstalledVersionsByAge(m_binDir);
    std::size_t remaining = versions.size();
    unsigned removed = 0;
    for (const std::string& version : versions) {
        if (remaining <= kKeptVersions)
            break;
        if (version == m_runningVersion)
            continue;
        // Each name is a version folder directly in the bin folder; a link
        // there is removed, never followed.
        boost::system::error_code error;
        fs::remove_all(m_binDir / version, error);
        if (error)
            HV_LOG_ERROR("unable to remove " << version << " version: " << error.message());
        // Without a home folder there is no log folder, and nothing relative to the current one goes.
        if (!logDir().empty()) {
            fs::remove_all(logDir() / version, error);
            if (error)
                HV_LOG_ERROR("unable to remove logs of " << version << " version: " << error.message());
        }
        --remaining;
        ++removed;
    }
    return removed;
}

std::list<std::string> findInstalledVersionsByAge(const fs::path& binDir)
{
    HV_TRACE_ENTRY_FREE(binDir);
    std::multimap<std::time_t, std::string> byAge;
    for (const std::string& name : AutoUpdate::findInstalledApplications(binDir.string())) {
        boost::system::error_code error;
        const std::time_t time = fs::last_write_time(binDir / name, error);
        if (error)
            HV_LOG_WARN("unable to read the time of " << (binDir / name) << ": " << error.message());
        else
            byAge.emplace(time, name);
    }
    std::list<std::string> names;
    for (const auto& entry : byAge)
        names.push_back(entry.second);
    return names;
}

} // namespace HV
