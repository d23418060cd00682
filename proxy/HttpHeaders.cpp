#include "proxy/HttpHeaders.h"

namespace {
char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C; }
}  // namespace

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (LowerAscii(A[I]) != LowerAscii(B[I])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

std::string_view THeaderList::NameOf(std::string_view ALine) {
  size_t Colon = ALine.find(':');
  return Colon == std::string_view::npos ? ALine : ALine.substr(0, Colon);
}

std::string_view THeaderList::ValueOf(std::string_view ALine) {
  size_t Colon = ALine.find(':');
  return Colon == std::string_view::npos ? std::string_view() : TrimBlanks(ALine.substr(Colon + 1));
}

bool THeaderList::Has(std::string_view AName) const {
  for (const auto& L : FLines)
    if (SameText(NameOf(L), AName)) return true;
  return false;
}

std::string THeaderList::Value(std::string_view AName) const {
  for (const auto& L : FLines)
    if (SameText(NameOf(L), AName)) return std::string(ValueOf(L));
  return {};
}

std::vector<std::string> THeaderList::Values(std::string_view AName) const {
  std::vector<std::string> R;
  for (const auto& L : FLines)
    if (SameText(NameOf(L), AName)) R.emplace_back(ValueOf(L));
  return R;
}

void THeaderList::SetValue(std::string_view AName, std::string_view AValue) {
  std::string Line;
  Line.reserve(AName.size() + 2 + AValue.size());
  Line.append(AName).append(": ").append(AValue);
  for (auto& L : FLines)
    if (SameText(NameOf(L), AName)) {
      L = std::move(Line);
      return;
    }
  FLines.push_back(std::move(Line));
}

bool THeaderList::ReplaceFirst(std::string_view AName, std::string ALine) {
  for (auto& L : FLines)
    if (SameText(NameOf(L), AName)) {
      L = std::move(ALine);
      return true;
    }
  return false;
}

int THeaderList::Remove(std::string_view AName) {
  int N = 0;
  for (auto It = FLines.begin(); It != FLines.end();) {
    if (SameText(NameOf(*It), AName)) {
      It = FLines.erase(It);
      ++N;
    } else {
      ++It;
    }
  }
  return N;
}

std::string THeaderList::Text() const {
  size_t Size = 0;
  for (const auto& L : FLines) Size += L.size() + 2;
  std::string R;
  R.reserve(Size);
  for (const auto& L : FLines) R.append(L).append("\r\n");
  return R;
}
