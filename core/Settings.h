#pragma once
// The settings file Quillmor.ini in FAppPath: SaveSettings rewrites it whole from the
// window's options and the three lists; LoadSettings recreates them from it once, at
// start-up, through the registries. Main thread only.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/IniFile.h"

// Writes the file; logs "[Main] Settings saved" only when it was written. A failure
// (EIniFormatError for a value that would split a line, std::system_error for the
// file) passes out with the previous file left as it was.
void SaveSettings();

// Nothing happens without a file; a file that cannot be read, is no regular file (after
// links) or is larger than 16 MiB raises std::system_error before anything has changed. Logs "[Main] Settings loaded"
// at the end.
void LoadSettings();

std::string SettingsFileName();  // FAppPath + "Quillmor.ini"

// ---- The pieces, for tests ----
// The sections SaveSettings writes, in order.
TIniDocument BuildSettingsDocument();
// Recreates options and entries from a parsed file (LoadSettings after reading).
void ApplySettings(const TIniDocument& ADoc);
// The options section's integer form: decimal, or hexadecimal after "$", "0x", "0X".
bool ReadOptionInteger(const std::string& S, int32_t& AValue);
