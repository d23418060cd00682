// Outbound TLS of a port mapper against `openssl s_server` at fixed protocol versions:
// which security levels connect, which fail, the client certificate offered, and plain
// TCP again after a TLS run or without a usable certificate.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Cert.h"
#include "support/MapperFixture.h"

using namespace std::chrono_literals;
using namespace Kit;
using Strings = std::vector<std::string>;

class TPortMapperTlsTest : public TMapperFixture {
protected:
  void SetUp() override {
    TMapperFixture::SetUp();
    TChild req({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "remote.key", "-out",
                "remote.crt", "-days", "2", "-subj", "/CN=remote"});
    ASSERT_TRUE(req.WaitExit(60s));
    ASSERT_EQ(req.ExitCode(), 0) << req.Output();
  }

  // s_server asking for a client certificate; prints what it receives.
  TChild TlsRemote(int APort, const std::string& AVersionFlag) {
    std::vector<std::string> argv{"openssl", "s_server",   "-accept", std::to_string(APort),
                                  "-cert",   "remote.crt", "-key",    "remote.key",
                                  "-verify", "1",          "-brief"};
    if (!AVersionFlag.empty()) argv.push_back(AVersionFlag);
    return TChild(argv);
  }

  // Connects through the mapper, sends AText and waits until the connection closes or
  // AWaitMs passes; true when it was closed.
  bool SendThrough(int AOwn, const std::string& AText, int AWaitMs) {
    bool closed = false;
    RunPumping(
        [&] {
          int fd = ConnectTcp("127.0.0.1", AOwn);
          ASSERT_GE(fd, 0);
          SendAll(fd, AText);
          closed = WaitClosed(fd, AWaitMs);
          close(fd);
        },
        30s);
    return closed;
  }
};

TEST_F(TPortMapperTlsTest, SecurityLevelsAgainstFixedServerVersions) {
  struct TCase {
    const char* Flag;  // s_server's only version
    int Secure;
    const char* Negotiated;  // empty: the handshake must fail
  };
  const std::vector<TCase> cases = {
      {"-tls1_2", 1, "TLSv1.2"},
      {"-tls1_2", 2, "TLSv1.2"},
      {"-tls1_2", 3, "TLSv1.2"},
      {"-tls1_2", 4, ""},
      {"-tls1_3", 1, "TLSv1.3"},
      {"-tls1_3", 2, "TLSv1.3"},
      {"-tls1_3", 3, "TLSv1.3"},
      {"-tls1_3", 4, "TLSv1.3"},
      {"", 3, "TLSv1.3"},
      {"-tls1_2", 5, "TLSv1.2"},  // beyond 4: no restriction of our own
      // OpenSSL's default security level refuses TLS 1.1 even where level 1 would allow it.
      {"-tls1_1", 1, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Flag) + " secure " + std::to_string(c.Secure));
    const int remotePort = FreeTcpPort(), own = FreeTcpPort();
    TChild remote = TlsRemote(remotePort, c.Flag);
    ASSERT_TRUE(WaitListening(remote, remotePort, 10s)) << remote.Output();
    TMapperFixture::TOptions o;
    o.Secure = c.Secure;
    TPortMapper& m = NewMapper("t" + std::to_string(n), own, remotePort, o);
    const size_t from = Form.LogLines().size();
    m.DoStart();
    ASSERT_EQ(Lines(from).back(), "[t" + std::to_string(n) + "] Started");
    const std::string text = "hello-" + std::to_string(n) + "\n";
    const bool ok = *c.Negotiated != '\0';
    if (ok) {
      SendThrough(own, text, 0);
      EXPECT_TRUE(remote.WaitOutput(text, 10s)) << remote.Output();
      EXPECT_NE(remote.Output().find(std::string("Protocol version: ") + c.Negotiated), std::string::npos)
          << remote.Output();
      // Our certificate is offered as the client certificate.
      EXPECT_NE(remote.Output().find("CN = QuillmorDemo"), std::string::npos) << remote.Output();
    } else {
      EXPECT_TRUE(SendThrough(own, text, 10000));
      ASSERT_TRUE(WaitFor([&] { return LinesWith(Lines(from), "Exception:").size() >= 2; }));
      const Strings l = Lines(from);
      ASSERT_EQ(l.size(), 5u);
      EXPECT_NE(l[1].find("Connected: 127.0.0.1:"), std::string::npos);
      EXPECT_NE(l[2].find("Exception: "), std::string::npos);
      EXPECT_NE(l[3].find("Disconnected: 127.0.0.1:"), std::string::npos);
      EXPECT_EQ(l[4], l[2]);
      EXPECT_EQ(remote.Output().find(text), std::string::npos);
    }
    m.DoStop();
    ++n;
  }
}

TEST_F(TPortMapperTlsTest, PlainAgainAfterATlsRunOfTheSameMapper) {
  const int tlsPort = FreeTcpPort(), plainPort = FreeTcpPort(), own = FreeTcpPort();
  TChild tls = TlsRemote(tlsPort, "-tls1_3");
  ASSERT_TRUE(WaitListening(tls, tlsPort, 10s));
  TChild plain = RunRemote({"tcp-echo", std::to_string(plainPort)});
  ASSERT_TRUE(plain.WaitOutput("ready", 10s));
  TMapperFixture::TOptions o;
  o.Secure = 3;
  TPortMapper& m = NewMapper("t", own, tlsPort, o);
  m.DoStart();
  SendThrough(own, "over tls\n", 0);
  ASSERT_TRUE(tls.WaitOutput("over tls", 10s));
  m.DoStop();

  m.Secure().SetValue(0);
  m.MapPort().SetValue(plainPort);
  m.DoStart();
  std::string echoed;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "plain text");
        echoed = RecvUpTo(fd, 10);
        close(fd);
      },
      20s);
  // An echo remote returns exactly what it got: plain bytes, no TLS record.
  EXPECT_EQ(echoed, "plain text");
}

TEST_F(TPortMapperTlsTest, NoUsableCertificateMeansPlainOutboundAfterTheCertificateLine) {
  ASSERT_TRUE(MakeCert());
  // A valid certificate whose key is gone is not renewed: the mapper runs without TLS.
  std::filesystem::remove("QuillmorDemo.key");
  const int plainPort = FreeTcpPort(), own = FreeTcpPort();
  TChild plain = RunRemote({"tcp-echo", std::to_string(plainPort)});
  ASSERT_TRUE(plain.WaitOutput("ready", 10s));
  TMapperFixture::TOptions o;
  o.Secure = 2;
  TPortMapper& m = NewMapper("t", own, plainPort, o);
  m.DoStart();
  EXPECT_EQ(Lines(),
            (Strings{"[t] Outbound connection encryption disabled due to missing certificate", "[t] Started"}));
  std::string echoed;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "clear");
        echoed = RecvUpTo(fd, 5);
        close(fd);
      },
      20s);
  EXPECT_EQ(echoed, "clear");
}

// The certificate is made in and loaded from the program's folder, whatever the working
// directory holds: a name resolved against the working directory finds no pair here.
TEST_F(TPortMapperTlsTest, CertificateIsLoadedFromTheProgramFolderNotTheWorkingDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::create_directory("app");
  Core().FAppPath = cwd + "/app/";
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = TlsRemote(remotePort, "-tls1_3");
  ASSERT_TRUE(WaitListening(remote, remotePort, 10s)) << remote.Output();
  TMapperFixture::TOptions o;
  o.Secure = 1;
  TPortMapper& m = NewMapper("t", own, remotePort, o);
  m.DoStart();
  EXPECT_EQ(Lines(), (Strings{"[t] Started"}));
  EXPECT_TRUE(std::filesystem::exists("app/QuillmorDemo.crt"));
  EXPECT_FALSE(std::filesystem::exists("QuillmorDemo.crt"));
  SendThrough(own, "from the app folder\n", 0);
  EXPECT_TRUE(remote.WaitOutput("from the app folder", 10s)) << remote.Output();
  EXPECT_NE(remote.Output().find("CN = QuillmorDemo"), std::string::npos) << remote.Output();
  m.DoStop();
  Core().FAppPath = cwd + "/";
}

// A key file that exists but does not load: the connection was once refused before its
// connected line and count, as if it had never been taken on.
TEST_F(TPortMapperTlsTest, KeyThatDoesNotLoadFailsAfterTheConnectedLineAndCount) {
  ASSERT_TRUE(MakeCert());
  {
    std::ofstream bad("QuillmorDemo.key", std::ios::trunc);
    bad << "no key in here\n";
  }
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote = RunRemote({"tcp-echo", std::to_string(remotePort)});
  ASSERT_TRUE(remote.WaitOutput("ready", 10s));
  TMapperFixture::TOptions o;
  o.Secure = 2;
  TPortMapper& m = NewMapper("t", own, remotePort, o);
  m.DoStart();
  ASSERT_EQ(Lines(), (Strings{"[t] Started"}));
  EXPECT_TRUE(SendThrough(own, "x", 10000));
  ASSERT_TRUE(WaitFor([&] { return LinesWith(Lines(), "Exception:").size() >= 2; }));
  const Strings l = Lines();
  ASSERT_EQ(l.size(), 5u) << ::testing::PrintToString(l);
  EXPECT_EQ(l[1].rfind("[t] Connected: 127.0.0.1:", 0), 0u) << l[1];
  EXPECT_EQ(l[2].rfind("[t] Exception: ", 0), 0u) << l[2];
  EXPECT_EQ(l[3].rfind("[t] Disconnected: 127.0.0.1:", 0), 0u) << l[3];
  EXPECT_EQ(l[4], l[2]);
  EXPECT_EQ(m.OnTot().Value(), 1);
  EXPECT_EQ(m.OnNow().Value(), 0);  // counted down again: it was counted up
  EXPECT_EQ(CountOf(remote.Output(), "conn"), 0u);  // no outbound connection was made
  m.DoStop();
}

// Verification is off, so the result of the check nobody asked for (the remote's
// certificate is self-signed) must not stand in for why the handshake failed.
TEST_F(TPortMapperTlsTest, FailedHandshakeNamesTheTlsErrorNotAnUnaskedVerifyResult) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Remote;  // {} for the garbage remote
    int Secure;
    const char* Cause;  // in the exception line
  };
  const std::vector<TCase> cases = {
      {"garbage", {}, 1, "wrong version number"},
      {"version refused", {"-tls1_2"}, 4, "protocol version"},
      // The remote takes our certificate for one of an unknown issuer, after it sent its own.
      {"client certificate refused",
       {"-tls1_2", "-Verify", "1", "-verify_return_error", "-CAfile", "remote.crt"},
       1,
       "unknown ca"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int remotePort = FreeTcpPort(), own = FreeTcpPort();
    TChild remote;
    if (c.Remote.empty()) {
      remote = RunRemote({"tcp-send-close", std::to_string(remotePort), "64"});
      ASSERT_TRUE(remote.WaitOutput("ready", 10s));
    } else {
      std::vector<std::string> argv{"openssl", "s_server",   "-accept", std::to_string(remotePort),
                                    "-cert",   "remote.crt", "-key",    "remote.key",
                                    "-brief"};
      argv.insert(argv.end(), c.Remote.begin(), c.Remote.end());
      remote = TChild(argv);
      ASSERT_TRUE(WaitListening(remote, remotePort, 10s)) << remote.Output();
    }
    TMapperFixture::TOptions o;
    o.Secure = c.Secure;
    TPortMapper& m = NewMapper("h" + std::to_string(n), own, remotePort, o);
    const size_t from = Form.LogLines().size();
    m.DoStart();
    SendThrough(own, "hello\n", 10000);
    ASSERT_TRUE(WaitFor([&] { return LinesWith(Lines(from), "Exception:").size() >= 2; }));
    const Strings failures = LinesWith(Lines(from), "Exception:");
    EXPECT_EQ(failures[0].find("self-signed"), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find(c.Cause), std::string::npos) << failures[0];
    m.DoStop();
    ++n;
  }
}

TEST_F(TPortMapperTlsTest, SelfSignedRemoteIsAcceptedAndRelaysBothWays) {
  const int remotePort = FreeTcpPort(), own = FreeTcpPort();
  TChild remote({"openssl", "s_server", "-accept", std::to_string(remotePort), "-cert", "remote.crt", "-key",
                 "remote.key", "-rev"});
  ASSERT_TRUE(remote.WaitOutput("ACCEPT", 10s));
  TMapperFixture::TOptions o;
  o.Secure = 1;
  TPortMapper& m = NewMapper("t", own, remotePort, o);
  m.DoStart();
  std::string answer;
  RunPumping(
      [&] {
        int fd = ConnectTcp("127.0.0.1", own);
        ASSERT_GE(fd, 0);
        SendAll(fd, "abcdef\n");
        answer = RecvUpTo(fd, 7);
        close(fd);
      },
      20s);
  EXPECT_EQ(answer, "fedcba\n");
  EXPECT_EQ(m.TrafTot().Value(), 7);  // plain bytes from the client, not TLS records
}

// A certificate file that is no certificate fails this start alone, with its line: the
// caller goes on (the other services start), nothing listens, and Stop has nothing to do.
TEST_F(TPortMapperTlsTest, CertificateToolFailureFailsTheStartWithALineAndNothingListens) {
  {
    std::ofstream bad("QuillmorDemo.crt");
    bad << "this is no certificate\n";
  }
  const int own = FreeTcpPort();
  TMapperFixture::TOptions o;
  o.Secure = 1;
  TPortMapper& m = NewMapper("t", own, 9, o);
  EXPECT_NO_THROW(m.DoStart());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].rfind("[t] Start failed: ", 0), 0u) << Lines()[0];
  EXPECT_NE(Lines()[0].find("QuillmorDemo.crt"), std::string::npos) << Lines()[0];
  EXPECT_FALSE(m.Listening());
  EXPECT_LT(ConnectTcp("127.0.0.1", own, 1000), 0);
  m.DoStop();  // not listening: nothing to stop, nothing logged
  EXPECT_EQ(Lines().size(), 1u);
  // Mended, the next start listens.
  std::remove("QuillmorDemo.crt");
  std::remove("QuillmorDemo.key");
  m.DoStart();
  EXPECT_TRUE(m.Listening());
  m.DoStop();
}
