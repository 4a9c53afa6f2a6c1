#pragma once

#include "HVChannelMessage.h"

#include <list>
#include <memory>
#include <string>

namespace HV {
namespace ErrorMessage {

// A message on channel whose body is
// {"communicationError":{"what":"<what>","details":"<details>"}}, the
// "details" key only when details is not empty.
std::shared_ptr<ChannelMessage> errorMessage(const std::list<std::string>& channel, const std::string& what,
                                             const std::string& details);

// "native app disconnected"
std::shared_ptr<ChannelMessage> nativeAppDisconnected(const std::list<std::string>& channel);
// "native app disconnected", "unable to start softphone": no engine runs for channel.
std::shared_ptr<ChannelMessage> unableToStartSoftphone(const std::list<std::string>& channel);
// "native app disconnected", "softphone busy, message dropped": the message
// was dropped, as what waits for channel's engine is past its bound; the
// engine goes on. Not logged (its sender counts them): a flood makes many.
std::shared_ptr<ChannelMessage> softphoneBusy(const std::list<std::string>& channel);
// "native app disconnected", "softphone ending, message dropped": the message
// was dropped, as channel's engine is being stopped; the channel's next
// message after the engine's end starts a new one. Not logged, as softphoneBusy.
std::shared_ptr<ChannelMessage> softphoneEnding(const std::list<std::string>& channel);
// "native app disconnected", "softphone stopped for a newer channel": the
// connection that holds channel gave it up at its channel bound, and its
// engine is stopped; the channel's next message starts a new one.
std::shared_ptr<ChannelMessage> softphoneGivenUp(const std::list<std::string>& channel);
// "websocket disconnected"
std::shared_ptr<ChannelMessage> webSocketDisconnected(const std::list<std::string>& channel);
// "ica connection not found"
std::shared_ptr<ChannelMessage> icaConnectionNotFound(const std::list<std::string>& channel);
// "unable to connect to vdi client"
std::shared_ptr<ChannelMessage> unableToConnectToVDIClient(const std::list<std::string>& channel);

} // namespace ErrorMessage
} // namespace HV
