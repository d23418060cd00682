/*
 * Runs the proxy and mapper lists alike, skipping empty slots and disabled entries. The enable
 * flag is read at each call, so stopping reaches only services still enabled then. For the
 * monitor, the caller's FindRow turns a service name into a row and Show receives the counters
 * read for it.
 */
#include "core/Services.h"

#include "core/Service.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"

const char* const MonitorZeros[5] = {"0", "0", "0", "0 B/s", "0 B"};

void StartServices() {
  for (auto& p : FProxyList)
    if (p && p->IsEnable().Value()) p->DoStart();
  for (auto& m : FMapperList)
    if (m && m->IsEnable().Value()) m->DoStart();
}

void StopServices() {
  for (auto& p : FProxyList)
    if (p && p->IsEnable().Value()) p->DoStop();
  for (auto& m : FMapperList)
    if (m && m->IsEnable().Value()) m->DoStop();
}

std::array<std::string, 5> TMonitorCounters::Texts() const {
  return {std::to_string(On), std::to_string(Tot), std::to_string(Drop), ByteToSize(Traf, true),
          ByteToSize(TrafTot, false)};
}

TMonitorCounters& TMonitorCounters::operator+=(const TMonitorCounters& A) {
  On += A.On;
  Tot += A.Tot;
  Drop += A.Drop;
  Traf += A.Traf;
  TrafTot += A.TrafTot;
  return *this;
}

namespace {

void ReadCounters(IService& S, const std::function<int(const std::string&)>& FindRow,
                  const std::function<void(int, const TMonitorCounters&)>& Show) {
  const int row = FindRow(S.Name().Value());
  // Must come before TrafNow is taken, so that its bytes wait for a tick that finds a row.
  if (row < 0) return;
  // The five reads are separate, not one snapshot: bytes counted between the last two can appear
  // in TrafTot now and in Traf at the next tick.
  TMonitorCounters c;
  c.On = S.OnNow().Value();
  c.Tot = S.OnTot().Value();
  c.Drop = S.DropTot().Value();
  c.Traf = S.TrafNow().TakeAndReset();
  c.TrafTot = S.TrafTot().Value();
  Show(row, c);
}

}  // namespace

void ReadMonitorCounters(const std::function<int(const std::string&)>& FindRow,
                         const std::function<void(int, const TMonitorCounters&)>& Show) {
  for (auto& p : FProxyList)
    if (p && p->IsEnable().Value()) ReadCounters(*p, FindRow, Show);
  for (auto& m : FMapperList)
    if (m && m->IsEnable().Value()) ReadCounters(*m, FindRow, Show);
}
