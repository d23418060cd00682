#pragma once
// Something a foreign thread may cut short: a connection, an outbound client (also while
// it connects or does its TLS handshake), a single-connection listener (also while it
// waits for its peer). Cancel never closes a descriptor; it shuts the socket down and
// wakes the owner, whose own thread then fails its operation and closes.
class TCancellable {
public:
  virtual ~TCancellable() = default;
  // Any thread; idempotent; never blocks for long (a leaf lock only).
  virtual void Cancel() = 0;
};
