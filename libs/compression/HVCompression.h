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

// Extracts the archive package into a fresh private temporary folder, then copies
// its content into target (made when missing; its parent must exist). Files of
// target that the archive does not hold stay. The temporary folder is always removed.
bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target);

// Writes the archive's listing ("unzip -l") into the file target, replacing it;
// on failure no target file is left.
bool listContent(const boost::filesystem::path& package, const boost::filesystem::path& target);

} // namespace Compression
} // namespace HV
