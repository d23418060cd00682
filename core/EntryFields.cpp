#include "core/EntryFields.h"

#include "core/Access.h"
#include "core/IniFile.h"
#include "core/RegistryChecks.h"
#include "core/ServiceInterface.h"
#include "core/Validators.h"

namespace {

using T = TFieldType;

template <typename TTexts, typename TEntry>
constexpr TEntryField<TTexts, TEntry> Text(const char* AKey, std::string TTexts::*AText,
                                           TThreadSafeString& (TEntry::*AHolder)(), bool ARequired = false) {
  return {AKey, AText, T::Text, 0, ARequired, AHolder, nullptr, nullptr};
}
template <typename TTexts, typename TEntry>
constexpr TEntryField<TTexts, TEntry> Port(const char* AKey, std::string TTexts::*AText,
                                           TThreadSafeInteger& (TEntry::*AHolder)()) {
  return {AKey, AText, T::Port, 0, true, nullptr, AHolder, nullptr};
}
template <typename TTexts, typename TEntry>
constexpr TEntryField<TTexts, TEntry> Integer(const char* AKey, std::string TTexts::*AText,
                                              TThreadSafeInteger& (TEntry::*AHolder)(), int32_t ADefault) {
  return {AKey, AText, T::Integer, ADefault, false, nullptr, AHolder, nullptr};
}
template <typename TTexts, typename TEntry>
constexpr TEntryField<TTexts, TEntry> Switch(const char* AKey, std::string TTexts::*AText,
                                             TThreadSafeBoolean& (TEntry::*AHolder)(), bool ADefault) {
  return {AKey, AText, T::Switch, ADefault ? 1 : 0, false, nullptr, nullptr, AHolder};
}

using P = IProxyServer;
using PT = TProxyTexts;
const TProxyField ProxyTable[] = {
    Text<PT, P>(nullptr, &PT::Name, &P::Name),
    Text<PT, P>("Host", &PT::Host, &P::Host, true),
    Port<PT, P>("Port", &PT::Port, &P::Port),
    Text<PT, P>("User", &PT::User, &P::User),
    Text<PT, P>("Pass", &PT::Pass, &P::Pass),
    Integer<PT, P>("Queue", &PT::Queue, &P::Queue, 15),
    Integer<PT, P>("Limit", &PT::Limit, &P::Limit, 0),
    Integer<PT, P>("Buffer", &PT::Buffer, &P::Buffer, 64),
    Integer<PT, P>("Wait", &PT::Wait, &P::Wait, 5),
    Switch<PT, P>("Five", &PT::Five, &P::IsFive, true),
    Switch<PT, P>("Four", &PT::Four, &P::IsFour, true),
    Switch<PT, P>("HTTP", &PT::HTTP, &P::IsHTTP, false),
    Integer<PT, P>("Secure", &PT::Secure, &P::Secure, 0),
    Switch<PT, P>("Enable", &PT::Enable, &P::IsEnable, true),
};

using M = IPortMapper;
using MT = TMapperTexts;
const TMapperField MapperTable[] = {
    Text<MT, M>(nullptr, &MT::Name, &M::Name),
    Text<MT, M>("OwnHost", &MT::OwnHost, &M::OwnHost, true),
    Port<MT, M>("OwnPort", &MT::OwnPort, &M::OwnPort),
    Text<MT, M>("MapHost", &MT::MapHost, &M::MapHost, true),
    Port<MT, M>("MapPort", &MT::MapPort, &M::MapPort),
    Integer<MT, M>("Queue", &MT::Queue, &M::Queue, 15),
    Integer<MT, M>("Limit", &MT::Limit, &M::Limit, 0),
    Integer<MT, M>("Buffer", &MT::Buffer, &M::Buffer, 64),
    Integer<MT, M>("Wait", &MT::Wait, &M::Wait, 5),
    Switch<MT, M>("TCP", &MT::TCP, &M::IsTCP, true),
    Switch<MT, M>("UDP", &MT::UDP, &M::IsUDP, true),
    Integer<MT, M>("Secure", &MT::Secure, &M::Secure, 0),
    Switch<MT, M>("Enable", &MT::Enable, &M::IsEnable, true),
};

using A = TAccessRestriction;
using AT = TAccessTexts;
const TAccessField AccessTable[] = {
    Text<AT, A>(nullptr, &AT::Name, &A::Name),
    Text<AT, A>("OwnHost", &AT::OwnHost, &A::OwnHost, true),
    Port<AT, A>("OwnPort", &AT::OwnPort, &A::OwnPort),
    Text<AT, A>("RemHost", &AT::RemHost, &A::RemHost, true),
    Port<AT, A>("RemPort", &AT::RemPort, &A::RemPort),
    Switch<AT, A>("Allow", &AT::Allow, &A::IsAllow, true),
    Switch<AT, A>("Enable", &AT::Enable, &A::IsEnable, true),
};

}  // namespace

std::span<const TProxyField> ProxyFields() { return ProxyTable; }
std::span<const TMapperField> MapperFields() { return MapperTable; }
std::span<const TAccessField> AccessFields() { return AccessTable; }

template <typename TTexts, typename TEntry>
bool NormalText(const TEntryField<TTexts, TEntry>& F, const std::string& AText, std::string& AResult) {
  int32_t v = 0;
  switch (F.Type) {
    case T::Text: AResult = AText; return true;
    case T::Port:
      if (!TryStrToInt(AText, v)) return false;
      AResult = std::to_string(v);
      return true;
    case T::Integer: AResult = std::to_string(ReadIntegerText(AText, F.Default)); return true;
    case T::Switch: AResult = ReadBooleanText(AText, F.Default != 0) ? "1" : "0"; return true;
  }
  return false;
}

template <typename TTexts, typename TEntry>
void FillEntry(std::span<const TEntryField<TTexts, TEntry>> AFields, const TTexts& ATexts, TEntry& AEntry) {
  for (const auto& f : AFields) {
    const std::string& text = ATexts.*f.Text;
    switch (f.Type) {
      case T::Text: (AEntry.*f.String)().SetValue(text); break;
      case T::Port: (AEntry.*f.Integer)().SetValue(ReadStrictInteger(text)); break;
      case T::Integer: (AEntry.*f.Integer)().SetValue(ReadIntegerText(text, f.Default)); break;
      case T::Switch: (AEntry.*f.Boolean)().SetValue(ReadBooleanText(text, f.Default != 0)); break;
    }
  }
}

template <typename TTexts, typename TEntry>
void CopyEntry(std::span<const TEntryField<TTexts, TEntry>> AFields, TEntry& ASource, TEntry& ADest) {
  for (const auto& f : AFields) {
    switch (f.Type) {
      case T::Text: (ADest.*f.String)().SetValue((ASource.*f.String)().Value()); break;
      case T::Port:
      case T::Integer: (ADest.*f.Integer)().SetValue((ASource.*f.Integer)().Value()); break;
      case T::Switch: (ADest.*f.Boolean)().SetValue((ASource.*f.Boolean)().Value()); break;
    }
  }
}

template <typename TTexts, typename TEntry>
TTexts EntryTexts(std::span<const TEntryField<TTexts, TEntry>> AFields, TEntry& AEntry) {
  TTexts t;
  for (const auto& f : AFields) {
    switch (f.Type) {
      case T::Text: t.*f.Text = (AEntry.*f.String)().Value(); break;
      case T::Port:
      case T::Integer: t.*f.Text = std::to_string((AEntry.*f.Integer)().Value()); break;
      case T::Switch: t.*f.Text = (AEntry.*f.Boolean)().Value() ? "1" : "0"; break;
    }
  }
  return t;
}

template <typename TTexts, typename TEntry>
TTexts DefaultTexts(std::span<const TEntryField<TTexts, TEntry>> AFields) {
  TTexts t;
  for (const auto& f : AFields) {
    if (f.Type == T::Integer) t.*f.Text = std::to_string(f.Default);
    if (f.Type == T::Switch) t.*f.Text = f.Default != 0 ? "1" : "0";
  }
  return t;
}

template <typename TTexts, typename TEntry>
TTexts SectionTexts(std::span<const TEntryField<TTexts, TEntry>> AFields, const TIniSection& ASection) {
  TTexts t;
  for (const auto& f : AFields) {
    if (f.Key == nullptr) continue;
    const std::string* v = ASection.Find(f.Key);
    if (v != nullptr) t.*f.Text = *v;
  }
  return t;
}

template <typename TTexts, typename TEntry>
bool HasRequiredKeys(std::span<const TEntryField<TTexts, TEntry>> AFields, const TIniSection& ASection) {
  for (const auto& f : AFields)
    if (f.Required && f.Key != nullptr && ASection.Find(f.Key) == nullptr) return false;
  return true;
}

#define QUILLMOR_ENTRY_FIELDS(TTexts, TEntry)                                                     \
  template bool NormalText(const TEntryField<TTexts, TEntry>&, const std::string&, std::string&); \
  template void FillEntry(std::span<const TEntryField<TTexts, TEntry>>, const TTexts&, TEntry&);  \
  template void CopyEntry(std::span<const TEntryField<TTexts, TEntry>>, TEntry&, TEntry&);        \
  template TTexts EntryTexts(std::span<const TEntryField<TTexts, TEntry>>, TEntry&);              \
  template TTexts DefaultTexts(std::span<const TEntryField<TTexts, TEntry>>);                     \
  template TTexts SectionTexts(std::span<const TEntryField<TTexts, TEntry>>, const TIniSection&); \
  template bool HasRequiredKeys(std::span<const TEntryField<TTexts, TEntry>>, const TIniSection&);

QUILLMOR_ENTRY_FIELDS(TProxyTexts, IProxyServer)
QUILLMOR_ENTRY_FIELDS(TMapperTexts, IPortMapper)
QUILLMOR_ENTRY_FIELDS(TAccessTexts, TAccessRestriction)
