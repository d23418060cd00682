#include "proxy/SocksRequestReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Socks {

TRequestReader::TRequestReader(const TReaderSettings& ASettings) : FSettings(ASettings) {}

size_t TRequestReader::Feed(const uint8_t* AData, size_t ALength) {
  size_t used = 0;
  while (FState == TState::NeedMore && used < ALength) {
    const uint8_t* from = AData + used;
    const size_t left = ALength - used;
    if (FText) {
      const void* zero = std::memchr(from, 0, left);
      const size_t textLength = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - from) : left;
      // One byte over the limit is enough to refuse; more is never stored.
      const size_t room = cMaxZeroTerminated + 1 - FField.size();
      FField.insert(FField.end(), from, from + std::min(textLength, room));
      if (FField.size() > cMaxZeroTerminated) {
        used += std::min(textLength, room);
        Refuse(TRefusal::TextTooLong, {});
        break;
      }
      used += textLength;
      if (!zero) break;
      ++used;
      FieldDone();
    } else {
      const size_t take = std::min(FNeed - FField.size(), left);
      FField.insert(FField.end(), from, from + take);
      used += take;
      if (FField.size() == FNeed) FieldDone();
    }
  }
  return used;
}

size_t TRequestReader::Wanted() const {
  if (FState != TState::NeedMore) return 0;
  return FText ? 1 : FNeed - FField.size();
}

void TRequestReader::Authenticated(bool AAccepted) {
  if (FState != TState::Authenticate) return;
  if (FRequest.Version == 4) {
    if (!AAccepted) return Refuse(TRefusal::InvalidLogin, BuildV4Response(cV4UserRefused, {}, 0));
    CommandCheck();
    return;
  }
  if (!AAccepted) return Refuse(TRefusal::InvalidLogin, BuildV5AuthResponse(1));
  FReplies.push_back(BuildV5AuthResponse(0));
  FState = TState::NeedMore;
  Expect(TStep::V5Head, 4);
}

std::vector<TBytes> TRequestReader::TakeReplies() { return std::exchange(FReplies, {}); }

void TRequestReader::Expect(TStep AStep, size_t ALength) {
  FStep = AStep;
  FText = false;
  FNeed = ALength;
  FField.clear();
}

void TRequestReader::ExpectText(TStep AStep) {
  FStep = AStep;
  FText = true;
  FField.clear();
}

void TRequestReader::FieldDone() {
  switch (FStep) {
    case TStep::Version: {
      const uint8_t version = FField[0];
      FRequest.Version = version;
      if (version == 4 && FSettings.AllowSocks4) return Expect(TStep::V4Head, 7);
      if (version == 5 && FSettings.AllowSocks5) return Expect(TStep::V5MethodCount, 1);
      TBytes reply;
      if (version == 4) reply = BuildV4Response(cV4Rejected, {}, 0);
      if (version == 5) reply = BuildV5MethodResponse(cV5MethodRefused);
      return Refuse(TRefusal::WrongVersion, std::move(reply));
    }
    case TStep::V4Head: {
      const TSocks4Head head = ParseSocks4Head(FField.data());
      FRequest.Command = head.Command;
      FRequest.Port = head.Port;
      FRequest.Host = head.Host;
      FIs4a = head.Is4a;
      if (!FIs4a && std::any_of(head.Addr, head.Addr + 4, [](uint8_t b) { return b != 0; }))
        FRequest.BindPeer.assign(head.Addr, head.Addr + 4);
      return ExpectText(TStep::V4User);
    }
    case TStep::V4User:
      FRequest.UserBytes.assign(FField.begin(), FField.end());
      if (FIs4a) return ExpectText(TStep::V4Host);
      return V4Read();
    case TStep::V4Host:
      FRequest.Host = DecodeWireText(FField);
      FRequest.IPVersion = FSettings.SocketVersion;
      return V4Read();
    case TStep::V5MethodCount:
      if (FField[0] > 0) return Expect(TStep::V5Methods, FField[0]);
      FField.clear();
      return MethodsRead();
    case TStep::V5Methods: return MethodsRead();
    case TStep::LoginVersion: return Expect(TStep::LoginUserLength, 1);  // any value is taken
    case TStep::LoginUserLength:
      if (FField[0] > 0) return Expect(TStep::LoginUser, FField[0]);
      return Expect(TStep::LoginPassLength, 1);
    case TStep::LoginUser:
      FRequest.UserBytes.assign(FField.begin(), FField.end());
      return Expect(TStep::LoginPassLength, 1);
    case TStep::LoginPassLength:
      if (FField[0] > 0) return Expect(TStep::LoginPass, FField[0]);
      return LoginRead();
    case TStep::LoginPass: FRequest.PassBytes.assign(FField.begin(), FField.end()); return LoginRead();
    case TStep::V5Head: {
      FRequest.Command = FField[1];
      FAtyp = FField[3];
      const auto length = V5AddressLength(FAtyp, 0);
      // The IP version is still the first one, so the reply carries an IPv4 zero address.
      if (!length)
        return Refuse(TRefusal::WrongAddressType, BuildV5Response(cV5AddressNotSupported, FRequest.IPVersion, {}, 0));
      if (FAtyp == 3) return Expect(TStep::V5NameLength, 1);
      return Expect(TStep::V5Address, *length);
    }
    case TStep::V5NameLength:
      // The length byte stays in front: the address parser reads it.
      FStep = TStep::V5Address;
      FNeed = *V5AddressLength(FAtyp, FField[0]);
      return;
    case TStep::V5Address: return AddressRead();
  }
}

void TRequestReader::MethodsRead() {
  const uint8_t method = ChooseV5Method(FSettings.NeedsAuthentication, FField);
  if (method == cV5MethodRefused) return Refuse(TRefusal::NoMethod, BuildV5MethodResponse(method));
  FReplies.push_back(BuildV5MethodResponse(method));
  if (method == cV5MethodLogin) return Expect(TStep::LoginVersion, 1);
  Expect(TStep::V5Head, 4);
}

void TRequestReader::LoginRead() { FState = TState::Authenticate; }

void TRequestReader::V4Read() {
  if (FSettings.NeedsAuthentication) {
    FState = TState::Authenticate;
    return;
  }
  CommandCheck();
}

void TRequestReader::AddressRead() {
  const auto target = ParseV5Address(FAtyp, FField.data(), FField.size());
  FRequest.Host = target->Host;
  FRequest.Port = target->Port;
  FRequest.IPVersion = target->Version ? *target->Version : FSettings.SocketVersion;
  if (FAtyp != 3) {
    const size_t n = FAtyp == 1 ? 4 : 16;
    if (std::any_of(FField.begin(), FField.begin() + n, [](uint8_t b) { return b != 0; }))
      FRequest.BindPeer.assign(FField.begin(), FField.begin() + n);
  }
  CommandCheck();
}

void TRequestReader::CommandCheck() {
  if (FRequest.Command == cCmdConnect || FRequest.Command == cCmdBind) {
    FState = TState::Done;
    return;
  }
  if (FRequest.Version == 4)
    Refuse(TRefusal::WrongCommand, BuildV4Response(cV4Rejected, {}, 0));
  else
    Refuse(TRefusal::WrongCommand, BuildV5Response(cV5CommandNotSupported, FRequest.IPVersion, {}, 0));
}

void TRequestReader::Refuse(TRefusal AWhy, TBytes AReply) {
  if (!AReply.empty()) FReplies.push_back(std::move(AReply));
  FState = TState::Refused;
  FRefusal = AWhy;
}

}  // namespace Socks
