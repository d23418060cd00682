/*
 * Starts the running test again as a child process under unshare, and in that child sets up the
 * name server it asks. The parent side runs this same program with a filter for the one test and
 * reads the verdict from the child's output and exit code. The child knows itself by an
 * environment variable. There TSilentDns works in a fixed order, loopback, port, file, mount, and
 * stops at the first failed step it checks, which Error() then describes.
 */
#include "tests/support/SilentDns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Kit {

namespace {
constexpr const char* ChildVariable = "QUILLMOR_SILENT_DNS_RERUN";
}

bool InSilentDnsNamespace() { return std::getenv(ChildVariable) != nullptr; }

TSilentDnsRun RerunInSilentDnsNamespace(int TimeoutMs) {
  TSilentDnsRun run;
  // Tried first with a command that does nothing, so that a refusal becomes a skip and not a
  // failed rerun.
  auto probe = RunChild({"unshare", "-n", "-m", "true"}, std::chrono::seconds(10));
  if (probe.ExitCode != 0) {
    run.SkipReason = "network and mount namespaces are not allowed here (unshare -n -m: " + probe.Err + ")";
    return run;
  }
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    run.SkipReason = "cannot find this test program (/proc/self/exe)";
    return run;
  }
  // readlink writes no terminator, which is why one byte of exe was held back.
  exe[n] = '\0';
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  auto r =
      RunChild({"env", std::string(ChildVariable) + "=1", "unshare", "-n", "-m", "--", exe, filter, "--gtest_color=no"},
               std::chrono::milliseconds(TimeoutMs));
  run.Output = r.Out + r.Err;
  // Looked at before the exit code: googletest exits with 0 after a skip too.
  if (run.Output.find("[  SKIPPED ]") != std::string::npos) {
    run.SkipReason = "inside the namespace: " + run.Output;
    return run;
  }
  // The OK line is asked for as well, since an exit code of 0 doesn't show that the filter matched
  // a test.
  run.Passed = r.ExitCode == 0 && run.Output.find("[       OK ]") != std::string::npos;
  if (r.ExitCode < 0) run.Output += "\n(killed after " + std::to_string(TimeoutMs) + " ms)";
  return run;
}

TSilentDns::TSilentDns(int TimeoutSec) {
  // Reads errno, so it must run right after the call that failed.
  auto fail = [this](const std::string& AWhat) { FError = AWhat + ": " + std::strerror(errno); };
  // A new network namespace starts with its loopback down.
  TSocketFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(ctl.Get(), SIOCGIFFLAGS, &ifr) != 0) {
    fail("SIOCGIFFLAGS lo");
    return;
  }
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(ctl.Get(), SIOCSIFFLAGS, &ifr) != 0) {
    fail("SIOCSIFFLAGS lo");
    return;
  }
  // Held and never read: every query goes unanswered (no port-unreachable either).
  FUdp.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(FUdp.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fail("bind 127.0.0.1:53");
    return;
  }
  const std::string conf = FDir.File("resolv.conf");
  {
    std::ofstream f(conf);
    f << "nameserver 127.0.0.1\noptions timeout:" << TimeoutSec << " attempts:1\n";
  }
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    fail("bind mount over /etc/resolv.conf");
    return;
  }
  // Set last, so the destructor detaches just a mount this object made.
  FMounted = true;
}

// The file goes with the folder: the next server of this process mounts its own.
TSilentDns::~TSilentDns() {
  if (FMounted) ::umount2("/etc/resolv.conf", MNT_DETACH);
}

}  // namespace Kit
