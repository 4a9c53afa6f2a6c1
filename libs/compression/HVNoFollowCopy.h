#pragma once

#include <boost/filesystem/path.hpp>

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

// Copies the content of the folder source into the folder target, made when
// missing (its parent must exist); a target made here is removed again when
// the copy fails. Only folders and files with a single link are copied, and
// folders at most kMaxCopyDepth levels deep.
bool copyFolderNoFollow(const boost::filesystem::path& source, const boost::filesystem::path& target);

// Copies the file source to target, replacing a file of that name; source
// must be a file.
bool copyFileNoFollow(const boost::filesystem::path& source, const boost::filesystem::path& target);

} // namespace Compression
} // namespace HV
