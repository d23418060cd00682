// The port mapper registry: the proxy server registry's steps over FMapperList.
#include "core/EntryFields.h"
#include "core/Log.h"
#include "core/MainControl.h"
#include "core/MainForm.h"
#include "core/Registry.h"
#include "core/RegistryChecks.h"
#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"

namespace {

TMapperRow MapperRow(IPortMapper& M, const TMapperTexts& A) {
  return {A.Name, A.OwnHost, A.OwnPort, M.IsTCP().Value(), M.IsUDP().Value(), M.IsEnable().Value()};
}

}  // namespace

bool CheckPortMapper(const TMapperTexts& A) {
  if (!CheckEntryName(A.Name, "Port mapper")) return false;
  // Both hosts before either port.
  for (const std::string* host : {&A.OwnHost, &A.MapHost}) {
    if (!IsIPv46(*host)) {
      ShowError("Invalid port mapper IP address specified: " + *host);
      return false;
    }
  }
  for (const std::string* port : {&A.OwnPort, &A.MapPort}) {
    if (!IsPortRange(*port, false)) {
      ShowError("Invalid port mapper port number specified: " + *port);
      return false;
    }
  }
  return true;
}

int NewPortMapper(const TMapperTexts& A) {
  if (ReportConflict({TRegistryKind::Mapper, -1, A.Name, A.OwnHost, A.OwnPort, "", ""})) return -1;
  std::unique_ptr<IPortMapper> created = CreatePortMapper();
  FillEntry(MapperFields(), A, *created);
  const int n = Core().AddMapper(std::move(created));
  IPortMapper& m = *Core().Mappers()[static_cast<size_t>(n)];

  MainControl().AddMonitorRow(A.Name);
  MainForm()->AddRow(MapperRow(m, A));

  if (MainControl().Running() && m.IsEnable().Value()) m.DoStart();
  return n;
}

bool EditPortMapper(const std::string& AOldName, const TMapperTexts& A) {
  int n = GetPortMapper(AOldName);
  if (n < 0) {
    ShowError("Requested port mapper not found: " + AOldName);
    return false;
  }
  if (ReportConflict({TRegistryKind::Mapper, n, A.Name, A.OwnHost, A.OwnPort, "", ""})) return false;
  IMainForm* f = MainForm();
  IPortMapper& m = *Core().Mappers()[static_cast<size_t>(n)];
  if (MainControl().Running() && m.IsEnable().Value()) m.DoStop();
  FillEntry(MapperFields(), A, m);

  int row = f->Selected(TGrid::Mapper);
  if (row < 0) {
    ShowError("This action requires selected port mapper");
    return false;
  }
  MainControl().RenameMonitorRow(AOldName, A.Name);
  f->SetRow(row, MapperRow(m, A));

  if (MainControl().Running() && m.IsEnable().Value()) m.DoStart();
  return true;
}

int GetPortMapper(const std::string& AName) { return Core().FindMapper(AName); }

TMapperTexts PortMapperTexts(int AIndex) {
  return EntryTexts(MapperFields(), *Core().Mappers().at(static_cast<size_t>(AIndex)));
}
