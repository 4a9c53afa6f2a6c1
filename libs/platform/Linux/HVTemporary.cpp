/*
 * Makes nameless temporary files and private temporary folders in the folder that openTempDir
 * opens, always reaching it through its descriptor, so new names land in the folder that was
 * opened even if its path now leads elsewhere. makeTempFile creates a file with mkostemp and
 * unlinks its name at once, so only the returned descriptor reaches it. TempFolder holds
 * descriptors of the parent and of the new folder. Its destructor empties the folder with
 * removeFolderContent and then removes it from the parent by name. removeFolderContent recurses
 * into subfolders and never follows links.
 */
#include "HVTemporary.h"

#include "HVPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fs = boost::filesystem;

namespace HV {
namespace {

// mkostemp and mkdtemp replace the six X's with characters that make the name unique.
const char* const kPattern = "hv-temp-XXXXXX";

// The pattern of a new name in the folder open as `folder`, reached through
// the descriptor (/proc/self/fd/N), whatever its path leads to now.
std::string patternIn(const Descriptor& folder)
{
    return "/proc/self/fd/" + std::to_string(folder.get()) + "/" + kPattern;
}

// The last part of a path that mkstemp or mkdtemp filled in.
std::string nameOf(const std::string& made)
{
    // For "/proc/self/fd/7/hv-temp-ab12cd" this gives "hv-temp-ab12cd", which is then used
    // relative to the parent's descriptor.
    return made.substr(made.rfind('/') + 1);
}

struct ListingCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

} // namespace

Descriptor makeTempFile(std::string& error)
{
    Descriptor folder;
    if (const FolderFault fault = openTempDir(folder)) {
        error = fault.explanation();
        return {};
    }
    std::string pattern = patternIn(folder);
    Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    // Unlinking right away leaves the file reachable only through the descriptor; if either step
    // fails, the caller gets an invalid Descriptor and errno's message.
    if (!file.isValid() || ::unlinkat(folder.get(), nameOf(pattern).c_str(), 0) != 0) {
        error = std::string("cannot make a file in ") + tempDir().string() + ": " + std::strerror(errno);
        return {};
    }
    return file;
}

TempFolder::TempFolder()
{
    if (const FolderFault fault = openTempDir(m_parent)) {
        m_error = fault.explanation();
        return;
    }
    std::string pattern = patternIn(m_parent);
    if (!::mkdtemp(pattern.data())) {
        m_error = std::string("cannot make a folder in ") + tempDir().string() + ": " + std::strerror(errno);
        return;
    }
    m_name = nameOf(pattern);
    m_shown = tempDir() / m_name;
    // O_NOFOLLOW makes the open fail if the new name has been replaced by a link.
    m_folder.reset(::openat(m_parent.get(), m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!m_folder.isValid() || ::fchmod(m_folder.get(), 0700) != 0) {
        m_error = "cannot open " + m_shown.string() + ": " + std::strerror(errno);
        m_folder.reset();
    }
}

TempFolder::~TempFolder()
{
    // An empty m_name means mkdtemp never made a folder, so there is nothing to remove.
    if (m_name.empty())
        return;
    if (m_folder.isValid())
        removeFolderContent(m_folder.get());
    ::unlinkat(m_parent.get(), m_name.c_str(), AT_REMOVEDIR);
}

bool removeFolderContent(int folder)
{
    // fdopendir takes over the descriptor and closedir closes it, so a second descriptor is opened
    // to keep the caller's folder open.
    const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, ListingCloser> listing(own >= 0 ? ::fdopendir(own) : nullptr);
    if (!listing) {
        if (own >= 0)
            ::close(own);
        return false;
    }
    bool removed = true;
    // errno is reset before each readdir so that a null result with errno set can be told apart
    // from the end of the listing.
    for (errno = 0; const dirent* entry = ::readdir(listing.get()); errno = 0) {
        const char* const name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat status;
        // AT_SYMLINK_NOFOLLOW reports a link as itself, so the link is unlinked rather than its
        // target being entered.
        if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            // A folder that an archive made unreadable or unwritable goes too.
            ::fchmodat(folder, name, 0700, AT_SYMLINK_NOFOLLOW);
            const Descriptor inner(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // removed is checked last so that every remaining entry is still tried after a
            // failure.
            removed = inner.isValid() && removeFolderContent(inner.get()) && removed;
            // ENOENT counts as success: the entry is already gone.
            removed = (::unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && removed;
        } else {
            removed = (::unlinkat(folder, name, 0) == 0 || errno == ENOENT) && removed;
        }
    }
    // False also when readdir stopped on an error rather than at the end.
    return errno == 0 && removed;
}

} // namespace HV
