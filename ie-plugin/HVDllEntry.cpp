#include "HVDllEntry.h"

#include <dlfcn.h>

namespace HV {

boost::shared_ptr<DllEntry> DllEntry::instance()
{
    // Static storage with nothing to destroy: the unload hook, which runs
    // after the module's other static objects are gone, may still use it.
    static DllEntry entry;
    return boost::shared_ptr<DllEntry>(&entry, [](DllEntry*) {});
}

std::string DllEntry::modulePath()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&DllEntry::modulePath), &info) == 0 || !info.dli_fname)
        return std::string();
    return info.dli_fname;
}

} // namespace HV
