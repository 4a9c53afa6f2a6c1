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

} // namespace

LookupResult socketDiagUid(const TcpEndpoints& endpoints, std::uint32_t& uid, const Diagnostics& diagnostics)
{
    Socket socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0)
        return LookupResult::Failed;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up this one connection.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = diagnostics.family;
    message.request.sdiag_protocol = diagnostics.protocol;
    message.request.idiag_states = 1u << TCP_ESTABLISHED;
    message.request.id.idiag_src[0] = htonl(endpoints.localAddress);
    message.request.id.idiag_sport = htons(endpoints.localPort);
    message.request.id.idiag_dst[0] = htonl(endpoints.remoteAddress);
    message.request.id.idiag_dport = htons(endpoints.remotePort);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return LookupResult::Failed;

    alignas(nlmsghdr) char answer[8192];
    ssize_t size = 0;
    do
        size = ::recv(socket.get(), answer, sizeof answer, 0);
    while (size < 0 && errno == EINTR);
    if (size < 0)
        return LookupResult::Failed;

    int left = static_cast<int>(size);
    for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return LookupResult::Failed;
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // ENOENT: no such connection; anything else: the kernel cannot answer.
            return error->error == -ENOENT ? LookupResult::NotFound : LookupResult::Failed;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The lookup falls back to a listener on the local end; only the
        // established connection itself counts.
        if (socketInfo->idiag_family != AF_INET || socketInfo->idiag_state != TCP_ESTABLISHED ||
            !sameConnection(socketInfo->id, endpoints))
            return LookupResult::NotFound;
        uid = socketInfo->idiag_uid;
        return LookupResult::Found;
    }
    return LookupResult::Failed;
}

LookupResult tcpTableUid(const TcpEndpoints& endpoints, std::uint32_t& uid)
{
    std::vector<TcpTableRow> rows;
    if (readTcpTableRows(rows) != 0)
        return LookupResult::Failed;
    for (const TcpTableRow& row : rows) {
        if (row.info.established && sameConnection(row.info, endpoints)) {
            uid = row.info.uid;
            return LookupResult::Found;
        }
    }
    return LookupResult::NotFound;
}

boost::optional<std::uint32_t> connectionUid(const TcpEndpoints& endpoints, const Diagnostics& diagnostics)
{
    std::uint32_t uid = 0;
    LookupResult result = socketDiagUid(endpoints, uid, diagnostics);
    if (result == LookupResult::Failed) {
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
