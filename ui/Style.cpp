#include "ui/Style.h"

#include <gtkmm.h>

#include "platform/MainThread.h"

void ApplyCompactStyle() {
  auto css = Gtk::CssProvider::create();
  css->load_from_data(R"(
    window, dialog { font-size: 9pt; }
    button { padding: 0px 4px; min-height: 0px; min-width: 0px; }
    #ClearButton { padding: 0px; font-size: 7pt; }
    entry { min-height: 0px; padding: 0px 3px; }
    combobox button, combobox entry { min-height: 0px; padding: 0px 3px; }
    combobox arrow { min-height: 8px; min-width: 8px; }
    checkbutton, radiobutton { padding: 0px; min-height: 0px; }
    check { min-height: 12px; min-width: 12px; margin: 0px 4px 0px 0px; }
    notebook tab { padding: 2px 5px; min-height: 0px; }
    treeview.view header button { padding: 1px 4px; }
    frame > label { margin: 0px 4px; }
    #StatusBar { border-top: 1px solid alpha(currentColor, 0.25); }
  )");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

namespace {
gboolean RunHandOvers(gpointer) {
  MainThread::RunPending();
  return G_SOURCE_REMOVE;
}
}  // namespace

void InstallMainThreadHook() {
  MainThread::SetMainThread();
  // g_idle_add is safe from any thread and wakes the default main context.
  MainThread::SetWakeHook([] { g_idle_add_full(G_PRIORITY_DEFAULT, &RunHandOvers, nullptr, nullptr); });
}

void RemoveMainThreadHook() { MainThread::SetWakeHook(nullptr); }
