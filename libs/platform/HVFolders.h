#pragma once

// The one rule for folders that hold this user's private files, programs and
// logs: check a folder, or make and check it, under a named policy; walk a
// chain of folders from a base down to a folder through descriptors; open a
// file (a program, a private key) in a folder that has passed, under its
// policy, to be used through that descriptor.

#include "Linux/HVDescriptor.h"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <iosfwd>
#include <string>

namespace HV {

// Why a folder may not be used; none (false) when it may.
class FolderFault {
public:
    FolderFault() = default;
    // code: an errno value (EACCES for a wrong owner or mode).
    FolderFault(boost::filesystem::path folder, int code, std::string reason);

    explicit operator bool() const { return m_code != 0; }
    const boost::filesystem::path& folder() const { return m_folder; }
    int code() const { return m_code; }
    boost::system::error_code error() const;
    const std::string& reason() const { return m_reason; }
    // The rule the folder broke, as the policy states it; empty when the
    // folder could not be read at all.
    const std::string& rule() const { return m_rule; }
    // The folder and why: "/home/a/.local belongs to user 1001".
    std::string message() const;
    // message() and the rule: "/home/a/pub can be written by group or
    // others; <rule>", on one line.
    std::string explanation() const;
    FolderFault withRule(std::string rule) const;

private:
    boost::filesystem::path m_folder;
    int m_code = 0;
    std::string m_reason;
    std::string m_rule;
};

std::ostream& operator<<(std::ostream& out, const FolderFault& fault);

struct FolderPolicy {
    enum class Owner { User, UserOrRoot };
    // Followed: judged by where it leads (openChain); a link in a folder that
    // a group or other users can write only when it is this user's or
    // root's, as the kernel's rule for sticky folders has it
    // (fs.protected_symlinks), whatever the machine's setting.
    enum class Links { Refused, Followed };
    // Exactly0700: mode 0700. NoSharedWrite: no group or other write.
    // StickyShared: group or other write only with the sticky bit, and, under
    // Owner::UserOrRoot, only in root's folders. NoSharedAccess: no group or
    // other read or write.
    enum class Mode { Exactly0700, NoSharedWrite, StickyShared, NoSharedAccess };
    // What the entry must be: a folder, or a regular file.
    enum class Kind { Folder, File };

    Owner owner;
    Links links;
    Mode mode;
    // The rule in words, for the message of an entry that breaks it.
    const char* rule = "";
    Kind kind = Kind::Folder;
};

namespace Folders {

using Owner = FolderPolicy::Owner;
using Links = FolderPolicy::Links;
using Mode = FolderPolicy::Mode;

// Pipes, sockets and other private files: this user's, no link, mode 0700.
inline constexpr FolderPolicy kPrivate{Owner::User, Links::Refused, Mode::Exactly0700,
                                       "a private folder must be this user's, no link, mode 0700"};
// Installed programs and logs: this user's, no group or other write.
inline constexpr FolderPolicy kOwn{Owner::User, Links::Followed, Mode::NoSharedWrite,
                                   "the product, log and version folders must be this user's and writable by no "
                                   "group or other user"};
// The folders above them, as a remote-login server's strict modes judge a key
// file's folders: this user's or root's, no group or other write unless the
// folder is sticky and root's.
inline constexpr FolderPolicy kAbove{Owner::UserOrRoot, Links::Followed, Mode::StickyShared,
                                     "every folder on the way from / must be this user's or root's and writable by "
                                     "no group or other user, unless it is root's and sticky"};
// A folder that holds private folders of its own: this user's, no link, others
// may write into it only with the sticky bit ($XDG_RUNTIME_DIR).
inline constexpr FolderPolicy kParentOfPrivate{Owner::User, Links::Refused, Mode::StickyShared,
                                               "a folder of private folders must be this user's, no link, and "
                                               "writable by others only when sticky"};
// A program to start, in a folder that openChain opened: a file of this
// user's or root's, no link, that no group or other user can write.
inline constexpr FolderPolicy kProgram{Owner::UserOrRoot, Links::Refused, Mode::NoSharedWrite,
                                       "a program must be a file of this user's or root's, no link, that no group or "
                                       "other user can write",
                                       FolderPolicy::Kind::File};
// A private key, in a folder that openChain opened with every folder on the
// way judged by kAbove, as a remote-login server judges its keys: a file of
// this user's or root's, no link, that no group or other user can read or
// write.
inline constexpr FolderPolicy kPrivateKey{Owner::UserOrRoot, Links::Refused, Mode::NoSharedAccess,
                                          "a private key must be a file of this user's or root's, no link, that no "
                                          "group or other user can read or write (chmod 600), in folders that no "
                                          "group or other user can write",
                                          FolderPolicy::Kind::File};

// The certificates a tunnel presents and trusts, in a folder that openChain
// opened with every folder on the way judged by kAbove: a file of this user's
// or root's, no link, that no group or other user can write (one that they
// can write lets them add a certificate of their own).
inline constexpr FolderPolicy kTrustedCertificates{Owner::UserOrRoot, Links::Refused, Mode::NoSharedWrite,
                                                   "certificates the tunnel trusts must be a file of this user's or "
                                                   "root's, no link, that no group or other user can write, in "
                                                   "folders that no group or other user can write",
                                                   FolderPolicy::Kind::File};

// Whether folder passes policy now.
FolderFault check(const boost::filesystem::path& folder, const FolderPolicy& policy);

// Makes folder when it is missing (mode 0700 whatever the umask; with
// parents, every missing folder above it too), then checks it.
FolderFault make(const boost::filesystem::path& folder, const FolderPolicy& policy, bool parents = false);

// Every folder from "/" down to folder, walked as the kernel walks the path:
// those at or below `own` (empty: none) are judged by kOwn, the others by
// kAbove. A link is judged by its target, and every folder from "/" down to
// the target by kAbove (whoever can change one of them can change where it
// leads); a link in a folder that a group or other users can write is
// followed only when it is this user's or root's (Links::Followed); a ".."
// leads to the folder the walk came from, so after a link to
// the parent of its target, and what it leads to is judged as the folder at
// its place in the path. Each folder is opened (O_NOFOLLOW) and judged
// through its descriptor, so what passed is what `opened` holds, whatever is
// renamed later: one verdict for one tree, however the path is spelt. With
// make, a missing folder below base (folder lies at or below it, both as
// spelt) is made (mode 0700 whatever the umask) once the one above it has
// passed.
struct Chain {
    boost::filesystem::path base;
    boost::filesystem::path folder;
    boost::filesystem::path own;
    bool make = false;
};
FolderFault openChain(const Chain& chain, Descriptor& opened);

// Opens the file name (no link) in a folder opened by openChain (shown: its
// path, for messages) and judges what was opened by policy (kProgram,
// kPrivateKey, kTrustedCertificates). Use it through `file`, never by its path: start a program
// from it, read a key from it.
FolderFault openFile(const Descriptor& folder, const boost::filesystem::path& shown, const std::string& name,
                     const FolderPolicy& policy, Descriptor& file);

} // namespace Folders

namespace Platform {

// The folder of this user's pipes and private files: $XDG_RUNTIME_DIR/halvophone
// when that variable holds an absolute path to a folder that passes
// kParentOfPrivate and the folder passes kPrivate once made; else
// /tmp/halvophone-<uid> when the variable is unset or refused, or names a
// sticky folder that others can write into (where another user may have
// taken halvophone first); when that one is taken too, the folder
// kHomeRuntimeFolder of the home folder, with a warning, provided the home
// folder passes kAbove. Empty, with error, when none passes.
boost::filesystem::path runtimeDir(boost::system::error_code& error);
inline constexpr const char* kHomeRuntimeFolder = ".halvophone-runtime";

// A folder only this user can write, never one that someone else made
// first: $XDG_RUNTIME_DIR/halvophone as runtimeDir() judges it, else the
// folder kHomeRuntimeFolder of the home folder, made when missing. Empty,
// with the fault, when neither passes.
boost::filesystem::path privateDir(FolderFault& fault);

} // namespace Platform
} // namespace HV
