#pragma once

#include <boost/filesystem/path.hpp>

namespace HV {
namespace Compression {

// Each operation runs zip or unzip (found in the absolute folders of PATH, never
// in the current folder) hidden and waits for it; a program that cannot be
// started or that exits with a non-zero code is a failure, logged at ERROR.

// Packs source (a folder, recursively, or a file) into the archive target; the
// entries begin with source's own name. A relative target is taken relative to
// source's parent folder; an existing archive is updated.
bool pack(const boost::filesystem::path& source, const boost::filesystem::path& target);

// An archive to unpack is untrusted: checkEntries reads its own entries (its
// central directory) and refuses, logged at ERROR, an archive that cannot be
// read or that holds an entry that is a symbolic link, a device, a pipe or a
// socket, or whose name is absolute or has a ".." component.
bool checkEntries(const boost::filesystem::path& package);

// Checks the archive (checkEntries), extracts it into a fresh private temporary
// folder, checks that this holds only folders and files with a single link, each
// named by the archive, then copies that content into target (made when missing;
// its parent must exist) without following any link there. Files of target that
// the archive does not hold stay. A refused archive writes nothing into target;
// a target made here is removed when the copy fails. The temporary folder is
// always removed.
bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target);

// Writes the archive's listing ("unzip -l") into the file target as a new file
// (never through a link of that name), replacing it; on failure no target file is left.
bool listContent(const boost::filesystem::path& package, const boost::filesystem::path& target);

} // namespace Compression
} // namespace HV
