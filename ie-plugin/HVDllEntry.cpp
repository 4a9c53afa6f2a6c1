#include "HVDllEntry.h"

#include <boost/make_shared.hpp>

#include <dlfcn.h>

#include <mutex>

namespace HV {

boost::shared_ptr<DllEntry> DllEntry::instance()
{
    static std::mutex mutex;
    static boost::shared_ptr<DllEntry> entry;
    std::lock_guard<std::mutex> lock(mutex);
    if (!entry)
        entry = boost::make_shared<DllEntry>();
    return entry;
}

std::string DllEntry::modulePath()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&DllEntry::modulePath), &info) == 0 || !info.dli_fname)
        return std::string();
    return info.dli_fname;
}

} // namespace HV
