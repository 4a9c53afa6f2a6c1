#include "HVUtil.h"

#include "HVFolders.h"
#include "HVPlatform.h"
#include "HVSimpleLogger.h"

#include <boost/filesystem/operations.hpp>

#include <unistd.h>

#include <cstdlib>

namespace HV {
namespace Util {

boost::optional<std::string> workingFolderName(const std::string& identifier)
{
    HV_TRACE_ENTRY_FREE(identifier);
    if (identifier.empty() || identifier == "." || identifier == "..")
        return boost::none;
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const char c : identifier) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
        if (plain) {
            name += c;
        } else {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0x0F];
        }
    }
    return name;
}

boost::filesystem::path makeWorkingFolder(const boost::optional<std::string>& identifier, long processId,
                                          const boost::filesystem::path& base)
{
    HV_TRACE_ENTRY_FREE(processId, base);
    const boost::optional<std::string> name =
        identifier ? workingFolderName(*identifier) : boost::optional<std::string>(std::to_string(processId));
    if (!name)
        return base;
    const boost::filesystem::path folder = base / *name;
    // This user's alone, whatever the umask.
    if (const FolderFault fault = Folders::make(folder, Folders::kOwn)) {
        HV_LOG_WARN("Working folder not used: " << fault);
        return base;
    }
    return folder;
}

} // namespace Util
} // namespace HV

const boost::filesystem::path& softphoneIdentifierDir()
{
    static const boost::filesystem::path folder = [] {
        const char* identifier = std::getenv("__HV_SOFTPHONE_IDENTIFIER");
        return HV::Util::makeWorkingFolder(identifier ? boost::optional<std::string>(identifier) : boost::none,
                                           static_cast<long>(::getpid()), boost::filesystem::current_path());
    }();
    return folder;
}

std::string softphoneIdentifierDirLogText()
{
    const boost::filesystem::path& folder = softphoneIdentifierDir();
    const char* const identifier = std::getenv("__HV_SOFTPHONE_IDENTIFIER");
    if (!identifier || folder.filename() != HV::Util::workingFolderName(identifier).value_or(std::string()))
        return folder.string();
    const std::string shown = hideValueUserInfo(identifier);
    return (folder.parent_path() / HV::Util::workingFolderName(shown).value_or(std::string())).string();
}

const boost::filesystem::path& debugFilePath()
{
    static const boost::filesystem::path file =
        boost::filesystem::absolute(productBinDir() / "softphone.debug", boost::filesystem::current_path())
            .lexically_normal();
    return file;
}
