/*
 * Converts numeric host texts and ports to socket addresses and back, with one branch per address
 * family. Ports are in host byte order for callers and in network order inside the structure.
 */
#include "platform/Address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

bool HostToSockAddr(const std::string& Host, int Family, uint16_t Port, sockaddr_storage& Addr,
                    socklen_t& Len) {
  // Cleared before any check, so a false return leaves Addr zeroed and Len untouched; fields not
  // set below, such as sin6_scope_id, stay 0.
  std::memset(&Addr, 0, sizeof Addr);
  // inet_pton stops at a NUL; a text with one inside must not pass as its prefix.
  if (Host.find('\0') != std::string::npos) return false;
  if (Family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&Addr);
    if (inet_pton(AF_INET, Host.c_str(), &sin->sin_addr) != 1) return false;
    sin->sin_family = AF_INET;
    sin->sin_port = htons(Port);
    Len = sizeof(sockaddr_in);
    return true;
  }
  if (Family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&Addr);
    if (inet_pton(AF_INET6, Host.c_str(), &sin6->sin6_addr) != 1) return false;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(Port);
    Len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

bool SockAddrToHost(const sockaddr* Addr, socklen_t Len, std::string& Host, uint16_t& Port) {
  // Room for the longest IPv6 text and its NUL, so an IPv4 text fits too.
  char text[INET6_ADDRSTRLEN];
  if (Addr == nullptr) return false;
  // Len must cover the family's whole structure before the cast reads it; AF_INET6 with 16 bytes
  // returns false, Host and Port unchanged.
  if (Addr->sa_family == AF_INET && Len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(Addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return false;
    Host = text;
    Port = ntohs(sin->sin_port);
    return true;
  }
  if (Addr->sa_family == AF_INET6 && Len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(Addr);
    if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) == nullptr) return false;
    Host = text;
    Port = ntohs(sin6->sin6_port);
    return true;
  }
  return false;
}
