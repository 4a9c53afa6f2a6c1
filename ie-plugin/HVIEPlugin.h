#pragma once

#include <memory>

namespace HV {

// The plug-in root: exists while any control exists. Building it starts the
// logging and wires the controls' manager to the connection to the service;
// dropping it closes the connection and ends the logging.
class IEPlugin {
public:
    static std::shared_ptr<IEPlugin> instance();

    IEPlugin();
    ~IEPlugin();
    IEPlugin(const IEPlugin&) = delete;
    IEPlugin& operator=(const IEPlugin&) = delete;
};

} // namespace HV
