// The Linux part of the network monitor: interfaces from getifaddrs and the
// routing table, change notifications from a netlink socket.

#include "HVNetworkMonitor.h"

#include "HVSimpleLogger.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/thread/thread.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace HV {
namespace Network {

// Holds the worker thread, the io_context it runs, the work guard and the netlink socket.
class Monitor::Impl {
public:
    boost::thread m_thread;
    boost::asio::io_context m_ioService;
    // The guard keeps run() from returning while no wait is pending, for example when the socket
    // could not be opened, so the worker lasts until the context is stopped.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    // The netlink socket; opened by init.
    std::optional<boost::asio::posix::stream_descriptor> m_socket;
};

namespace {

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    // The zeroed buffer yields an empty string if inet_ntop fails.
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The adapter of an address label ("eth0:1" belongs to "eth0").
std::string adapterName(const char* label)
{
    std::string name = label ? label : "";
    const std::size_t colon = name.find(':');
    // "eth0:1" gives "eth0"; a label without a colon is kept whole, and a null label gives "".
    return colon == std::string::npos ? name : name.substr(0, colon);
}

// The first default gateway of each interface, from the kernel's IPv4 routes.
std::map<std::string, std::string> defaultGateways()
{
    std::map<std::string, std::string> gateways;
    std::ifstream routes("/proc/net/route");
    std::string line;
    // The first line holds column headers and is discarded.
    std::getline(routes, line); // header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long destination = 0;
        unsigned long gateway = 0;
        unsigned long flags = 0;
        // The fields are interface, destination, gateway and flags; std::hex stays in effect for
        // all three numbers, and a line that does not parse is skipped.
        if (!(fields >> name >> std::hex >> destination >> gateway >> flags))
            continue;
        // Only routes to destination 0 (default routes) that are up and go via a gateway count.
        if (destination != 0 || (flags & RTF_UP) == 0 || (flags & RTF_GATEWAY) == 0)
            continue;
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(gateway); // already in network order
        // emplace keeps the first default gateway seen for an interface and ignores later ones.
        gateways.emplace(name, dotted(address));
    }
    return gateways;
}

// A netlink socket that hears IPv4 address, link and route changes.
int openNetlinkSocket()
{
    // Non-blocking, so the drain loop ends with an error once the queue is empty instead of
    // blocking.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // errno is saved across close so the caller logs the bind error.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Reads every queued notification; true when at least one was read or the
// queue overflowed (changes were lost: read the interfaces again).
bool drainNotifications(int fd)
{
    bool any = false;
    char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received > 0) {
            any = true;
            continue;
        }
        if (received < 0 && errno == EINTR)
            continue;
        // ENOBUFS means the kernel dropped notifications, so it counts as a change.
        if (received < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        // Reached on an empty queue, on any other error, or on a zero-length read.
        return any;
    }
}

} // namespace

Monitor::Monitor() : m_impl(std::make_unique<Impl>())
{
    HV_TRACE_ENTRY();
}

Monitor::~Monitor()
{
    HV_TRACE_ENTRY();
    // Stops and joins the worker here if destroy did not already do so.
    if (m_impl->m_thread.joinable()) {
        m_impl->m_ioService.stop();
        m_impl->m_thread.join();
    }
}

std::set<std::string> Monitor::currentInterfaces()
{
    HV_TRACE_ENTRY();
    std::set<std::string> entries;
    ifaddrs* addresses = nullptr;
    // On failure the set is empty; checkInterfacesUpdate then sees a change whenever interfaces
    // were known before.
    if (::getifaddrs(&addresses) != 0) {
        HV_LOG_ERROR("Cannot get adapters addresses, error=" << errno);
        return entries;
    }
    const std::map<std::string, std::string> gateways = defaultGateways();
    std::set<std::string> seen;
    for (const ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask)
            continue;
        // Both UP and RUNNING are required, so an address on a link that is down is skipped.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0)
            continue;
        const std::string adapter = adapterName(entry->ifa_name);
        // One entry per adapter: its first address.
        if (!seen.insert(adapter).second)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        const auto gateway = gateways.find(adapter);
        entries.insert(createInterfaceEntry(dotted(address->sin_addr), dotted(mask->sin_addr),
                                            gateway == gateways.end() ? std::string() : gateway->second));
    }
    ::freeifaddrs(addresses);
    return entries;
}

void Monitor::init()
{
    HV_TRACE_ENTRY();
    if (!m_impl->m_work)
        m_impl->m_work.emplace(boost::asio::make_work_guard(m_impl->m_ioService));
    // A second init returns here, leaving the socket and the reference set untouched.
    if (m_impl->m_thread.joinable())
        return;
    // The socket listens before the reference set is read, so no change
    // after it is missed.
    const int fd = openNetlinkSocket();
    if (fd < 0) {
        const int error = errno;
        HV_LOG_ERROR("Cannot set notification about addresses update, error=" << error
                                                                              << " , WSA Last Error=" << error);
    } else {
        // The stream_descriptor takes ownership of fd and closes it.
        m_impl->m_socket.emplace(m_impl->m_ioService, fd);
    }
    // The reference set is read before the worker starts, so init calls no listener.
    m_interfaces = currentInterfaces();
    m_impl->m_thread = boost::thread([this] { m_impl->m_ioService.run(); });
    // The first wait is armed on the worker thread, where every later check runs.
    boost::asio::post(m_impl->m_ioService, [this] { trackInterfacesUpdate(); });
}

void Monitor::destroy()
{
    HV_TRACE_ENTRY();
    // stop makes run return despite the work guard, so no handler runs after the join.
    m_impl->m_ioService.stop();
    if (m_impl->m_thread.joinable())
        m_impl->m_thread.join();
}

void Monitor::trackInterfacesUpdate()
{
    HV_TRACE_ENTRY();
    Impl& impl = *m_impl;
    if (!impl.m_socket)
        return;
    impl.m_socket->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              [this](const boost::system::error_code& error) {
                                  HV_TRACE_ENTRY_FREE(error.category().name(), error.value());
                                  // On an error, such as a cancelled wait, the wait is not armed
                                  // again and tracking ends.
                                  if (error)
                                      return;
                                  // The interfaces are re-read only when something was read or
                                  // lost; a wake-up with nothing queued skips the read.
                                  if (drainNotifications(m_impl->m_socket->native_handle()))
                                      checkInterfacesUpdate();
                                  // The wait is armed again after every notification, so one
                                  // async_wait is pending at a time.
                                  trackInterfacesUpdate();
                              });
}

} // namespace Network
} // namespace HV
