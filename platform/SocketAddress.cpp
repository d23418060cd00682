/*
 * Holds an IPv4 or IPv6 endpoint in one sockaddr_storage, together with the length that socket
 * calls expect. Text or a kernel-filled sockaddr goes in through the two factories, and the family
 * field then tells each accessor which layout to read. An address that was never filled has family
 * 0 and length 0 and reads as empty text and port 0. IPv4-mapped IPv6 addresses come out as plain
 * IPv4, and ForFamily does the reverse before a send.
 */
#include "platform/SocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

std::optional<TSocketAddress> TSocketAddress::FromText(const std::string& IP, uint16_t Port, TIPVersion Version) {
  // Storage starts zeroed, so the IPv6 flow label and scope id stay 0.
  TSocketAddress a;
  // inet_pton stops at a NUL; a text with one inside must not pass as its prefix.
  if (IP.find('\0') != std::string::npos) return std::nullopt;
  if (Version == TIPVersion::IPv4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.FStorage);
    s->sin_family = AF_INET;
    s->sin_port = htons(Port);
    if (IP.empty())
      s->sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, IP.c_str(), &s->sin_addr) != 1)
      return std::nullopt;
    a.FLength = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.FStorage);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(Port);
    if (IP.empty())
      s->sin6_addr = in6addr_any;
    else if (inet_pton(AF_INET6, IP.c_str(), &s->sin6_addr) != 1)
      return std::nullopt;
    a.FLength = sizeof(sockaddr_in6);
  }
  return a;
}

// A null pointer, a zero length or one larger than the storage gives the unset address, not an
// error.
TSocketAddress TSocketAddress::FromSockaddr(const sockaddr* Addr, socklen_t Len) {
  TSocketAddress a;
  if (Addr && Len > 0 && static_cast<size_t>(Len) <= sizeof(a.FStorage)) {
    std::memcpy(&a.FStorage, Addr, Len);
    a.FLength = Len;
  }
  return a;
}

// Mapped means ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
static bool IsMapped(const sockaddr_storage& S) {
  if (S.ss_family != AF_INET6) return false;
  auto* s = reinterpret_cast<const sockaddr_in6*>(&S);
  return IN6_IS_ADDR_V4MAPPED(&s->sin6_addr);
}

std::string TSocketAddress::IP() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (FStorage.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&FStorage);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
  } else if (FStorage.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&FStorage);
    if (IsMapped(FStorage))
      inet_ntop(AF_INET, &s->sin6_addr.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

uint16_t TSocketAddress::Port() const {
  if (FStorage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&FStorage)->sin_port);
  if (FStorage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&FStorage)->sin6_port);
  return 0;
}

TIPVersion TSocketAddress::Version() const {
  return (FStorage.ss_family == AF_INET6 && !IsMapped(FStorage)) ? TIPVersion::IPv6 : TIPVersion::IPv4;
}

// An IPv6 address asked for as AF_INET also comes back unchanged, so the caller has to compare
// families afterwards.
TSocketAddress TSocketAddress::ForFamily(int Family) const {
  if (Family != AF_INET6 || FStorage.ss_family != AF_INET) return *this;
  TSocketAddress a;
  auto* in = reinterpret_cast<const sockaddr_in*>(&FStorage);
  auto* s = reinterpret_cast<sockaddr_in6*>(&a.FStorage);
  s->sin6_family = AF_INET6;
  // Both ports are in network byte order, so no conversion is needed.
  s->sin6_port = in->sin_port;
  s->sin6_addr.s6_addr[10] = 0xff;
  s->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&s->sin6_addr.s6_addr[12], &in->sin_addr, 4);
  a.FLength = sizeof(sockaddr_in6);
  return a;
}
