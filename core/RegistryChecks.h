#pragma once
// What the three registries share inside the core: the conflict scan in each kind's
// order and the name checks.
#include <cstdint>
#include <string>

enum class TRegistryKind { Proxy, Mapper, Access };

// What a new or edited entry is compared with. SkipIndex is the edited entry's own
// index in its own list (-1 for a new one).
struct TConflictProbe {
  TRegistryKind Kind;
  int SkipIndex = -1;
  std::string Name;
  std::string Host;  // listening host (services) or own host (rules)
  std::string Port;  // as passed; compared by its value
  std::string RemHost;  // rules only
  std::string RemPort;  // rules only
};

// The first conflict's message followed by the existing entry's name, or "" when none.
std::string FindConflict(const TConflictProbe& AProbe);
// While one exists, the conflict checks keep their look-up tables from one check to the
// next instead of making them anew: for many New calls in a row (the settings load),
// during which entries are only appended and none is changed.
class TConflictIndexScope {
public:
  TConflictIndexScope();
  ~TConflictIndexScope();
  TConflictIndexScope(const TConflictIndexScope&) = delete;
  TConflictIndexScope& operator=(const TConflictIndexScope&) = delete;
};
// New and Edit: shows the first conflict's message and returns true, or returns false
// when there is none.
bool ReportConflict(const TConflictProbe& AProbe);

// The blank and reserved-name steps of every check, with the kind's wording
// ("Proxy server", "Port mapper", "Access restriction"); reports and returns false.
bool CheckEntryName(const std::string& AName, const char* AKindText);

// Strict reading of a port text that the check has passed.
int32_t ReadStrictInteger(const std::string& S);
