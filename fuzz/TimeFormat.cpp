// The log's time-stamp pattern formatter on any pattern and any broken-down time: the
// output grows at most by a fixed amount per pattern character, and text without
// pattern elements comes out as it went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/TimeFormat.h"

namespace {

void Check(bool AOk) {
  if (!AOk) std::abort();
}

bool HasElements(const std::string& P) {
  for (char C : P)
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '\'' || C == '"' || C == '/' || C == ':') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize < 7) return 0;
  // Times as DecodeDateTime gives them.
  TDateTimeParts T;
  T.Year = 1 + (AData[0] | (AData[1] << 8)) % 9999;
  T.Month = 1 + AData[2] % 12;
  T.Day = 1 + AData[3] % 31;
  T.Hour = AData[4] % 24;
  T.Minute = AData[5] % 60;
  T.Second = AData[6] % 60;
  T.MilliSecond = (AData[5] * 4 + AData[6]) % 1000;
  const std::string Pattern(reinterpret_cast<const char*>(AData + 7), ASize - 7);

  const std::string Out = FormatDateTime(Pattern, T);
  Check(Out.size() <= 64 * (Pattern.size() + 1));
  if (!Pattern.empty() && !HasElements(Pattern)) Check(Out == Pattern);
  return 0;
}
