#pragma once
// The settings file's text form, apart from any file I/O: ParseIni turns file bytes
// into ordered sections by the reading rules; FormatIni turns sections into the exact
// bytes the writer produces.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct TIniEntry {
  std::string Key;
  std::string Value;
};

struct TIniSection {
  std::string Name;
  std::vector<TIniEntry> Entries;  // file order; for a parsed section, keys are unique (folded)

  // The first entry whose key matches without regard to case, or nullptr.
  const std::string* Find(std::string_view AKey) const;
  // Appends an entry (writer side; keys are written in the order added).
  void Add(std::string AKey, std::string AValue);
};

struct TIniDocument {
  std::vector<TIniSection> Sections;  // file order; for a parsed file, names are unique (folded)

  // The section whose name matches without regard to case, or nullptr.
  const TIniSection* Find(std::string_view AName) const;
};

// Reading rules: optional UTF-8 BOM; lines end at LF, CR LF or CR; every line is trimmed
// of characters below code 33; empty lines and ";" comments are skipped; "[name]" opens a
// section; "key=value" is an entry (split at the first "="); lines before the first
// section and lines without "=" are ignored; the first of duplicate sections and the
// first of duplicate keys count, both matched without regard to case.
TIniDocument ParseIni(std::string_view AText);

// A value or section name that would not survive the round trip as written.
class EIniFormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// BOM, "[name]" LF, "key=value" LF per entry, one empty line after each section.
// Refuses (EIniFormatError) any section name, key or value holding CR or LF, which
// would split its line and corrupt the file.
std::string FormatIni(const TIniDocument& ADoc);
