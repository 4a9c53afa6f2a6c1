/*
 * Validates, lists and fills the version folders of an auto-update bin folder. A version folder is
 * named major.minor.patch and holds a "filelist.txt" made from the package's own listing.
 * readFileList parses that listing's text table (header lines, a "---" separator, then entries),
 * and isValidApplicationIn checks each entry against the disk after ownership checks on the bin
 * and version folders. unpack writes the content first and the file list last.
 * findInstalledApplications runs the validation over every subfolder and removes failing ones only
 * in the handed-down bin folder, while versionNumber turns a version name into a sortable integer.
 */
#include "HVAutoUpdate.h"

#include "HVCompression.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include <cctype>
#include <limits>
#include <stdexcept>

namespace HV {
namespace AutoUpdate {
namespace {

const char* const kFileListName = "filelist.txt";
// kSpace trims whole lines; kBlank separates the fields inside one entry.
const char* const kSpace = " \t\r\n\v\f";
const char* const kBlank = " \t";

// Splits "major.minor.patch" (three runs of decimal digits) into its parts.
bool splitVersion(const std::string& name, std::string (&parts)[3])
{
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? name.find('.', start) : name.size();
        if (end == std::string::npos || end == start)
            return false;
        parts[i] = name.substr(start, end - start);
        for (const char c : parts[i]) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        }
        start = end + 1;
    }
    return true;
}

bool startsWithSeparator(const std::string& line, std::size_t fieldStart)
{
    // fieldStart comes from find_first_not_of, so it is inside the line; a shorter remainder such
    // as "--" compares unequal and is not a separator.
    return line.compare(fieldStart, 3, "---") == 0;
}

// One entry line, without leading and trailing white space: size, date, time and
// the path, which is the rest of the line (it may hold blanks).
bool parseEntry(const std::string& line, std::string& path, unsigned int& size)
{
    // The size is the leading run of digits. Ten digits at most always fit in unsigned long long,
    // so stoull cannot throw here, and the value is then checked against unsigned int.
    // "4294967299" is rejected by that check, and "-3" or "abc" by having no digits.
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])))
        ++digits;
    if (digits == 0 || digits > 10)
        return false;
    const unsigned long long value = std::stoull(line.substr(0, digits));
    if (value > std::numeric_limits<unsigned int>::max())
        return false;
    // Steps over the two blank-separated fields after the size, ending on the blank after the
    // second one. The path is everything from the next non-blank to the end, so inner blanks as in
    // "with  two blanks.txt" survive. An entry that stops after the second field reaches npos and
    // is rejected.
    std::size_t position = line.find_first_of(kBlank, digits);
    for (int field = 0; field < 2 && position != std::string::npos; ++field) {
        position = line.find_first_not_of(kBlank, position);
        if (position != std::string::npos)
            position = line.find_first_of(kBlank, position);
    }
    if (position == std::string::npos)
        return false;
    position = line.find_first_not_of(kBlank, position);
    if (position == std::string::npos)
        return false;
    path = line.substr(position);
    size = static_cast<unsigned int>(value);
    return true;
}

FileList readFileList(const boost::filesystem::path& binDir, const std::string& dir)
{
    const boost::filesystem::path file = binDir / dir / kFileListName;
    boost::filesystem::ifstream in(file);
    if (!in) {
        HV_LOG_WARN("Cannot open file: " << file);
        return {};
    }
    std::string line;
    bool header = true;
    // Lines are skipped until the first one whose first non-white characters are "---"; a file
    // without such a line gives an empty list.
    while (header && std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(kSpace);
        header = start == std::string::npos || !startsWithSeparator(line, start);
    }
    if (header)
        return {};

    FileList list;
    // Entries end at the first blank line or the next separator line, and anything after it is
    // ignored. Entries after a blank line are therefore not checked.
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(kSpace);
        if (start == std::string::npos || startsWithSeparator(line, start))
            break;
        const std::string entry = line.substr(start, line.find_last_not_of(kSpace) + 1 - start);
        std::string path;
        unsigned int size = 0;
        // One malformed entry empties the whole list, which isValidApplicationIn treats as
        // invalid.
        if (!parseEntry(entry, path, size)) {
            HV_LOG_WARN("Malformed entry in file " << file << ": \"" << entry << "\"");
            return {};
        }
        list.emplace_back(path, size);
    }
    return list;
}

bool isGoodEntry(const boost::filesystem::path& path, const std::string& listedPath, unsigned int size)
{
    boost::system::error_code error;
    // symlink_status looks at the link itself without following it, so any link passes whatever
    // size is listed.
    if (boost::filesystem::is_symlink(boost::filesystem::symlink_status(path, error)))
        return true;
    const boost::filesystem::file_status status = boost::filesystem::status(path, error);
    if (boost::filesystem::is_directory(status))
        return size == 0 && !listedPath.empty() && listedPath.back() == '/';
    // A missing path is neither a folder nor a regular file and fails. safeFileSize returns the
    // uint64 maximum on error, which no unsigned int size equals.
    return boost::filesystem::is_regular_file(status) && safeFileSize(path) == size;
}

// True when folder is the bin folder handed down to this process.
bool isHandedDownBinDir(const boost::filesystem::path& folder)
{
    const boost::filesystem::path& binDir = productBinDir();
    // Empty or "." means no folder was handed down, so nothing may be removed.
    if (binDir.empty() || binDir == ".")
        return false;
    boost::system::error_code error;
    // equivalent compares the folders on disk, so two spellings of the same folder match; an error
    // counts as no match.
    return boost::filesystem::equivalent(folder, binDir, error) && !error;
}

} // namespace

bool isVersionName(const std::string& name)
{
    std::string parts[3];
    return splitVersion(name, parts);
}

bool isValidApplicationIn(const boost::filesystem::path& binDir, const std::string& appDir)
{
    if (!isVersionName(appDir)) {
        HV_LOG_WARN("Validation failed: appDir \"" << appDir << "\" should be a semver but it is not");
        return false;
    }
    // Another user's folder, or one that others can write, may hold their programs.
    for (const boost::filesystem::path& folder : {binDir, binDir / appDir}) {
        if (const FolderFault fault = Folders::check(folder, Folders::kOwn)) {
            HV_LOG_WARN("Validation failed: " << fault);
            return false;
        }
    }
    const FileList list = readFileList(binDir, appDir);
    HV_LOG_DEBUG("File list size: " << list.size());
    // A missing, malformed or entry-less file list all arrive here as an empty list.
    if (list.empty())
        return false;
    for (const auto& [listedPath, size] : list) {
        const boost::filesystem::path path = binDir / appDir / listedPath;
        if (isGoodEntry(path, listedPath, size))
            continue;
        boost::system::error_code error;
        HV_LOG_WARN("Validation failed for expected file \""
                    << listedPath << "\" with expected size " << size << ". Extra info: filePath=" << path
                    << ", is_directory=" << boost::filesystem::is_directory(path, error)
                    << ", is_regular_file=" << boost::filesystem::is_regular_file(path, error)
                    << ", is_symlink=" << boost::filesystem::is_symlink(path, error)
                    << ", file_size=" << safeFileSize(path));
        return false;
    }
    return true;
}

bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target)
{
    const Descriptor archive = Compression::openArchive(package);
    // The package is opened once, and the descriptor is handed to the second overload, so later
    // steps read the opened file rather than the path again.
    return archive.isValid() && AutoUpdate::unpack(Compression::Archive{archive.get(), package}, target);
}

bool unpack(const Compression::Archive& package, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(package.shown, target);
    // Another user may have swapped a folder above it since the start.
    if (const FolderFault fault = checkUserFolder(target.parent_path())) {
        HV_LOG_ERROR("Not unpacked into " << target << ": " << fault);
        return false;
    }
    // The content goes first and the list last, so a failed unpack leaves no "filelist.txt" and
    // the folder never validates.
    if (!Compression::unpack(package, target))
        return false;
    return Compression::listContent(package, target / kFileListName);
}

FileList getFileList(const std::string& dir)
{
    HV_TRACE_ENTRY_FREE(dir);
    return readFileList(productBinDir(), dir);
}

std::uint64_t safeFileSize(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    const std::uintmax_t size = boost::filesystem::file_size(path, error);
    if (error) {
        HV_LOG_WARN("Cannot get file size of " << path << ", error=" << error);
        // All bits set is returned for a folder, a missing file or any other error.
        return std::numeric_limits<std::uint64_t>::max();
    }
    return size;
}

bool isValidApplication(const std::string& appDir)
{
    HV_TRACE_ENTRY_FREE(appDir);
    return isValidApplicationIn(productBinDir(), appDir);
}

std::list<std::string> findInstalledApplications(const std::string& path)
{
    HV_TRACE_ENTRY_FREE(path);
    std::list<std::string> result;
    const boost::filesystem::path folder(path);
    boost::system::error_code error;
    // A missing path, or one that is a file, yields an empty result.
    if (!boost::filesystem::is_directory(folder, error))
        return result;
    if (const FolderFault fault = Folders::check(folder, Folders::kOwn)) {
        HV_LOG_WARN("Installed versions skipped: " << fault);
        return result;
    }
    const bool mayRemove = isHandedDownBinDir(folder);

    boost::filesystem::directory_iterator entry(folder, error);
    // increment takes an error code, so a listing failure ends the loop, is logged after it, and
    // never throws.
    for (; !error && entry != boost::filesystem::directory_iterator(); entry.increment(error)) {
        boost::system::error_code statusError;
        // Plain files in the folder are skipped, so they are never removed.
        if (!boost::filesystem::is_directory(entry->status(statusError)))
            continue;
        const std::string name = entry->path().filename().string();
        if (isValidApplicationIn(folder, name)) {
            result.push_back(name);
        } else if (const FolderFault fault = Folders::check(entry->path(), Folders::kOwn)) {
            HV_LOG_WARN("Folder kept: " << fault);
        } else if (mayRemove) {
            boost::system::error_code removeError;
            boost::filesystem::remove_all(entry->path(), removeError);
        } else {
            HV_LOG_WARN("Invalid folder " << entry->path() << " kept: not in the bin folder");
        }
    }
    if (error)
        HV_LOG_ERROR("Unable to list folder " << folder << ", error: " << error.message());
    return result;
}

} // namespace AutoUpdate
} // namespace HV

std::uint64_t versionNumber(const boost::filesystem::path& path)
{
    std::string parts[3];
    if (!HV::AutoUpdate::splitVersion(path.filename().string(), parts))
        return 0;
    // Example: "12.5.4" gives (12 * 100000 + 5) * 100000 + 4 = 120000500004. splitVersion already
    // requires digits, so stoi can only fail with out_of_range, as for "2147483648".
    std::uint64_t number = 0;
    for (const std::string& part : parts) {
        int value = 0;
        try {
            value = std::stoi(part);
        } catch (const std::out_of_range&) {
            return 0;
        }
        // The mask keeps each part at most 65535, below 100000, so parts never overlap. For
        // example, 70000 becomes 4464 and "65536.0.1" gives 1.
        number = number * 100000 + (static_cast<unsigned int>(value) & 0xFFFFu);
    }
    return number;
}
