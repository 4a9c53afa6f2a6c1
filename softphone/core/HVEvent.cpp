/*
 * Builds an event message from its source's id at construction and writes it through the channel;
 * channelEventSink wraps the same channel write as an EventSink.
 */
#include "HVEvent.h"

#include "HVBaseAPI.h"
#include "HVChannel.h"
#include "HVSimpleLogger.h"

#include <boost/make_shared.hpp>

namespace HV {
namespace {

class ChannelEventSink : public EventSink {
public:
    void send(const VariantMap& message) override { Channel::instance()->send(message); }
};

} // namespace

Event::Event(const boost::shared_ptr<BaseAPI>& source, const std::string& name, const VariantList& data)
    : m_message(eventMessage(source ? source->id() : std::string(), name, data))
{
    HV_TRACE_ENTRY(source, name);
}

void Event::send() const
{
    HV_TRACE_ENTRY();
    Channel::instance()->send(m_message);
}

boost::shared_ptr<EventSink> channelEventSink()
{
    return boost::make_shared<ChannelEventSink>();
}

} // namespace HV
