#pragma once

#include "HVVariant.h"

#include <boost/optional.hpp>

#include <iosfwd>
#include <string>

namespace HV {

// Outcome of an engine operation: a code from a fixed table and free details.
class Status {
public:
    enum class Code : int {
        Success = 0,
        Failure = 1,
        UnknownEngine = 2,
        EngineNotInitialized = 3,
        ContextIdNotSpecified = 4,
        MandatoryParametersAbsent = 5,
        UnknownVersion = 6,
        VersionMismatch = 7,
        TransportNotCreated = 8,
        AccountCreationFailed = 9,
        RegistrationFailed = 10,
        DeregistrationFailed = 11,
        TransportCreationFailed = 12,
        TransportRemovingFailed = 13,
        AccountInAnotherContext = 14,
        CallNotFound = 15,
        AccountNotFound = 16,
        OutgoingCallCreationFailed = 17,
        UsernameNotSpecified = 18,
        ActiveCallFound = 19,
        WrongCaptureDevice = 20,
        WrongPlaybackDevice = 21,
        AudioDeviceNotSet = 22,
        CaptureDeviceNotSpecified = 23,
        PlaybackDeviceNotSpecified = 24,
        CaptureDeviceNotFound = 25,
        PlaybackDeviceNotFound = 26,
        UnsupportedDeviceType = 27,
        MuteFailed = 28,
        VolumeNotSet = 29,
        UnsupportedCapability = 30,
        CodecPriorityNotSet = 31,
        CodecNameNotSpecified = 32,
        CodecPriorityNotSpecified = 33,
        UnsupportedDtmfFormat = 34,
    };

    Status();
    Status(Code code);
    Status(Code code, const std::string& details);

    Code code() const;
    const std::string& details() const;
    // The fixed English text of the code, "Unknown" outside the table; valid
    // for the life of the process.
    const std::string& what() const;
    bool isSuccess() const;
    // {"details": details(), "what": what()}, or nothing on success.
    boost::optional<VariantMap> error() const;

    // code=16, details=""
    friend std::ostream& operator<<(std::ostream& out, const Status& status);

private:
    Code m_code;
    std::string m_details;
};

std::ostream& operator<<(std::ostream& out, Status::Code code);

} // namespace HV
