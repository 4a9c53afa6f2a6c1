#pragma once

#include "HVCompression.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <tuple>

namespace HV {
namespace AutoUpdate {

// The entries of a version folder's "filelist.txt": path (relative, "/" between
// components, a folder ending with "/") and size in bytes, in file order.
using FileList = std::list<std::tuple<std::string, unsigned int>>;

// Unpacks package into the version folder target, then saves the package's
// listing as target's "filelist.txt". True when both succeeded. The package is
// untrusted: one that Compression::checkEntries refuses writes nothing, and
// nothing is written into target through a link.
bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target);
// The same from the package held open, reached by no path.
bool unpack(const Compression::Archive& package, const boost::filesystem::path& target);

// True when name is a version name: major.minor.patch, each a run of digits.
bool isVersionName(const std::string& name);

// True when appDir is a version name (major.minor.patch, digits) and the folder
// of that name under productBinDir() holds every file its file list names, with
// the listed size. That folder and the bin folder must be this user's, and no
// group or other user may write them. A failure is logged at WARN.
bool isValidApplication(const std::string& appDir);

// isValidApplication for a version folder of the folder binDir.
bool isValidApplicationIn(const boost::filesystem::path& binDir, const std::string& appDir);

// The names of the valid version folders directly in the folder path, in listing
// order. Invalid subfolders are removed, but only when path is the bin folder
// handed down in __HV_PRODUCT_BIN_DIR: without one, nothing is removed. A
// folder path that is another user's, or that others can write, yields nothing;
// such a subfolder is never removed. Never throws.
std::list<std::string> findInstalledApplications(const std::string& path);

// The file list of the version folder dir under productBinDir(); empty when the
// file cannot be read or is malformed (logged at WARN).
FileList getFileList(const std::string& dir);

// The size of a regular file; all bits set when it cannot be read (logged at WARN).
std::uint64_t safeFileSize(const boost::filesystem::path& path);

} // namespace AutoUpdate
} // namespace HV

// The ordering number of a version folder from its last path component
// "major.minor.patch": (major * 100000 + minor) * 100000 + patch, each part cut to
// its low 16 bits; 0 when the name is not a version or a part exceeds a 32-bit int.
std::uint64_t versionNumber(const boost::filesystem::path& path);
