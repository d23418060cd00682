// The port mapper registry: the proxy server registry's steps over FMapperList.
#include "core/Log.h"
#include "core/Registry.h"
#include "core/RegistryRules.h"
#include "core/Service.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"
#include "platform/MainForm.h"

namespace {

// An empty or unreadable optional text sets the default given here, on an edit as well, so an edit
// has to pass every value it wants to keep. An empty AQueue turns a queue of 40 back into 15.
void FillPortMapper(IPortMapper& M, const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                    const std::string& AMapHost, const std::string& AMapPort, const std::string& ATCP,
                    const std::string& AUDP, const std::string& ASecure, const std::string& AEnable,
                    const std::string& AQueue, const std::string& ALimit, const std::string& ABuffer,
                    const std::string& AWait) {
  M.Name().SetValue(AName);
  M.OwnHost().SetValue(AOwnHost);
  // Both ports must be integer texts, as CheckPortMapper makes sure; ReadStrictInteger throws on
  // others instead of choosing a default.
  M.OwnPort().SetValue(ReadStrictInteger(AOwnPort));
  M.MapHost().SetValue(AMapHost);
  M.MapPort().SetValue(ReadStrictInteger(AMapPort));
  M.IsTCP().SetValue(ReadBooleanText(ATCP, true));
  M.IsUDP().SetValue(ReadBooleanText(AUDP, true));
  // Read as a number, not as a switch: "True" is unreadable here and gives 0, while the same text
  // for AEnable gives true.
  M.Secure().SetValue(ReadIntegerText(ASecure, 0));
  M.IsEnable().SetValue(ReadBooleanText(AEnable, true));
  M.Queue().SetValue(ReadIntegerText(AQueue, 15));
  M.Limit().SetValue(ReadIntegerText(ALimit, 0));
  M.Buffer().SetValue(ReadIntegerText(ABuffer, 64));
  M.Wait().SetValue(ReadIntegerText(AWait, 5));
}

// Protocol and enabled state are read back from the mapper, so it must be filled first. With ATCP
// empty and AUDP "0", the defaults give TCP on and UDP off, and the row shows "TCP".
void WriteMapperRow(int ARow, IPortMapper& M, const std::string& AName, const std::string& AOwnHost,
                    const std::string& AOwnPort) {
  IMainForm* f = MainForm();
  f->SetCell(TGrid::Mapper, 0, ARow, AName);
  f->SetCell(TGrid::Mapper, 1, ARow, AOwnHost);
  f->SetCell(TGrid::Mapper, 2, ARow, AOwnPort);
  f->SetCell(TGrid::Mapper, 3, ARow, MapperProtocolText(M.IsTCP().Value(), M.IsUDP().Value()));
  f->SetCell(TGrid::Mapper, 4, ARow, YesNo(M.IsEnable().Value()));
}

}  // namespace

bool CheckPortMapper(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                     const std::string& AMapHost, const std::string& AMapPort) {
  if (!CheckEntryName(AName, "Port mapper")) return false;
  // Both hosts before either port.
  for (const std::string* host : {&AOwnHost, &AMapHost}) {
    if (!IsIPv46(*host)) {
      ShowError("Invalid port mapper IP address specified: " + *host);
      return false;
    }
  }
  // Reached only when both hosts are valid, so a bad port stays unreported until the hosts are
  // right.
  for (const std::string* port : {&AOwnPort, &AMapPort}) {
    if (!IsPortRange(*port, false)) {
      ShowError("Invalid port mapper port number specified: " + *port);
      return false;
    }
  }
  return true;
}

int NewPortMapper(const std::string& AName, const std::string& AOwnHost, const std::string& AOwnPort,
                  const std::string& AMapHost, const std::string& AMapPort, const std::string& ATCP,
                  const std::string& AUDP, const std::string& ASecure, const std::string& AEnable,
                  const std::string& AQueue, const std::string& ALimit, const std::string& ABuffer,
                  const std::string& AWait) {
  // The mapped side is left empty because it takes no part in conflicts: two mappers may forward
  // to one target. The protocol is not compared either, so a TCP mapper and a UDP mapper on the
  // same own host and port still clash.
  if (ReportConflict({TRegistryKind::Mapper, -1, AName, AOwnHost, AOwnPort, "", ""})) return -1;
  // The conflict check has to come before the slot is added. An index kept during a settings load
  // counts each slot it has passed, and one seen while still empty would not be indexed later.
  int n = static_cast<int>(FMapperList.size());
  FMapperList.emplace_back();
  // If creation throws, the slot stays null; GetPortMapper and the conflict index both skip null
  // slots.
  FMapperList[n] = CreatePortMapper();
  IPortMapper& m = *FMapperList[n];
  FillPortMapper(m, AName, AOwnHost, AOwnPort, AMapHost, AMapPort, ATCP, AUDP, ASecure, AEnable, AQueue, ALimit,
                 ABuffer, AWait);

  // Proxies and mappers share the Monitor grid, so its row numbers differ from those of the Mapper
  // grid: after two proxies, the first mapper gets Monitor row 2 but Mapper row 0.
  AddMonitorRow(AName);
  IMainForm* f = MainForm();
  int row = f->RowCount(TGrid::Mapper);
  f->SetRowCount(TGrid::Mapper, row + 1);
  WriteMapperRow(row, m, AName, AOwnHost, AOwnPort);
  if (f->Selected(TGrid::Mapper) != row) f->SetSelected(TGrid::Mapper, row);

  // The monitor timer serves as the sign that services are running. While it is off, the mapper is
  // only registered.
  if (f->MonitorTimerEnabled() && m.IsEnable().Value()) m.DoStart();
  return n;
}

bool EditPortMapper(const std::string& AOldName, const std::string& AName, const std::string& AOwnHost,
                    const std::string& AOwnPort, const std::string& AMapHost, const std::string& AMapPort,
                    const std::string& ATCP, const std::string& AUDP, const std::string& ASecure,
                    const std::string& AEnable, const std::string& AQueue, const std::string& ALimit,
                    const std::string& ABuffer, const std::string& AWait) {
  int n = GetPortMapper(AOldName);
  if (n < 0) {
    ShowError("Requested port mapper not found: " + AOldName);
    return false;
  }
  // The index is skipped among mappers only; a proxy at the same index of its own list is still
  // compared.
  if (ReportConflict({TRegistryKind::Mapper, n, AName, AOwnHost, AOwnPort, "", ""})) return false;
  IMainForm* f = MainForm();
  IPortMapper& m = *FMapperList[n];
  // Must come before the fill, because it tests the old enabled state. When an edit turns Y into
  // N, the mapper is stopped here and not started below; after the fill this test would already
  // read N and leave it running.
  if (f->MonitorTimerEnabled() && m.IsEnable().Value()) m.DoStop();
  FillPortMapper(m, AName, AOwnHost, AOwnPort, AMapHost, AMapPort, ATCP, AUDP, ASecure, AEnable, AQueue, ALimit,
                 ABuffer, AWait);

  int row = f->Selected(TGrid::Mapper);
  if (row < 0) {
    ShowError("This action requires selected port mapper");
    return false;
  }
  // The Monitor row still carries the old name and is found by it. Its counters return to zero
  // even when the name stays the same.
  ResetMonitorRow(AOldName, AName);
  WriteMapperRow(row, m, AName, AOwnHost, AOwnPort);

  // Tests the new enabled state, so a mapper edited from N to Y starts here without having been
  // stopped above.
  if (f->MonitorTimerEnabled() && m.IsEnable().Value()) m.DoStart();
  return true;
}

int GetPortMapper(const std::string& AName) {
  for (size_t i = 0; i < FMapperList.size(); ++i)
    if (FMapperList[i] && FMapperList[i]->Name().Value() == AName) return static_cast<int>(i);
  return -1;
}
