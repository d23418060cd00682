#pragma once
// Gives memory back to the system once the load has fallen. After a burst of connections
// the C library's allocator keeps what they freed (hundreds of MiB after ten thousand
// relays); a trim returns it. The trim runs on a helper thread of its own, at most once a
// second, when the open connections of all servers have fallen to LowConnections after a
// burst (more than LowConnections open at once, or BurstCloses closed, since the last
// trim), and while a large burst ends, each time it has fallen to half of what was open
// at the last trim (from FallingFrom on). A connection's thread only counts and at most
// starts the helper, which ends once nothing is due.
#include <cstddef>

namespace MemoryTrim {

constexpr size_t LowConnections = 16;
constexpr size_t BurstCloses = 1000;
constexpr size_t FallingFrom = 256;

// Connection threads of every server: one connection taken on, one done with.
void ConnectionOpened();
void ConnectionClosed();

// For tests: connections open now, and trims made since the start.
size_t OpenConnections();
size_t TrimCount();

}  // namespace MemoryTrim
