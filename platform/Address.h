#pragma once
// Host texts to socket addresses and back. Only inet_pton reads a host text: no
// resolver and no inet_aton, so "010.000.000.005" is refused rather than read as
// octal, and "80" is no address at all.
#include <sys/socket.h>

#include <cstdint>
#include <string>

// Family is AF_INET or AF_INET6; false when Host is no literal of that family.
bool HostToSockAddr(const std::string& Host, int Family, uint16_t Port, sockaddr_storage& Addr,
                    socklen_t& Len);

// The numeric host text and port of an IPv4 or IPv6 socket address.
bool SockAddrToHost(const sockaddr* Addr, socklen_t Len, std::string& Host, uint16_t& Port);
