#pragma once

#include <string>

namespace HV::Test {

// The tests/ folder of the source tree (configuration files, sipp scenarios).
std::string testsSourceDir();

// Whole-file helpers for fixtures; writeTextFile replaces the file and sets
// its mode. Both return false (and leave `text` empty) on any error.
bool writeTextFile(const std::string& path, const std::string& text, unsigned mode = 0600);
bool readTextFile(const std::string& path, std::string& text);

} // namespace HV::Test
