#pragma once

#include "HVVariant.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <ostream>
#include <string>

namespace HV {

// One request of the engine protocol, read through the channel:
// {"id": ..., "hostId": ..., "request": {"objectId": ..., "attrName": ...,
// "verb": "get" | "post", "args": ...}}. Request thread only.
class Request {
public:
    enum Verb { POST = 0, GET = 1 };

    Request();

    // Reads and checks one message. Throws std::ios_base::failure when the
    // input has closed, the channel's and the JSON reader's
    // std::runtime_error, and std::runtime_error "Missed <name> field" or
    // "Unexpected verb: <verb>" when a check fails; the fields read before the
    // failing check keep their values.
    void receive();

    bool valid() const;
    const std::string& hostId() const;
    const std::string& messageId() const;
    const std::string& objectId() const;
    const std::string& attrName() const;
    Verb verb() const;
    // Null when the request has no "args".
    const Variant& args() const;
    // Local time at which the message had been parsed; not-a-date-time before.
    const boost::posix_time::ptime& time() const { return m_time; }

private:
    friend std::ostream& operator<<(std::ostream& out, const Request& request);

    bool m_valid = false;
    std::string m_hostId;
    std::string m_messageId;
    std::string m_objectId;
    Verb m_verb = POST;
    std::string m_attrName;
    Variant m_args;
    boost::posix_time::ptime m_time;
};

// {hostId:h1,messageId:7,objectId:softphone,verb:POST,attrName:createPhone},
// or {} for a request that is not valid; the arguments are never printed.
std::ostream& operator<<(std::ostream& out, const Request& request);

} // namespace HV
