#pragma once
// The header lines of one HTTP message, kept in order and as received.
#include <string>
#include <string_view>
#include <vector>

#include "platform/AsciiText.h"

class THeaderList {
public:
  void Clear() { FLines.clear(); }
  void Add(std::string ALine) { FLines.push_back(std::move(ALine)); }
  const std::vector<std::string>& Lines() const { return FLines; }
  size_t Count() const { return FLines.size(); }

  // The text before the first colon (all of the line when it has none).
  static std::string_view NameOf(std::string_view ALine);
  // The text after the first colon, trimmed of blanks and tabs; empty when no colon.
  static std::string_view ValueOf(std::string_view ALine);

  // True when some line's name equals AName without regard to case.
  bool Has(std::string_view AName) const;
  // The trimmed value of the first line named AName, or empty text.
  std::string Value(std::string_view AName) const;
  // The trimmed values of every line named AName, in order.
  std::vector<std::string> Values(std::string_view AName) const;
  // Replaces the first line named AName by "AName: AValue", or appends that line.
  void SetValue(std::string_view AName, std::string_view AValue);
  // Replaces the first line named AName by ALine; false when there is none.
  bool ReplaceFirst(std::string_view AName, std::string ALine);
  // Replaces the first line named AName by "AName: AValue" and removes the others of that
  // name; false (and no change) when there is none.
  bool ReplaceAll(std::string_view AName, std::string_view AValue);
  // Removes every line named AName; returns how many went.
  int Remove(std::string_view AName);
  // Every line followed by CR LF.
  std::string Text() const;

private:
  std::vector<std::string> FLines;
};

std::string_view TrimBlanks(std::string_view S);
