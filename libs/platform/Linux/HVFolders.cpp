#include "HVFolders.h"

#include "HVFoldersImpl.h"
#include "HVSimpleLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace HV {

FolderFault::FolderFault(fs::path folder, int code, std::string reason)
    : m_folder(std::move(folder)), m_code(code), m_reason(std::move(reason))
{
}

boost::system::error_code FolderFault::error() const
{
    return boost::system::error_code(m_code, boost::system::system_category());
}

std::string FolderFault::message() const
{
    return m_folder.empty() ? m_reason : m_folder.string() + " " + m_reason;
}

std::string FolderFault::explanation() const
{
    return m_rule.empty() ? message() : message() + "; " + m_rule;
}

FolderFault FolderFault::withRule(std::string rule) const
{
    FolderFault fault = *this;
    fault.m_rule = std::move(rule);
    return fault;
}

std::ostream& operator<<(std::ostream& out, const FolderFault& fault)
{
    return out << fault.message();
}

namespace Folders {
namespace {

FolderFault systemFault(const fs::path& folder, const char* what, int code)
{
    return FolderFault(folder, code, std::string(what) + ": " + std::strerror(code));
}

// Why an entry with this status fails policy.
FolderFault policyFault(const fs::path& shown, const struct stat& status, const FolderPolicy& policy)
{
    if (S_ISLNK(status.st_mode))
        return FolderFault(shown, ELOOP, "is a link");
    if (policy.kind == FolderPolicy::Kind::Folder && !S_ISDIR(status.st_mode))
        return FolderFault(shown, ENOTDIR, "is not a folder");
    if (policy.kind == FolderPolicy::Kind::File && !S_ISREG(status.st_mode))
        return FolderFault(shown, EACCES, "is no regular file");
    const bool root = status.st_uid == 0;
    if (status.st_uid != ::geteuid() && !(policy.owner == Owner::UserOrRoot && root))
        return FolderFault(shown, EACCES, "belongs to user " + std::to_string(status.st_uid));
    const mode_t mode = status.st_mode & 07777;
    switch (policy.mode) {
    case Mode::Exactly0700:
        if (mode != 0700) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
            return FolderFault(shown, EACCES, std::string("has mode ") + octal + ", not 0700");
        }
        break;
    case Mode::NoSharedWrite:
        if ((mode & (S_IWGRP | S_IWOTH)) != 0)
            return FolderFault(shown, EACCES, "can be written by group or others");
        break;
    case Mode::StickyShared:
        if ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0)
            return FolderFault(shown, EACCES, "can be written by group or others");
        if ((mode & (S_IWGRP | S_IWOTH)) != 0 && policy.owner == Owner::UserOrRoot && !root)
            return FolderFault(shown, EACCES, "can be written by group or others and is not root's");
        break;
    case Mode::NoSharedAccess:
        if ((mode & (S_IWGRP | S_IWOTH)) != 0)
            return FolderFault(shown, EACCES, "can be written by group or others");
        if ((mode & (S_IRGRP | S_IROTH)) != 0)
            return FolderFault(shown, EACCES, "can be read by group or others");
        break;
    }
    return {};
}

// Why an entry with this status fails policy, with the policy's rule.
FolderFault statusFault(const fs::path& shown, const struct stat& status, const FolderPolicy& policy)
{
    const FolderFault fault = policyFault(shown, status, policy);
    return fault ? fault.withRule(policy.rule) : fault;
}

// Makes folder in parent (AT_FDCWD: by path) with mode 0700 whatever the
// umask; never changes what another process put in its place. 0 or an errno
// value (EEXIST when it was there).
int makeOne(int parent, const char* name)
{
    if (::mkdirat(parent, name, 0700) != 0)
        return errno;
    const Descriptor made(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.isValid() || ::fchmod(made.get(), 0700) != 0)
        return errno;
    return 0;
}

int makeWithParents(const fs::path& folder)
{
    int rc = makeOne(AT_FDCWD, folder.c_str());
    if (rc != ENOENT)
        return rc;
    const fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder)
        return rc;
    rc = makeWithParents(parent);
    if (rc != 0 && rc != EEXIST)
        return rc;
    return makeOne(AT_FDCWD, folder.c_str());
}

// The names of a path as the kernel walks them: "." and empty names left out,
// ".." kept (after a link it leads to the parent of the link's target, which
// no text can tell).
std::vector<std::string> namesOf(const fs::path& path)
{
    std::vector<std::string> names;
    for (const fs::path& part : path) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "/")
            continue;
        names.push_back(name);
    }
    return names;
}

// One folder still to be walked into.
struct Step {
    std::string name;
    const FolderPolicy* policy;
    bool make;
    fs::path via{}; // the link whose target this folder leads to, if any
};

const std::size_t kMaxLinks = 40;

const char* const kPlantedLinkRule =
    "a link in a folder that others can write is followed only when it is this user's or root's";

// The walk of openChain: a descriptor and the path it was reached by.
class ChainWalk {
public:
    explicit ChainWalk(std::deque<Step> steps)
        : m_steps(std::move(steps))
    {
    }

    FolderFault run(const FolderPolicy& rootPolicy, Descriptor& opened)
    {
        if (FolderFault fault = restart(rootPolicy))
            return fault;
        std::size_t links = 0;
        while (!m_steps.empty()) {
            const Step step = m_steps.front();
            m_steps.pop_front();
            if (step.name == "..") {
                if (FolderFault fault = up(step))
                    return fault;
                continue;
            }
            const fs::path shown = m_at / step.name;
            struct stat status;
            if (::fstatat(m_fd.get(), step.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                const int code = errno;
                if (code != ENOENT || !step.make)
                    return systemFault(shown, "cannot be read", code);
                if (const int rc = makeOne(m_fd.get(), step.name.c_str()); rc != 0 && rc != EEXIST)
                    return systemFault(shown, "cannot be made", rc);
                if (::fstatat(m_fd.get(), step.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                    return systemFault(shown, "cannot be read", errno);
            }
            if (S_ISLNK(status.st_mode)) {
                if (step.policy->links == Links::Refused)
                    return FolderFault(shown, ELOOP, "is a link").withRule(step.policy->rule);
                if (FolderFault fault = plantedLink(shown, status))
                    return throughLink(fault, step.via);
                if (++links > kMaxLinks)
                    return FolderFault(shown, ELOOP, "leads through too many links");
                if (FolderFault fault = followLink(step, shown))
                    return fault;
                continue;
            }
            if (!S_ISDIR(status.st_mode))
                return throughLink(statusFault(shown, status, *step.policy), step.via);
            Descriptor next(::openat(m_fd.get(), step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.isValid())
                return systemFault(shown, "cannot be opened", errno);
            // What is judged is what was opened.
            if (::fstat(next.get(), &status) != 0)
                return systemFault(shown, "cannot be read", errno);
            if (FolderFault fault = statusFault(shown, status, *step.policy))
                return throughLink(fault, step.via);
            m_above.push_back(std::move(m_fd));
            m_fd = std::move(next);
            m_at = shown;
        }
        opened = std::move(m_fd);
        return {};
    }

private:
    FolderFault restart(const FolderPolicy& rootPolicy)
    {
        m_above.clear();
        m_at = "/";
        m_fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!m_fd.isValid())
            return systemFault(m_at, "cannot be opened", errno);
        struct stat status;
        if (::fstat(m_fd.get(), &status) != 0)
            return systemFault(m_at, "cannot be read", errno);
        return statusFault(m_at, status, rootPolicy);
    }

    // ".." as the kernel takes it: the folder this one was reached from (after
    // a link, the parent of its target), "/" staying "/"; what it leads to is
    // judged by the step's policy.
    FolderFault up(const Step& step)
    {
        if (!m_above.empty()) {
            m_fd = std::move(m_above.back());
            m_above.pop_back();
            m_at = m_at.parent_path();
        }
        struct stat status;
        if (::fstat(m_fd.get(), &status) != 0)
            return systemFault(m_at, "cannot be read", errno);
        return throughLink(statusFault(m_at, status, *step.policy), step.via);
    }

    // A link in m_fd that another user may have put there: m_fd can be
    // written by a group or other users (it passed its policy as a sticky
    // folder) and the link is neither this user's nor root's.
    FolderFault plantedLink(const fs::path& shown, const struct stat& link) const
    {
        if (link.st_uid == ::geteuid() || link.st_uid == 0)
            return {};
        struct stat folder;
        if (::fstat(m_fd.get(), &folder) != 0)
            return systemFault(m_at, "cannot be read", errno);
        if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return {};
        return FolderFault(shown, EACCES, "is a link of user " + std::to_string(link.st_uid) +
                                              " in a folder that others can write")
            .withRule(kPlantedLinkRule);
    }

    // Walks the link's target from "/" instead: every folder down to it by
    // kAbove, the target itself by the link's own policy.
    FolderFault followLink(const Step& link, const fs::path& shown)
    {
        std::vector<char> buffer(PATH_MAX);
        const ssize_t size = ::readlinkat(m_fd.get(), link.name.c_str(), buffer.data(), buffer.size());
        if (size < 0 || static_cast<std::size_t>(size) >= buffer.size())
            return systemFault(shown, "leads nowhere", size < 0 ? errno : ENAMETOOLONG);
        const fs::path target(std::string(buffer.data(), static_cast<std::size_t>(size)));
        // m_at holds neither a link nor "..": the target's own ".." is walked.
        const std::vector<std::string> parts = namesOf(target.is_absolute() ? target : m_at / target);
        if (parts.empty())
            return FolderFault(shown, ELOOP, "leads to /");
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
            const bool last = part == parts.rbegin();
            m_steps.push_front(Step{*part, last ? link.policy : &kAbove, false, shown});
        }
        return throughLink(restart(kAbove), shown);
    }

    // A fault on the way to a link's target names the link too.
    static FolderFault throughLink(const FolderFault& fault, const fs::path& link)
    {
        if (!fault || link.empty())
            return fault;
        return FolderFault(fault.folder(), fault.code(), fault.reason() + " (where " + link.string() + " leads)")
            .withRule(fault.rule());
    }

    std::deque<Step> m_steps;
    Descriptor m_fd;
    // The folders from "/" down to the one above m_fd, as walked.
    std::vector<Descriptor> m_above;
    // Where m_fd is: the names walked, without link or "..".
    fs::path m_at;
};

bool startsWith(const std::vector<std::string>& all, const std::vector<std::string>& top)
{
    return all.size() >= top.size() && std::equal(top.begin(), top.end(), all.begin());
}

} // namespace

FolderFault check(const fs::path& folder, const FolderPolicy& policy)
{
    struct stat status;
    const int rc = policy.links == Links::Refused ? ::lstat(folder.c_str(), &status) : ::stat(folder.c_str(), &status);
    if (rc != 0)
        return systemFault(folder, "cannot be read", errno);
    return statusFault(folder, status, policy);
}

FolderFault make(const fs::path& folder, const FolderPolicy& policy, bool parents)
{
    // Without a final "/", which would look through a link.
    std::string path = folder.string();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const int rc = parents ? makeWithParents(path) : makeOne(AT_FDCWD, path.c_str());
    if (rc != 0 && rc != EEXIST)
        return systemFault(path, "cannot be made", rc);
    return check(path, policy);
}

FolderFault openChain(const Chain& chain, Descriptor& opened)
{
    if (chain.base.empty())
        return FolderFault(chain.folder, ENOENT, "has no home folder above it");
    if (!chain.base.is_absolute() || !chain.folder.is_absolute())
        return FolderFault(chain.folder, EINVAL, "is not an absolute path");
    const std::vector<std::string> top = namesOf(chain.base);
    const std::vector<std::string> all = namesOf(chain.folder);
    if (!startsWith(all, top))
        return FolderFault(chain.folder, EINVAL, "is not in " + chain.base.string());
    const bool ownSet = !chain.own.empty();
    const std::vector<std::string> own = ownSet ? namesOf(chain.own) : std::vector<std::string>();
    const auto policyAt = [&](std::size_t depth) {
        return ownSet && depth >= own.size() && startsWith(all, own) ? &kOwn : &kAbove;
    };
    std::deque<Step> steps;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::size_t depth = i + 1;
        steps.push_back(Step{all[i], policyAt(depth), chain.make && depth > top.size()});
    }
    return ChainWalk(std::move(steps)).run(*policyAt(0), opened);
}

FolderFault openFile(const Descriptor& folder, const fs::path& shown, const std::string& name,
                     const FolderPolicy& policy, Descriptor& file)
{
    const fs::path path = shown / name;
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return FolderFault(path, EINVAL, "is no file name");
    struct stat status;
    Descriptor opened = openNoFollow(folder.get(), name.c_str(), O_RDONLY, status);
    if (!opened.isValid()) {
        const int code = errno;
        // O_NOFOLLOW met a link.
        if (code == ELOOP)
            return FolderFault(path, ELOOP, "is a link").withRule(policy.rule);
        return systemFault(path, "cannot be opened", code);
    }
    if (FolderFault fault = statusFault(path, status, policy))
        return fault;
    file = std::move(opened);
    return {};
}

} // namespace Folders

namespace Platform {
namespace {

// $XDG_RUNTIME_DIR/halvophone, made when missing; empty when the variable is
// unset or relative, or the folder is refused (fault: why). noOther: refused
// in a folder of this user's alone, where only this user could have put it,
// so that no other folder may stand in for it.
fs::path xdgRuntimeFolder(FolderFault& fault, bool& noOther)
{
    const char* variable = std::getenv("XDG_RUNTIME_DIR");
    if (!variable || variable[0] != '/')
        return {};
    // A parent that someone else can rename entries of lets them swap the
    // folder between its check and its use; in a sticky one that others can
    // write into, someone else may have made halvophone first, which takes it
    // as the shared folder can be taken.
    std::string base(variable);
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const FolderFault parentFault = Folders::check(base, Folders::kParentOfPrivate);
    const fs::path folder = fs::path(base) / "halvophone";
    fault = parentFault ? parentFault : Folders::make(folder, Folders::kPrivate);
    if (!fault)
        return folder;
    struct stat status;
    noOther = !parentFault && ::lstat(base.c_str(), &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return {};
}

// kHomeRuntimeFolder of the home folder, made when missing, where no one
// else can make it; empty when the home folder fails kAbove or the folder
// kPrivate (fault: why; homeRefused: the home folder was).
fs::path homeRuntimeFolder(FolderFault& fault, bool& homeRefused)
{
    const fs::path home = FoldersImpl::homeFolder();
    Descriptor ignored;
    fault = Folders::openChain({home, home, {}, false}, ignored);
    homeRefused = bool(fault);
    if (homeRefused)
        return {};
    const fs::path folder = home / kHomeRuntimeFolder;
    fault = Folders::make(folder, Folders::kPrivate);
    return fault ? fs::path() : folder;
}

// Warns once a process about the folder refused and the one used instead:
// every pipe asks again.
void warnOnce(const FolderFault& fault, const fs::path& instead)
{
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        HV_LOG_WARN("Refused folder " << fault << "; using " << instead);
}

} // namespace

fs::path runtimeDir(boost::system::error_code& error)
{
    error.clear();
    FolderFault fault;
    bool noOther = false;
    if (fs::path folder = xdgRuntimeFolder(fault, noOther); !folder.empty())
        return folder;
    if (noOther) {
        error = fault.error();
        HV_LOG_ERROR("Refused folder " << fault);
        return {};
    }
    const fs::path shared("/tmp/halvophone-" + std::to_string(::geteuid()));
    if (fault)
        warnOnce(fault, shared);
    fault = Folders::make(shared, Folders::kPrivate);
    if (!fault)
        return shared;
    // Whoever made it first would keep every pipe from opening: a folder in
    // the home folder instead.
    FolderFault homeFault;
    bool homeRefused = false;
    const fs::path folder = homeRuntimeFolder(homeFault, homeRefused);
    if (folder.empty()) {
        error = homeRefused ? fault.error() : homeFault.error();
        HV_LOG_ERROR("Refused folder " << (homeRefused ? fault : homeFault)
                                       << (homeRefused ? "; no other: " + homeFault.message() : std::string()));
        return {};
    }
    warnOnce(fault, folder);
    return folder;
}

fs::path privateDir(FolderFault& fault)
{
    bool noOther = false;
    if (fs::path folder = xdgRuntimeFolder(fault, noOther); !folder.empty() || noOther)
        return folder;
    bool homeRefused = false;
    FolderFault homeFault;
    fs::path folder = homeRuntimeFolder(homeFault, homeRefused);
    if (!folder.empty() && fault)
        warnOnce(fault, folder);
    if (folder.empty())
        fault = homeFault;
    return folder;
}

} // namespace Platform
} // namespace HV
