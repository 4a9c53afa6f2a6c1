#pragma once

// A page for the benchmarks: a plain synchronous WebSocket client of the
// service on 127.0.0.1:8083 with the test extension's origin.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>

namespace HV::Bench {

class Page {
public:
    // A read that waits longer than readTimeout throws (zero: no bound).
    explicit Page(std::chrono::milliseconds readTimeout = std::chrono::milliseconds(0))
        : m_stream(m_io)
    {
        namespace websocket = boost::beast::websocket;
        using tcp = boost::asio::ip::tcp;
        m_stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8083));
        m_stream.next_layer().set_option(tcp::no_delay(true));
        if (readTimeout.count() > 0) {
            timeval bound{};
            bound.tv_sec = static_cast<time_t>(readTimeout.count() / 1000);
            bound.tv_usec = static_cast<suseconds_t>(readTimeout.count() % 1000 * 1000);
            ::setsockopt(m_stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        }
        m_stream.read_message_max(64u * 1024 * 1024);
        m_stream.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(boost::beast::http::field::origin, "chrome-extension://nafimhdkiodemakgcoikbehmemggmmgj");
        }));
        m_stream.handshake("127.0.0.1:8083", "/");
        m_stream.text(true);
    }

    void write(const std::string& text) { m_stream.write(boost::asio::buffer(text)); }

    std::string read()
    {
        boost::beast::flat_buffer buffer;
        m_stream.read(buffer);
        return boost::beast::buffers_to_string(buffer.data());
    }

    // Reads until the answer to request id (events are skipped) and returns it.
    std::string readAnswer(const std::string& id)
    {
        const std::string marker = R"("id":")" + id + "\"";
        for (;;) {
            std::string text = read();
            if (text.find(marker) != std::string::npos && text.find("\"event\"") == std::string::npos)
                return text;
        }
    }

    // The closing handshake.
    void close() { m_stream.close(boost::beast::websocket::close_code::normal); }

private:
    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> m_stream;
};

} // namespace HV::Bench
