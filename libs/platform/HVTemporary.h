#pragma once

// Temporary files and folders, made in this user's temporary folder
// (openTempDir) through the descriptor that was judged, with mkstemp and
// mkdtemp, and reached through their own descriptors from then on, never by
// their paths again.

#include "Linux/HVDescriptor.h"

#include <boost/filesystem/path.hpp>

#include <string>

namespace HV {

// A new file without a name, open for reading and writing: made (mode 0600)
// and unlinked at once, so that nothing but this descriptor reaches it and
// nothing of it is left when it is closed. Invalid, with the reason in
// error, when it cannot be made.
Descriptor makeTempFile(std::string& error);

// A new private folder (mode 0700) of a fresh name, held open; removed with
// everything in it, through descriptors and never following a link, when the
// object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool isValid() const { return m_folder.isValid(); }
    // Why it could not be made.
    const std::string& error() const { return m_error; }
    // The folder (O_RDONLY | O_DIRECTORY): work in it with openat and the
    // like, or start a program in it.
    int fd() const { return m_folder.get(); }
    // Its path, for messages.
    const boost::filesystem::path& shown() const { return m_shown; }

private:
    Descriptor m_parent;
    std::string m_name;
    Descriptor m_folder;
    boost::filesystem::path m_shown;
    std::string m_error;
};

// Removes everything in the open folder, never following a link (a folder
// without write or search permission is given them first); false, errno set,
// when something could not be removed.
bool removeFolderContent(int folder);

} // namespace HV
