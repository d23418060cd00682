#pragma once
// An IPv4 or IPv6 socket address and its text form.
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

enum class TIPVersion { IPv4, IPv6 };

class TSocketAddress {
public:
  TSocketAddress() = default;

  // Parses a numeric address of the given version with inet_pton only: no resolver and
  // no inet_aton, so "010.000.000.005" is refused rather than read as octal, and "80" is
  // no address at all. An empty IP gives the wildcard address of that version. Returns
  // nothing when the text is not an address of that version.
  static std::optional<TSocketAddress> FromText(const std::string& IP, uint16_t Port, TIPVersion Version);
  // Takes a kernel-filled address (accept, getsockname, recvfrom).
  static TSocketAddress FromSockaddr(const sockaddr* Addr, socklen_t Len);

  // Address text: dotted IPv4, or inet_ntop's IPv6 form without brackets. An IPv4
  // peer reaching a dual-stack IPv6 socket (::ffff:a.b.c.d) reads as plain "a.b.c.d",
  // so that rules written for IPv4 apply to it.
  std::string IP() const;
  uint16_t Port() const;
  TIPVersion Version() const;  // of the text form: a mapped IPv4 address counts as IPv4
  int Family() const { return FStorage.ss_family; }  // of the socket address itself

  // For an IPv4 address and an AF_INET6 socket: the ::ffff: mapped form (sendto from a
  // dual-stack socket). Otherwise the address unchanged.
  TSocketAddress ForFamily(int Family) const;

  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&FStorage); }
  sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&FStorage); }
  socklen_t Length() const { return FLength; }

private:
  sockaddr_storage FStorage{};
  socklen_t FLength = 0;
};
