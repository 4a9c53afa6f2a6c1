#pragma once

// Product folders and environment, processes and sessions, password masking.

#include "HVFolders.h"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <optional>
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

// ---- Password masking -------------------------------------------------------

// Whether text is one JSON value as RFC 8259 writes it, blanks around it
// allowed. Only in such a text can a reader tell where a value, and so a
// password, ends. Linear in the text, any nesting in constant stack space.
bool isJsonText(std::string_view text);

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
// with its JSON escapes (escaped slashes, '@' or colons count). After a URL's
// "scheme:" (http, https, ftp, ftps, ws, wss) and a run of two or more
// slashes or backslashes (libcurl takes "http:///h" and "http:\\h" alike) or
// a token's leading "//", the authority (up to '/', '?', '#' or the end of its
// token) loses everything up to its last '@'.
// A token (text between blanks, control characters and quotes) that starts
// otherwise, such as "user:pw@host:9" (which a download reads as http),
// "px:/pw@host" or "sip:alice:pw@host", loses "user:password@" only when a
// password is there: a colon, after a user name that may be empty, before
// the '@', other than the one after "sip", "sips" or "mailto"
// ("sip:alice@host" and "alice@host" stay); its user information may hold
// '/', '?' and '#', as a SIP URI's may, and so may its password's first
// byte.
// Where libcurl and pjsip read a password up to the '@', so does this: a
// blank, control character or quote written as a JSON escape ("\"", "\b",
// "\u0020") ends no token whose authority has read a password's colon and no
// '@' after it yet, nor does a blank after it. Nor do '/', '?' or '#' end it
// while the colon is followed by more than digits (a port). Within a JSON
// string (between the text's raw quotes; a string is one value) a password
// runs to the last '@' of the string, whatever it holds: once a password's
// colon is read, no blank, control character, quote, '/', '?', '#' or '@'
// before that '@', raw or escaped, ends it ("px:pw@7 x\"y@host" loses
// "px:pw@7 x\"y@"; a port is no exception). The user name before that colon
// may hold '@', '/', '?' and '#' ("alice@dx:pw@host" loses "alice@dx:pw@"),
// unless it is a URL's. Every URL in a text that is logged passes through it.
std::string hideUrlUserInfo(std::string text);

// A line a library wrote (pjsip's, libcurl's): the secrets the program holds
// masked first (Secrets::mask: a line may show a held password whole, blanks
// and '@' included, where the user-information scan, reading no JSON string,
// ends it early), then the user information of its URLs removed
// (hideUrlUserInfo). cutShort: the library cut the line short (at its
// buffer's size), so that no piece of a secret the cut split shows: a held
// secret's beginning at its end (Secrets::mask), and an authority at its end
// that has read a password's colon (or follows "//") and no '@' yet, or a
// JSON escape the cut split, become one "*".
std::string hideLineSecrets(std::string line, bool cutShort = false);

// A record that a program relayed as the content of a JSON string (an
// engine's "log" event), masked as a line: its escapes read as the
// characters they stand for, it is masked as hideSecretInfo masks the line
// it is (the reading the engine masked it by: a blank or a line break ends a
// token, so that a SIP message's request line and headers stay), and written
// back as the engine writes a JSON string; none when nothing is masked.
std::optional<std::string> hideRecordSecrets(std::string_view record);

// value (a URL, a proxy, a domain or a SIP address as a program holds it,
// JSON escapes decoded) without its user information, by the value's own
// grammar, the one SIP reads it by (Sip::userInfoOf): after a display name
// and its '<', and after "sip:", "sips:" or "mailto:" or a URL's "scheme://"
// (or a leading "//"), a user name (empty or not) runs to the first colon,
// and its password from that colon to the value's last '@', whatever either
// starts with or holds ("px:/p w@host", "https://u:/p\"w@host" and
// ":p@w@host" lose all before "host"). A user name alone stays, but a URL's
// (up to its last '@' before '/', '?' or '#'). Every such value that is
// logged passes through it, and so does every other text a page gave that
// reaches a log.
std::string hideValueUserInfo(std::string value);

// ---- Secrets a program holds ------------------------------------------------
// Every line a program logs (its log file, the engine's "log" events) passes
// through Secrets::mask() whichever library wrote it: each secret the program
// was given (an account's password, the password in a proxy's, a domain's or a
// URL's user information) is replaced by "*" wherever it stands whole (not
// within a longer word or number), written as it is, with JSON escapes or
// percent-encoded. User names are never held, nor a password that names the
// account it belongs to (namesAddress): held, it would be masked in every
// line about that account; its key and URL forms mask it all the same.

namespace HV {
namespace Secrets {

// A shorter secret is masked by the forms above alone: held, it would mask
// common text, and it is guessed at once anyway.
constexpr std::size_t kMinSize = 4;
// Held at most, the latest ones: the oldest goes first.
constexpr std::size_t kMaxHeld = 256;

// Holds secret for the rest of the process.
void hold(std::string_view secret);
// The host of an address as a program holds it (a domain, a proxy, a URL or
// a SIP address, with or without user information): "pbx.example" of
// "<sip:px:pw@pbx.example:5060;lr>"; "[::1]" of "https://[::1]:443/x".
std::string hostOf(std::string_view address);
// Whether secret is the user name, or the host of one of the addresses or one
// or more of its whole labels ("halvo" and "halvo.test" of "sip.halvo.test").
bool namesAddress(std::string_view secret, std::string_view user, std::initializer_list<std::string_view> addresses);
// Holds the password of value's user information (a URL, proxy, domain or
// SIP address as held), by the grammar hideValueUserInfo reads it with: from
// the colon after its user name to the last '@' of value, whatever it holds;
// the part of it before a '/', '?' or '#'; and what it stands for with its
// "%XX" escapes read (Sip::unescaped). Not held: a user name without
// a password, and a password that is its own user name or names value's
// host, or names the account's (user and addresses, as namesAddress).
void holdUserInfo(std::string_view value, std::string_view user = {},
                  std::initializer_list<std::string_view> addresses = {});
// text with every held secret in it replaced by "*" where it stands whole:
// not joined to a letter, digit, '_' or non-ASCII byte on a side where it
// begins or ends with one, as read in that spelling (overlapping ones as
// one); none when it holds none. Linear in the text for each secret held.
// cutShort: a library cut text short, and a secret's beginning that it ends
// with (standing whole at its start) goes too, as does an escape the cut
// split after one.
std::optional<std::string> mask(std::string_view text, bool cutShort = false);

} // namespace Secrets
} // namespace HV
