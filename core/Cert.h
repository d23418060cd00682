#pragma once
// The program's own self-signed TLS certificate and key, kept as FAppPath +
// "QuillmorDemo.crt" and FAppPath + "QuillmorDemo.key" (both PEM).
//
// MakeCert (main thread): reuses a certificate that is valid now (its key file is not
// read); otherwise makes a new RSA 2048 key (file mode 0600 from its creation) and a
// self-signed SHA-256 certificate (O=Tarsyn, emailAddress=ContactAddress,
// CN=QuillmorDemo, valid 1825 days from now, random serial, not a CA). Returns true when
// both files exist afterwards. A certificate file that is no certificate throws
// ECertError and changes no file; other OpenSSL/file failures throw ECertError too.
#include <stdexcept>
#include <string>

class ECertError : public std::runtime_error {
public:
  explicit ECertError(const std::string& Message) : std::runtime_error(Message) {}
};

bool MakeCert();

// The one place the pair lives: MakeCert writes it there and the services load it from there.
struct TCertFiles {
  std::string Cert;
  std::string Key;
};
TCertFiles CertFiles();

// The same with explicit paths (tests; MakeCert passes CertFiles()).
bool MakeCertFiles(const std::string& CertPath, const std::string& KeyPath);
