#pragma once

#include "Linux/HVDescriptor.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <string>
#include <vector>

// The engine's per-instance working folder: one folder under the current
// folder named after $__HV_SOFTPHONE_IDENTIFIER (even when empty), else after
// the process id; the current folder itself when that folder cannot be made.
// Absolute; made on the first call, which must come before other threads call.
// Held while the process runs. At a normal exit, when no other engine holds
// it, the root-certificate file (caFilePath) goes and then the folder when it
// is empty (HV::Util::WorkingFolder).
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

// A working folder (makeWorkingFolder) held while this object lives. Engines
// of one channel share their folder and the files named in `shared` in it:
// each holds the folder with a shared lock, and the one that ends while no
// other holds it removes those files, then the folder when it is empty (an
// engine that comes meanwhile makes it anew). The base folder, when the name
// falls back to it, is held the same way but never removed.
class WorkingFolder {
public:
    WorkingFolder(const boost::optional<std::string>& identifier, long processId, const boost::filesystem::path& base,
                  std::vector<std::string> shared = {});
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    const boost::filesystem::path& path() const { return m_path; }

private:
    boost::filesystem::path m_path;
    // Whether m_path is the channel's own folder, not the base.
    bool m_own = false;
    std::vector<std::string> m_shared;
    // The folder, locked shared; invalid when not held.
    Descriptor m_held;
};

} // namespace Util
} // namespace HV
