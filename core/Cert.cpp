#include "core/Cert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "core/FileReplace.h"
#include "core/UlvoBase.h"
#include "platform/TlsCommon.h"

namespace {

constexpr long ValidDays = 1825;

struct TFreeX509 {
  void operator()(X509* P) const { X509_free(P); }
};
struct TFreeKey {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
struct TFreeBio {
  void operator()(BIO* P) const { BIO_free_all(P); }
};
struct TFreeBn {
  void operator()(BIGNUM* P) const { BN_free(P); }
};
struct TFreeExt {
  void operator()(X509_EXTENSION* P) const { X509_EXTENSION_free(P); }
};
using TX509 = std::unique_ptr<X509, TFreeX509>;
using TKey = std::unique_ptr<EVP_PKEY, TFreeKey>;
using TBio = std::unique_ptr<BIO, TFreeBio>;
using TBn = std::unique_ptr<BIGNUM, TFreeBn>;
using TExt = std::unique_ptr<X509_EXTENSION, TFreeExt>;

[[noreturn]] void Fail(const std::string& What) { throw ECertError(OpenSslErrorText(What)); }

// A stat failure of whatever cause counts as missing, and so does a dangling symbolic link,
// because stat follows links.
bool FileExists(const std::string& Path) {
  struct stat st;
  return ::stat(Path.c_str(), &st) == 0;
}

// A file that opens but holds no readable PEM certificate throws instead of counting as expired,
// so MakeCertFiles does not overwrite a file it cannot recognise.
TX509 LoadCert(const std::string& Path) {
  TBio bio(BIO_new_file(Path.c_str(), "r"));
  if (!bio) Fail("Could not open certificate " + Path);
  TX509 cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Fail("Not a certificate: " + Path);
  return cert;
}

// Both comparisons are strict, so a date field that cannot be read gives 0 and the certificate
// counts as not valid, which leads to a new pair.
bool ValidNow(X509* Cert) {
  // X509_cmp_current_time: -1 when the time is before now, 1 after, 0 on a bad field.
  return X509_cmp_current_time(X509_get0_notBefore(Cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(Cert)) > 0;
}

// The file never exists with wider permissions than Mode, and a failed write leaves the
// old file in place.
void WriteFileAtomic(const std::string& Path, const std::string& Data, mode_t Mode) {
  try {
    ReplaceFileAtomically(Path, Data, Mode, Path);
  } catch (const std::system_error& e) {
    throw ECertError("Could not write " + Path + ": " + std::strerror(e.code().value()));
  }
}

std::string BioText(BIO* Bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(Bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

void AddName(X509_NAME* Name, const char* Field, const std::string& Value) {
  if (X509_NAME_add_entry_by_txt(Name, Field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(Value.c_str()), -1,
                                 -1, 0) != 1)
    Fail(std::string("Could not set ") + Field);
}

void AddExt(X509* Cert, int Nid, const char* Value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself. The "hash" value is computed
  // from the subject's public key, so that key must be set before this runs.
  X509V3_set_ctx(&ctx, Cert, Cert, nullptr, nullptr, 0);
  TExt ext(X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value));
  if (!ext || X509_add_ext(Cert, ext.get(), -1) != 1) Fail("Could not add a certificate extension");
}

void MakeNewPair(const std::string& CertPath, const std::string& KeyPath) {
  // A copy of an earlier key left by a write that was cut short goes first.
  RemoveLeftoverTemporaries(KeyPath);
  RemoveLeftoverTemporaries(CertPath);
  TKey made(EVP_RSA_gen(2048));
  if (!made) Fail("Could not make an RSA key");
  {
    TBio mem(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and the file mode 0600 is what keeps
    // other users out.
    if (!mem || PEM_write_bio_PrivateKey(mem.get(), made.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      Fail("Could not encode the private key");
    WriteFileAtomic(KeyPath, BioText(mem.get()), 0600);
  }
  // The certificate is signed with the key as it reads back from its file.
  TKey key;
  {
    TBio in(BIO_new_file(KeyPath.c_str(), "r"));
    if (in) key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) Fail("Could not read the private key " + KeyPath);
  }

  TX509 cert(X509_new());
  if (!cert) Fail("Could not make a certificate");
  X509* c = cert.get();
  if (X509_set_version(c, 2) != 1) Fail("Could not set the certificate version");  // v3

  // Random positive 159-bit serial number.
  unsigned char raw[20];
  if (RAND_bytes(raw, sizeof raw) != 1) Fail("Could not draw a serial number");
  // Clearing the top bit keeps the number positive, and setting the lowest keeps the first byte
  // from being zero: 0x80 becomes 0x00, then 0x01.
  raw[0] &= 0x7f;
  raw[0] |= 0x01;  // never zero, always 20 bytes
  TBn bn(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c))) Fail("Could not set the serial number");

  if (!X509_gmtime_adj(X509_getm_notBefore(c), 0) || !X509_time_adj_ex(X509_getm_notAfter(c), ValidDays, 0, nullptr))
    Fail("Could not set the validity");

  // This points into the certificate and is not freed here. X509_set_issuer_name below copies it,
  // so the name must be complete by then.
  X509_NAME* name = X509_get_subject_name(c);
  AddName(name, "O", "Tarsyn");
  AddName(name, "emailAddress", ContactAddress);
  AddName(name, "CN", "QuillmorDemo");
  if (X509_set_issuer_name(c, name) != 1) Fail("Could not set the issuer");
  if (X509_set_pubkey(c, key.get()) != 1) Fail("Could not set the public key");
  AddExt(c, NID_basic_constraints, "CA:FALSE");
  AddExt(c, NID_subject_key_identifier, "hash");
  // Signing comes after all the fields and extensions because the signature covers them; the
  // return value is the signature length, so zero is a failure too.
  if (X509_sign(c, key.get(), EVP_sha256()) <= 0) Fail("Could not sign the certificate");

  TBio mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_X509(mem.get(), c) != 1) Fail("Could not encode the certificate");
  WriteFileAtomic(CertPath, BioText(mem.get()), 0644);
}

}  // namespace

bool MakeCertFiles(const std::string& CertPath, const std::string& KeyPath) {
  // Errors left in this thread's OpenSSL queue by earlier work would otherwise mix with those of a
  // failure here.
  ERR_clear_error();
  bool valid = false;
  if (FileExists(CertPath)) {
    TX509 cert = LoadCert(CertPath);  // throws before any file is touched
    valid = ValidNow(cert.get());
  }
  if (!valid) MakeNewPair(CertPath, KeyPath);
  // Checked for the reused case too: a valid certificate whose key file is missing gives false,
  // and no new pair is made.
  return FileExists(CertPath) && FileExists(KeyPath);
}

TCertFiles CertFiles() { return {Core().FAppPath + "QuillmorDemo.crt", Core().FAppPath + "QuillmorDemo.key"}; }

bool MakeCert() {
  const TCertFiles files = CertFiles();
  return MakeCertFiles(files.Cert, files.Key);
}
