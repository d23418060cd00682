#include "ui/Style.h"

#include <gtkmm.h>

#include <atomic>

#include "platform/MainThread.h"

void ApplyCompactStyle() {
  auto css = Gtk::CssProvider::create();
  // Only the window and its dialogs (class "quillmor") are compact: message boxes,
  // drop-down lists and tooltips keep the theme's own look.
  css->load_from_data(R"(
    window.quillmor { font-family: "DejaVu Sans Condensed", "DejaVu Sans", sans-serif; font-size: 8.5pt; }
    .quillmor button { padding: 0px 4px; min-height: 0px; min-width: 0px; }
    .quillmor #ClearButton { padding: 0px; font-size: 6pt; }
    .quillmor entry { min-height: 0px; padding: 0px 3px; }
    .quillmor combobox button, .quillmor combobox entry { min-height: 0px; padding: 0px 3px; }
    .quillmor combobox arrow { min-height: 8px; min-width: 8px; }
    .quillmor checkbutton, .quillmor radiobutton { padding: 0px; min-height: 0px; }
    .quillmor check { min-height: 12px; min-width: 12px; margin: 0px 4px 0px 0px; }
    .quillmor notebook tab { padding: 2px 5px; min-height: 0px; }
    .quillmor treeview.view header button { padding: 1px 1px; font-weight: normal; }
    .quillmor treeview.figures header button { color: @theme_text_color; }
    .quillmor frame > label { margin: 0px 4px; }
    .quillmor #StatusBar { border-top: 1px solid alpha(currentColor, 0.25); }
  )");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

namespace {
// One idle source serves every hand-over queued until it runs: a busy service then does
// not add (and the loop remove) a source per log line.
std::atomic<bool> HandOverSourceAdded{false};

gboolean RunHandOvers(gpointer) {
  // Cleared first: a closure queued from here on adds a new source.
  HandOverSourceAdded.store(false);
  MainThread::RunPending();
  return G_SOURCE_REMOVE;
}
}  // namespace

void UseCompactStyle(Gtk::Window& AWindow) { AWindow.get_style_context()->add_class("quillmor"); }

void InstallMainThreadHook() {
  MainThread::SetMainThread();
  // g_idle_add is safe from any thread and wakes the default main context. At idle
  // priority, below input, timers and redraws: workers that hand over without pause
  // (UDP mappers under a flood) would otherwise keep the window from ever repainting.
  MainThread::SetWakeHook([] {
    if (!HandOverSourceAdded.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &RunHandOvers, nullptr, nullptr);
  });
}

void RemoveMainThreadHook() { MainThread::SetWakeHook(nullptr); }
