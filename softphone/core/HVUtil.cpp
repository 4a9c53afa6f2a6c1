/*
 * Gives each softphone engine its own working folder and holds it while the process runs.
 * workingFolderName turns an identifier into one safe path component. makeWorkingFolder creates
 * that folder under a base folder, or falls back to the base. WorkingFolder retries until it holds
 * a shared flock on the folder that is still at that path; its destructor takes an exclusive lock
 * and then removes the listed shared files and the folder. softphoneIdentifierDir builds one
 * static WorkingFolder from the environment and the current folder, and the log-text and
 * debug-path helpers derive their paths from it or cache their own.
 */
#include "HVUtil.h"

#include "HVCAList.h"
#include "HVFolders.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace HV {
namespace Util {

boost::optional<std::string> workingFolderName(const std::string& identifier)
{
    HV_TRACE_ENTRY_FREE(identifier);
    // Empty, "." and ".." would name the base folder itself or its parent, so they are refused and
    // makeWorkingFolder falls back to base.
    if (identifier.empty() || identifier == "." || identifier == "..")
        return boost::none;
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : identifier) {
        const auto byte = static_cast<unsigned char>(c);
        // Only ASCII letters, digits and ._- pass; every other byte, including '/', '%' and each
        // byte of a multibyte UTF-8 character, is escaped, so the result never holds a separator.
        // Example: "a b/c" becomes "a%20b%2Fc".
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
        if (plain) {
            name += c;
        } else {
            name += '%';
            // High nibble first, then low: byte 0x2F gives '2' then 'F'.
            name += kHex[byte >> 4];
            name += kHex[byte & 0x0F];
        }
    }
    return name;
}

boost::filesystem::path makeWorkingFolder(const boost::optional<std::string>& identifier, long processId,
                                          const boost::filesystem::path& base)
{
    HV_TRACE_ENTRY_FREE(processId, base);
    // A set identifier gives its encoded name, or none when refused; an unset one gives the
    // decimal process id, such as "4242".
    const boost::optional<std::string> name =
        identifier ? workingFolderName(*identifier) : boost::optional<std::string>(std::to_string(processId));
    if (!name)
        return base;
    const boost::filesystem::path folder = base / *name;
    // This user's alone, whatever the umask.
    if (const FolderFault fault = Folders::make(folder, Folders::kOwn)) {
        // The failure is only logged, and the base folder is returned so the caller still gets a
        // usable path.
        HV_LOG_WARN("Working folder not used: " << fault);
        return base;
    }
    return folder;
}

namespace {

// Whether fd is the folder that path names now (not one removed or replaced).
bool isAt(int fd, const boost::filesystem::path& path)
{
    struct stat held {};
    struct stat named {};
    // Device and inode are compared, so a folder removed and made anew under the same name counts
    // as a different folder.
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

WorkingFolder::WorkingFolder(const boost::optional<std::string>& identifier, long processId,
                             const boost::filesystem::path& base, std::vector<std::string> shared)
    : m_shared(std::move(shared))
{
    HV_TRACE_ENTRY(processId, base);
    // An engine of the channel that ends meanwhile may remove the folder
    // between its making and its lock: made and locked again then. The
    // remover holds it for a moment only.
    constexpr int kTries = 200;
    // With the 5 ms pause below, 200 tries wait at most about one second for a remover to finish.
    for (int i = 0; i < kTries; ++i) {
        m_path = makeWorkingFolder(identifier, processId, base);
        // False after a fallback to base, so the destructor never calls rmdir on base.
        m_own = m_path != base;
        // O_DIRECTORY makes the open fail when the path is not a folder; O_CLOEXEC keeps the
        // descriptor out of child processes.
        Descriptor folder(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A shared lock lets engines of one channel hold the folder together; LOCK_NB fails with
        // EWOULDBLOCK while a remover holds the exclusive lock, and the loop then retries.
        const bool locked = folder.isValid() && ::flock(folder.get(), LOCK_SH | LOCK_NB) == 0;
        // A lock taken on a folder that was removed after the open is useless, so the loop makes
        // the folder anew.
        if (locked && isAt(folder.get(), m_path)) {
            m_held = std::move(folder);
            return;
        }
        // A folder that takes no lock at all is used without a hold.
        if (folder.isValid() && !locked && errno != EWOULDBLOCK)
            return;
        ::usleep(5000);
    }
    // m_held stays invalid here, so the destructor removes nothing.
    HV_LOG_WARN("Working folder " << m_path << " used without a hold: it may be removed while in use");
}

WorkingFolder::~WorkingFolder()
{
    // Exclusive only while no other engine holds it; rmdir leaves a folder
    // that holds anything.
    if (!m_held.isValid() || ::flock(m_held.get(), LOCK_EX | LOCK_NB) != 0 || !isAt(m_held.get(), m_path))
        return;
    // Shared files are removed through the held descriptor first, so that the rmdir below can
    // succeed once the folder is empty.
    for (const std::string& name : m_shared)
        ::unlinkat(m_held.get(), name.c_str(), 0);
    // Base is never removed.
    if (m_own)
        ::rmdir(m_path.c_str());
}

} // namespace Util
} // namespace HV

const boost::filesystem::path& softphoneIdentifierDir()
{
    // A function-local static is built once on the first call and destroyed at normal exit, and
    // that destruction runs the WorkingFolder cleanup.
    static const HV::Util::WorkingFolder folder = [] {
        // When the variable is unset, the folder is named after the process id.
        const char* identifier = std::getenv("__HV_SOFTPHONE_IDENTIFIER");
        return HV::Util::WorkingFolder(identifier ? boost::optional<std::string>(identifier) : boost::none,
                                       static_cast<long>(::getpid()), boost::filesystem::current_path(),
                                       {HV::kCAListFileName});
    }();
    return folder.path();
}

std::string softphoneIdentifierDirLogText()
{
    const boost::filesystem::path& folder = softphoneIdentifierDir();
    const char* const identifier = std::getenv("__HV_SOFTPHONE_IDENTIFIER");
    // When the folder is not the identifier's own, for example after a fallback to base, its real
    // path is shown as it is.
    if (!identifier || folder.filename() != HV::Util::workingFolderName(identifier).value_or(std::string()))
        return folder.string();
    const std::string shown = hideValueUserInfo(identifier);
    // The last component is replaced by the encoded identifier with its user information hidden,
    // and the parent is kept.
    return (folder.parent_path() / HV::Util::workingFolderName(shown).value_or(std::string())).string();
}

const boost::filesystem::path& debugFilePath()
{
    // Made absolute against the current folder, then lexically_normal drops "." and ".."
    // components without touching the filesystem.
    static const boost::filesystem::path file =
        boost::filesystem::absolute(productBinDir() / "softphone.debug", boost::filesystem::current_path())
            .lexically_normal();
    return file;
}
