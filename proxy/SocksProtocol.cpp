/*
 * Turns SOCKS 4, 4a and 5 wire bytes into fields, and fields back into reply bytes. The parsers
 * work on buffers the caller has already filled: ParseSocks4Head needs 7 bytes, ParseV5Address
 * exactly the count that V5AddressLength gives. The builders go through IPToBytes, so an address
 * that does not parse goes out as zeros and the reply keeps its length. No state is kept between
 * calls.
 */
#include "proxy/SocksProtocol.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>

namespace Socks {

int32_t RelaySize(int64_t ABufferSize) {
  if (ABufferSize < cMinBufSize) return cMinBufSize;
  if (ABufferSize > cMaxBufSize) return cMaxBufSize;
  return static_cast<int32_t>(ABufferSize);
}

std::string DecodeWireText(const uint8_t* AData, size_t ALength) {
  std::string s;
  s.reserve(ALength);
  for (size_t i = 0; i < ALength; ++i) {
    if (AData[i] < 0x80)
      s.push_back(static_cast<char>(AData[i]));
    else
      s += "\xEF\xBF\xBD";
  }
  return s;
}

std::string IPv4Text(const uint8_t* AAddr4) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", AAddr4[0], AAddr4[1], AAddr4[2], AAddr4[3]);
  return buf;
}

std::string IPv6Text(const uint8_t* AAddr16) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X:%02X%02X", AAddr16[0],
                AAddr16[1], AAddr16[2], AAddr16[3], AAddr16[4], AAddr16[5], AAddr16[6], AAddr16[7], AAddr16[8],
                AAddr16[9], AAddr16[10], AAddr16[11], AAddr16[12], AAddr16[13], AAddr16[14], AAddr16[15]);
  return buf;
}

TBytes IPToBytes(const std::string& AIP, TIPVersion AVersion) {
  const bool v6 = AVersion == TIPVersion::IPv6;
  TBytes out(v6 ? 16 : 4, 0);
  uint8_t tmp[16];
  // out already holds the zeros; they are replaced only when inet_pton returns 1, a complete
  // address of this family.
  if (!AIP.empty() && inet_pton(v6 ? AF_INET6 : AF_INET, AIP.c_str(), tmp) == 1) out.assign(tmp, tmp + out.size());
  return out;
}

// Network byte order, high byte first: 0x04 0x38 gives 1080.
uint16_t ReadPort(const uint8_t* AData) { return static_cast<uint16_t>((AData[0] << 8) | AData[1]); }

TSocks4Head ParseSocks4Head(const uint8_t* AData7) {
  TSocks4Head h;
  h.Command = AData7[0];
  h.Port = ReadPort(AData7 + 1);
  for (int i = 0; i < 4; ++i) h.Addr[i] = AData7[3 + i];
  h.Host = IPv4Text(h.Addr);
  h.Is4a = h.Addr[0] == 0 && h.Addr[1] == 0 && h.Addr[2] == 0 && h.Addr[3] != 0;
  return h;
}

uint8_t ChooseV5Method(bool ANeedsAuthentication, const TBytes& AMethods) {
  if (!ANeedsAuthentication) return cV5MethodNone;  // offered methods are not examined
  for (uint8_t m : AMethods)
    if (m == cV5MethodLogin) return cV5MethodLogin;
  return cV5MethodRefused;
}

std::optional<size_t> V5AddressLength(uint8_t AAtyp, uint8_t AFirstByte) {
  switch (AAtyp) {
    case 1: return 6;
    // Length byte, name and two port bytes: a name of 11 bytes gives 14.
    case 3: return size_t{1} + AFirstByte + 2;
    case 4: return 18;
    default: return std::nullopt;
  }
}

std::optional<TSocks5Target> ParseV5Address(uint8_t AAtyp, const uint8_t* AData, size_t ALength) {
  auto need = ALength > 0 ? V5AddressLength(AAtyp, AData[0]) : V5AddressLength(AAtyp, 0);
  // The exact match keeps the reads below inside AData. A length of 0 fails here too, since the
  // smallest need is 3 bytes.
  if (!need || *need != ALength) return std::nullopt;
  TSocks5Target t;
  switch (AAtyp) {
    case 1:
      t.Host = IPv4Text(AData);
      t.Port = ReadPort(AData + 4);
      t.Version = TIPVersion::IPv4;
      break;
    case 3:
      t.Host = DecodeWireText(AData + 1, AData[0]);
      t.Port = ReadPort(AData + 1 + AData[0]);
      break;
    case 4:
      t.Host = IPv6Text(AData);
      t.Port = ReadPort(AData + 16);
      t.Version = TIPVersion::IPv6;
      break;
  }
  return t;
}

static void PutPort(TBytes& b, uint16_t APort) {
  b.push_back(static_cast<uint8_t>(APort >> 8));
  b.push_back(static_cast<uint8_t>(APort & 0xFF));
}

TBytes BuildV4Response(uint8_t AStatus, const std::string& AIP, uint16_t APort) {
  TBytes b{0x00, AStatus};
  PutPort(b, APort);
  TBytes a = IPToBytes(AIP, TIPVersion::IPv4);
  b.insert(b.end(), a.begin(), a.end());
  return b;
}

TBytes BuildV5MethodResponse(uint8_t AMethod) { return {0x05, AMethod}; }

TBytes BuildV5AuthResponse(uint8_t AStatus) { return {0x01, AStatus}; }

TBytes BuildV5Response(uint8_t AStatus, TIPVersion AVersion, const std::string& AIP, uint16_t APort) {
  TBytes a = IPToBytes(AIP, AVersion);
  // The type byte and the length of a both follow AVersion, so they agree even when AIP does not
  // parse: 10 bytes in all for IPv4, 22 for IPv6.
  TBytes b{0x05, AStatus, 0x00, static_cast<uint8_t>(AVersion == TIPVersion::IPv6 ? 4 : 1)};
  b.insert(b.end(), a.begin(), a.end());
  PutPort(b, APort);
  return b;
}

bool SameSecret(const std::string& AGiven, const std::string& AExpected) {
  if (AGiven.size() != AExpected.size()) return false;
  if (AGiven.empty()) return true;
  // CRYPTO_memcmp takes a time that depends on the length and not on the contents.
  return CRYPTO_memcmp(AGiven.data(), AExpected.data(), AGiven.size()) == 0;
}

}  // namespace Socks
