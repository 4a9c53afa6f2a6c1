#pragma once

#include "HVVariant.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace HV {

// Where the events of client-visible objects are written: the engine's
// output. One sink serves the whole process.
class EventSink {
public:
    virtual ~EventSink() = default;

    // Writes one event message before returning; may be called from any thread
    // at once, so an implementation serializes its writes.
    virtual void send(const VariantMap& message) = 0;
};

// The sink that every event goes to; an empty pointer drops events. Returns
// the previous sink.
boost::shared_ptr<EventSink> setEventSink(boost::shared_ptr<EventSink> sink);
boost::shared_ptr<EventSink> eventSink();

// {"event": {"data": [data...], "name": name, "objectId": objectId}}
VariantMap eventMessage(const std::string& objectId, const std::string& name, const VariantList& data);

} // namespace HV
