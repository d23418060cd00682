#pragma once
// Errors of the network layer. Every message is fixed text that services log as is
// ("[name] Exception: " + what()), so the texts below are part of the wire of the log.
#include <stdexcept>
#include <string>

// Base of every error the network layer raises; services derive their own from it.
class ENetException : public std::runtime_error {
public:
  explicit ENetException(const std::string& Message) : std::runtime_error(Message) {}
};

// The peer closed its side and no received byte is left: "Connection Closed Gracefully."
class EConnClosedGracefully : public ENetException {
public:
  EConnClosedGracefully();
};

// The connection was closed on our side (Close, or Abort from another thread): "Disconnected."
class EClosedSocket : public ENetException {
public:
  EClosedSocket();
};

// A system call failed; the message is the system's text for the error (strerror).
class ESocketError : public ENetException {
public:
  explicit ESocketError(int Errno);
  ESocketError(int Errno, const std::string& Message);
  int Errno() const { return FErrno; }

private:
  int FErrno;
};

// "Connect timed out."
class EConnectTimeOut : public ENetException {
public:
  EConnectTimeOut();
};

// "Accept timed out."
class EAcceptTimeOut : public ENetException {
public:
  EAcceptTimeOut();
};

// "Read timed out."
class EReadTimeOut : public ENetException {
public:
  EReadTimeOut();
};

// "Max line length exceeded."
class EMaxLineLengthExceeded : public ENetException {
public:
  EMaxLineLengthExceeded();
};

// "A Host is required"
class EHostRequired : public ENetException {
public:
  EHostRequired();
};

// "A Port is required"
class EPortRequired : public ENetException {
public:
  EPortRequired();
};

// Host name resolution failed; the message is gai_strerror's text.
class EResolveError : public ENetException {
public:
  explicit EResolveError(const std::string& Message) : ENetException(Message) {}
};

// A TLS failure; the message is OpenSSL's error text (or a short description).
class ETlsError : public ENetException {
public:
  explicit ETlsError(const std::string& Message) : ENetException(Message) {}
};

// Returns the system's text for an errno value (thread-safe strerror).
std::string SystemErrorText(int Errno);
