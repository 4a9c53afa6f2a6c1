#pragma once

#include "Linux/HVDescriptor.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>

namespace HV {
namespace Compression {

// The most that the entries of one archive may unpack to, in all.
constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t(512) << 20;

// Each operation runs zip or unzip (found in the absolute folders of PATH, never
// in the current folder) hidden, in a session of its own without a terminal
// and with standard input from /dev/null, and waits for it; a program that
// cannot be started or that exits with a non-zero code is a failure, logged at
// ERROR.

// An archive held open: read through its descriptor (unzip is handed it as
// its descriptor 3), whatever its path leads to now. shown names it in the
// log.
struct Archive {
    int fd = -1;
    boost::filesystem::path shown;
};

// Opens the archive at path for reading; invalid (logged at ERROR) when it
// cannot be.
Descriptor openArchive(const boost::filesystem::path& path);

// Packs source (a folder, recursively, or a file) into the archive target; the
// entries begin with source's own name. A link is packed as a link (its
// target's name), never followed. A relative target is taken relative to
// source's parent folder; an existing archive is updated.
bool pack(const boost::filesystem::path& source, const boost::filesystem::path& target);
// The same for the entry name of the folder open as `folder` (shown: its
// path, for the log), zip running in that folder: a relative target is
// taken relative to it.
bool pack(int folder, const boost::filesystem::path& shown, const std::string& name,
          const boost::filesystem::path& target);

// An archive to unpack is untrusted: checkEntries reads its own entries (the
// central directory that unzip reads) and refuses, logged at ERROR, an archive
// that cannot be read, where unzip could read other entries, that holds an
// entry that is encrypted, a symbolic link, a device, a pipe or a socket, or
// whose name is absolute or has a ".." component, or whose entries declare
// more than kMaxUnpackedBytes in all.
bool checkEntries(const boost::filesystem::path& package);
bool checkEntries(const Archive& package);

// Checks the archive (checkEntries), has unzip decompress it to a pipe, never
// to disk, and refuses it when that gives more than its entries declare (sizes
// written in an archive can lie); then extracts it into a fresh private
// temporary folder (HV::TempFolder: unzip runs in it, and it is worked in
// through its descriptor), checks that this holds only folders and files with
// a single link, each named by the archive, and copies that content into
// target (made when missing; its parent must exist) without following any
// link there. Folders are installed 0755, files 0755 when the archive makes
// them executable and 0644 otherwise, whatever the archive's modes and the
// umask. Files of target that the archive does not hold stay. A refused
// archive writes nothing into target; a target made here is removed when the
// copy fails. The temporary folder is always removed.
bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target);
bool unpack(const Archive& package, const boost::filesystem::path& target);

// Writes the archive's listing ("unzip -l") into the file target as a new file
// (never through a link of that name) of mode 0644, replacing it; on failure no
// target file is left.
bool listContent(const boost::filesystem::path& package, const boost::filesystem::path& target);
bool listContent(const Archive& package, const boost::filesystem::path& target);

} // namespace Compression
} // namespace HV
