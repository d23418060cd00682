/*
 * Trims, folds and compares names; TrimControls returns a view into its argument, so that text
 * must outlive the result, while FoldCase builds a new string.
 */
#include "core/IniText.h"

std::string_view TrimControls(std::string_view S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) < 33) --e;
  return S.substr(b, e - b);
}

std::string FoldCase(std::string_view S) {
  std::string r(S);
  for (char& c : r) c = FoldAscii(c);
  return r;
}

bool SameName(std::string_view A, std::string_view B) { return SameText(TrimControls(A), TrimControls(B)); }
