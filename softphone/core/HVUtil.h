#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <string>

// The engine's per-instance working folder: one folder under the current
// folder named after $__HV_SOFTPHONE_IDENTIFIER (even when empty), else after
// the process id; the current folder itself when that folder cannot be made.
// Absolute; made on the first call, which must come before other threads call.
const boost::filesystem::path& softphoneIdentifierDir();
// That folder as a log shows it: named as it would be for the identifier
// without its user information (hideValueUserInfo), which a page chose.
std::string softphoneIdentifierDirLogText();

// <productBinDir()>/softphone.debug, absolute; computed on the first call.
const boost::filesystem::path& debugFilePath();

namespace HV {
namespace Util {

// The identifier as one path component: bytes outside A-Za-z0-9._- become
// "%" and two upper-case hex digits. Empty, "." and ".." are refused.
boost::optional<std::string> workingFolderName(const std::string& identifier);

// The working folder for an identifier (none: the variable is unset) and a
// process id, under base; made when missing. base itself when the name is
// refused or the folder cannot be made.
boost::filesystem::path makeWorkingFolder(const boost::optional<std::string>& identifier, long processId,
                                          const boost::filesystem::path& base);

} // namespace Util
} // namespace HV
