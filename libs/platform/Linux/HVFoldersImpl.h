#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <string>

// Linux equivalents of the per-user folders; uncached, the getters of
// HVPlatform keep the results.
namespace HV {
namespace FoldersImpl {

// True when the variable is set and its value, links followed, is a folder.
bool namesExistingDirectory(const char* variable);

// $HOME, else the home folder of the password database; empty when neither
// names an absolute path.
boost::filesystem::path homeFolder();

// $TMPDIR, else /tmp, else ".".
boost::filesystem::path tempFolder();

// $XDG_DATA_HOME (absolute), else ~/.local/share, the home folder being
// $HOME, else the password database's; empty when there is no home folder.
boost::filesystem::path localAppDataFolder();

// The XDG user folder DOWNLOAD (user-dirs.dirs), else ~/Downloads; empty when
// neither names an existing folder.
boost::filesystem::path downloadsFolder();

// Empty when folder (links followed) is a folder of this user that no group
// or other user can write; otherwise why it is not ("belongs to user 1001").
// Only such a folder may hold what this user's programs run or remove.
std::string ownFolderFault(const boost::filesystem::path& folder);

// Makes folder and every missing folder above it, each new one with mode
// 0700 whatever the umask; false when one cannot be made.
bool makePrivateFolders(const boost::filesystem::path& folder);

// The folder from which the product folders are checked: $XDG_DATA_HOME when
// localAppDataFolder() is it, else the home folder; empty without either.
boost::filesystem::path localAppDataBase();

// Empty when every folder from base down to folder (which lies at or below
// base) may hold this user's programs and logs, as a remote-login server's
// strict modes judge it: it belongs to this user or to root, and no group or
// other user can write it; a link counts as its target, and every folder
// above the target counts too. Otherwise the folder that fails and why
// ("/home/a/.local belongs to user 1001"). With make, a missing folder is made
// (mode 0700 whatever the umask) once the one above it has passed.
std::string strictFolderFault(const boost::filesystem::path& base, const boost::filesystem::path& folder,
                              bool make);

} // namespace FoldersImpl
} // namespace HV

namespace HV {
namespace Platform {

// Makes folder with mode 0700 when it is missing. False (logged, with an
// error) unless it is then a folder, not a link, owned by the effective user
// and of mode 0700.
bool privateFolder(const boost::filesystem::path& folder, boost::system::error_code& error);

// The folder of this user's pipes and private files: $XDG_RUNTIME_DIR/halvophone
// when that variable holds an absolute path to a folder, not a link, of the
// effective user that no other user can write into (unless its sticky bit is
// set), else /tmp/halvophone-<uid>; made and checked by privateFolder(); empty
// when refused. When /tmp/halvophone-<uid> is taken (another user made it
// first), the folder kHomeRuntimeFolder of the home folder serves instead,
// with a warning, provided the home folder passes strictFolderFault().
boost::filesystem::path runtimeDir(boost::system::error_code& error);
inline constexpr const char* kHomeRuntimeFolder = ".halvophone-runtime";

} // namespace Platform
} // namespace HV
