#include "tests/support/HttpTestUtil.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/MainForm.h"
#include "core/UlvoBase.h"
#include "proxy/HTTPProxyServer.h"
#include "tests/support/RawClient.h"

namespace Kit {

namespace {

std::string Lower(std::string S) {
  for (auto& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

// Content-Length of a head, 0 when absent.
size_t LengthOf(const std::string& AHead) {
  std::string l = Lower(AHead);
  size_t p = l.find("\r\ncontent-length:");
  // 17 is the length of the search text: 2 for the line break, 15 for "content-length:". strtoull
  // skips the blanks after it and stops at the line's end.
  return p == std::string::npos ? 0 : std::strtoull(l.c_str() + p + 17, nullptr, 10);
}

// Appends what arrives within ATimeoutMs; false on close, error or time-out. On the main
// thread it keeps running hand-overs while it waits (the proxy's threads log through them).
bool RecvMore(int AFd, std::string& AInto, int ATimeoutMs) {
  pollfd p{AFd, POLLIN, 0};
  if (PumpPoll(&p, 1, ATimeoutMs) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(AFd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  AInto.append(buf, size_t(n));
  return true;
}

}  // namespace

// An empty TReply tests false, so an origin made without a reply uses DefaultReply and FReply is
// callable in Serve.
TRecordingOrigin::TRecordingOrigin(TReply AReply, const std::string& AHost)
    : FReply(AReply ? std::move(AReply) : TReply(DefaultReply)), FServer([this](int Fd) { Serve(Fd); }, AHost) {}

std::string TRecordingOrigin::DefaultReply(const std::string& ARequest) {
  size_t p1 = ARequest.find(' ');
  // The path lies between the first two spaces: in "GET /bytes/10 HTTP/1.1" they are at 3 and 13,
  // which gives the 9 characters "/bytes/10" and so a body of 10 bytes.
  std::string path = ARequest.substr(p1 + 1, ARequest.find(' ', p1 + 1) - p1 - 1);
  std::string body = path.rfind("/bytes/", 0) == 0 ? PatternBytes(std::strtoull(path.c_str() + 7, nullptr, 10)) : "ok";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void TRecordingOrigin::Serve(int AFd) {
  std::string in;
  size_t headEnd;
  // A connection that closes, stays silent for 30 s or passes 64 MiB before its head is complete
  // ends here, neither recorded nor answered.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
    if (!RecvMore(AFd, in, 30000) || in.size() > (64u << 20)) return;
  // Total size of the request: with the empty line found at 60 and a Content-Length of 5, it is 60
  // + 4 + 5 = 69.
  size_t want = headEnd + 4 + LengthOf(in.substr(0, headEnd + 2));
  // A body cut short by a close or by 30 s of silence is still recorded, and answered unless Hang
  // is set.
  while (in.size() < want)
    if (!RecvMore(AFd, in, 30000)) break;
  {
    std::lock_guard<std::mutex> g(FLock);
    FReceived.push_back(in);
  }
  // Checked after recording, so a hanging request already shows in Received. The wait ends when
  // the peer closes, on an error, or after 60 s without data.
  if (Hang) {
    ++Hanging;
    std::string ignore;
    while (RecvMore(AFd, ignore, 60000)) ignore.clear();
    --Hanging;
    return;
  }
  SendAll(AFd, FReply(in));
}

std::vector<std::string> TRecordingOrigin::Received() const {
  std::lock_guard<std::mutex> g(FLock);
  return FReceived;
}

std::string TRecordingOrigin::Last() const {
  std::lock_guard<std::mutex> g(FLock);
  return FReceived.empty() ? std::string() : FReceived.back();
}

TExchange RecvAll(int AFd, int ATimeoutMs) {
  TExchange r;
  r.Bytes = RecvUntilClose(AFd, ATimeoutMs, &r.Closed);
  return r;
}

std::string RecvCount(int AFd, size_t ACount, int ATimeoutMs) { return RecvExact(AFd, ACount, ATimeoutMs); }

std::string HeadOf(const std::string& AResponse) {
  size_t p = AResponse.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : AResponse.substr(0, p + 4);
}

std::string HeaderValue(const std::string& AHead, const std::string& AName) {
  std::string l = Lower(AHead);
  // The line break in front and the colon behind make only a whole name match: "Length" does not
  // find "Content-Length". Lowering keeps every position, so p also fits AHead, and the value
  // keeps its case.
  std::string key = "\r\n" + Lower(AName) + ":";
  size_t p = l.find(key);
  if (p == std::string::npos) return {};
  size_t start = p + key.size();
  size_t end = AHead.find("\r\n", start);
  std::string v = AHead.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// ATimeoutMs limits each single read, not the whole response as in RecvAll. On a close or time-out
// the part received so far is returned, so a caller must check for completeness itself.
std::string ReadResponse(int AFd, int ATimeoutMs) {
  std::string in;
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
    if (!RecvMore(AFd, in, ATimeoutMs)) return in;
  std::string head = in.substr(0, headEnd + 4);
  // Without a length the body ends only at the close, so a connection kept open costs one full
  // time-out here.
  if (Lower(head).find("\r\ncontent-length:") == std::string::npos) {
    while (RecvMore(AFd, in, ATimeoutMs)) {
    }
    return in;
  }
  size_t want = headEnd + 4 + LengthOf(head);
  while (in.size() < want)
    if (!RecvMore(AFd, in, ATimeoutMs)) break;
  return in;
}

void THttpFixture::SetUp() {
  TProxyFixture::SetUp();
  FForm->SetOption(TOption::HTTPS, true);
  FForm->SetOption(TOption::Error, true);
}

void THttpFixture::TearDown() {
  // The setting is static and would otherwise carry a test's CA file into the next test.
  TIdHTTPProxyServer::DefaultOriginCAFile.clear();
  TProxyFixture::TearDown();
}

TProxyServer& THttpFixture::MakeHttp(const std::string& AHost) {
  TProxyServer& p = MakeProxy(AHost);
  p.IsHTTP().SetValue(true);
  return p;
}

std::string THttpFixture::WaitPrefix(const std::string& APrefix, std::chrono::milliseconds ATimeout) {
  std::string found;
  // Each round scans the texts from the first one, so a match logged before this call counts, and
  // the earliest match is returned.
  PumpUntil(
      [&] {
        for (const auto& t : Texts())
          if (t.rfind(APrefix, 0) == 0) {
            found = t;
            return true;
          }
        return false;
      },
      ATimeout);
  return found;
}

TChildResult THttpFixture::Curl(std::vector<std::string> AArgs, std::chrono::seconds AMaxTime) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", std::to_string(AMaxTime.count())};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  return RunChild(argv, AMaxTime + std::chrono::seconds(5));
}

bool MakeTestCA(const std::string& ADir) {
  auto run = [](std::vector<std::string> A) { return RunChild(A, std::chrono::seconds(30)).ExitCode == 0; };
  WriteFile(ADir + "/ext.cnf", "subjectAltName=DNS:localhost\n");
  // The order matters: the last command signs server.csr with the CA files, all made by the two
  // before it, and && stops at the first failure. Keys have no passphrase; both certificates last
  // 2 days.
  return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", ADir + "/ca.key", "-out", ADir + "/ca.crt", "-subj", "/CN=Quillmor Test CA", "-days", "2"}) &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              ADir + "/server.key", "-out", ADir + "/server.csr", "-subj", "/CN=localhost"}) &&
         run({"openssl", "x509", "-req", "-in", ADir + "/server.csr", "-CA", ADir + "/ca.crt", "-CAkey",
              ADir + "/ca.key", "-CAcreateserial", "-out", ADir + "/server.crt", "-days", "2", "-extfile",
              ADir + "/ext.cnf"});
}

}  // namespace Kit
