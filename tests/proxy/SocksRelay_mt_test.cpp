// The SOCKS server on its own: the BIND time-out path, the relay's per-cycle limit and
// what happens to bytes in flight when one side closes.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/MainThread.h"
#include "proxy/SocksServer.h"
#include "tests/support/Origin.h"
#include "tests/support/SocksTestUtil.h"

using namespace Kit;
using namespace std::chrono_literals;

namespace {

// Runs the SOCKS server directly and measures its relay through callbacks. OnConnect hangs an
// OnWork callback on the client connection, which adds the reported byte count to FWritten and
// keeps the largest single count in FMaxChunk, while OnException collects messages in FErrors.
// These fields are read and written under FLock. A test sets its options first, then calls Start,
// which activates the server and returns the port it was bound to.
class SocksRelay : public ::testing::Test {
protected:
  void SetUp() override {
    MainThread::SetMainThread();
    // Port 0 lets the system choose a free port, so the number is known only after activation.
    FServer.Bindings = {TBinding{"127.0.0.1", 0, TIPVersion::IPv4}};
    FServer.OnConnect = [this](TServerContext& c) {
      c.Connection().OnWork = [this](int64_t n) {
        std::lock_guard<std::mutex> g(FLock);
        FWritten += n;
        FMaxChunk = std::max(FMaxChunk, n);
      };
    };
    FServer.OnDisconnect = [](TServerContext& c) { c.Connection().OnWork = nullptr; };
    FServer.OnException = [this](TServerContext&, const std::exception& e) {
      std::lock_guard<std::mutex> g(FLock);
      FErrors.push_back(e.what());
    };
  }
  // FServer is the first member and so is destroyed last, after FLock and FErrors. Deactivating it
  // here comes before the members that its callbacks use are gone.
  void TearDown() override { FServer.SetActive(false); }
  uint16_t Start() {
    FServer.SetActive(true);
    return FServer.BoundPort();
  }
  // Matches the whole message anywhere in the list, so an error logged before the call counts too.
  bool WaitError(const std::string& AText) {
    return PumpUntil(
        [&] {
          std::lock_guard<std::mutex> g(FLock);
          return std::find(FErrors.begin(), FErrors.end(), AText) != FErrors.end();
        },
        10s);
  }
  int64_t Written() {
    std::lock_guard<std::mutex> g(FLock);
    return FWritten;
  }
  int64_t MaxChunk() {
    std::lock_guard<std::mutex> g(FLock);
    return FMaxChunk;
  }

  TTcpServerOf<TIdSocksServer> FServer;
  std::mutex FLock;
  int64_t FWritten = 0;
  int64_t FMaxChunk = 0;
  std::vector<std::string> FErrors;
};

}  // namespace

TEST_F(SocksRelay, DefaultsKeepTheRealLimits) {
  TTcpServerOf<TIdSocksServer> s;
  EXPECT_EQ(s.ConnectTimeOut, 120000);
  EXPECT_EQ(s.BindTimeOut, 120000);
  EXPECT_EQ(s.BufferSize, 4096);
  EXPECT_TRUE(s.AllowSocks4);
  EXPECT_TRUE(s.AllowSocks5);
  EXPECT_FALSE(s.NeedsAuthentication);
  EXPECT_EQ(s.DefaultPort, 1080);
}

TEST_F(SocksRelay, BindTimeOut) {
  FServer.BindTimeOut = 300;
  const uint16_t port = Start();
  {
    TRawClient cl("127.0.0.1", port);
    cl.Send(Bytes({5, 1, 0}) + V5Request(2, 0, "0.0.0.0"));
    EXPECT_EQ(cl.Recv(2), Bytes({5, 0}));
    std::string first = cl.Recv(10);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.substr(0, 8), Bytes({5, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_NE(first.substr(8), Bytes({0, 0}));
    bool closed = false;
    EXPECT_EQ(RecvUntilClose(cl.Fd(), 5000, &closed), Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(closed);
  }
  {
    TRawClient cl("127.0.0.1", port);
    cl.Send(V4Request(2, 21, "127.0.0.1", ""));
    std::string first = cl.Recv(8);
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first.substr(0, 2), Bytes({0, 90}));
    EXPECT_EQ(first.substr(4), Bytes({0, 0, 0, 0}));
    bool closed = false;
    EXPECT_EQ(RecvUntilClose(cl.Fd(), 5000, &closed), Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(WaitError("Accept timed out."));
}

TEST_F(SocksRelay, PerCycleLimitFollowsBufferSize) {
  // 6 MiB is more than the largest limit, 4194304, so an unlimited relay could exceed it in one
  // write.
  const std::string data = PatternBytes(6 * 1024 * 1024);
  TLoopbackServer source([&](int fd) { SendAll(fd, data); });
  struct {
    int32_t buffer;
    // The limit is the buffer size held between 4096 and 4194304: 1024 is raised to 4096, 65536
    // stays, 8388608 is cut to 4194304.
    int64_t most;
  } cases[] = {{1024, 4096}, {65536, 65536}, {8388608, 4194304}};
  // The first start only finds a free port; the loop then binds that same port again for each
  // size.
  const uint16_t port = [&] {
    FServer.BufferSize = cases[0].buffer;
    return Start();
  }();
  for (auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    FServer.SetActive(false);
    FServer.BufferSize = c.buffer;
    FServer.Bindings = {TBinding{"127.0.0.1", port, TIPVersion::IPv4}};
    FServer.SetActive(true);
    {
      std::lock_guard<std::mutex> g(FLock);
      FWritten = 0;
      FMaxChunk = 0;
    }
    TRawClient cl("127.0.0.1", port);
    ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", source.Port()).substr(0, 2), Bytes({5, 0}));
    bool closed = false;
    std::string got = RecvUntilClose(cl.Fd(), 20000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got == data) << got.size();
    // An exact match also shows that the handshake replies do not pass through OnWork.
    EXPECT_EQ(Written(), static_cast<int64_t>(data.size()));
    EXPECT_LE(MaxChunk(), c.most);
    if (c.buffer == 1024) {
      EXPECT_EQ(MaxChunk(), 4096);  // the lower bound, reached
    }
  }
}

TEST_F(SocksRelay, BytesInFlightAtCloseAreForwarded) {
  // The target answers and closes at once.
  const std::string answer = PatternBytes(3 * 1024 * 1024 + 5);
  TLoopbackServer talker([&](int fd) { SendAll(fd, answer); });
  // The target reads until the client's close.
  std::mutex lock;
  std::string received;
  std::atomic<bool> done{false};
  // Declared after lock, received and done, so it is destroyed before the variables its handler
  // refers to.
  TLoopbackServer sink([&](int fd) {
    bool closed = false;
    std::string all = RecvUntilClose(fd, 20000, &closed);
    std::lock_guard<std::mutex> g(lock);
    received = all;
    done = true;
  });
  const uint16_t port = Start();
  {
    TRawClient cl("127.0.0.1", port);
    ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", talker.Port()).substr(0, 2), Bytes({5, 0}));
    bool closed = false;
    std::string got = RecvUntilClose(cl.Fd(), 20000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got == answer) << got.size();
  }
  const std::string upload = PatternBytes(2 * 1024 * 1024 + 1);
  {
    TRawClient cl("127.0.0.1", port);
    ASSERT_EQ(Socks5Connect(cl, "127.0.0.1", sink.Port()).substr(0, 2), Bytes({5, 0}));
    cl.Send(upload);
  }  // closed right after the last byte
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }, 20s));
  std::lock_guard<std::mutex> g(lock);
  EXPECT_TRUE(received == upload) << received.size();
}
