// The address, port and integer-text tests the dialogs and the settings reader use, on
// any text: they agree with each other, and an accepted integer reads the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Validators.h"

namespace {

void Check(bool AOk) {
  if (!AOk) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string S(reinterpret_cast<const char*>(AData), ASize);

  const bool V4 = IsIPv4(S);
  const bool V6 = IsIPv6(S);
  Check(IsIPv46(S) == (V4 || V6));
  if (IsZeroIPv46(S)) Check(IsIPv46(S));
  // "$" also matches before a final line break of up to three bytes.
  if (V4) Check(S.size() >= 7 && S.size() <= 15 + 3);
  if (V6) Check(S.size() >= 2 && S.size() <= 39 + 3);

  int32_t Value = 0;
  const bool Number = TryStrToInt(S, Value);
  if (Number) {
    Check(StrToIntDef(S, 0) == Value && StrToIntDef(S, 1) == Value);
    // The decimal text of the value reads back as the value.
    int32_t Again = 0;
    Check(TryStrToInt(std::to_string(Value), Again) && Again == Value);
  } else {
    Check(StrToIntDef(S, 7) == 7);
  }
  const bool Port = IsPortRange(S, false);
  const bool PortOrZero = IsPortRange(S, true);
  if (Port) Check(PortOrZero);
  Check(Port == (Number && Value >= 1 && Value <= 65535));
  Check(PortOrZero == (Number && Value >= 0 && Value <= 65535));
  return 0;
}
