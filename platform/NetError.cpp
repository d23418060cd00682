#include "platform/NetError.h"

#include <cstring>

EConnClosedGracefully::EConnClosedGracefully() : ENetException("Connection Closed Gracefully.") {}
EClosedSocket::EClosedSocket() : ENetException("Disconnected.") {}
ESocketError::ESocketError(int Errno) : ENetException(SystemErrorText(Errno)), FErrno(Errno) {}
ESocketError::ESocketError(int Errno, const std::string& Message) : ENetException(Message), FErrno(Errno) {}
EConnectTimeOut::EConnectTimeOut() : ENetException("Connect timed out.") {}
EAcceptTimeOut::EAcceptTimeOut() : ENetException("Accept timed out.") {}
EReadTimeOut::EReadTimeOut() : ENetException("Read timed out.") {}
EMaxLineLengthExceeded::EMaxLineLengthExceeded() : ENetException("Max line length exceeded.") {}
EHostRequired::EHostRequired() : ENetException("A Host is required") {}
EPortRequired::EPortRequired() : ENetException("A Port is required") {}

std::string SystemErrorText(int Errno) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(Errno, buf, sizeof buf);
  // Copies the text before buf goes out of scope; a null result for 104 would give "Unknown error
  // 104".
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(Errno);
}
