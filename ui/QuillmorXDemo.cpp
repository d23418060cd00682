// The program block: the toolkit, the core, the window and its three dialogs, the
// event loop until the window closes. No command-line argument or environment
// variable of its own is read (GTK's own are GTK's business).
#include <gtkmm.h>

#include <cstdio>
#include <exception>

#include "core/UlvoBase.h"
#include "ui/AccessDialog.h"
#include "ui/MainX.h"
#include "ui/MapperDialog.h"
#include "ui/ProxyDialog.h"
#include "ui/Style.h"

int main() {
  try {
    // 1. The toolkit; the application has no ID, so nothing is registered on a bus.
    auto app = Gtk::Application::create(Glib::ustring(), Gio::APPLICATION_NON_UNIQUE);
    app->register_application();
    ApplyCompactStyle();
    InstallMainThreadHook();
    // 2.
    if (!InitUlvo()) return 0;
    // 3.
    Glib::set_application_name("Quillmor");
    // 4. The main window first (its FormCreate loads the settings), then the dialogs.
    int rc = 0;
    {
      TMainForm form;
      TMapperDialog mapperDialog(form);
      MapperDialog = &mapperDialog;
      TProxyDialog proxyDialog(form);
      ProxyDialog = &proxyDialog;
      TAccessDialog accessDialog(form);
      AccessDialog = &accessDialog;
      // 5. Until the main window has closed (it hides itself once SaveAndClose ran).
      rc = app->run(form);
      AccessDialog = nullptr;
      ProxyDialog = nullptr;
      MapperDialog = nullptr;
    }
    RemoveMainThreadHook();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmor: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quillmor: unknown exception\n");
  }
  return 217;
}
