#pragma once
// One table per kind of entry: for each of its values the settings key, the default
// and the holder it fills. Filling a service or rule, the settings writer and loader
// and the dialogs' New and Edit all go through these tables, so that a new setting is
// one row here (plus a text in its record and a control in its dialog).
#include <cstdint>
#include <span>
#include <string>

#include "core/Registry.h"
#include "platform/ThreadSafe.h"

class IProxyServer;
class IPortMapper;
class TAccessRestriction;
struct TIniSection;

enum class TFieldType {
  Text,  // taken as it is
  Port,  // strict integer text: the check has passed it
  Integer,  // integer text; Default when unreadable or empty
  Switch,  // see ReadBooleanText; Default (0 or 1) when unreadable or empty
};

template <typename TTexts, typename TEntry>
struct TEntryField {
  const char* Key;  // in the entry's settings section; nullptr for the name (the section's)
  std::string TTexts::*Text;
  TFieldType Type;
  int32_t Default;
  bool Required;  // the loader skips a section without this key
  // The holder, by type: String for Text, Integer for Port and Integer, Boolean for Switch.
  TThreadSafeString& (TEntry::*String)();
  TThreadSafeInteger& (TEntry::*Integer)();
  TThreadSafeBoolean& (TEntry::*Boolean)();
};

using TProxyField = TEntryField<TProxyTexts, IProxyServer>;
using TMapperField = TEntryField<TMapperTexts, IPortMapper>;
using TAccessField = TEntryField<TAccessTexts, TAccessRestriction>;

// In the order the settings file lists the keys.
std::span<const TProxyField> ProxyFields();
std::span<const TMapperField> MapperFields();
std::span<const TAccessField> AccessFields();

// A text as the holder would keep it, as the settings file writes it (switches "1"/"0");
// false for a port text that is no integer.
template <typename TTexts, typename TEntry>
bool NormalText(const TEntryField<TTexts, TEntry>& F, const std::string& AText, std::string& AResult);

// Every holder of AEntry from ATexts; throws only for a port text the check refuses.
template <typename TTexts, typename TEntry>
void FillEntry(std::span<const TEntryField<TTexts, TEntry>> AFields, const TTexts& ATexts, TEntry& AEntry);

// Every holder of ADest set to ASource's value.
template <typename TTexts, typename TEntry>
void CopyEntry(std::span<const TEntryField<TTexts, TEntry>> AFields, TEntry& ASource, TEntry& ADest);

// The entry's values as texts, as the settings file writes them.
template <typename TTexts, typename TEntry>
TTexts EntryTexts(std::span<const TEntryField<TTexts, TEntry>> AFields, TEntry& AEntry);

// The defaults as texts; the empty text where there is none (name, hosts, ports).
template <typename TTexts, typename TEntry>
TTexts DefaultTexts(std::span<const TEntryField<TTexts, TEntry>> AFields);

// The record of a settings section: the value of each key, the empty text when absent;
// the name is left empty.
template <typename TTexts, typename TEntry>
TTexts SectionTexts(std::span<const TEntryField<TTexts, TEntry>> AFields, const TIniSection& ASection);

// Whether the section has every key the loader needs.
template <typename TTexts, typename TEntry>
bool HasRequiredKeys(std::span<const TEntryField<TTexts, TEntry>> AFields, const TIniSection& ASection);
