#pragma once

#include <boost/filesystem/path.hpp>

// Linux equivalents of the per-user folders; uncached, the getters of
// HVPlatform keep the results.
namespace HV {
namespace FoldersImpl {

// True when the variable is set and its value, links followed, is a folder.
bool namesExistingDirectory(const char* variable);

// $TMPDIR, else /tmp, else ".".
boost::filesystem::path tempFolder();

// $XDG_DATA_HOME (absolute), else ~/.local/share, the home folder being
// $HOME, else the password database's; empty when there is no home folder.
boost::filesystem::path localAppDataFolder();

// The XDG user folder DOWNLOAD (user-dirs.dirs), else ~/Downloads; empty when
// neither names an existing folder.
boost::filesystem::path downloadsFolder();

} // namespace FoldersImpl
} // namespace HV
