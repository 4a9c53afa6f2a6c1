#pragma once

#include "HVEventSink.h"
#include "HVVariant.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace HV {

class BaseAPI;

// Something that happened to a client-visible object:
// {"event": {"data": [...], "name": name, "objectId": the source's id}}.
// Only the source's id is kept.
class Event {
public:
    Event(const boost::shared_ptr<BaseAPI>& source, const std::string& name, const VariantList& data);

    // Writes the message through the channel on the calling thread. Throws
    // boost::bad_any_cast, writing nothing, when data has no JSON form.
    void send() const;

    const VariantMap& message() const { return m_message; }

private:
    VariantMap m_message;
};

// The event sink that writes every event through the channel.
boost::shared_ptr<EventSink> channelEventSink();

} // namespace HV
