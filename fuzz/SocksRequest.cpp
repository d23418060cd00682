// A SOCKS 4/4a/5 request read field by field in the order the server reads it, with
// the first input byte choosing whether the server asks for credentials; then the
// replies the server would build for the parsed target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proxy/SocksProtocol.h"

namespace {

// Aborting turns a broken expectation into a crash, which is how the fuzzer learns that this input
// is worth keeping.
void Check(bool AOk) {
  if (!AOk) std::abort();
}

// The client's bytes; a read past the end is the client closing.
class TReader {
public:
  TReader(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize) {}
  // At the end of the input V keeps its old value, so callers must test the result or start from a
  // usable default.
  bool Byte(uint8_t& V) {
    if (FPos >= FSize) return false;
    V = FData[FPos++];
    return true;
  }
  bool Bytes(uint8_t* AOut, size_t N) {
    // Compares with what is left instead of adding N to FPos, so a huge N cannot overflow. FPos
    // never passes FSize, so the subtraction cannot wrap. A short read consumes nothing.
    if (FSize - FPos < N) return false;
    std::memcpy(AOut, FData + FPos, N);
    FPos += N;
    return true;
  }
  // Up to a zero byte, at most AMax bytes before it.
  bool ZeroTerminated(std::string& AOut, size_t AMax) {
    const void* Z = std::memchr(FData + FPos, 0, FSize - FPos);
    if (Z == nullptr) return false;
    size_t N = static_cast<const uint8_t*>(Z) - (FData + FPos);
    if (N > AMax) return false;
    AOut.assign(reinterpret_cast<const char*>(FData + FPos), N);
    // Steps over the terminator too: for the bytes "ab", 0, "c", N is 2 and FPos moves by 3, so
    // the next field starts at "c".
    FPos += N + 1;
    return true;
  }

private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// Checks decoded text against the number of bytes it came from: each wire byte must appear either
// as itself, when ASCII, or as the three-byte replacement character. Wire bytes 41 FF decode to 41
// EF BF BD, four bytes that count as 2. A replacement cut off at the end of S compares unequal and
// fails.
bool ValidUtf8Replacement(const std::string& S, size_t AWireLength) {
  size_t Wire = 0;
  for (size_t I = 0; I < S.size(); ++Wire) {
    if (static_cast<unsigned char>(S[I]) < 0x80) {
      ++I;
    } else if (S.compare(I, 3, "\xEF\xBF\xBD") == 0) {
      I += 3;
    } else {
      return false;
    }
  }
  return Wire == AWireLength;
}

void Replies(const std::string& AHost, uint16_t APort) {
  Socks::TBytes V4 = Socks::BuildV4Response(Socks::cV4Granted, AHost, APort);
  Check(V4.size() == 8 && V4[0] == 0);
  for (TIPVersion V : {TIPVersion::IPv4, TIPVersion::IPv6}) {
    Socks::TBytes V5 = Socks::BuildV5Response(Socks::cV5Succeeded, V, AHost, APort);
    // Four leading bytes, the address and a two-byte port: 4 + 16 + 2 = 22 for IPv6, 4 + 4 + 2 =
    // 10 for IPv4. AHost may be a name or belong to the other family, and the size must still
    // follow V alone.
    Check(V5.size() == (V == TIPVersion::IPv6 ? 22u : 10u));
    Check(Socks::ReadPort(V5.data() + V5.size() - 2) == APort);
  }
}

void Version4(TReader& R, bool AAuth) {
  // Command, two port bytes and four address bytes; the version byte was already taken by the
  // entry point.
  uint8_t Head[7];
  if (!R.Bytes(Head, sizeof Head)) return;
  const Socks::TSocks4Head H = Socks::ParseSocks4Head(Head);
  Check(H.Command == Head[0] && H.Port == Socks::ReadPort(Head + 1));
  // The dotted text reads back as the same four bytes.
  Check(Socks::IPToBytes(H.Host, TIPVersion::IPv4) == Socks::TBytes(Head + 3, Head + 7));
  std::string User;
  if (!R.ZeroTerminated(User, Socks::cMaxZeroTerminated)) return;
  std::string Host = H.Host;
  // In a 4a request the name follows the user's terminator, so it can be read only after User. It
  // then replaces the dotted address as the reply's host.
  if (H.Is4a) {
    std::string Name;
    if (!R.ZeroTerminated(Name, Socks::cMaxZeroTerminated)) return;
    Host = Socks::DecodeWireText(reinterpret_cast<const uint8_t*>(Name.data()), Name.size());
    Check(ValidUtf8Replacement(Host, Name.size()));
  }
  // The result is dropped: the call only runs the comparison on a string of arbitrary content and
  // length.
  if (AAuth) Socks::SameSecret(User, "user");
  Replies(Host, H.Port);
}

void Version5(TReader& R, bool AAuth) {
  uint8_t Count = 0;
  if (!R.Byte(Count)) return;
  Socks::TBytes Methods(Count);
  // An empty list is skipped because data() of an empty vector may be null, which must not reach
  // memcpy.
  if (Count > 0 && !R.Bytes(Methods.data(), Count)) return;
  const uint8_t Method = Socks::ChooseV5Method(AAuth, Methods);
  // Without credentials the choice must not depend on what the client offered, even when it
  // offered nothing.
  if (!AAuth) Check(Method == Socks::cV5MethodNone);
  if (Method == Socks::cV5MethodRefused) return;
  if (Method == Socks::cV5MethodLogin) {
    uint8_t Sub = 0, Length = 0;
    std::string User, Pass;
    if (!R.Byte(Sub) || !R.Byte(Length)) return;
    User.resize(Length);
    // Length serves twice: it must first count the user's bytes and only then be overwritten with
    // the password's length.
    if (!R.Bytes(reinterpret_cast<uint8_t*>(User.data()), Length) || !R.Byte(Length)) return;
    Pass.resize(Length);
    if (!R.Bytes(reinterpret_cast<uint8_t*>(Pass.data()), Length)) return;
    Socks::SameSecret(User, "user");
    Socks::SameSecret(Pass, "pass");
  }
  uint8_t Req[4];
  if (!R.Bytes(Req, sizeof Req)) return;
  const uint8_t Atyp = Req[3];
  uint8_t First = 0;
  const bool Known = Atyp == 1 || Atyp == 3 || Atyp == 4;
  Check(Socks::V5AddressLength(Atyp, 0).has_value() == Known);
  if (!Known) {
    Check(!Socks::ParseV5Address(Atyp, &First, 1));
    return;
  }
  Socks::TBytes Addr;
  if (Atyp == 3) {
    if (!R.Byte(First)) return;
    // The length byte stays in Addr as its first element because the parser expects it there. Have
    // is then 1 and only the rest is read: a five-letter name needs 1 + 5 + 2 = 8 bytes, of which
    // 7 are still to come.
    Addr.push_back(First);
  }
  const size_t Need = *Socks::V5AddressLength(Atyp, First);
  const size_t Have = Addr.size();
  Addr.resize(Need);
  if (!R.Bytes(Addr.data() + Have, Need - Have)) return;
  const auto Target = Socks::ParseV5Address(Atyp, Addr.data(), Addr.size());
  Check(Target.has_value());
  Check(Target->Port == Socks::ReadPort(Addr.data() + Addr.size() - 2));
  if (Atyp == 3) {
    // A name has no address family yet, so Version must be empty.
    Check(!Target->Version);
    Check(ValidUtf8Replacement(Target->Host, First));
  } else {
    const size_t N = Atyp == 1 ? 4 : 16;
    const TIPVersion V = Atyp == 1 ? TIPVersion::IPv4 : TIPVersion::IPv6;
    Check(Target->Version == V);
    Check(Socks::IPToBytes(Target->Host, V) == Socks::TBytes(Addr.begin(), Addr.begin() + N));
    // One byte short or long is no address.
    Check(!Socks::ParseV5Address(Atyp, Addr.data(), Addr.size() - 1));
  }
  Replies(Target->Host, Target->Port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize < 2) return 0;
  const bool Auth = AData[0] & 1;
  TReader R(AData + 1, ASize - 1);
  uint8_t Version = 0;
  // The result can be ignored: ASize is at least 2, so one byte is left after the credentials
  // byte. Versions other than 4 and 5 end the run without a check.
  R.Byte(Version);
  if (Version == 4) Version4(R, Auth);
  if (Version == 5) Version5(R, Auth);
  return 0;
}
