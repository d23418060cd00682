// The access rule registry. HaveAccess scans FAccessList from listener threads, so every
// change of the list or of a rule's fields is made under FAccessLock; nothing is
// reported, drawn or handed over while it is held.
#include <mutex>

#include "core/Access.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/RegistryRules.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "platform/MainForm.h"
#include "platform/MainThread.h"

namespace {

// Caller holds FAccessLock.
void FillAccessRestriction(TAccessRestriction& R, const std::string& AName, const std::string& AOwnHost,
                           int32_t AOwnPort, const std::string& ARemHost, int32_t ARemPort, bool AEnable, bool AAllow) {
  // Ports and switches arrive already converted, so no unreadable text can raise an exception here
  // while a caller holds the lock.
  R.Name().SetValue(AName);
  R.OwnHost().SetValue(AOwnHost);
  R.RemHost().SetValue(ARemHost);
  R.OwnPort().SetValue(AOwnPort);
  R.RemPort().SetValue(ARemPort);
  R.IsEnable().SetValue(AEnable);
  R.IsAllow().SetValue(AAllow);
}

// Ports are shown as the texts given: a rule entered with port "080" holds 80, but its row reads
// "080". The switches come as allow, then enable, following columns 5 and 6 and reversing the
// order of FillAccessRestriction; both are bool, so a swap would compile without complaint. The
// row must already exist.
void WriteAccessRow(int ARow, const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                    const std::string& ARemHost, const std::string& ARemPort, bool AAllow, bool AEnable) {
  IMainForm* f = MainForm();
  f->SetCell(TGrid::Access, 0, ARow, AName);
  f->SetCell(TGrid::Access, 1, ARow, AOwnHost);
  f->SetCell(TGrid::Access, 2, ARow, AOwnPort);
  f->SetCell(TGrid::Access, 3, ARow, ARemHost);
  f->SetCell(TGrid::Access, 4, ARow, ARemPort);
  f->SetCell(TGrid::Access, 5, ARow, YesNo(AAllow));
  f->SetCell(TGrid::Access, 6, ARow, YesNo(AEnable));
}

}  // namespace

// Judges only the form of the texts and stops at the first bad one, so one call reports one error.
// Clashes with existing entries are found later, by ReportConflict in the New and Edit functions.
bool CheckAccessRestriction(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                            const std::string& ARemHost, const std::string& ARemPort) {
  if (!CheckEntryName(AName, "Access restriction")) return false;
  for (const std::string* host : {&AOwnHost, &ARemHost}) {
    if (!IsIPv46(*host)) {
      ShowError("Invalid access restriction IP address specified: " + *host);
      return false;
    }
  }
  for (const std::string* port : {&AOwnPort, &ARemPort}) {
    if (!IsPortRange(*port, true)) {
      ShowError("Invalid access restriction port number specified: " + *port);
      return false;
    }
  }
  return true;
}

// Does not run CheckAccessRestriction itself. A port text that is no integer matches nothing in
// the conflict check and then makes ReadStrictInteger throw, before the list or the grid has
// changed.
int NewAccessRestriction(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                         const std::string& ARemHost, const std::string& ARemPort, const std::string& AEnable,
                         const std::string& AAllow) {
  // Index -1 exempts no entry. A name clashes with any proxy, mapper or rule, ignoring case; an
  // address clashes only with a rule that has the same four parts, ports compared as numbers.
  if (ReportConflict({TRegistryKind::Access, -1, AName, AOwnHost, AOwnPort, ARemHost, ARemPort})) return -1;
  // Everything read before the lock is taken, so that nothing can fail inside it.
  const int32_t ownPort = ReadStrictInteger(AOwnPort);
  const int32_t remPort = ReadStrictInteger(ARemPort);
  // Empty or unreadable switch texts give an enabled rule that allows.
  const bool enable = ReadBooleanText(AEnable, true);
  const bool allow = ReadBooleanText(AAllow, true);
  auto rule = std::make_unique<TAccessRestriction>();
  // Filled without the lock because no other thread can reach the rule until it is in the list.
  FillAccessRestriction(*rule, AName, AOwnHost, ownPort, ARemHost, remPort, enable, allow);
  // The new rule's index, not a search by name: that would make a load of n rules
  // take n * n steps.
  int n = -1;
  // The lambda captures locals by reference and sets n, which is used right after, so it has to
  // finish before Synchronize returns.
  MainThread::Synchronize([&] {
    std::lock_guard<std::mutex> g(FAccessLock);
    FAccessList.push_back(std::move(rule));
    n = static_cast<int>(FAccessList.size()) - 1;
  });
  // The local pointer was moved from and is now empty, so the rule is reached through the list.
  TAccessRestriction& r = *FAccessList[n];
  IMainForm* f = MainForm();
  // The old row count is the index of the added row. The grid has to grow before WriteAccessRow,
  // since cells can be set only in existing rows.
  int row = f->RowCount(TGrid::Access);
  f->SetRowCount(TGrid::Access, row + 1);
  WriteAccessRow(row, AName, AOwnHost, AOwnPort, ARemHost, ARemPort, r.IsAllow().Value(), r.IsEnable().Value());
  if (f->Selected(TGrid::Access) != row) f->SetSelected(TGrid::Access, row);
  return n;
}

bool EditAccessRestriction(const std::string& AOldName, const std::string& AName, const std::string& AOwnHost,
                           const std::string& AOwnPort, const std::string& ARemHost, const std::string& ARemPort,
                           const std::string& AEnable, const std::string& AAllow) {
  // This look-up is exact, unlike the conflict check: editing "Web" under the old name "web" finds
  // nothing.
  int n = GetAccessRestriction(AOldName);
  if (n < 0) {
    ShowError("Requested access restriction not found: " + AOldName);
    return false;
  }
  // Passing n leaves the rule itself out of the comparison, so it can keep its name and address,
  // or change only the case of its name.
  if (ReportConflict({TRegistryKind::Access, n, AName, AOwnHost, AOwnPort, ARemHost, ARemPort})) return false;
  const int32_t ownPort = ReadStrictInteger(AOwnPort);
  const int32_t remPort = ReadStrictInteger(ARemPort);
  const bool enable = ReadBooleanText(AEnable, true);
  const bool allow = ReadBooleanText(AAllow, true);
  // One step under the lock: a decision sees the old rule or the new one, never a mix.
  MainThread::Synchronize([&] {
    std::lock_guard<std::mutex> g(FAccessLock);
    // The rule is refilled in place and keeps its index in the list.
    FillAccessRestriction(*FAccessList[n], AName, AOwnHost, ownPort, ARemHost, remPort, enable, allow);
  });

  IMainForm* f = MainForm();
  int row = f->Selected(TGrid::Access);
  if (row < 0) {
    ShowError("This action requires selected access restriction");
    return false;
  }
  WriteAccessRow(row, AName, AOwnHost, AOwnPort, ARemHost, ARemPort, allow, enable);
  return true;
}

// Reads without FAccessLock: this runs on the main thread, where the changes to the list are made
// too.
int GetAccessRestriction(const std::string& AName) {
  for (size_t i = 0; i < FAccessList.size(); ++i)
    if (FAccessList[i] && FAccessList[i]->Name().Value() == AName) return static_cast<int>(i);
  return -1;
}
