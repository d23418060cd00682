// The window's about tab: its texts, the logo and the website button.
#include "ui/MainX.h"

#include <gio/gio.h>

#include <cmath>

const char* const WebsiteAddress = "https://www.tarsyn.example/quillmor/";

std::string OpenSSLLabelText(const std::string& AVersion) {
  const std::string prefix = "OpenSSL ";
  if (AVersion.compare(0, prefix.size(), prefix) == 0) return "OpenSSL: " + AVersion.substr(prefix.size());
  return "OpenSSL: " + AVersion;
}

std::string CopyrightText(int AYear) { return "Copyright \xC2\xA9 2024-" + std::to_string(AYear) + " Tarsyn"; }

void TMainForm::WebsiteButtonClick() {
  if (FOpenUrlHook) {
    FOpenUrlHook(WebsiteAddress);
    return;
  }
  // The fixed address goes to the desktop's URI handler as one argument; no shell.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(WebsiteAddress, nullptr, &error) && error != nullptr) g_error_free(error);
}

bool TMainForm::DrawLogo(const Cairo::RefPtr<Cairo::Context>& ACr) {
  // A quill in a ring: the product's mark, drawn rather than shipped as a file.
  ACr->set_source_rgb(0.13, 0.33, 0.55);
  ACr->arc(64, 64, 58, 0, 2 * M_PI);
  ACr->fill();
  ACr->set_source_rgb(1, 1, 1);
  ACr->set_line_width(7);
  ACr->arc(64, 60, 30, 0, 2 * M_PI);
  ACr->stroke();
  ACr->move_to(74, 78);
  ACr->line_to(98, 104);
  ACr->stroke();
  return true;
}
