#include "tests/support/HttpTestUtil.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/UlvoBase.h"
#include "platform/MainForm.h"
#include "platform/MainThread.h"
#include "proxy/HTTPProxyServer.h"

namespace HttpTest {

using namespace TestNet;

namespace {

std::string Lower(std::string S) {
  for (auto& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// Content-Length of a head, 0 when absent.
size_t LengthOf(const std::string& AHead) {
  std::string L = Lower(AHead);
  size_t P = L.find("\r\ncontent-length:");
  return P == std::string::npos ? 0 : std::strtoull(L.c_str() + P + 17, nullptr, 10);
}

// Appends what arrives within ATimeoutMs; false on close, error or time-out. On the main
// thread it keeps running hand-overs while it waits (the proxy's threads log through them).
bool RecvMore(int AFd, std::string& AInto, int ATimeoutMs) {
  pollfd P{AFd, POLLIN, 0};
  if (MainThread::IsMainThread()) {
    int Left = ATimeoutMs;
    for (;;) {
      MainThread::RunPending();
      int Slice = std::min(Left, 20);
      int R = ::poll(&P, 1, Slice);
      if (R < 0) return false;
      if (R > 0) break;
      Left -= Slice;
      if (Left <= 0) return false;
    }
  } else if (::poll(&P, 1, ATimeoutMs) <= 0) {
    return false;
  }
  char Buf[65536];
  ssize_t N = ::recv(AFd, Buf, sizeof Buf, 0);
  if (N <= 0) return false;
  AInto.append(Buf, size_t(N));
  return true;
}

}  // namespace

TRecordingOrigin::TRecordingOrigin(TReply AReply, const std::string& AHost)
    : FReply(AReply ? std::move(AReply) : TReply(DefaultReply)), FServer([this](int Fd) { Serve(Fd); }, AHost) {}

std::string TRecordingOrigin::DefaultReply(const std::string& ARequest) {
  size_t P1 = ARequest.find(' ');
  std::string Path = ARequest.substr(P1 + 1, ARequest.find(' ', P1 + 1) - P1 - 1);
  std::string Body = Path.rfind("/bytes/", 0) == 0 ? PatternBytes(std::strtoull(Path.c_str() + 7, nullptr, 10)) : "ok";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
}

void TRecordingOrigin::Serve(int AFd) {
  std::string In;
  size_t HeadEnd;
  while ((HeadEnd = In.find("\r\n\r\n")) == std::string::npos)
    if (!RecvMore(AFd, In, 30000) || In.size() > (64u << 20)) return;
  size_t Want = HeadEnd + 4 + LengthOf(In.substr(0, HeadEnd + 2));
  while (In.size() < Want)
    if (!RecvMore(AFd, In, 30000)) break;
  {
    std::lock_guard<std::mutex> G(FLock);
    FReceived.push_back(In);
  }
  if (Hang) {
    ++Hanging;
    std::string Ignore;
    while (RecvMore(AFd, Ignore, 60000)) Ignore.clear();
    --Hanging;
    return;
  }
  SendAll(AFd, FReply(In));
}

std::vector<std::string> TRecordingOrigin::Received() const {
  std::lock_guard<std::mutex> G(FLock);
  return FReceived;
}

std::string TRecordingOrigin::Last() const {
  std::lock_guard<std::mutex> G(FLock);
  return FReceived.empty() ? std::string() : FReceived.back();
}

TExchange RecvAll(int AFd, int ATimeoutMs) {
  TExchange R;
  auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    int Left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
    if (Left <= 0) return R;
    size_t Before = R.Bytes.size();
    if (!RecvMore(AFd, R.Bytes, Left)) {
      if (R.Bytes.size() == Before) {
        // Closed or timed out: tell them apart with a last look.
        pollfd P{AFd, POLLIN, 0};
        char C;
        R.Closed = ::poll(&P, 1, 0) > 0 && ::recv(AFd, &C, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
      }
      return R;
    }
  }
}

std::string RecvCount(int AFd, size_t ACount, int ATimeoutMs) {
  std::string R;
  auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (R.size() < ACount) {
    int Left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(End - std::chrono::steady_clock::now()).count());
    if (Left <= 0 || !RecvMore(AFd, R, Left)) break;
  }
  return R;
}

std::string HeadOf(const std::string& AResponse) {
  size_t P = AResponse.find("\r\n\r\n");
  return P == std::string::npos ? std::string() : AResponse.substr(0, P + 4);
}

std::string HeaderValue(const std::string& AHead, const std::string& AName) {
  std::string L = Lower(AHead);
  std::string Key = "\r\n" + Lower(AName) + ":";
  size_t P = L.find(Key);
  if (P == std::string::npos) return {};
  size_t Start = P + Key.size();
  size_t End = AHead.find("\r\n", Start);
  std::string V = AHead.substr(Start, End - Start);
  while (!V.empty() && V.front() == ' ') V.erase(0, 1);
  while (!V.empty() && V.back() == ' ') V.pop_back();
  return V;
}

std::string ReadResponse(int AFd, int ATimeoutMs) {
  std::string In;
  size_t HeadEnd;
  while ((HeadEnd = In.find("\r\n\r\n")) == std::string::npos)
    if (!RecvMore(AFd, In, ATimeoutMs)) return In;
  std::string Head = In.substr(0, HeadEnd + 4);
  if (Lower(Head).find("\r\ncontent-length:") == std::string::npos) {
    while (RecvMore(AFd, In, ATimeoutMs)) {
    }
    return In;
  }
  size_t Want = HeadEnd + 4 + LengthOf(Head);
  while (In.size() < Want)
    if (!RecvMore(AFd, In, ATimeoutMs)) break;
  return In;
}

void THttpFixture::SetUp() {
  TProxyFixture::SetUp();
  FForm->SetOption(TOption::HTTPS, true);
  FForm->SetOption(TOption::Error, true);
}

void THttpFixture::TearDown() {
  TIdHTTPProxyServer::DefaultOriginCAFile.clear();
  TProxyFixture::TearDown();
}

TProxyServer& THttpFixture::MakeHttp(const std::string& AHost) {
  TProxyServer& P = MakeProxy(AHost);
  P.IsHTTP().SetValue(true);
  return P;
}

std::string THttpFixture::WaitPrefix(const std::string& APrefix, std::chrono::milliseconds ATimeout) {
  std::string Found;
  PumpUntil(
      [&] {
        for (const auto& T : Texts())
          if (T.rfind(APrefix, 0) == 0) {
            Found = T;
            return true;
          }
        return false;
      },
      ATimeout);
  return Found;
}

TChildResult THttpFixture::Curl(std::vector<std::string> AArgs) {
  std::vector<std::string> Argv = {"curl", "-s", "-S", "--max-time", "15"};
  Argv.insert(Argv.end(), AArgs.begin(), AArgs.end());
  return RunChild(Argv, std::chrono::seconds(20));
}

bool MakeTestCA(const std::string& ADir) {
  auto Run = [](std::vector<std::string> A) { return RunChild(A, std::chrono::seconds(30)).ExitCode == 0; };
  WriteFile(ADir + "/ext.cnf", "subjectAltName=DNS:localhost\n");
  return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", ADir + "/ca.key", "-out", ADir + "/ca.crt", "-subj", "/CN=Quillmor Test CA", "-days", "2"}) &&
         Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              ADir + "/server.key", "-out", ADir + "/server.csr", "-subj", "/CN=localhost"}) &&
         Run({"openssl", "x509", "-req", "-in", ADir + "/server.csr", "-CA", ADir + "/ca.crt", "-CAkey",
              ADir + "/ca.key", "-CAcreateserial", "-out", ADir + "/server.crt", "-days", "2", "-extfile",
              ADir + "/ext.cnf"});
}

}  // namespace HttpTest
