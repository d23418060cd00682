#pragma once
// The SOCKS 4/4a/5 handshake as a parser of what the client sends: fed bytes as they
// come, it says how many it wants next, which replies are due, when a login waits for
// its verdict, and where the request ends. It never touches a socket: the server feeds
// it from the connection and the fuzz target from its input, so both read in one order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "proxy/SocksProtocol.h"

namespace Socks {

struct TReaderSettings {
  bool AllowSocks4 = true;
  bool AllowSocks5 = true;
  bool NeedsAuthentication = false;
  // A host-name target (4a, ATYP 3) is reached in the IP version of the client's socket.
  TIPVersion SocketVersion = TIPVersion::IPv4;
};

// Why a handshake ended without a request; the server raises one error for each.
enum class TRefusal {
  None,
  WrongVersion,  // first byte not an allowed 4 or 5
  NoMethod,  // login needed and method 0x02 not offered
  InvalidLogin,  // the verdict was false
  WrongAddressType,  // SOCKS 5 ATYP other than 1, 3, 4
  WrongCommand,  // command other than CONNECT and BIND
  TextTooLong,  // SOCKS 4 user id or 4a host name over cMaxZeroTerminated bytes
};

struct TRequest {
  uint8_t Version = 0;  // the first byte
  uint8_t Command = 0;
  std::string Host;
  uint16_t Port = 0;
  // Of the outbound side and of every SOCKS 5 reply from here on.
  TIPVersion IPVersion = TIPVersion::IPv4;
  // The one peer a BIND accepts (4 or 16 bytes); empty: any peer.
  TBytes BindPeer;
  // The SOCKS 4 user id or the SOCKS 5 login, bytes as sent.
  std::string UserBytes;
  std::string PassBytes;
};

class TRequestReader {
public:
  enum class TState {
    NeedMore,  // feed at most Wanted() bytes
    Authenticate,  // the login is read: give the verdict with Authenticated
    Done,  // Request() is complete; no byte after it was taken
    Refused,  // Refusal() says why; the last reply (if any) is the refusal's
  };

  explicit TRequestReader(const TReaderSettings& ASettings);

  // Takes bytes up to the end of the request and never past it; returns how many of
  // AData it took (none unless the state is NeedMore). A caller that must leave later
  // bytes unread feeds at most Wanted() at a time.
  size_t Feed(const uint8_t* AData, size_t ALength);
  // While NeedMore, the bytes the current field still lacks (1 inside a zero-terminated
  // text, whose end is known only from its bytes); 0 in every other state.
  size_t Wanted() const;
  // The login verdict while Authenticate; ignored in other states.
  void Authenticated(bool AAccepted);
  // The replies due so far, oldest first, each one write; the call empties the list.
  std::vector<TBytes> TakeReplies();

  TState State() const { return FState; }
  TRefusal Refusal() const { return FRefusal; }
  const TRequest& Request() const { return FRequest; }

private:
  enum class TStep {
    Version,
    V4Head,
    V4User,
    V4Host,
    V5MethodCount,
    V5Methods,
    LoginVersion,
    LoginUserLength,
    LoginUser,
    LoginPassLength,
    LoginPass,
    V5Head,
    V5NameLength,
    V5Address,
  };

  void Expect(TStep AStep, size_t ALength);
  void ExpectText(TStep AStep);
  void FieldDone();
  void MethodsRead();
  void LoginRead();
  void V4Read();
  void AddressRead();
  void CommandCheck();
  void Refuse(TRefusal AWhy, TBytes AReply);

  TReaderSettings FSettings;
  TState FState = TState::NeedMore;
  TRefusal FRefusal = TRefusal::None;
  TStep FStep = TStep::Version;
  bool FText = false;  // the current field ends at a zero byte
  size_t FNeed = 1;  // length of a fixed field
  TBytes FField;  // the current field's bytes so far
  bool FIs4a = false;
  uint8_t FAtyp = 0;
  TRequest FRequest;
  std::vector<TBytes> FReplies;
};

}  // namespace Socks
