#pragma once

#include "HVChannelMessage.h"
#include "HVLogHead.h"
#include "HVSimpleLogger.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <string>

namespace HV {
namespace Util {

// The channel text: the parts joined by "-".
std::string serializeChannel(const std::list<std::string>& channel);

// The channel as log records show it: "[" parts joined by ", " "]", each
// without its user information (hideValueUserInfo): a page names them.
std::string channelLogText(const std::list<std::string>& channel);

// The three pieces of a message text: channel text, "|", body. The buffers
// point into the two strings, which must outlive the write that uses them.
std::array<boost::asio::const_buffer, 3> channelMessageBuffers(const std::string& serializedChannel,
                                                               const std::string& body);

// Splits a channel text at every "-"; empty parts are kept, so the result
// always holds at least one part.
template <typename Iterator>
std::list<std::string> parseChannel(Iterator begin, Iterator end);

// Whether a channel stays within ChannelMessage::kChannelTextLimit and
// ChannelMessage::kChannelNameLimit, so that a reader accepts it.
bool isChannelWithinBound(const std::list<std::string>& channel);

// Parses bytes of the form "channel|body" lying in one or more buffers, which
// came from source. Input without "|" or with nothing after the first "|" is
// refused: a warning shows it as LogHead reads what source sends, and the
// result is empty. So is a channel over the bound (see isChannelWithinBound),
// before anything of it is copied.
template <typename ConstBufferSequence>
std::shared_ptr<ChannelMessage> channelMessageFromBuffer(const ConstBufferSequence& buffers, LogHead::Kind source);

namespace Detail {
void warnNotChannelMessage(const std::string& input, LogHead::Kind source);
// names is 0 when the text alone is over the bound (the names were not counted).
void warnChannelOverBound(std::size_t textSize, std::size_t names);
} // namespace Detail

template <typename Iterator>
std::list<std::string> parseChannel(Iterator begin, Iterator end)
{
    HV_TRACE_ENTRY_FREE(std::distance(begin, end));
    std::list<std::string> parts;
    for (;;) {
        const Iterator dash = std::find(begin, end, '-');
        parts.emplace_back(begin, dash);
        if (dash == end)
            return parts;
        begin = std::next(dash);
    }
}

template <typename ConstBufferSequence>
std::shared_ptr<ChannelMessage> channelMessageFromBuffer(const ConstBufferSequence& buffers, LogHead::Kind source)
{
    const auto first = boost::asio::buffer_sequence_begin(buffers);
    const auto last = boost::asio::buffer_sequence_end(buffers);

    // Offset of the first "|" over all blocks, found block by block.
    std::size_t separator = 0;
    bool found = false;
    for (auto block = first; block != last && !found; ++block) {
        const boost::asio::const_buffer bytes(*block);
        const void* hit = bytes.size() ? std::memchr(bytes.data(), '|', bytes.size()) : nullptr;
        if (hit) {
            separator += static_cast<std::size_t>(static_cast<const char*>(hit) -
                                                  static_cast<const char*>(bytes.data()));
            found = true;
        } else {
            separator += bytes.size();
        }
    }
    const std::size_t total = boost::asio::buffer_size(buffers);
    if (!found || separator + 1 == total) {
        if (SimpleLogger::isEnabled()) {
            Detail::warnNotChannelMessage(
                std::string(boost::asio::buffers_begin(buffers), boost::asio::buffers_end(buffers)), source);
        }
        return {};
    }

    const auto begin = boost::asio::buffers_begin(buffers);
    const auto channelEnd = begin + static_cast<std::ptrdiff_t>(separator);
    // Bounded before it is split: every name costs a list node and a string.
    const bool textFits = separator <= ChannelMessage::kChannelTextLimit;
    const std::size_t names = textFits ? 1 + static_cast<std::size_t>(std::count(begin, channelEnd, '-')) : 0;
    if (!textFits || names > ChannelMessage::kChannelNameLimit) {
        if (SimpleLogger::isEnabled())
            Detail::warnChannelOverBound(separator, names);
        return {};
    }
    auto channel = parseChannel(begin, channelEnd);

    // The body: everything after the separator, copied block by block.
    std::string body;
    body.reserve(total - separator - 1);
    std::size_t skip = separator + 1;
    for (auto block = first; block != last; ++block) {
        const boost::asio::const_buffer bytes(*block);
        if (skip >= bytes.size()) {
            skip -= bytes.size();
            continue;
        }
        body.append(static_cast<const char*>(bytes.data()) + skip, bytes.size() - skip);
        skip = 0;
    }
    return std::make_shared<ChannelMessage>(std::move(channel), std::move(body));
}

} // namespace Util
} // namespace HV
