// Fuzzes the handling of a WebSocket upgrade request: any bytes parsed as an
// HTTP request, the service's origin and upgrade check, then the WebSocket
// handshake on a request the check lets through. A handshake may succeed
// only for a real upgrade request whose origin is absent or allowed.

#include "HVFuzzSetUp.h"
#include "HVWebSocketOrigin.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <cstdint>

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code error;
    boost::asio::const_buffer input(data, size);
    while (input.size() > 0 && !parser.is_done()) {
        const std::size_t used = parser.put(input, error);
        if (error)
            break;
        input += used;
    }
    if ((error == http::error::need_more || !error) && !parser.is_done() && parser.got_some())
        parser.put_eof(error);
    if (error || !parser.is_done())
        return 0;

    const HV::UpgradeRequest& request = parser.get();
    if (!HV::isAllowedUpgradeRequest(request))
        return 0;
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && !HV::isAllowedOrigin(std::string(origin->value())))
        __builtin_trap();

    boost::asio::io_context io;
    boost::beast::test::stream local(io);
    boost::beast::test::stream remote(io);
    local.connect(remote);
    boost::beast::websocket::stream<boost::beast::test::stream, false> webSocket(std::move(local));
    webSocket.accept(request, error);
    if (!error && !boost::beast::websocket::is_upgrade(request))
        __builtin_trap();
    return 0;
}
