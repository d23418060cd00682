#pragma once
// The settings file Quillmor.ini in FAppPath: SaveSettings rewrites it whole from the
// window's options and the three lists; LoadSettings recreates them from it once, at
// start-up, through the registries. Main thread only.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/IniFile.h"

// Writes the file; logs "[Main] Settings saved" only when it was written. A failure
// (EIniFormatError for a value that would split a line, std::system_error for the
// file) passes out with the previous file left as it was.
// Does nothing once shutdown has begun (SaveAndClose).
void SaveSettings();
// The same without that test: SaveAndClose's own save.
void WriteSettingsFile();

// Nothing happens without a file; a file that cannot be read, is no regular file (after
// links), is larger than 64 MiB or whose entries would be saved larger than that raises
// std::system_error before anything has changed. Logs "[Main] Settings loaded" at the end.
void LoadSettings();

std::string SettingsFileName();  // FAppPath + "Quillmor.ini"

// ---- The pieces, for tests ----
// The sections SaveSettings writes, in order.
TIniDocument BuildSettingsDocument();
// Recreates options and entries from a parsed file (LoadSettings after reading).
void ApplySettings(const TIniDocument& ADoc);
// The size SaveSettings would write after loading ADoc, at most: every section that may
// become an entry with all its keys, the options at their widest.
size_t PredictedSaveSize(const TIniDocument& ADoc);
// A section's entry name: trimmed, and made valid UTF-8.
std::string EntryName(const std::string& ASectionName);
// The options section's integer form: decimal, or hexadecimal after "$", "0x", "0X".
bool ReadOptionInteger(const std::string& S, int32_t& AValue);
