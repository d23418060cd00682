// The self-made certificate: properties checked with the openssl command line, reuse,
// renewal, and the refusals that must leave the files alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "core/Cert.h"
#include "core/UlvoBase.h"
#include "support/NetTestUtil.h"

namespace {

class CertTest : public ::testing::Test {
protected:
  Kit::TTempDir Dir;
  std::string Crt() const { return Dir.File("QuillmorDemo.crt"); }
  std::string Key() const { return Dir.File("QuillmorDemo.key"); }
  static bool Exists(const std::string& P) {
    struct stat st;
    return ::stat(P.c_str(), &st) == 0;
  }
  static mode_t Mode(const std::string& P) {
    struct stat st {};
    ::stat(P.c_str(), &st);
    return st.st_mode & 07777;
  }
  static void Write(const std::string& P, const std::string& Text) { std::ofstream(P, std::ios::binary) << Text; }
  // A self-signed certificate valid from now+FromDays for Days days (negative = past).
  static void WriteCertAt(const std::string& P, long FromDays, long Days) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
    X509_time_adj_ex(X509_getm_notBefore(c), FromDays, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(c), FromDays + Days, 0, nullptr);
    X509_NAME* n = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, (const unsigned char*)"Old", -1, -1, 0);
    X509_set_issuer_name(c, n);
    X509_set_pubkey(c, key);
    X509_sign(c, key, EVP_sha256());
    FILE* f = std::fopen(P.c_str(), "w");
    PEM_write_X509(f, c);
    std::fclose(f);
    X509_free(c);
    EVP_PKEY_free(key);
  }
  static std::string OpenSsl(const std::vector<std::string>& Args, int* Code = nullptr) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), Args.begin(), Args.end());
    auto r = Kit::RunChild(argv, std::chrono::seconds(20));
    if (Code) *Code = r.ExitCode;
    return r.Out;
  }
};

TEST_F(CertTest, MadeCertificateHasTheAskedProperties) {
  ASSERT_FALSE(Exists(Crt()));
  ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
  ASSERT_TRUE(Exists(Crt()));
  ASSERT_TRUE(Exists(Key()));
  EXPECT_EQ(Mode(Key()), 0600u);

  std::string text = OpenSsl({"x509", "-in", Crt(), "-noout", "-text"});
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);

  std::string subject = OpenSsl({"x509", "-in", Crt(), "-noout", "-subject", "-issuer", "-nameopt", "RFC2253"});
  std::string expected = std::string("CN=QuillmorDemo,emailAddress=") + ContactAddress + ",O=Tarsyn";
  EXPECT_EQ(subject, "subject=" + expected + "\nissuer=" + expected + "\n");

  // Valid 1825 days from now: still valid in 1824 days, no longer in 1826.
  int code = 0;
  OpenSsl({"x509", "-in", Crt(), "-noout", "-checkend", std::to_string(1824L * 86400)}, &code);
  EXPECT_EQ(code, 0);
  OpenSsl({"x509", "-in", Crt(), "-noout", "-checkend", std::to_string(1826L * 86400)}, &code);
  EXPECT_EQ(code, 1);

  // The key is an unencrypted RSA key that belongs to the certificate.
  std::string keyText = Kit::ReadFile(Key());
  EXPECT_EQ(keyText.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  std::string certMod = OpenSsl({"x509", "-in", Crt(), "-noout", "-modulus"});
  std::string keyMod = OpenSsl({"rsa", "-in", Key(), "-noout", "-modulus"});
  EXPECT_FALSE(certMod.empty());
  EXPECT_EQ(certMod, keyMod);
  // Self-signed: it verifies against itself.
  std::string verify = OpenSsl({"verify", "-CAfile", Crt(), "-partial_chain", Crt()});
  EXPECT_NE(verify.find("OK"), std::string::npos) << verify;
}

TEST_F(CertTest, SerialNumbersAreRandom) {
  ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
  std::string a = OpenSsl({"x509", "-in", Crt(), "-noout", "-serial"});
  ::unlink(Crt().c_str());
  ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
  std::string b = OpenSsl({"x509", "-in", Crt(), "-noout", "-serial"});
  EXPECT_NE(a, b);
  EXPECT_GT(a.size(), 20u);
}

TEST_F(CertTest, ValidCertificateIsReusedAndItsKeyNotRead) {
  ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
  std::string crt = Kit::ReadFile(Crt()), key = Kit::ReadFile(Key());
  ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
  EXPECT_EQ(Kit::ReadFile(Crt()), crt);
  EXPECT_EQ(Kit::ReadFile(Key()), key);
  // Any key file will do while the certificate is valid.
  Write(Key(), "not a key");
  EXPECT_TRUE(MakeCertFiles(Crt(), Key()));
  EXPECT_EQ(Kit::ReadFile(Key()), "not a key");
  EXPECT_EQ(Kit::ReadFile(Crt()), crt);
}

TEST_F(CertTest, ValidCertificateWithoutKeyGivesFalseAndMakesNothing) {
  ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
  std::string crt = Kit::ReadFile(Crt());
  ::unlink(Key().c_str());
  EXPECT_FALSE(MakeCertFiles(Crt(), Key()));
  EXPECT_FALSE(Exists(Key()));
  EXPECT_EQ(Kit::ReadFile(Crt()), crt);
}

TEST_F(CertTest, ExpiredOrNotYetValidCertificateIsRenewed) {
  for (auto [from, days] : {std::pair<long, long>{-10, 5}, std::pair<long, long>{2, 30}}) {
    WriteCertAt(Crt(), from, days);
    Write(Key(), "old key");
    ::chmod(Key().c_str(), 0644);
    std::string old = Kit::ReadFile(Crt());
    ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
    EXPECT_NE(Kit::ReadFile(Crt()), old);
    EXPECT_NE(Kit::ReadFile(Key()), "old key");
    EXPECT_EQ(Mode(Key()), 0600u);
    int code = 0;
    OpenSsl({"x509", "-in", Crt(), "-noout", "-checkend", "0"}, &code);
    EXPECT_EQ(code, 0) << "from " << from;
    EXPECT_NE(OpenSsl({"x509", "-in", Crt(), "-noout", "-subject"}).find("QuillmorDemo"), std::string::npos);
  }
}

TEST_F(CertTest, KeyWithoutCertificateIsReplaced) {
  Write(Key(), "stale");
  ASSERT_TRUE(MakeCertFiles(Crt(), Key()));
  EXPECT_NE(Kit::ReadFile(Key()), "stale");
  std::string certMod = OpenSsl({"x509", "-in", Crt(), "-noout", "-modulus"});
  EXPECT_EQ(certMod, OpenSsl({"rsa", "-in", Key(), "-noout", "-modulus"}));
}

TEST_F(CertTest, FileThatIsNoCertificateThrowsAndChangesNothing) {
  Write(Crt(), "hello, I am not PEM\n");
  Write(Key(), "key bytes");
  EXPECT_THROW(MakeCertFiles(Crt(), Key()), ECertError);
  EXPECT_EQ(Kit::ReadFile(Crt()), "hello, I am not PEM\n");
  EXPECT_EQ(Kit::ReadFile(Key()), "key bytes");
  ::unlink(Key().c_str());
  EXPECT_THROW(MakeCertFiles(Crt(), Key()), ECertError);
  EXPECT_FALSE(Exists(Key()));
}

TEST_F(CertTest, MakeCertUsesTheAppPath) {
  std::string saved = Core().FAppPath;
  Core().FAppPath = Dir.Path() + "/";
  bool ok = MakeCert();
  Core().FAppPath = saved;
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Exists(Dir.File("QuillmorDemo.crt")));
  EXPECT_EQ(Mode(Dir.File("QuillmorDemo.key")), 0600u);
}

}  // namespace
