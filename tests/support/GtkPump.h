#pragma once
// The GTK loop in the pump of the window's test programs (linked only into those).
#include "tests/support/Pump.h"

namespace Kit {

// Runs what the GTK loop has to do now (drawing, mapping, idle hand-overs), bounded.
void PumpGtk(int AMaxIterations = 10000);
// From now on PumpUntil and Pump run the GTK loop too; GTK must be up.
void InstallGtkPump();
void RemoveGtkPump();

}  // namespace Kit
