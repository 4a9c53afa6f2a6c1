#include "HVEventSink.h"

#include <mutex>
#include <utility>

namespace HV {
namespace {

struct SinkHolder {
    std::mutex mutex;
    boost::shared_ptr<EventSink> sink;
};

// Never destroyed, so that an event fired while statics are torn down at exit
// still finds it; setEventSink(nullptr) releases the sink.
SinkHolder& holder()
{
    static SinkHolder* const instance = new SinkHolder();
    return *instance;
}

} // namespace

boost::shared_ptr<EventSink> setEventSink(boost::shared_ptr<EventSink> sink)
{
    SinkHolder& current = holder();
    std::lock_guard<std::mutex> lock(current.mutex);
    std::swap(current.sink, sink);
    return sink;
}

boost::shared_ptr<EventSink> eventSink()
{
    SinkHolder& current = holder();
    std::lock_guard<std::mutex> lock(current.mutex);
    return current.sink;
}

VariantMap eventMessage(const std::string& objectId, const std::string& name, const VariantList& data)
{
    VariantMap event;
    event["objectId"] = objectId;
    event["name"] = name;
    event["data"] = data;
    VariantMap message;
    message["event"] = std::move(event);
    return message;
}

} // namespace HV
