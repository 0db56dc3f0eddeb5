// The dashboard page: one self-contained HTML document (styles, script and
// the logo inside), compiled into the program and served unchanged.
#include <string>

#include "server/server.h"

namespace tallyrig::server {

namespace {

const char kPage[] =
#include "dashboard_html.inc"
    ;

const char kLogoBase64[] =
#include "logo_png.inc"
    ;

std::string BuildPage() {
  std::string page(kPage);
  const std::string marker = "@LOGO_PNG_BASE64@";
  // The logo is the header image and the tab icon.
  for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at)) {
    page.replace(at, marker.size(), kLogoBase64);
  }
  return page;
}

}  // namespace

const std::string& DashboardPage() {
  static const std::string page = BuildPage();
  return page;
}

}  // namespace tallyrig::server
