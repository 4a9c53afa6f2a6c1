#pragma once

#include <boost/filesystem/path.hpp>

#include <functional>
#include <string>
#include <vector>

namespace HV {
namespace Compression {

// Copies that never write through a link: the target folder and every name in
// it are opened without following links, and a file is always written as a new
// file (O_EXCL), a file of the same name being removed first. Every name of
// the source is opened before it is looked at, without following a link and
// without blocking, so that what is copied is what was checked. Failures are
// logged at ERROR.

// The deepest folder copied, counted from the folder copied (its own entries
// are at level 1).
constexpr unsigned kMaxCopyDepth = 32;

// What a folder copy may be told besides its source and target.
struct FolderCopy {
    // Entries of any folder left out by name, silently.
    std::function<bool(const std::string& name)> leaveOut;
    // Called with each file, open for reading, before its copy.
    std::function<void(int file, const std::string& name)> beforeCopy;
    // Where the entries that are neither a folder nor a file with a single
    // link (a link, a pipe, a device, a socket, a file with several links)
    // are listed (by their path under source) and left out; without it,
    // such an entry fails the copy.
    std::vector<boost::filesystem::path>* otherEntries = nullptr;
};

// Copies the content of the folder source into the folder target, made when
// missing (its parent must exist); a target made here is removed again when
// the copy fails. Only folders and files with a single link are copied, and
// folders at most kMaxCopyDepth levels deep; an entry gone since the listing
// is passed over.
bool copyFolderNoFollow(const boost::filesystem::path& source, const boost::filesystem::path& target,
                        const FolderCopy& how = FolderCopy());
// The same from the folder open as `folder` (any descriptor of it, O_PATH
// too; AT_FDCWD: source itself), named source in the log.
bool copyFolderNoFollow(int folder, const boost::filesystem::path& source, const boost::filesystem::path& target,
                        const FolderCopy& how = FolderCopy());
// The same into the folder open as `target` (named shownTarget in the log),
// which is neither made nor removed here.
bool copyFolderNoFollow(int folder, const boost::filesystem::path& source, int target,
                        const boost::filesystem::path& shownTarget, const FolderCopy& how = FolderCopy());

// Copies what is left to read of the open file from into the open file to;
// false (errno set) on a failed read or write.
bool copyContent(int from, int to);

// Copies the file source to target, replacing a file of that name; source
// must be a file.
bool copyFileNoFollow(const boost::filesystem::path& source, const boost::filesystem::path& target);
// The same from the file open as source, read from where its offset stands.
bool copyFileNoFollow(int source, const boost::filesystem::path& target);

} // namespace Compression
} // namespace HV
