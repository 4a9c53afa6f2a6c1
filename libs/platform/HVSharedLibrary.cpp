/*
 * Loads a shared library with dlopen and looks up its symbols with dlsym, reporting the loader's
 * reason when loading fails.
 */
#include "HVSharedLibrary.h"

#include <dlfcn.h>

namespace HV {

void* openSharedLibrary(const char* soname, std::string& error)
{
    void* const handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* const reason = ::dlerror();
        // dlerror can return null, so the soname with "not found" is given instead.
        error = reason ? reason : std::string(soname) + ": not found";
    }
    return handle;
}

void* sharedLibrarySymbol(void* library, const char* name)
{
    return ::dlsym(library, name);
}

} // namespace HV
