#pragma once
// Peers for the relay's end and count tests: a receiver that reads slowly and talks
// while it reads, a sender that fills a path until it stalls, a reset instead of a close,
// and the kernel's queues of one loopback TCP socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kit {

// The stream the tail tests send, and the chatty receiver's pace: bytes per 5 ms (about 1.6 MB/s).
constexpr size_t StreamBytes = 2000000;
constexpr size_t ChattyRate = 8192;

// A target that accepts and never reads; ends when its peer goes or the server stops.
void NeverRead(int AFd);

// Reads at most ARate bytes every 5 ms and sends one byte each tick, until the peer
// closes (AClosed true), the stream resets or ATimeoutMs pass; returns what it read.
// Safe on any thread; on the main thread it runs hand-overs while it waits.
std::string ChattyRead(int AFd, size_t ARate, int ATimeoutMs, bool* AClosed = nullptr);
// A sender that closes at once without harming its own stream: sends AData, shuts its
// sending side, then drops what still comes until the peer closes (a close with unread
// bytes would reset the stream and discard what the kernel still had to send).
void SendThenDrain(int AFd, const std::string& AData, int ATimeoutMs = 30000);
// Sends pattern bytes until no byte has gone for AStallMs; returns the count sent.
size_t FillUntilStalled(int AFd, int AStallMs = 300);
// Makes the close of AFd a reset (SO_LINGER 0).
void ResetOnClose(int AFd);
// The kernel's queues of the loopback TCP socket from ALocalPort to ARemotePort, from
// /proc/net/tcp: bytes written and not yet acknowledged, bytes received and not yet read.
struct TTcpQueues {
  bool Found = false;
  int64_t Tx = 0;
  int64_t Rx = 0;
};
TTcpQueues TcpQueues(uint16_t ALocalPort, uint16_t ARemotePort);
// Bytes waiting to be read on AFd (FIONREAD) and its own unacknowledged bytes (SIOCOUTQ).
int64_t Unread(int AFd);
int64_t Unsent(int AFd);
// Local port of a connected socket.
uint16_t LocalPortOf(int AFd);

}  // namespace Kit
