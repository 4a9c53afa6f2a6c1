/*
 * Keeps registry keys as folders and values as files under the scope folder, which is found anew
 * from the environment at every call. Each key path is split into names, and keyFolder walks them
 * one folder at a time, matching each name without regard to ASCII case by listing the folder;
 * every public operation starts from that walk. Reads stop past a size cap, and writes go to a
 * temporary file in the key's folder that is then renamed over the value, so a value is replaced
 * whole. No state is kept between calls besides constants.
 */
#include "HVRegistry.h"

#include "HVFolders.h"

#include <boost/filesystem/operations.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <tuple>

namespace HV {
namespace Registry {

namespace fs = boost::filesystem;

namespace {

const char* const kStoreVariable = "HV_SOFTPHONE_REGISTRY_DIR";
// Files being written start with this; listings and look-ups skip them.
const std::string kTemporaryPrefix = ".hv-tmp-";

// Only A to Z are folded; other bytes, UTF-8 included, are compared as they are.
std::string folded(const std::string& name)
{
    std::string result = name;
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// Besides the rules of the header, a name starting with the temporary prefix is refused, so no
// value or key can collide with a file that setString is writing.
bool isValidName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.compare(0, kTemporaryPrefix.size(), kTemporaryPrefix) != 0;
}

// "SOFTWARE\Citrix" gives {"SOFTWARE", "Citrix"}; an empty part, as in "a\\b" with two backslashes
// or a final backslash, fails isValidName and gives EINVAL.
int splitPath(const std::string& keyPath, std::vector<std::string>& names)
{
    names.clear();
    if (keyPath.empty())
        return 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = keyPath.find('\\', start);
        std::string name = keyPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!isValidName(name))
            return EINVAL;
        names.push_back(std::move(name));
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class Kind { Key, Value };

// The entries of folder of one kind, sorted by folded name, then by name.
int entries(const fs::path& folder, Kind kind, std::vector<std::string>& names)
{
    // Names of other kinds, links included because fstatat does not follow them, and names that
    // fail isValidName such as "." and ".." are left out. Sorting by the folded name then the name
    // keeps "Beta" and "beta" both, in a fixed order, "Beta" first.
    names.clear();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir)
        return errno;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!isValidName(name))
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if ((kind == Kind::Key && S_ISDIR(info.st_mode)) || (kind == Kind::Value && S_ISREG(info.st_mode)))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::make_tuple(folded(a), a) < std::make_tuple(folded(b), b);
    });
    return 0;
}

// The entry of folder of that kind whose name matches without regard to case.
int findEntry(const fs::path& folder, Kind kind, const std::string& name, fs::path& found)
{
    std::vector<std::string> names;
    if (const int rc = entries(folder, kind, names))
        return rc;
    // In that order the first match wins, so with "Beta" and "beta" both present "Beta" is found.
    const std::string wanted = folded(name);
    for (const std::string& candidate : names) {
        if (folded(candidate) == wanted) {
            found = folder / candidate;
            return 0;
        }
    }
    return ENOENT;
}

// The folder of an existing key; with create, missing keys are made.
int keyFolder(Scope scope, const std::string& keyPath, bool create, fs::path& folder)
{
    // An empty path gives no names, so folder stays the scope folder.
    std::vector<std::string> names;
    if (const int rc = splitPath(keyPath, names))
        return rc;
    folder = scopeDir(scope);
    if (create) {
        // Missing folders private to the user, whatever the umask.
        if (const FolderFault fault = Folders::make(folder, Folders::kOwn, true))
            return fault.code();
    }
    for (const std::string& name : names) {
        fs::path next;
        // An existing name that is a file, not a folder, is not a Key entry and gives ENOENT; with
        // create, mkdir of that exact name then fails with EEXIST.
        int rc = findEntry(folder, Kind::Key, name, next);
        if (rc == ENOENT && create) {
            next = folder / name;
            // The umask can only clear further bits from 0700.
            rc = ::mkdir(next.c_str(), 0700) == 0 ? 0 : errno;
        }
        if (rc)
            return rc;
        folder = next;
    }
    return 0;
}

// The file of an existing value of an existing key.
int valueFile(Scope scope, const std::string& keyPath, const std::string& name, fs::path& file)
{
    if (!isValidName(name))
        return EINVAL;
    fs::path folder;
    if (const int rc = keyFolder(scope, keyPath, false, folder))
        return rc;
    return findEntry(folder, Kind::Value, name, file);
}

int readFile(const fs::path& path, std::size_t maxSize, std::string& value)
{
    // O_NOFOLLOW makes open fail if the value file has become a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    std::string text;
    char chunk[4096];
    int rc = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            rc = errno;
            break;
        }
        if (n == 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        // With maxSize 4096 a 4096-byte file is taken whole; a 4097-byte file passes the limit on
        // the next read and gives EMSGSIZE, leaving value untouched.
        if (text.size() > maxSize) {
            rc = EMSGSIZE;
            break;
        }
    }
    ::close(fd);
    // value is only replaced on success, so a failed read keeps the caller's old value; an empty
    // file gives an empty value.
    if (rc == 0)
        value = std::move(text);
    return rc;
}

int writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // A short write leaves the rest for the next round, and EINTR retries without moving.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

fs::path storeDir()
{
    if (const char* dir = std::getenv(kStoreVariable); dir && *dir)
        return fs::path(dir);
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return fs::path(config) / "halvophone" / "registry";
    const char* home = std::getenv("HOME");
    // Without HOME the store lies under the current folder.
    return fs::path(home && *home ? home : ".") / ".config" / "halvophone" / "registry";
}

fs::path scopeDir(Scope scope)
{
    return storeDir() / scopeName(scope);
}

const char* scopeName(Scope scope)
{
    return scope == Scope::User ? "user" : "machine";
}

bool parseScope(const std::string& text, Scope& scope)
{
    if (text == "user")
        scope = Scope::User;
    else if (text == "machine")
        scope = Scope::Machine;
    else
        return false;
    return true;
}

bool hasKey(Scope scope, const std::string& keyPath)
{
    fs::path folder;
    // keyFolder succeeding already means every name was found as a folder; is_directory checks the
    // last one still is.
    return keyFolder(scope, keyPath, false, folder) == 0 && fs::is_directory(folder);
}

int subkeys(Scope scope, const std::string& keyPath, std::vector<std::string>& names)
{
    fs::path folder;
    if (const int rc = keyFolder(scope, keyPath, false, folder))
        return rc;
    return entries(folder, Kind::Key, names);
}

// Each call lists the key again, so indexes shift if subkeys are added or removed between calls.
int subkeyAt(Scope scope, const std::string& keyPath, std::size_t index, std::string& name)
{
    std::vector<std::string> names;
    if (const int rc = subkeys(scope, keyPath, names))
        return rc;
    if (index >= names.size())
        return ENOENT;
    name = names[index];
    return 0;
}

int valueNames(Scope scope, const std::string& keyPath, std::vector<std::string>& names)
{
    fs::path folder;
    if (const int rc = keyFolder(scope, keyPath, false, folder))
        return rc;
    return entries(folder, Kind::Value, names);
}

int getString(Scope scope, const std::string& keyPath, const std::string& name, std::string& value,
              std::size_t maxSize)
{
    fs::path file;
    if (const int rc = valueFile(scope, keyPath, name, file))
        return rc;
    return readFile(file, maxSize, value);
}

int createKey(Scope scope, const std::string& keyPath)
{
    fs::path folder;
    return keyFolder(scope, keyPath, true, folder);
}

int setString(Scope scope, const std::string& keyPath, const std::string& name, const std::string& value)
{
    if (!isValidName(name))
        return EINVAL;
    fs::path folder;
    if (const int rc = keyFolder(scope, keyPath, true, folder))
        return rc;
    fs::path target;
    // An existing value matched without regard to case is overwritten under its stored name; a
    // subkey of the same name gives EISDIR instead, so a value never takes a key's place.
    if (findEntry(folder, Kind::Value, name, target) != 0) {
        fs::path key;
        if (findEntry(folder, Kind::Key, name, key) == 0)
            return EISDIR;
        target = folder / name;
    }
    // The temporary file sits in the key's own folder so rename stays within one file system and
    // swaps the content in one step; the prefix hides it from listings and look-ups.
    std::string temporary = (folder / (kTemporaryPrefix + "XXXXXX")).string();
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = writeAll(fd, value);
    // A failure on close is reported only when writing itself went well, so the first error is
    // kept.
    if (::close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
        rc = errno;
    // On any failure the temporary file is removed; the old value, if any, is left as it was.
    if (rc)
        ::unlink(temporary.c_str());
    return rc;
}

int deleteValue(Scope scope, const std::string& keyPath, const std::string& name)
{
    fs::path file;
    if (const int rc = valueFile(scope, keyPath, name, file))
        return rc;
    return ::unlink(file.c_str()) == 0 ? 0 : errno;
}

int deleteKey(Scope scope, const std::string& keyPath)
{
    // The empty path would name the scope folder itself.
    if (keyPath.empty())
        return EINVAL;
    fs::path folder;
    if (const int rc = keyFolder(scope, keyPath, false, folder))
        return rc;
    boost::system::error_code error;
    fs::remove_all(folder, error);
    // 0 when the whole key and all it held were removed.
    return error.value();
}

} // namespace Registry
} // namespace HV
