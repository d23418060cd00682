#include "tests/support/GtkPump.h"

#include <glib.h>

#include "tests/support/Pump.h"

namespace Kit {

void PumpGtk(int AMaxIterations) {
  for (int i = 0; i < AMaxIterations && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

void InstallGtkPump() {
  SetGuiPump([] { PumpGtk(); });
}

void RemoveGtkPump() { SetGuiPump({}); }

}  // namespace Kit
