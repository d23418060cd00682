// The access rule registry. HaveAccess reads the core's published snapshot of the rules,
// which every change here replaces as a whole.
#include "core/Access.h"
#include "core/EntryFields.h"
#include "core/Log.h"
#include "core/MainForm.h"
#include "core/Registry.h"
#include "core/RegistryChecks.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "platform/MainThread.h"

namespace {

TRuleRow RuleRow(const TAccessTexts& A, bool AAllow, bool AEnable) {
  return {A.Name, A.OwnHost, A.OwnPort, A.RemHost, A.RemPort, AAllow, AEnable};
}

}  // namespace

bool CheckAccessRestriction(const TAccessTexts& A) {
  if (!CheckEntryName(A.Name, "Access restriction")) return false;
  for (const std::string* host : {&A.OwnHost, &A.RemHost}) {
    if (!IsIPv46(*host)) {
      ShowError("Invalid access restriction IP address specified: " + *host);
      return false;
    }
  }
  for (const std::string* port : {&A.OwnPort, &A.RemPort}) {
    if (!IsPortRange(*port, true)) {
      ShowError("Invalid access restriction port number specified: " + *port);
      return false;
    }
  }
  return true;
}

int NewAccessRestriction(const TAccessTexts& A) {
  if (ReportConflict({TRegistryKind::Access, -1, A.Name, A.OwnHost, A.OwnPort, A.RemHost, A.RemPort})) return -1;
  auto rule = std::make_unique<TAccessRestriction>();
  FillEntry(AccessFields(), A, *rule);
  // The new rule's index, not a search by name: that would make a load of n rules
  // take n * n steps.
  int n = -1;
  MainThread::Synchronize([&] { n = Core().AddRule(std::move(rule)); });
  TAccessRestriction& r = *Core().Rules()[static_cast<size_t>(n)];
  MainForm()->AddRow(RuleRow(A, r.IsAllow().Value(), r.IsEnable().Value()));
  return n;
}

bool EditAccessRestriction(const std::string& AOldName, const TAccessTexts& A) {
  int n = GetAccessRestriction(AOldName);
  if (n < 0) {
    ShowError("Requested access restriction not found: " + AOldName);
    return false;
  }
  if (ReportConflict({TRegistryKind::Access, n, A.Name, A.OwnHost, A.OwnPort, A.RemHost, A.RemPort})) return false;
  TAccessRestriction edited;
  FillEntry(AccessFields(), A, edited);
  // One published step: a decision sees the old rule or the new one, never a mix.
  MainThread::Synchronize([&] { Core().EditRule(n, edited); });

  IMainForm* f = MainForm();
  int row = f->Selected(TGrid::Access);
  if (row < 0) {
    ShowError("This action requires selected access restriction");
    return false;
  }
  f->SetRow(row, RuleRow(A, edited.IsAllow().Value(), edited.IsEnable().Value()));
  return true;
}

int GetAccessRestriction(const std::string& AName) { return Core().FindRule(AName); }

// The rule's fields are read one holder at a time; only the main thread changes them.
TAccessTexts AccessRestrictionTexts(int AIndex) {
  return EntryTexts(AccessFields(), *Core().Rules().at(static_cast<size_t>(AIndex)));
}
