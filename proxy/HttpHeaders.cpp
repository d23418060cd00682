#include "proxy/HttpHeaders.h"

std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

std::string_view THeaderList::NameOf(std::string_view ALine) {
  size_t colon = ALine.find(':');
  return colon == std::string_view::npos ? ALine : ALine.substr(0, colon);
}

// Splitting at the first colon keeps later ones: "Host: a:80" gives "a:80". The result is a view
// into ALine and must not outlive it.
std::string_view THeaderList::ValueOf(std::string_view ALine) {
  size_t colon = ALine.find(':');
  return colon == std::string_view::npos ? std::string_view() : TrimBlanks(ALine.substr(colon + 1));
}

bool THeaderList::Has(std::string_view AName) const {
  for (const auto& l : FLines)
    if (SameText(NameOf(l), AName)) return true;
  return false;
}

std::string THeaderList::Value(std::string_view AName) const {
  for (const auto& l : FLines)
    if (SameText(NameOf(l), AName)) return std::string(ValueOf(l));
  return {};
}

std::vector<std::string> THeaderList::Values(std::string_view AName) const {
  std::vector<std::string> r;
  for (const auto& l : FLines)
    if (SameText(NameOf(l), AName)) r.emplace_back(ValueOf(l));
  return r;
}

void THeaderList::SetValue(std::string_view AName, std::string_view AValue) {
  std::string line;
  line.reserve(AName.size() + 2 + AValue.size());
  line.append(AName).append(": ").append(AValue);
  for (auto& l : FLines)
    if (SameText(NameOf(l), AName)) {
      // Replaced in place, so the line keeps its position; later lines with the same name stay.
      l = std::move(line);
      return;
    }
  FLines.push_back(std::move(line));
}

bool THeaderList::ReplaceFirst(std::string_view AName, std::string ALine) {
  for (auto& l : FLines)
    if (SameText(NameOf(l), AName)) {
      l = std::move(ALine);
      return true;
    }
  return false;
}

bool THeaderList::ReplaceAll(std::string_view AName, std::string_view AValue) {
  auto first = FLines.end();
  for (auto it = FLines.begin(); it != FLines.end();) {
    if (!SameText(NameOf(*it), AName)) {
      ++it;
    } else if (first == FLines.end()) {
      first = it++;
    } else {
      it = FLines.erase(it);
    }
  }
  if (first == FLines.end()) return false;
  std::string line;
  line.reserve(AName.size() + 2 + AValue.size());
  line.append(AName).append(": ").append(AValue);
  *first = std::move(line);
  return true;
}

int THeaderList::Remove(std::string_view AName) {
  int n = 0;
  for (auto it = FLines.begin(); it != FLines.end();) {
    if (SameText(NameOf(*it), AName)) {
      // erase invalidates the iterator and returns the next line, so only the other branch steps
      // forward.
      it = FLines.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

std::string THeaderList::Text() const {
  size_t size = 0;
  for (const auto& l : FLines) size += l.size() + 2;
  std::string r;
  r.reserve(size);
  for (const auto& l : FLines) r.append(l).append("\r\n");
  return r;
}
