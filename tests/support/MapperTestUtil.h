#pragma once
// Helpers for the port mapper tests: the Python remote peer, waits for a listening socket
// (a child's own), and counts in log texts.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/NetTestUtil.h"

namespace Kit {

// python3 MapperRemote.py <Args...>
TChild RunRemote(const std::vector<std::string>& Args);

// Pumps until some process listens on TCP port Port of loopback/any (from /proc/net/tcp*).
bool WaitListening(int Port, std::chrono::milliseconds Timeout);
// The same, but the listener must be Child's own: another program on that port does not count.
bool WaitListening(const TChild& Child, int Port, std::chrono::milliseconds Timeout);

// How often Needle occurs in Text.
size_t CountOf(const std::string& Text, const std::string& Needle);

// Output lines that contain Text, in order.
std::vector<std::string> LinesWith(const std::vector<std::string>& Lines, const std::string& Text);

}  // namespace Kit
