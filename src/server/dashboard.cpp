// The dashboard page: one self-contained HTML document (styles, script and
// the logo inside), compiled into the program and served unchanged.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/sha256.h"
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

// 'sha256-...' of every inline element of the given tag, in page order.
std::vector<std::string> InlineHashes(const std::string& page, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag, close = "</" + tag + ">";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    size_t body = page.find('>', at);
    if (body == std::string::npos) break;
    size_t end = page.find(close, ++body);
    if (end == std::string::npos) break;
    const crypto::Digest32 digest = crypto::Sha256(std::string_view(page).substr(body, end - body));
    unsigned char b64[4 * ((digest.size() + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest.data(), static_cast<int>(digest.size()));
    out.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'");
    at = end + close.size();
  }
  return out;
}

// The page may run only its own script and style, reach only this server,
// show only its own images (the logo is a data: URL) and be framed by no
// one. The hashes come from the page as built, so an edited page needs no
// edit here.
std::string BuildPolicy(const std::string& page) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& h : v) s += " " + h;
    return s.empty() ? std::string(" 'none'") : s;
  };
  return "default-src 'none'; script-src" + join(InlineHashes(page, "script")) + "; style-src" +
         join(InlineHashes(page, "style")) +
         "; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace

const std::string& DashboardPage() {
  static const std::string page = BuildPage();
  return page;
}

const std::string& DashboardPolicy() {
  static const std::string policy = BuildPolicy(DashboardPage());
  return policy;
}

}  // namespace tallyrig::server
