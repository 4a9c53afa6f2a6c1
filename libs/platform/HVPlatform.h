#pragma once

// Product folders and environment, processes and sessions, password masking.

#include "HVFolders.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// ---- Product folders and environment ----------------------------------------
// Every getter computes its folder once per process and keeps it; an empty
// result is computed again at the next call. The first call of each getter must
// happen before a second thread can call it.

// Per-user data folder: $XDG_DATA_HOME (made with the product folder when it
// does not exist yet), else ~/.local/share ($HOME, else the password
// database's home folder); empty when the user has no home folder, and so are
// the folders below it.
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
// checkUserFolder() and the program HV::Folders::openProgram, from the
// folder's descriptor that was judged.
HV::FolderFault openInstalledProgram(const boost::filesystem::path& path, HV::Descriptor& program);
// $HV_SOFTPHONE_LOG_DIR as given (read once), else productDataDir()/logs, absolute;
// empty when neither exists.
const boost::filesystem::path& logDir();
// $__HV_PRODUCT_BIN_DIR, else ".".
const boost::filesystem::path& productBinDir();
// $__HV_PRODUCT_INSTALLATION_DIR, else ".".
const boost::filesystem::path& productInstallationDir();
// $TMPDIR, else /tmp, else ".".
const boost::filesystem::path& tempDir();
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
// "hv-temp-<steady clock ns>-<rand>"; makes no folder.
std::string makeTempFolderName();

// ---- Password masking -------------------------------------------------------

// Copy of message with the value of every "password" key replaced by "*" (the
// key may be written with JSON escapes: it counts when it decodes to
// "password"): blanks may surround the colon; a string value is replaced whole,
// escapes included, up to its closing quote (or the end of the text when it has
// none); an array or an object whole (to the end of the text when it is not
// closed); any other value (a number, true, false, null) up to the comma,
// bracket, quote or blank after it. The user information of every URL in it is
// removed as hideUrlUserInfo does. The rest of the text is left alone.
std::string hideSecretInfo(const std::string& message);

// The first `size` bytes of hideSecretInfo(message) (all of it when shorter),
// masking only as much of message as they need: what a cut would split (a
// value, a URL's user information) is masked whole all the same. One
// difference: a head that ends in a token with no colon yet (a user name, if
// a password followed it) shows that part of the token.
std::string hideSecretInfoHead(std::string_view message, std::size_t size);

// text without the user information of any URL-like value in it, the text read
// with its JSON escapes (escaped slashes, '@' or colons count). After
// "scheme:" and any run of slashes or backslashes (libcurl takes "http:/h",
// "http:///h" and "http:\\h" alike) or a token's leading "//", the authority
// (up to '/', '?', '#' or the end of its token) loses everything up to its
// last '@'.
// A token (text between blanks, control characters and quotes) that starts
// otherwise, such as "user:pw@host:9" (which a download reads as http) or
// "sip:alice:pw@host", loses "user:password@" only when a password is there: a
// colon before the '@' other than the one after "sip", "sips" or "mailto"
// ("sip:alice@host" and "alice@host" stay); its user information may hold
// '/', '?' and '#', as a SIP URI's may.
// Where libcurl and pjsip read a password up to the '@', so does this: a
// blank, control character or quote written as a JSON escape ("\"", "\b",
// "\u0020") ends no token whose authority has read a password's colon and no
// '@' after it yet, nor does a blank after it; within a JSON string (between
// the text's raw quotes) no blank, control character or DEL, raw or escaped,
// ends it either: the password runs to the last '@' of the string. Nor do
// '/', '?' or '#' end it while the colon is followed by more than digits (a
// port). The user name before that colon may hold an '@'
// ("alice@dx:pw@host" loses "alice@dx:pw@"). Every URL in a text that is
// logged passes through it.
std::string hideUrlUserInfo(std::string text);

// value (a URL, a proxy or a SIP address as a program holds it, JSON escapes
// decoded) without its user information: read as hideUrlUserInfo reads a
// text, with every quote, blank and control character in it read as if
// escaped, so that none ends a password ("https://u:p\"w@host" loses
// "u:p\"w@"). Every such value that is logged passes through it.
std::string hideValueUserInfo(std::string value);

// ---- Secrets a program holds ------------------------------------------------
// Every line a program logs (its log file, the engine's "log" events) passes
// through Secrets::mask() whichever library wrote it: each secret the program
// was given (an account's password, the password in a proxy's, a domain's or a
// URL's user information) is replaced by "*" wherever it appears, written as
// it is, with JSON escapes or percent-encoded.

namespace HV {
namespace Secrets {

// A shorter secret is masked by the forms above alone: held, it would mask
// common text, and it is guessed at once anyway.
constexpr std::size_t kMinSize = 4;
// Held at most, the latest ones: the oldest goes first.
constexpr std::size_t kMaxHeld = 256;

// Holds secret for the rest of the process.
void hold(std::string_view secret);
// Holds the password of each user information that hideValueUserInfo
// removes from value (a URL, proxy, domain or SIP address as held; the user
// name when it has no password), and the part of it before a '/', '?' or '#'.
void holdUserInfo(std::string_view value);
// text with every held secret in it replaced by "*" (overlapping ones as
// one); none when it holds none. Linear in the text for each secret held.
std::optional<std::string> mask(std::string_view text);

} // namespace Secrets
} // namespace HV
