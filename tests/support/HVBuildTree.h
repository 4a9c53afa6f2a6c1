#pragma once

#include <string>

namespace HV::Test {

// Files of the build tree and the source tree the calling program was built
// from. Paths are given relative to the tree's root ("bin/HalvoSoftphone",
// "scripts/install-layout.sh"); the result stays valid for the process's life.
// The roots live in one generated source, so no other source holds an absolute
// path and the compiler cache serves every checkout folder.
const char* builtFile(const std::string& relative);
const char* sourceFile(const std::string& relative);

// Whether the file (a built library) is mapped into the calling process.
bool isMappedHere(const std::string& path);

} // namespace HV::Test
