#include "core/ServiceRunner.h"

#include "core/Log.h"
#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "core/Validators.h"

namespace {

// A service logs its own failures; what still escapes one must not keep the others from
// starting or stopping, nor leave the window's state behind what listens.
template <typename TAction>
void ForService(IService& S, TAction AAction) {
  try {
    AAction(S);
  } catch (const std::exception& e) {
    LogLineOrReport("[" + S.Name().Value() + "] Exception: " + e.what());
  }
}

}  // namespace

void StartServices() {
  // One that already listens is not bound a second time.
  auto start = [](IService& S) {
    if (!S.Listening()) S.DoStart();
  };
  Core().ForEachService([&](IService& S) {
    if (S.IsEnable().Value()) ForService(S, start);
  });
}

void StopServices() {
  auto stop = [](IService& S) { S.DoStop(); };
  Core().ForEachService([&](IService& S) {
    if (S.IsEnable().Value()) ForService(S, stop);
  });
}

namespace {

void ReadCounters(IService& S, const std::function<int(const std::string&)>& FindRow,
                  const std::function<void(int, const TMonitorCounters&)>& Show) {
  const int row = FindRow(S.Name().Value());
  if (row < 0) return;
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
  Core().ForEachService([&](IService& S) {
    if (S.IsEnable().Value()) ReadCounters(S, FindRow, Show);
  });
}
