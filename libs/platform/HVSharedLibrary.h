#pragma once

// Shared libraries loaded when first needed rather than with the program.

#include <string>

namespace HV {

// dlopen(soname, RTLD_NOW | RTLD_LOCAL): the handle, never closed; null when
// the library cannot be loaded, with dlerror's text in error.
void* openSharedLibrary(const char* soname, std::string& error);

// The address of the library's symbol `name`; null when it lacks it.
void* sharedLibrarySymbol(void* library, const char* name);

// The library's function `name` as a pointer of its type; false when it lacks it.
template <typename Function>
bool resolveFunction(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(sharedLibrarySymbol(library, name));
    return function != nullptr;
}

} // namespace HV
