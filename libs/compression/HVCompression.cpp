#include "HVCompression.h"

#include "HVPlatform.h"
#include "HVSimpleLogger.h"
#include "Linux/HVPlatformImpl.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace HV {
namespace Compression {
namespace {

using Command = std::vector<std::string>;

std::string programPath(const char* name)
{
    const boost::filesystem::path found = findProgramOnPath(name);
    return found.empty() ? name : found.string();
}

std::string zipPath()
{
    return programPath("zip");
}

std::string unzipPath()
{
    return programPath("unzip");
}

// A path argument that the programs cannot take for a switch.
std::string pathArgument(const boost::filesystem::path& path)
{
    const std::string text = path.string();
    return !text.empty() && text.front() == '-' ? "./" + text : text;
}

Command zipCommand(const boost::filesystem::path& name, const boost::filesystem::path& archive)
{
    return {zipPath(), "-q", "-r", pathArgument(archive), pathArgument(name)};
}

Command unzipCommand(const boost::filesystem::path& archive, const boost::filesystem::path& destination)
{
    return {unzipPath(), "-q", "-o", "-d", pathArgument(destination), pathArgument(archive)};
}

Command listCommand(const boost::filesystem::path& archive)
{
    return {unzipPath(), "-l", pathArgument(archive)};
}

// The command as one line for the log: switches bare, the rest between double quotes.
std::string commandText(const Command& command)
{
    std::ostringstream text;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i > 0)
            text << ' ';
        if (i > 0 && !command[i].empty() && command[i].front() == '-')
            text << command[i];
        else
            text << '"' << command[i] << '"';
    }
    return text.str();
}

// Runs the command; on failure logs "<what><subject>, cmd: <command>" with the
// start error or the exit code.
bool run(const Command& command, const boost::filesystem::path& outputFile, const boost::filesystem::path& workingDir,
         const std::string& what, const std::string& subject)
{
    int exitCode = 0;
    const std::uint32_t error = runProcess(command, outputFile, workingDir, &exitCode);
    if (error != 0) {
        HV_LOG_ERROR(what << subject << ", cmd: " << commandText(command) << ", error=" << error);
        return false;
    }
    if (exitCode != 0) {
        HV_LOG_ERROR(what << subject << ", cmd: " << commandText(command) << ", exit code=" << exitCode);
        return false;
    }
    return true;
}

std::string quoted(const boost::filesystem::path& path)
{
    std::ostringstream text;
    text << path;
    return text.str();
}

// A new private folder under tempDir(); empty on failure (logged).
boost::filesystem::path makeTemporaryFolder()
{
    std::string name = (tempDir() / "hv-temp-XXXXXX").string();
    if (!::mkdtemp(name.data())) {
        const int error = errno;
        HV_LOG_ERROR("Unable to create temporary folder" << name << ", error:" << std::strerror(error));
        return {};
    }
    HV_LOG_DEBUG("Temporary folder: " << boost::filesystem::path(name));
    return name;
}

bool copyInto(const boost::filesystem::path& source, const boost::filesystem::path& target)
{
    try {
        return copyDirectory(source, target);
    } catch (const boost::filesystem::filesystem_error& e) {
        HV_LOG_ERROR("Unable to copy " << quoted(source) << " to " << quoted(target) << ", error: " << e.what());
        return false;
    }
}

} // namespace

bool pack(const boost::filesystem::path& source, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(source, target);
    return run(zipCommand(source.filename(), target), {}, source.parent_path(), "Unable to pack folder: ",
               quoted(source));
}

bool unpack(const boost::filesystem::path& package, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(package, target);
    const boost::filesystem::path temporary = makeTemporaryFolder();
    if (temporary.empty())
        return false;

    bool result = run(unzipCommand(package, temporary), {}, {}, "Unable to unpack archive: ", package.string());
    if (result) {
        boost::system::error_code error;
        boost::filesystem::create_directory(target, error);
        if (error) {
            HV_LOG_ERROR("Unable to create target folder " << quoted(target) << ", error: " << error.message());
            result = false;
        } else {
            result = copyInto(temporary, target);
        }
    }

    boost::system::error_code error;
    boost::filesystem::remove_all(temporary, error);
    if (error)
        HV_LOG_ERROR("Unable to remove temporary folder " << quoted(temporary) << ", error: " << error.message());
    return result;
}

bool listContent(const boost::filesystem::path& package, const boost::filesystem::path& target)
{
    HV_TRACE_ENTRY_FREE(package, target);
    if (run(listCommand(package), target, {}, "Unable to list content of archive: ", package.string()))
        return true;
    boost::system::error_code error;
    boost::filesystem::remove(target, error);
    return false;
}

} // namespace Compression
} // namespace HV
