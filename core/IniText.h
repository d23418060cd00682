#pragma once
// Text rules shared by the settings file and the registries: what counts as blank
// around a name, key or value, and how names are compared without regard to case.
#include <string>
#include <string_view>

#include "platform/AsciiText.h"

// Strips leading and trailing characters whose code is below 33 (blanks, controls).
std::string_view TrimControls(std::string_view S);

// The one case fold used for section names, keys and name conflicts. ASCII letters
// only, so that the result never depends on the process locale.
std::string FoldCase(std::string_view S);

// Two names are the same entry name when they are equal once trimmed and folded.
bool SameName(std::string_view A, std::string_view B);

// S with every byte that is no part of a well-formed UTF-8 sequence replaced by U+FFFD;
// S itself when it is valid UTF-8.
std::string ValidUtf8(std::string_view S);
