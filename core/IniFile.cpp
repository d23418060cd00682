/*
 * Turns settings text into ordered sections and back. ParseIni takes one line at a time, trims it
 * and adds entries to the section that current points at, while two sets of folded names drop
 * later duplicates. FormatIni writes the sections in their stored order and checks each name, key
 * and value before appending it, so a line break ends in an exception and not in a broken file.
 */
#include "core/IniFile.h"

#include <unordered_set>

#include "core/IniText.h"

namespace {

const std::string_view Bom = "\xEF\xBB\xBF";

bool HasLineBreak(std::string_view S) { return S.find_first_of("\r\n") != std::string_view::npos; }

// For messages: the offending text on one line.
std::string OneLine(std::string_view S) {
  std::string r(S);
  for (char& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  return r;
}

}  // namespace

const std::string* TIniSection::Find(std::string_view AKey) const {
  for (const TIniEntry& e : Entries)
    if (SameText(e.Key, AKey)) return &e.Value;
  return nullptr;
}

void TIniSection::Add(std::string AKey, std::string AValue) { Entries.push_back({std::move(AKey), std::move(AValue)}); }

const TIniSection* TIniDocument::Find(std::string_view AName) const {
  for (const TIniSection& s : Sections)
    if (SameText(s.Name, AName)) return &s;
  return nullptr;
}

TIniDocument ParseIni(std::string_view AText) {
  TIniDocument doc;
  if (AText.substr(0, Bom.size()) == Bom) AText.remove_prefix(Bom.size());

  TIniSection* current = nullptr;  // nullptr: before the first section, or inside a duplicate
  // Folded names seen so far, so that a duplicate is found without a look at every earlier one.
  std::unordered_set<std::string> sections;
  std::unordered_set<std::string> keys;  // of the current section
  size_t pos = 0;
  while (pos < AText.size()) {
    size_t end = AText.find_first_of("\r\n", pos);
    std::string_view raw = AText.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
      pos = AText.size();
    } else {
      pos = end + 1;
      // CR LF is one line end: in "a\r\nb" the CR is at 1, pos becomes 2, and the LF there moves
      // it to 3.
      if (AText[end] == '\r' && pos < AText.size() && AText[pos] == '\n') ++pos;
    }

    std::string_view line = TrimControls(raw);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string name(TrimControls(line.substr(1, line.size() - 2)));
      if (!sections.insert(FoldCase(name)).second) {
        current = nullptr;  // a later duplicate is ignored with all its lines
      } else {
        doc.Sections.push_back({std::move(name), {}});
        // A later push_back may move the sections, so the pointer is taken again after each one
        // and not used across it.
        current = &doc.Sections.back();
        keys.clear();
      }
      continue;
    }
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c"; an unclosed "[a=b" also
    // lands here, with the key "[a".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || current == nullptr) continue;
    std::string key(TrimControls(line.substr(0, eq)));
    if (!keys.insert(FoldCase(key)).second) continue;
    current->Add(std::move(key), std::string(TrimControls(line.substr(eq + 1))));
  }
  return doc;
}

std::string FormatIni(const TIniDocument& ADoc) {
  std::string out(Bom);
  for (const TIniSection& s : ADoc.Sections) {
    if (HasLineBreak(s.Name)) throw EIniFormatError("Settings section name contains a line break: " + OneLine(s.Name));
    out += '[';
    out += s.Name;
    out += "]\n";
    for (const TIniEntry& e : s.Entries) {
      // The section name has passed its check above, so in the message only the key needs OneLine.
      if (HasLineBreak(e.Key) || HasLineBreak(e.Value))
        throw EIniFormatError("Settings value of " + OneLine(e.Key) + " in section " + s.Name +
                              " contains a line break");
      out += e.Key;
      out += '=';
      out += e.Value;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}
