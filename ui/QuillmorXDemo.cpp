// The program block: the toolkit, the core, the window and its three dialogs, the
// event loop until the window closes. No command-line argument or environment
// variable of its own is read (GTK's own are GTK's business).
#include <glib-unix.h>
#include <gtkmm.h>

#include <csignal>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "mapper/PortMapper.h"
#include "platform/ProcessSetup.h"
#include "proxy/ProxyServer.h"
#include "ui/AccessDialog.h"
#include "ui/GtkHandOver.h"
#include "ui/Guard.h"
#include "ui/MainX.h"
#include "ui/MapperDialog.h"
#include "ui/ProxyDialog.h"
#include "ui/Style.h"

int main() {
  ProcessSetup::ForServing();
  try {
    // The application has no ID, so nothing is registered on a bus.
    auto app = Gtk::Application::create(Glib::ustring(), Gio::APPLICATION_NON_UNIQUE);
    app->register_application();
    ApplyCompactStyle();
    InstallGtkHandOver();
    // The core makes its services only through this factory, so it never links them itself.
    SetServiceFactory(
        {[] { return std::make_unique<TProxyServer>(); }, [] { return std::make_unique<TPortMapper>(); }});
    if (!InitUlvo()) return 0;
    Glib::set_application_name("Quillmor");
    // The main window first: creating it loads the settings, which the dialogs do not need.
    int rc = 0;
    {
      TMainForm form;
      TMapperDialog mapperDialog(form);
      MapperDialog = &mapperDialog;
      TProxyDialog proxyDialog(form);
      ProxyDialog = &proxyDialog;
      TAccessDialog accessDialog(form);
      AccessDialog = &accessDialog;
      // The end of the session closes the window as its close box does, without the
      // question (one that is shown ends): the services stop and the settings are saved.
      std::vector<guint> signalSources;
      for (int sig : {SIGTERM, SIGINT, SIGHUP})
        signalSources.push_back(g_unix_signal_add(
            sig,
            [](gpointer AForm) -> gboolean {
              auto* f = static_cast<TMainForm*>(AForm);
              if (f->get_visible()) Guarded("TMainForm", [f] { f->SessionEnd(); });
              return G_SOURCE_CONTINUE;
            },
            &form));
      // Returns once the main window hides itself, after SaveAndClose ran.
      rc = app->run(form);
      for (guint id : signalSources) g_source_remove(id);
      AccessDialog = nullptr;
      ProxyDialog = nullptr;
      MapperDialog = nullptr;
    }
    RemoveGtkHandOver();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmor: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quillmor: unknown exception\n");
  }
  return 217;
}
