#include "HVSocketOwner.h"

#include "HVSimpleLogger.h"
#include "HVTcpTable.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace HV {
namespace Network {
namespace Linux {
namespace {

class Socket {
public:
    explicit Socket(int fd)
        : m_fd(fd)
    {
    }
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool sameConnection(const inet_diag_sockid& id, const TcpEndpoints& endpoints)
{
    return ntohl(id.idiag_src[0]) == endpoints.localAddress && ntohs(id.idiag_sport) == endpoints.localPort &&
           ntohl(id.idiag_dst[0]) == endpoints.remoteAddress && ntohs(id.idiag_dport) == endpoints.remotePort;
}

bool sameConnection(const TcpConnectionInfo& row, const TcpEndpoints& endpoints)
{
    return row.localAddress == endpoints.localAddress && row.localPort == endpoints.localPort &&
           row.remoteAddress == endpoints.remoteAddress && row.remotePort == endpoints.remotePort;
}

// The first datagram of the kernel's answer to one request.
struct Answer {
    alignas(nlmsghdr) char bytes[8192];
    std::size_t size = 0;

    const nlmsghdr* first() const { return reinterpret_cast<const nlmsghdr*>(bytes); }
};

// Sends one request of the socket diagnostics and reads the first datagram
// of the answer; false when either fails.
bool ask(int socket, const inet_diag_req_v2& request, std::uint16_t flags, Answer& answer)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = flags;
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return false;
    ssize_t size = 0;
    do
        size = ::recv(socket, answer.bytes, sizeof answer.bytes, 0);
    while (size < 0 && errno == EINTR);
    if (size < 0)
        return false;
    answer.size = static_cast<std::size_t>(size);
    return true;
}

// Whether the kernel has the socket diagnostics at all. A machine whose
// inet_diag or tcp_diag module cannot be loaded answers ENOENT, as for a
// connection it does not have; a listing of the sockets in no state tells
// the two apart: with the diagnostics it ends at once without an error.
bool hasDiagnostics(int socket, const Diagnostics& diagnostics)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = diagnostics.family;
    request.sdiag_protocol = diagnostics.protocol;
    request.idiag_states = 0;
    Answer answer;
    if (!ask(socket, request, NLM_F_REQUEST | NLM_F_DUMP, answer))
        return false;
    int left = static_cast<int>(answer.size);
    for (const nlmsghdr* header = answer.first(); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY)
            return true;
        if (header->nlmsg_type == NLMSG_ERROR)
            return false;
        if (header->nlmsg_type == NLMSG_DONE) {
            // The end of the listing carries the error that ended it.
            int error = 0;
            if (header->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                std::memcpy(&error, NLMSG_DATA(header), sizeof error);
            return error == 0;
        }
    }
    return false;
}

} // namespace

LookupResult socketDiagUid(const TcpEndpoints& endpoints, std::uint32_t& uid, const Diagnostics& diagnostics)
{
    Socket socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0)
        return LookupResult::Failed;

    inet_diag_req_v2 request{};
    request.sdiag_family = diagnostics.family;
    request.sdiag_protocol = diagnostics.protocol;
    request.idiag_states = 1u << TCP_ESTABLISHED;
    request.id.idiag_src[0] = htonl(endpoints.localAddress);
    request.id.idiag_sport = htons(endpoints.localPort);
    request.id.idiag_dst[0] = htonl(endpoints.remoteAddress);
    request.id.idiag_dport = htons(endpoints.remotePort);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // Without NLM_F_DUMP the kernel looks up this one connection.
    Answer answer;
    if (!ask(socket.get(), request, NLM_F_REQUEST, answer))
        return LookupResult::Failed;

    int left = static_cast<int>(answer.size);
    for (const nlmsghdr* header = answer.first(); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return LookupResult::Failed;
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            if (error->error != -ENOENT)
                return LookupResult::Failed;
            // No such connection, or no diagnostics to look it up with.
            return hasDiagnostics(socket.get(), diagnostics) ? LookupResult::NotFound : LookupResult::Unavailable;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The lookup falls back to a listener on the local end; only the
        // established connection itself counts. Without an inode no process
        // holds it (not accepted yet): it is no one's, whatever uid the
        // kernel reports (root's on 6.1, the listener's on later kernels).
        if (socketInfo->idiag_family != AF_INET || socketInfo->idiag_state != TCP_ESTABLISHED ||
            !sameConnection(socketInfo->id, endpoints) || socketInfo->idiag_inode == 0)
            return LookupResult::NotFound;
        uid = socketInfo->idiag_uid;
        return LookupResult::Found;
    }
    return LookupResult::Failed;
}

LookupResult tcpTableUid(const TcpEndpoints& endpoints, std::uint32_t& uid)
{
    // The IPv6 table only when the IPv4 one lacks the connection: each read
    // walks the kernel's whole connection table.
    for (const bool ipv6 : {false, true}) {
        std::vector<TcpTableRow> rows;
        if (readTcpTableFile(ipv6, rows) != 0)
            return LookupResult::Failed;
        for (const TcpTableRow& row : rows) {
            if (row.info.established && sameConnection(row.info, endpoints)) {
                if (row.info.uid == TcpConnectionInfo::kUnknownUid)
                    return LookupResult::NotFound;
                uid = row.info.uid;
                return LookupResult::Found;
            }
        }
    }
    return LookupResult::NotFound;
}

boost::optional<std::uint32_t> connectionUid(const TcpEndpoints& endpoints, const Diagnostics& diagnostics)
{
    std::uint32_t uid = 0;
    LookupResult result = socketDiagUid(endpoints, uid, diagnostics);
    if (result == LookupResult::Unavailable) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            HV_LOG_INFO("The kernel has no socket diagnostics for TCP (inet_diag, tcp_diag); the owners of local "
                        "peers are read from /proc/net/tcp");
        result = tcpTableUid(endpoints, uid);
    } else if (result == LookupResult::Failed) {
        HV_LOG_WARN("sock_diag lookup failed; reading the TCP table");
        result = tcpTableUid(endpoints, uid);
    }
    if (result == LookupResult::Found)
        return uid;
    return boost::none;
}

} // namespace Linux
} // namespace Network
} // namespace HV
