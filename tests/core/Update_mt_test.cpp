// The update check against a loopback HTTPS server (python3 http.server + ssl with a
// certificate made by the openssl tool). Nothing here leaves the machine.
#include "core/Update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/Log.h"
#include "core/MemoryMainForm.h"
#include "core/UlvoBase.h"
#include "platform/MainThread.h"
#include "support/MapperTestUtil.h"
#include "support/NetTestUtil.h"

namespace {

using namespace std::chrono_literals;
using Kit::ReadFile;
using Kit::TChild;

// Serves /version.ver over HTTPS by the mode in argv; records every request (request
// line and headers, in order) as one JSON line in requests.log.
const char* const ServerScript = R"PY(
import http.server, ssl, sys, json, gzip, zlib, threading, os
mode, cert, key, outdir = sys.argv[1:5]
lock = threading.Lock()
log = open(os.path.join(outdir, 'requests.log'), 'a')
ports = {}

def arg(i):
    parts = mode.split(':')
    return bytes.fromhex(parts[i]) if len(parts) > i else b''

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a):
        pass
    def reply(self, code, body=b'', extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        rec = {'scheme': self.server.scheme, 'line': self.requestline,
               'headers': [[k, v] for k, v in self.headers.items()]}
        with lock:
            log.write(json.dumps(rec) + '\n')
            log.flush()
        kind = mode.split(':')[0]
        tls = 'https://127.0.0.1:%d' % ports['https']
        if self.path == '/final':
            return self.reply(200, arg(1))
        if self.path == '/second':
            return self.reply(302, b'', [('Location', tls + '/final')])
        if kind == 'body':
            self.reply(200, arg(1))
        elif kind == 'gzip':
            self.reply(200, gzip.compress(arg(1)), [('Content-Encoding', 'gzip')])
        elif kind == 'deflate':
            self.reply(200, zlib.compress(arg(1)), [('Content-Encoding', 'deflate')])
        elif kind == 'redirect':
            self.reply(302, b'', [('Location', tls + '/final'), ('Set-Cookie', 'sid=42; Path=/')])
        elif kind == 'redirect-twice':
            self.reply(302, b'', [('Location', tls + '/second')])
        elif kind == 'redirect-http':
            self.reply(302, b'', [('Location', 'http://127.0.0.1:%d/final' % ports['http'])])
        elif kind == 'status':
            self.reply(int(mode.split(':')[2]), arg(1))
        elif kind == 'stall':
            threading.Event().wait(60)
        elif kind == 'slow':
            threading.Event().wait(1.0)
            self.reply(200, arg(1))
        elif kind == 'big':
            n = int(mode.split(':')[1])
            self.reply(200, gzip.compress(b'0' * n), [('Content-Encoding', 'gzip')])
        else:
            self.reply(500)

def serve(scheme):
    srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
    srv.scheme = scheme
    if scheme == 'https':
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    ports[scheme] = srv.server_address[1]
    return srv

servers = [serve('https'), serve('http')]
for s in servers:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print('PORTS %d %d' % (ports['https'], ports['http']), flush=True)
threading.Event().wait(120)
)PY";

// The script splits its mode at ":" and decodes the body with bytes.fromhex. Hex keeps colons,
// line breaks and non-ASCII bytes of a body out of that split and out of the command line: "0.0"
// becomes "302e30".
std::string Hex(const std::string& S) {
  static const char* d = "0123456789abcdef";
  std::string r;
  // Unsigned, because a byte above 0x7F could otherwise be negative and c >> 4 would index before
  // the table.
  for (unsigned char c : S) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

class UpdateCheck : public testing::Test {
protected:
  void SetUp() override {
    MainThread::SetMainThread();
    TChild openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", FDir.Path() + "/key.pem", "-out", FDir.Path() + "/cert.pem", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(openssl.WaitExit(30s));
    ASSERT_EQ(openssl.ExitCode(), 0) << openssl.Output();
    std::ofstream(FDir.Path() + "/server.py") << ServerScript;
    SetMainForm(&FForm);
    FSavedUpdate = Core().FUpdate;
  }
  void TearDown() override {
    FServer.Kill();
    SetUpdateEndpointForTests("", "");
    SetMainForm(nullptr);
    Core().FUpdate = FSavedUpdate;
  }

  // Starts the server in the given mode; endpoint and trust anchor point at it.
  void Serve(const std::string& AMode, bool ATrust = true) {
    FServer = TChild({"python3", FDir.Path() + "/server.py", AMode, FDir.Path() + "/cert.pem", FDir.Path() + "/key.pem",
                      FDir.Path()});
    ASSERT_TRUE(FServer.WaitOutput("PORTS ", 20s)) << FServer.Output();
    std::istringstream in(FServer.Output().substr(FServer.Output().find("PORTS ") + 6));
    in >> FHttpsPort >> FHttpPort;
    SetUpdateEndpointForTests("127.0.0.1:" + std::to_string(FHttpsPort), ATrust ? FDir.Path() + "/cert.pem" : "");
  }

  // Requests as the server recorded them, one JSON line each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> r;
    std::istringstream in(ReadFile(FDir.Path() + "/requests.log"));
    for (std::string line; std::getline(in, line);) r.push_back(line);
    return r;
  }

  // Runs the request on a helper thread as CheckUpdate does, pumping meanwhile.
  bool Request(std::string& ABody) {
    bool ok = false;
    EXPECT_TRUE(Kit::RunPumping([&] { ok = UpdateRequest(UpdateUrl(), ABody); }, 60s));
    return ok;
  }

  std::vector<std::string> NewVersionLines() const { return Kit::LinesWith(FForm.LogLines(), "[Main] New version "); }

  Kit::TTempDir FDir;
  TChild FServer;
  int FHttpsPort = 0;
  int FHttpPort = 0;
  TMemoryMainForm FForm;
  TDateTime FSavedUpdate{};
};

TEST_F(UpdateCheck, SendsExactlyTheExpectedRequest) {
  Serve("body:" + Hex("0.0.6.0"));
  std::string body;
  ASSERT_TRUE(Request(body));
  EXPECT_EQ(body, "0.0.6.0");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string host = "127.0.0.1:" + std::to_string(FHttpsPort);
  // Comparing the whole record fixes the order and spelling of the headers and also shows that no
  // further header is sent. The blanks after ":" and "," are those json.dumps writes by default.
  EXPECT_EQ(reqs[0], "{\"scheme\": \"https\", \"line\": \"GET /version.ver HTTP/1.1\", \"headers\": [[\"Host\", \"" +
                         host +
                         "\"], [\"User-Agent\", \"QuillmorDemo/0.0.5.0\"], [\"Accept-Encoding\", \"gzip, deflate\"], "
                         "[\"Accept\", \"*/*\"]]}");
}

TEST_F(UpdateCheck, InflatesGzipAndDeflateBodies) {
  // The server builds the deflate body with zlib.compress, that is with the zlib header and
  // checksum, which is what HTTP means by "deflate".
  for (const char* kind : {"gzip", "deflate"}) {
    Serve(std::string(kind) + ":" + Hex("0.0.7.1"));
    std::string body;
    EXPECT_TRUE(Request(body)) << kind;
    EXPECT_EQ(body, "0.0.7.1") << kind;
    FServer.Kill();
  }
}

TEST_F(UpdateCheck, FollowsOneHttpsRedirectWithoutCookies) {
  Serve("redirect:" + Hex("0.0.8.0"));
  std::string body;
  ASSERT_TRUE(Request(body));
  EXPECT_EQ(body, "0.0.8.0");
  auto reqs = Requests();
  // The first record is the request answered with 302, the second the one for its target.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].find("GET /final HTTP/1.1"), std::string::npos) << reqs[1];
  // The cookie set by the redirect is not kept.
  EXPECT_EQ(reqs[1].find("Cookie"), std::string::npos) << reqs[1];
  EXPECT_EQ(reqs[1].find("sid=42"), std::string::npos) << reqs[1];
}

TEST_F(UpdateCheck, RefusesASecondRedirectAndPlainHttp) {
  for (const char* mode : {"redirect-twice", "redirect-http"}) {
    Serve(std::string(mode) + ":" + Hex("0.0.9.0"));
    std::string body = "junk";
    EXPECT_FALSE(Request(body)) << mode;
    EXPECT_EQ(body, "") << mode;
    for (const std::string& r : Requests()) {
      EXPECT_EQ(r.find("\"scheme\": \"http\""), std::string::npos) << mode << ": " << r;
      EXPECT_EQ(r.find("/final"), std::string::npos) << mode << ": " << r;
    }
    FServer.Kill();
    std::remove((FDir.Path() + "/requests.log").c_str());
  }
}

TEST_F(UpdateCheck, ErrorStatusCountsAsFailure) {
  // The replies carry a valid version as body, which must be dropped all the same. The 302 has no
  // Location, so there is nothing to follow and it counts as an error.
  for (const char* code : {"404", "500", "302"}) {
    Serve("status:" + Hex("0.0.6.0") + ":" + code);
    std::string body;
    EXPECT_FALSE(Request(body)) << code;
    EXPECT_EQ(body, "") << code;
    FServer.Kill();
  }
}

TEST_F(UpdateCheck, BodyLimitIs64KiBAfterDecoding) {
  // The server sends 65536 zeros gzipped to a tiny reply, so a limit on the bytes received would
  // not notice one byte more. It has to count the decoded size: 65536 passes, 65537 fails.
  Serve("big:65536");
  std::string body;
  EXPECT_TRUE(Request(body));
  EXPECT_EQ(body.size(), 65536u);
  FServer.Kill();
  Serve("big:65537");
  // body still holds the 65536 zeros of the first request, so the next check also proves it is
  // emptied.
  EXPECT_FALSE(Request(body));
  EXPECT_EQ(body, "");
}

TEST_F(UpdateCheck, VerifiesTheServerCertificate) {
  Serve("body:" + Hex("0.0.6.0"), /*ATrust=*/false);
  std::string body;
  EXPECT_FALSE(Request(body));
  Core().FUpdate = TDateTime{};
  CheckUpdate();
  EXPECT_TRUE(NewVersionLines().empty());
}

TEST_F(UpdateCheck, AServerThatNeverAnswersTimesOut) {
  Serve("stall");
  std::string body;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Request(body));
  auto took = std::chrono::steady_clock::now() - t0;
  // The response time-out is 20 s of silence.
  EXPECT_GE(took, 18s);
  // The upper bound allows for a slow machine but stays below the 60 s after which the server's
  // handler gives up waiting by itself.
  EXPECT_LT(took, 45s);
}

TEST_F(UpdateCheck, NoServerIsSilent) {
  Serve("body:" + Hex("0.0.6.0"));
  FServer.Kill();
  Core().FUpdate = TDateTime{};
  CheckUpdate();
  EXPECT_TRUE(FForm.LogLines().empty());
  EXPECT_LT(std::chrono::system_clock::now() - Core().FUpdate, 60s);  // the period restarts all the same
}

struct BodyCase {
  std::string Body;
  bool Logged;
};

TEST_F(UpdateCheck, LogsOnlyAnotherVersionOfSevenCharactersOrMore) {
  const BodyCase cases[] = {
      {"0.0.6.0", true},   {"0.0.5.0", false}, {"1.0", false},    {"", false},
      {"0.0.5.0\n", true}, {"0.0.5.1", true},  {"abcdefg", true}, {"äöüßéè", false},  // 6 characters, 12 bytes
  };
  for (const BodyCase& c : cases) {
    Serve("body:" + Hex(c.Body));
    size_t before = NewVersionLines().size();
    Core().FUpdate = TDateTime{};
    CheckUpdate();
    auto lines = NewVersionLines();
    if (c.Logged) {
      ASSERT_EQ(lines.size(), before + 1) << c.Body;
      // The log turns control characters into U+FFFD, so the body cannot split the line.
      std::string expected = "[Main] New version " + CleanLogText(c.Body) +
                             " is available, please contact developer for update request: " + ContactAddress;
      const std::string& got = lines.back();
      ASSERT_GE(got.size(), expected.size());
      EXPECT_EQ(got.substr(got.size() - expected.size()), expected);
      EXPECT_EQ(got[0], '[');
    } else {
      EXPECT_EQ(lines.size(), before) << c.Body;
    }
    FServer.Kill();
  }
}

TEST_F(UpdateCheck, AsksAtMostOnceIn1440Minutes) {
  using std::chrono::minutes;
  Serve("body:" + Hex("0.0.6.0"));
  Core().FUpdate = TDateTime{};  // program start: the first tick asks at once
  CheckUpdate();
  EXPECT_EQ(Requests().size(), 1u);
  CheckUpdate();  // the next tick: nothing
  EXPECT_EQ(Requests().size(), 1u);

  Core().FUpdate = std::chrono::system_clock::now() - minutes(1439);
  CheckUpdate();
  EXPECT_EQ(Requests().size(), 1u);
  Core().FUpdate = std::chrono::system_clock::now() - minutes(1440) - std::chrono::seconds(1);
  CheckUpdate();
  EXPECT_EQ(Requests().size(), 2u);
  // The clock set back by a day: the difference counts without sign.
  Core().FUpdate = std::chrono::system_clock::now() + minutes(1441);
  CheckUpdate();
  EXPECT_EQ(Requests().size(), 3u);
  Core().FUpdate = std::chrono::system_clock::now() + minutes(1400);
  CheckUpdate();
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(NewVersionLines().size(), 3u);
}

TEST_F(UpdateCheck, MainThreadRunsHandOversWhileTheRequestRuns) {
  // The server answers after a second; a worker that logs meanwhile must get through.
  Serve("slow:" + Hex("0.0.6.0"));
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::thread worker([&] {
    while (!stop.load()) {
      LogLine("[Worker] tick");
      ++logged;
      std::this_thread::sleep_for(5ms);
    }
  });
  Core().FUpdate = TDateTime{};
  auto t0 = std::chrono::steady_clock::now();
  CheckUpdate();
  auto took = std::chrono::steady_clock::now() - t0;
  int during = logged.load();
  stop = true;
  EXPECT_TRUE(Kit::RunPumping([&] { worker.join(); }, 10s));
  EXPECT_GE(took, 900ms);
  EXPECT_GT(during, 20);
  EXPECT_EQ(NewVersionLines().size(), 1u);
}

TEST(UpdateUrl, BuildSettingUnlessATestEndpointIsSet) {
  SetUpdateEndpointForTests("", "");
  EXPECT_EQ(UpdateUrl(), std::string("https://") + UpdateHost + "/version.ver");
  SetUpdateEndpointForTests("127.0.0.1:4443", "/x.pem");
  EXPECT_EQ(UpdateUrl(), "https://127.0.0.1:4443/version.ver");
  // The endpoint outlives the test and no fixture clears it here.
  SetUpdateEndpointForTests("", "");
}

}  // namespace
