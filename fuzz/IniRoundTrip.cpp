// The settings file reader on any bytes, then the writer and the reader again: what was
// read must come back the same, and writing it again must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/IniFile.h"
#include "core/IniText.h"

namespace {

void Check(bool AOk) {
  if (!AOk) std::abort();
}

bool Same(const TIniDocument& A, const TIniDocument& B) {
  if (A.Sections.size() != B.Sections.size()) return false;
  for (size_t I = 0; I < A.Sections.size(); ++I) {
    const TIniSection& SA = A.Sections[I];
    const TIniSection& SB = B.Sections[I];
    if (SA.Name != SB.Name || SA.Entries.size() != SB.Entries.size()) return false;
    for (size_t K = 0; K < SA.Entries.size(); ++K)
      if (SA.Entries[K].Key != SB.Entries[K].Key || SA.Entries[K].Value != SB.Entries[K].Value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  const TIniDocument Doc = ParseIni(Text);

  for (size_t I = 0; I < Doc.Sections.size(); ++I) {
    const TIniSection& S = Doc.Sections[I];
    // Names and keys are unique without regard to case, and each finds itself.
    Check(Doc.Find(S.Name) == &S);
    for (const TIniEntry& E : S.Entries) {
      Check(S.Find(E.Key) == &E.Value);
      Check(TrimControls(E.Key) == E.Key && TrimControls(E.Value) == E.Value);
    }
  }

  std::string Written;
  try {
    Written = FormatIni(Doc);
  } catch (const EIniFormatError&) {
    std::abort();  // whatever was read can be written
  }
  const TIniDocument Again = ParseIni(Written);
  Check(Same(Doc, Again));
  Check(FormatIni(Again) == Written);
  return 0;
}
