#include "ui/Style.h"

#include <gtkmm.h>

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

void UseCompactStyle(Gtk::Window& AWindow) { AWindow.get_style_context()->add_class("quillmor"); }
