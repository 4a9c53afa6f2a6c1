#pragma once

#include <boost/shared_ptr.hpp>

#include <string>

namespace HV {

// The module handle of the plug-in library, stored by its load and unload
// hooks on every call.
class DllEntry {
public:
    static boost::shared_ptr<DllEntry> instance();

    // The base address at which the library is mapped.
    void* m_hInstance = nullptr;

    // The full path of the library file (from dladdr); empty when unknown.
    static std::string modulePath();
};

} // namespace HV
