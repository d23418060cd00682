#include "mapper/PortMapper.h"

TPortMapper::TPortMapper() {
  FOnNow.Reset();
  FOnTot.Reset();
  FDropTot.Reset();
  FTrafNow.Reset();
  FTrafTot.Reset();
  FDeny.SetValue("");
  FStop.SetValue(false);
}

TPortMapper::~TPortMapper() { DoStop(); }

// The listeners join once the network layer is in; until then nothing listens.
void TPortMapper::DoStart() { FStop.SetValue(false); }

void TPortMapper::DoStop() {}

void TPortMapper::DoDrop() {}

void TPortMapper::SetSecure() {}
