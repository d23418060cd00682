// The server's SOCKS handshake reader over the input, fed three ways: all at once, in
// small chunks, and in the pieces the reader asks for (as the server feeds it). All
// three must end alike, and what they read must agree with the bytes. The first input
// byte is the server's settings: bit 0 login needed, bit 1 SOCKS 4 off, bit 2 SOCKS 5
// off, bit 3 an IPv6 socket, bits 4-7 the chunk pattern.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxy/SocksRequestReader.h"

namespace {

using Socks::TBytes;
using Socks::TRefusal;
using Socks::TRequest;
using Socks::TRequestReader;
using TState = TRequestReader::TState;

// Aborting turns a broken expectation into a crash, which is how the fuzzer learns that this input
// is worth keeping.
void Check(bool AOk) {
  if (!AOk) std::abort();
}

enum class TFeed { Whole, Chunks, AsWanted };

struct TRun {
  TState State = TState::NeedMore;
  TRefusal Refusal = TRefusal::None;
  std::vector<TBytes> Replies;
  size_t Used = 0;
  TRequest Request;
};

// The service's verdict: a SOCKS 4 user id never passes, having no password.
bool Verdict(const TRequest& ARequest) {
  return Socks::SameSecret(ARequest.UserBytes, "user") && Socks::SameSecret(ARequest.PassBytes, "pass");
}

TRun Drive(const Socks::TReaderSettings& ASettings, const uint8_t* AData, size_t ASize, TFeed AFeed,
           unsigned AChunkSeed) {
  TRequestReader reader(ASettings);
  TRun run;
  unsigned chunk = AChunkSeed;
  for (;;) {
    for (TBytes& r : reader.TakeReplies()) run.Replies.push_back(std::move(r));
    if (reader.State() == TState::Authenticate) {
      reader.Authenticated(Verdict(reader.Request()));
      continue;
    }
    if (reader.State() != TState::NeedMore || run.Used == ASize) break;
    const size_t left = ASize - run.Used;
    size_t n = left;
    if (AFeed == TFeed::Chunks) {
      chunk = chunk * 1103515245u + 12345u;
      n = std::min<size_t>(left, 1 + (chunk >> 16) % 7);
    } else if (AFeed == TFeed::AsWanted) {
      Check(reader.Wanted() >= 1);
      n = std::min(reader.Wanted(), left);
    }
    const size_t took = reader.Feed(AData + run.Used, n);
    Check(took <= n);
    if (took < n) Check(reader.State() != TState::NeedMore);
    run.Used += took;
  }
  run.State = reader.State();
  run.Refusal = reader.Refusal();
  run.Request = reader.Request();
  Check(run.State == TState::NeedMore ? reader.Wanted() >= 1 : reader.Wanted() == 0);
  return run;
}

bool Same(const TRun& A, const TRun& B) {
  const TRequest& a = A.Request;
  const TRequest& b = B.Request;
  return A.State == B.State && A.Refusal == B.Refusal && A.Replies == B.Replies && A.Used == B.Used &&
         a.Version == b.Version && a.Command == b.Command && a.Host == b.Host && a.Port == b.Port &&
         a.IPVersion == b.IPVersion && a.BindPeer == b.BindPeer && a.UserBytes == b.UserBytes &&
         a.PassBytes == b.PassBytes;
}

// Only 7-bit characters and U+FFFD, as wire text decodes.
bool WireText(const std::string& S) {
  for (size_t i = 0; i < S.size();) {
    if (static_cast<unsigned char>(S[i]) < 0x80)
      ++i;
    else if (S.compare(i, 3, "\xEF\xBF\xBD") == 0)
      i += 3;
    else
      return false;
  }
  return true;
}

bool AllZero(const TBytes& ABytes, size_t AFrom) {
  for (size_t i = AFrom; i < ABytes.size(); ++i)
    if (ABytes[i] != 0) return false;
  return true;
}

// Every reply the handshake sends has one of these forms; refusals carry zero addresses.
void CheckReply(const TBytes& R) {
  switch (R.size()) {
    case 2: Check((R[0] == 5 && (R[1] == 0x00 || R[1] == 0x02 || R[1] == 0xFF)) || (R[0] == 1 && R[1] <= 1)); break;
    case 8: Check(R[0] == 0 && (R[1] == Socks::cV4Rejected || R[1] == Socks::cV4UserRefused) && AllZero(R, 2)); break;
    case 10:
    case 22:
      Check(R[0] == 5 && (R[1] == 7 || R[1] == 8) && R[2] == 0 && R[3] == (R.size() == 10 ? 1 : 4) && AllZero(R, 4));
      break;
    default: Check(false);
  }
}

void CheckDone(const TRequest& R, const Socks::TReaderSettings& ASettings) {
  Check(R.Command == Socks::cCmdConnect || R.Command == Socks::cCmdBind);
  Check(WireText(R.Host));
  if (!R.BindPeer.empty()) {
    // An address target reads back as its bytes, in its own IP version.
    const TIPVersion v = R.BindPeer.size() == 4 ? TIPVersion::IPv4 : TIPVersion::IPv6;
    Check(R.BindPeer.size() == 4 || R.BindPeer.size() == 16);
    Check(R.IPVersion == v);
    Check(Socks::IPToBytes(R.Host, v) == R.BindPeer);
  }
  if (R.Version == 4 && R.IPVersion == TIPVersion::IPv6) Check(ASettings.SocketVersion == TIPVersion::IPv6);
  if (ASettings.NeedsAuthentication) Check(Verdict(R));
  TBytes v4 = Socks::BuildV4Response(Socks::cV4Granted, R.Host, R.Port);
  Check(v4.size() == 8 && v4[0] == 0 && Socks::ReadPort(v4.data() + 2) == R.Port);
  TBytes v5 = Socks::BuildV5Response(Socks::cV5Succeeded, R.IPVersion, R.Host, R.Port);
  Check(v5.size() == (R.IPVersion == TIPVersion::IPv6 ? 22u : 10u));
  Check(Socks::ReadPort(v5.data() + v5.size() - 2) == R.Port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize < 1) return 0;
  Socks::TReaderSettings settings;
  settings.NeedsAuthentication = AData[0] & 1;
  settings.AllowSocks4 = !(AData[0] & 2);
  settings.AllowSocks5 = !(AData[0] & 4);
  settings.SocketVersion = AData[0] & 8 ? TIPVersion::IPv6 : TIPVersion::IPv4;
  const unsigned seed = AData[0] >> 4;
  const uint8_t* data = AData + 1;
  const size_t size = ASize - 1;

  const TRun whole = Drive(settings, data, size, TFeed::Whole, seed);
  Check(Same(whole, Drive(settings, data, size, TFeed::Chunks, seed)));
  Check(Same(whole, Drive(settings, data, size, TFeed::AsWanted, seed)));

  Check(whole.Used <= size);
  if (whole.State == TState::NeedMore) Check(whole.Used == size);
  for (const TBytes& r : whole.Replies) CheckReply(r);
  if (size > 0) Check(whole.Request.Version == data[0]);
  const uint8_t version = whole.Request.Version;
  const bool allowed = (version == 4 && settings.AllowSocks4) || (version == 5 && settings.AllowSocks5);
  if (whole.State == TState::Refused && whole.Refusal == TRefusal::WrongVersion) Check(!allowed && whole.Used == 1);
  if (whole.State == TState::Refused && whole.Refusal == TRefusal::TextTooLong) Check(whole.Replies.empty());
  if (whole.State == TState::Done) {
    Check(allowed);
    CheckDone(whole.Request, settings);
  }
  return 0;
}
