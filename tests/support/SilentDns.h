#pragma once
// Name look-ups against a name server that never answers, in a network namespace of the
// test's own: a test reruns itself inside `unshare -n -m`, where loopback is brought up,
// a UDP socket holds 127.0.0.1:53 without ever answering, and a resolv.conf naming only
// that server is bind-mounted over /etc/resolv.conf. Nothing reaches the machine's own
// name servers or network.
//
//   TEST(Suite, Name) {
//     if (!Kit::InSilentDnsNamespace()) {
//       auto run = Kit::RerunInSilentDnsNamespace();
//       if (!run.SkipReason.empty()) GTEST_SKIP() << run.SkipReason;
//       EXPECT_TRUE(run.Passed) << run.Output;
//       return;
//     }
//     Kit::TSilentDns dns(30);
//     ASSERT_EQ(dns.Error(), "");
//     ...
//   }
#include <string>

#include "platform/SocketFd.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NetTestUtil.h"

namespace Kit {

// A name that only the name server could answer.
constexpr const char* SilentDnsName = "no-answer.example";

// True in the rerun inside the namespace.
bool InSilentDnsNamespace();

struct TSilentDnsRun {
  std::string SkipReason;  // non-empty: namespaces are not allowed here, or the rerun skipped
  bool Passed = false;
  std::string Output;
};
// Reruns the current test inside the namespace and waits (pumping the main thread's
// hand-overs) at most TimeoutMs.
TSilentDnsRun RerunInSilentDnsNamespace(int TimeoutMs = 120000);

// Inside the namespace: the silent name server, each query given up after TimeoutSec.
class TSilentDns {
public:
  explicit TSilentDns(int TimeoutSec);
  ~TSilentDns();
  TSilentDns(const TSilentDns&) = delete;
  TSilentDns& operator=(const TSilentDns&) = delete;
  const std::string& Error() const { return FError; }

private:
  std::string FError;
  bool FMounted = false;
  TSocketFd FUdp;
  TTempDir FDir;
};

}  // namespace Kit

// First statement of a test body that must run in the namespace: outside it, the test
// reruns itself there and reports that run (or skips where namespaces are refused).
#define RERUN_IN_SILENT_DNS_NAMESPACE()                          \
  if (!Kit::InSilentDnsNamespace()) {                            \
    auto run = Kit::RerunInSilentDnsNamespace();                 \
    if (!run.SkipReason.empty()) GTEST_SKIP() << run.SkipReason; \
    EXPECT_TRUE(run.Passed) << run.Output;                       \
    return;                                                      \
  }
