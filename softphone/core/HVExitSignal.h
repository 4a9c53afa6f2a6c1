#pragma once

#include "HVSingleton.h"
#include "HVSyncAppStream.h"

#include <string>

namespace HV {

// The engine's request to its parent to restart it in another installed
// version: the version text as one frame on the parent's error pipe. Once the
// exit signal exists, whatever other code writes to standard error goes to
// /dev/null. One per process.
class ExitSignal : public Util::Singleton<ExitSignal> {
public:
    // Takes descriptor 2 over.
    ExitSignal();

    // Writes data as one frame; a failed or refused write is dropped silently.
    void send(const std::string& data);

private:
    Sync::AppStream::In m_stream;
};

} // namespace HV
