// curl as the SOCKS client: every SOCKS flavour, with and without credentials,
// multi-megabyte download and upload through the service, checked byte for byte.
#include <gtest/gtest.h>

#include "tests/support/Origin.h"
#include "tests/support/SocksTestUtil.h"

using namespace Kit;
using namespace std::chrono_literals;

namespace {

class SocksCurl : public TProxyFixture {};

struct TFlavour {
  const char* Option;
  const char* TargetHost;  // what curl names in the request
};

const TFlavour kFlavours[] = {
    {"--socks4", "127.0.0.1"},
    {"--socks4a", "localhost"},
    {"--socks5", "127.0.0.1"},
    {"--socks5-hostname", "localhost"},
};

constexpr size_t kDownload = 12 * 1024 * 1024 + 17;
constexpr size_t kUpload = 5 * 1024 * 1024 + 3;

std::vector<std::string> Curl(const char* AOption, uint16_t AProxyPort, const std::string& AUrl,
                              const std::string& ACreds) {
  std::vector<std::string> a{
      "curl", "-s", "-S", "--max-time", "60", AOption, "127.0.0.1:" + std::to_string(AProxyPort)};
  if (!ACreds.empty()) {
    a.push_back("--proxy-user");
    a.push_back(ACreds);
  }
  a.push_back(AUrl);
  return a;
}

}  // namespace

TEST_F(SocksCurl, DownloadAndUploadEveryFlavour) {
  TOrigin origin;
  TTempDir dir;
  const std::string upload = PatternBytes(kUpload);
  const std::string uploadFile = dir.File("up.bin");
  WriteFile(uploadFile, upload);
  const std::string expectedEcho = std::to_string(upload.size()) + " " + Fnv1aHex(upload);
  MakeProxy();
  Start();
  int64_t traffic = 0;
  int connections = 0;
  for (const auto& f : kFlavours) {
    SCOPED_TRACE(f.Option);
    const std::string base = "http://" + std::string(f.TargetHost) + ":" + std::to_string(origin.Port());
    const std::string out = dir.File("down.bin");
    auto args = Curl(f.Option, Port(), base + "/bytes/" + std::to_string(kDownload), "");
    args.push_back("-o");
    args.push_back(out);
    auto r = RunChild(args, 90s);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const std::string got = ReadFile(out);
    ASSERT_EQ(got.size(), kDownload);
    EXPECT_TRUE(got == PatternBytes(kDownload));
    ++connections;

    auto up = Curl(f.Option, Port(), base + "/upload", "");
    up.push_back("--data-binary");
    up.push_back("@" + uploadFile);
    auto u = RunChild(up, 90s);
    ASSERT_EQ(u.ExitCode, 0) << u.Err;
    EXPECT_EQ(u.Out, expectedEcho);
    ++connections;
    // What reached the client: the whole response (headers and body) of both requests.
    traffic += static_cast<int64_t>(kDownload) + static_cast<int64_t>(u.Out.size());
  }
  ASSERT_TRUE(WaitOnNow(0));
  EXPECT_EQ(FProxy->OnTot().Value(), connections);
  EXPECT_GT(FProxy->TrafTot().Value(), traffic);  // plus the response headers
  EXPECT_LT(FProxy->TrafTot().Value(), traffic + connections * 512);
  EXPECT_EQ(FProxy->DropTot().Value(), 0);
  EXPECT_TRUE(WaitLine(S("Exception: Connection Closed Gracefully."), connections));
  EXPECT_EQ(Count(S("Exception: Connection Closed Gracefully.")), connections);
}

TEST_F(SocksCurl, WithCredentials) {
  TOrigin origin;
  TTempDir dir;
  const std::string upload = PatternBytes(kUpload);
  const std::string uploadFile = dir.File("up.bin");
  WriteFile(uploadFile, upload);
  MakeProxy();
  FProxy->User().SetValue("alice");
  FProxy->Pass().SetValue("s3cr\xC3\xABt");  // non-ASCII: compared as the UTF-8 bytes sent
  Start();
  for (const char* opt : {"--socks5", "--socks5-hostname"}) {
    SCOPED_TRACE(opt);
    const std::string host = std::string(opt) == "--socks5" ? "127.0.0.1" : "localhost";
    const std::string base = "http://" + host + ":" + std::to_string(origin.Port());
    const std::string out = dir.File("down.bin");
    auto args = Curl(opt, Port(), base + "/bytes/" + std::to_string(kDownload), "alice:s3cr\xC3\xABt");
    args.push_back("-o");
    args.push_back(out);
    auto r = RunChild(args, 90s);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(ReadFile(out) == PatternBytes(kDownload));

    auto up = Curl(opt, Port(), base + "/upload", "alice:s3cr\xC3\xABt");
    up.push_back("-T");
    up.push_back(uploadFile);
    auto u = RunChild(up, 90s);
    ASSERT_EQ(u.ExitCode, 0) << u.Err;
    EXPECT_EQ(u.Out, std::to_string(upload.size()) + " " + Fnv1aHex(upload));
  }
  ASSERT_TRUE(WaitOnNow(0));
  int authenticated = 0;
  for (const auto& t : Texts())
    if (t.rfind(S("Authenticated: 127.0.0.1:"), 0) == 0) ++authenticated;
  EXPECT_EQ(authenticated, 4);
  EXPECT_EQ(FProxy->DropTot().Value(), 0);

  // Wrong password, no credentials, and SOCKS 4 (which cannot carry a password).
  const int before = origin.Requests();
  struct {
    const char* opt;
    const char* creds;
  } refused[] = {{"--socks5", "alice:S3CR\xC3\xABT"}, {"--socks5", ""}, {"--socks4", "alice:x"}, {"--socks4a", ""}};
  for (auto& c : refused) {
    SCOPED_TRACE(c.opt);
    auto r =
        RunChild(Curl(c.opt, Port(), "http://127.0.0.1:" + std::to_string(origin.Port()) + "/bytes/10", c.creds), 30s);
    EXPECT_NE(r.ExitCode, 0);
  }
  ASSERT_TRUE(WaitOnNow(0));
  EXPECT_EQ(origin.Requests(), before);
  // The wrong password and both SOCKS 4 requests are failed logins; no credentials at
  // all is a refused method ("Not supported"), not a login.
  EXPECT_EQ(FProxy->DropTot().Value(), 3);
  EXPECT_TRUE(WaitLine(S("Exception: Not supported")));
  EXPECT_TRUE(WaitLine(S("Exception: Invalid Login"), 3));
}
