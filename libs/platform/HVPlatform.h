#pragma once

// Product folders and environment, processes and sessions; the password
// masking that every program logs through (HVMasking.h).

#include "HVFolders.h"
#include "HVMasking.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

// ---- Product folders and environment ----------------------------------------
// Every getter computes its folder once per process and keeps it; an empty
// result is computed again at the next call. The first call of each getter must
// happen before a second thread can call it.

// Per-user data folder: $XDG_DATA_HOME when it holds an absolute path (made
// with the product folder when it does not exist yet; when it names a file,
// the product folder is refused), else ~/.local/share ($HOME, else the
// password database's home folder); empty when the user has no home folder,
// and so are the folders below it.
const boost::filesystem::path& localAppDataDir();
// localAppDataDir()/Halvo, absolute.
const boost::filesystem::path& makerDataDir();
// makerDataDir()/HalvoSoftphone-10.0, made with the maker folder (mode 0700)
// when missing; empty when either fails HV::Folders::kOwn, or a folder from
// "/" down to them fails HV::Folders::kAbove (HV::Folders::openChain, which
// walks a ".." as the kernel does), whether $XDG_DATA_HOME names the data
// folder or not.
const boost::filesystem::path& productDataDir();
// Why productDataDir() is empty: the folder that failed and the rule it broke;
// none when it is not empty.
HV::FolderFault productDataFault();
// Why folder cannot hold this user's logs or programs now; none when it can.
// Every folder from "/" down to it is judged again (another user may have
// swapped one since the start): a folder in the product folder counts when
// productDataDir() does and the folders from the product folder down pass
// HV::Folders::kOwn; one at or below the log folder that $HV_SOFTPHONE_LOG_DIR
// names when the named folder and those below it pass HV::Folders::kOwn and
// the folders above it HV::Folders::kAbove; any other folder (a test's bin
// folder) when it passes HV::Folders::kOwn and the folders above it
// HV::Folders::kAbove.
HV::FolderFault checkUserFolder(const boost::filesystem::path& folder);
// checkUserFolder, missing folders made first (mode 0700 whatever the umask).
HV::FolderFault makeUserFolder(const boost::filesystem::path& folder);
// checkUserFolder (make: makeUserFolder) that hands back the descriptor
// (O_PATH) of the folder that was judged: reach its entries through it
// (openat), never through the path again.
HV::FolderFault openUserFolder(const boost::filesystem::path& folder, bool make, HV::Descriptor& opened);
// Opens the program at path to be started from `program`: its folder passes
// checkUserFolder() and the program HV::Folders::kProgram, opened from the
// folder's descriptor that was judged.
HV::FolderFault openInstalledProgram(const boost::filesystem::path& path, HV::Descriptor& program);
// Opens the file at path to be read from `file`: every folder from "/" down
// to it passes HV::Folders::kAbove (a folder that another user can write, or
// a link there that another user made, lets them replace it) and the file
// passes policy (HV::Folders::kPrivateKey: one that others can read is theirs
// too; HV::Folders::kTrustedCertificates), opened from the folder's
// descriptor that was judged.
HV::FolderFault openCheckedFile(const boost::filesystem::path& path, const HV::FolderPolicy& policy,
                                HV::Descriptor& file);
// $HV_SOFTPHONE_LOG_DIR as given (read once), else productDataDir()/logs, absolute;
// empty when neither exists.
const boost::filesystem::path& logDir();
// $__HV_PRODUCT_BIN_DIR, else ".".
const boost::filesystem::path& productBinDir();
// $__HV_PRODUCT_INSTALLATION_DIR, else ".".
const boost::filesystem::path& productInstallationDir();
// The folder of this user's temporary files, a folder only this user can
// write: $TMPDIR when it names a folder that checkUserFolder() passes (this
// user's, writable by no group or other user, the folders above it judged as
// above the product folder), else HV::Platform::privateDir(). Never /tmp or a
// folder that someone else made first. Empty when none passes.
const boost::filesystem::path& tempDir();
// tempDir() judged again and opened (O_PATH) as it was judged: make files and
// folders in it through the descriptor (HV::TempFile, HV::TempFolder), never
// by its path.
HV::FolderFault openTempDir(HV::Descriptor& opened);
// The XDG user folder DOWNLOAD, else ~/Downloads, else tempDir().
const boost::filesystem::path& downloadsDir();
// $HV_SOFTPHONE_VDI_REMOTE_IP (even empty), else "auto" when the installation
// holds the vdi_mode marker file, else empty.
std::string vdiRemoteIp();
// Hands the bin and installation folders down to child processes, absolute,
// without "." and with every ".." (which the kernel walks) kept.
void setProductEnvironment(const boost::filesystem::path& installationDir);
// "HalvoSoftphone-Win.zip".
const std::string& packageName();
// The whole number above 0 that the environment variable name holds, else
// fallback (unset, empty, or anything else).
long numberSetting(const char* name, long fallback);
