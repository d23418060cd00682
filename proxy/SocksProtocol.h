#pragma once
// SOCKS 4/4a/5 wire formats: field parsers and reply builders over bytes, which the
// request reader (SocksRequestReader.h) puts in order. Nothing here touches a socket.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/SocketAddress.h"

namespace Socks {

using TBytes = std::vector<uint8_t>;

using ::TIPVersion;

constexpr int32_t cMinBufSize = 4096;
constexpr int32_t cMaxBufSize = 4194304;
// A SOCKS 4 user id or 4a host name longer than this without its zero byte is refused.
constexpr size_t cMaxZeroTerminated = 16384;

// Status and method values.
constexpr uint8_t cV4Granted = 90;
constexpr uint8_t cV4Rejected = 91;
constexpr uint8_t cV4UserRefused = 93;
constexpr uint8_t cV5MethodNone = 0x00;
constexpr uint8_t cV5MethodLogin = 0x02;
constexpr uint8_t cV5MethodRefused = 0xFF;
constexpr uint8_t cV5Succeeded = 0;
constexpr uint8_t cV5GeneralFailure = 1;
constexpr uint8_t cV5NotAllowed = 2;
constexpr uint8_t cV5HostUnreachable = 4;
constexpr uint8_t cV5CommandNotSupported = 7;
constexpr uint8_t cV5AddressNotSupported = 8;

constexpr uint8_t cCmdConnect = 1;
constexpr uint8_t cCmdBind = 2;

// Relay chunk from the buffer setting in bytes, held within cMinBufSize..cMaxBufSize.
int32_t RelaySize(int64_t ABufferSize);

// Wire text: 0x00-0x7F stay, every byte 0x80-0xFF becomes U+FFFD (as UTF-8).
std::string DecodeWireText(const uint8_t* AData, size_t ALength);
inline std::string DecodeWireText(const TBytes& AData) { return DecodeWireText(AData.data(), AData.size()); }

// Dotted decimal without leading zeros.
std::string IPv4Text(const uint8_t* AAddr4);
// Eight groups of four upper-case hex digits, no "::" shortening.
std::string IPv6Text(const uint8_t* AAddr16);

// Address bytes of AIP in network order for the version: 4 or 16 bytes; all zero when
// AIP is not an address of that version (empty, a host name, the other version).
TBytes IPToBytes(const std::string& AIP, TIPVersion AVersion);

uint16_t ReadPort(const uint8_t* AData);

// SOCKS 4 request after the version byte: CD, DSTPORT, DSTIP (7 bytes).
struct TSocks4Head {
  uint8_t Command = 0;
  uint16_t Port = 0;
  uint8_t Addr[4] = {0, 0, 0, 0};
  std::string Host;  // dotted decimal of DSTIP
  bool Is4a = false;  // 0.0.0.x with x not 0: a host name follows the user id
};
TSocks4Head ParseSocks4Head(const uint8_t* AData7);

// SOCKS 5 method choice for the offered methods.
uint8_t ChooseV5Method(bool ANeedsAuthentication, const TBytes& AMethods);

// SOCKS 5 request address: how many bytes follow the ATYP byte, given the first of them
// (the length byte for ATYP 3); nullopt for an unknown ATYP.
std::optional<size_t> V5AddressLength(uint8_t AAtyp, uint8_t AFirstByte);

struct TSocks5Target {
  std::string Host;
  uint16_t Port = 0;
  // nullopt: the IP version of the connection's own socket (a host name).
  std::optional<TIPVersion> Version;
};
// AData holds exactly what follows ATYP (V5AddressLength bytes); nullopt for an unknown ATYP.
std::optional<TSocks5Target> ParseV5Address(uint8_t AAtyp, const uint8_t* AData, size_t ALength);

// Replies.
TBytes BuildV4Response(uint8_t AStatus, const std::string& AIP, uint16_t APort);
TBytes BuildV5MethodResponse(uint8_t AMethod);
TBytes BuildV5AuthResponse(uint8_t AStatus);
TBytes BuildV5Response(uint8_t AStatus, TIPVersion AVersion, const std::string& AIP, uint16_t APort);

// Equal length and equal bytes, in time independent of where they differ.
bool SameSecret(const std::string& AGiven, const std::string& AExpected);

}  // namespace Socks
