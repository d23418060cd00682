#include "core/Cert.h"

#include "core/UlvoBase.h"

bool MakeCert() { return MakeCertFiles(FAppPath + "QuillmorDemo.crt", FAppPath + "QuillmorDemo.key"); }

bool MakeCertFiles(const std::string&, const std::string&) {
  throw ECertError("not built yet");
}
