// Speed of the service's WebSocket endpoint: a session manager on a free
// port whose message callback echoes every message (and stays quiet for the
// body "quiet"), measured with clients that share no code with it: plain
// Beast clients in this process, and Debian's Python websockets client.
//
//   build/bin/web-socket-bench [--benchmark_filter=...]

#include "HVBuildTree.h"
#include "HVBenchPython.h"
#include "HVNetwork.h"
#include "HVWebSocketSessionManager.h"

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The endpoint under test, on a thread of its own.
class Endpoint {
public:
    Endpoint()
        : m_work(asio::make_work_guard(m_context))
    {
        tcp::acceptor probe(m_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        HV::WebSocketSessionManager::Options options;
        options.port = probe.local_endpoint().port();
        options.acceptPause = std::chrono::milliseconds(0);
        probe.close();
        m_manager = std::make_shared<HV::WebSocketSessionManager>(m_context, options);
        m_port = options.port;
        std::weak_ptr<HV::WebSocketSessionManager> weak = m_manager;
        m_manager->onMessageFromWebSocket([weak](std::shared_ptr<HV::ChannelMessage> message) {
            if (message->message() != "quiet")
                weak.lock()->sendMessageToWebSocket(message);
        });
        m_manager->run();
        m_thread = std::thread([this] { m_context.run(); });
    }

    ~Endpoint()
    {
        run([this] { m_manager.reset(); });
        m_work.reset();
        m_context.stop();
        m_thread.join();
    }

    unsigned short port() const { return m_port; }

    void run(std::function<void()> work)
    {
        std::promise<void> done;
        asio::post(m_context, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    void broadcast(const std::string& body)
    {
        asio::post(m_context, [this, body] {
            m_manager->sendMessageToWebSocket(std::make_shared<HV::ChannelMessage>(HV::broadcastChannel, body));
        });
    }

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::shared_ptr<HV::WebSocketSessionManager> m_manager;
    unsigned short m_port = 0;
    std::thread m_thread;
};

Endpoint& endpoint()
{
    static Endpoint instance;
    return instance;
}

// A plain Beast client from 127.0.0.1.
class Client {
public:
    explicit Client(asio::io_context& context)
        : m_stream(context)
    {
        m_stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), endpoint().port()));
        m_stream.next_layer().set_option(tcp::no_delay(true));
        m_stream.handshake("127.0.0.1", "/");
    }

    void write(const std::string& text) { m_stream.write(asio::buffer(text)); }

    std::size_t read()
    {
        m_buffer.clear();
        return m_stream.read(m_buffer);
    }

    void close() { m_stream.close(websocket::close_code::normal); }

private:
    websocket::stream<tcp::socket> m_stream;
    boost::beast::flat_buffer m_buffer;
};

const std::string kMessage = "bench|" + std::string(64, 'x');

void EchoRoundTrip(benchmark::State& state)
{
    asio::io_context context;
    Client client(context);
    for (auto _ : state) {
        client.write(kMessage);
        benchmark::DoNotOptimize(client.read());
    }
    state.SetItemsProcessed(state.iterations());
    client.close();
}
BENCHMARK(EchoRoundTrip)->UseRealTime();

// Messages through one session: batches of 500 sent back to back, then their
// echoes read.
void EchoThroughput(benchmark::State& state)
{
    const int batch = 500;
    asio::io_context context;
    Client client(context);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            client.write(kMessage);
        for (int i = 0; i < batch; ++i)
            benchmark::DoNotOptimize(client.read());
    }
    state.SetItemsProcessed(state.iterations() * batch);
    client.close();
}
BENCHMARK(EchoThroughput)->UseRealTime();

// One broadcast of 100 messages reaching 100 sessions: items are deliveries.
void BroadcastTo100Sessions(benchmark::State& state)
{
    const int sessions = 100;
    const int messages = 100;
    asio::io_context context;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < sessions; ++i)
        clients.push_back(std::make_unique<Client>(context));
    endpoint().run([] {}); // every accepted session is in place by now
    for (auto _ : state) {
        for (int i = 0; i < messages; ++i)
            endpoint().broadcast(std::string(64, 'y'));
        for (auto& client : clients) {
            for (int i = 0; i < messages; ++i)
                benchmark::DoNotOptimize(client->read());
        }
    }
    state.SetItemsProcessed(state.iterations() * sessions * messages);
    for (auto& client : clients)
        client->close();
}
BENCHMARK(BroadcastTo100Sessions)->UseRealTime()->Unit(benchmark::kMillisecond);

// TCP connect, the peer check, the WebSocket upgrade and the closing handshake.
void ConnectAndUpgrade(benchmark::State& state)
{
    asio::io_context context;
    for (auto _ : state) {
        Client client(context);
        client.close();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConnectAndUpgrade)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Looks one established loopback connection up with lookUp(remote address,
// remote port, local address, local port) on each iteration.
template <typename LookUp>
void lookUpLoopbackConnection(benchmark::State& state, LookUp lookUp)
{
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(context);
    peer.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const auto remote = accepted.remote_endpoint();
    const auto local = accepted.local_endpoint();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            lookUp(remote.address().to_v4().to_uint(), remote.port(), local.address().to_v4().to_uint(), local.port()));
    }
    state.SetItemsProcessed(state.iterations());
}

// The same-user check of a local peer alone: the owner of one established
// connection, asked of the kernel for that connection.
void LocalPeerCheck(benchmark::State& state)
{
    lookUpLoopbackConnection(state,
                             [](auto... endpoints) { return HV::Network::findUserByTcpConnection(endpoints...); });
}
BENCHMARK(LocalPeerCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);

// For comparison: the process behind the same connection, found by reading the
// TCP table and every process's descriptors (grows with the machine's load).
void LocalPeerProcessScan(benchmark::State& state)
{
    lookUpLoopbackConnection(state,
                             [](auto... endpoints) { return HV::Network::findProcessByTcpConnection(endpoints...); });
}
BENCHMARK(LocalPeerProcessScan)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Runs Debian's Python client and returns the number it prints after name.
double pythonFigure(const std::vector<std::string>& args, const std::string& name)
{
    const std::string url = "ws://127.0.0.1:" + std::to_string(endpoint().port()) + "/";
    return HV::Bench::pythonFigure(HV::Bench::runPythonClient(HV::Test::sourceFile(HV_WEB_SOCKET_CLIENT_SCRIPT), url, args), name);
}

void PythonClient(benchmark::State& state)
{
    if (::access("/usr/bin/python3", X_OK) != 0) {
        state.SkipWithError("Debian's python3 is missing");
        return;
    }
    for (auto _ : state) {
        state.counters["round_trips_per_s"] = pythonFigure({"--round-trips", "5000"}, "round-trips-per-second");
        state.counters["messages_per_s"] = pythonFigure({"--burst", "20000"}, "messages-per-second");
        state.counters["connect_upgrade_ms"] = pythonFigure({"--connects", "200"}, "connect-and-upgrade-ms");
    }
}
BENCHMARK(PythonClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
