#pragma once

// The registry of the active controls: page texts go to the service, every
// message from the service goes to every registered control.

#include "HVChannelMessage.h"
#include "HVUtil.h"

#include <boost/core/noncopyable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace HV {

class IEAPI;

class IEAPIManager : public Util::UnloadingSingleton<IEAPIManager>,
                     boost::noncopyable,
                     public Util::Consumer<std::shared_ptr<ChannelMessage>>,
                     public Util::Producer<std::shared_ptr<ChannelMessage>> {
public:
    void addAPI(IEAPI* api);
    void removeAPI(IEAPI* api);
    bool sendMessageToService(std::shared_ptr<ChannelMessage> message);
    bool sendMessageToPage(std::shared_ptr<ChannelMessage> message);
    void foreach(const std::function<void(IEAPI*)>& function);
    void consume(const std::shared_ptr<ChannelMessage>& data) override;

    // The lock of m_apis and of the controls' fields that the fan-out reads.
    std::mutex& mutex() { return m_mutex; }

    // When the module goes.
    void unload();

private:
    std::mutex m_mutex;
    std::set<IEAPI*> m_apis;
};

} // namespace HV
