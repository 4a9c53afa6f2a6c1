#pragma once

#include <string>

namespace HV::Test {

// The source tree, its tests/ folder (configuration files, sipp scenarios)
// and the build tree.
std::string sourceDir();
std::string testsSourceDir();
std::string binaryDir();

// Whole-file helpers for fixtures; writeTextFile replaces the file and sets
// its mode. Both return false (and leave `text` empty) on any error.
bool writeTextFile(const std::string& path, const std::string& text, unsigned mode = 0600);
bool readTextFile(const std::string& path, std::string& text);

} // namespace HV::Test
