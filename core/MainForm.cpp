#include "core/MainForm.h"

#include <atomic>

#include "core/MainControl.h"
#include "core/Registry.h"
#include "core/Validators.h"

namespace {
std::atomic<IMainForm*> TheForm{nullptr};
}

IMainForm* MainForm() { return TheForm.load(); }

void SetMainForm(IMainForm* AForm) {
  TheForm.store(AForm);
  MainControl().Bind(AForm);
}

std::array<std::string, 5> TMonitorCounters::Texts() const {
  return {std::to_string(On), std::to_string(Tot), std::to_string(Drop), ByteToSize(Traf, true),
          ByteToSize(TrafTot, false)};
}

std::array<std::string, 5> TMonitorCounters::HeaderTexts() const {
  const auto texts = Texts();
  const char* const labels[] = {"Online: ", "Total: ", "Drops: ", "Traffic: ", "Total: "};
  std::array<std::string, 5> r;
  for (size_t c = 0; c < r.size(); ++c) r[c] = labels[c] + texts[c];
  return r;
}

TMonitorCounters& TMonitorCounters::operator+=(const TMonitorCounters& A) {
  On += A.On;
  Tot += A.Tot;
  Drop += A.Drop;
  Traf += A.Traf;
  TrafTot += A.TrafTot;
  return *this;
}

std::vector<std::string> RowCells(const TProxyRow& A) {
  return {A.Name, A.Host, A.Port, ProxyProtocolText(A.Five, A.Four, A.HTTP), YesNo(A.Enable)};
}

std::vector<std::string> RowCells(const TMapperRow& A) {
  return {A.Name, A.OwnHost, A.OwnPort, MapperProtocolText(A.TCP, A.UDP), YesNo(A.Enable)};
}

std::vector<std::string> RowCells(const TRuleRow& A) {
  return {A.Name, A.OwnHost, A.OwnPort, A.RemHost, A.RemPort, YesNo(A.Allow), YesNo(A.Enable)};
}

std::vector<std::string> RowCells(const TMonitorRow& A) {
  const auto texts = A.Counters.Texts();
  std::vector<std::string> r{A.Name};
  r.insert(r.end(), texts.begin(), texts.end());
  return r;
}
