#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

// Linux equivalents of the per-user folders; uncached, the getters of
// HVPlatform keep the results.
namespace HV {
namespace FoldersImpl {

// $HOME, else the home folder of the password database; empty when neither
// names an absolute path.
boost::filesystem::path homeFolder();

// $XDG_DATA_HOME when it holds an absolute path, whatever it names (a folder
// missing yet is made with the product folder; anything else but a folder is
// refused with it), else ~/.local/share, the home folder being $HOME, else
// the password database's; empty when there is no home folder.
boost::filesystem::path localAppDataFolder();

// The XDG user folder DOWNLOAD (user-dirs.dirs), else ~/Downloads; empty when
// neither names an existing folder.
boost::filesystem::path downloadsFolder();

// The folder below which missing product folders may be made:
// $XDG_DATA_HOME when localAppDataFolder() is it and something is there, "/"
// when it does not exist yet (it and its missing parents are made as the walk
// from "/" lets them), else the home folder; empty without either. The
// folders are judged from "/" whatever it is.
boost::filesystem::path localAppDataBase();

} // namespace FoldersImpl
} // namespace HV
