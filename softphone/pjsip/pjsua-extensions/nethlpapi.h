#pragma once

// Whether a local UDP or TCP port is held, read from the kernel's socket
// tables (/proc/net/udp, udp6, tcp, tcp6: sockets of every state, both
// families, since a dual-stack socket holds the port for both).

#include <pj/types.h>

// `used` is set when a socket of another process (or of an unknown owner)
// holds the port; with excludeOwnProcess false this process counts too.
pj_status_t nethlpapi_is_udp_port_used(int addressFamily, pj_uint16_t port, bool* used, bool excludeOwnProcess);
pj_status_t nethlpapi_is_tcp_port_used(int addressFamily, pj_uint16_t port, bool* used, bool excludeOwnProcess);
// UDP, then TCP when UDP found nothing.
pj_status_t nethlpapi_is_port_used(int addressFamily, pj_uint16_t port, bool* used, bool excludeOwnProcess);
