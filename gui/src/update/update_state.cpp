#include "update/update_state.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <kavri/runtime/knobs.hpp>
#include <kavri/signal/service_hosts.hpp>

namespace kavri::gui::update {

UpdateState load(SharedUpdate& s) {
  std::lock_guard lk(s.m);
  return s.value;
}

void store(SharedUpdate& s, UpdateState v) {
  std::function<void()> changed;
  {
    std::lock_guard lk(s.m);
    s.value = std::move(v);
    changed = s.changed;
  }
  if (changed) changed();
}

namespace {

// The window tests' update site (a test hook: builds without the tests ignore it): KAVRI_TEST_UPDATE_SITE names an https
// origin on this machine's loopback ("https://127.0.0.1:PORT") and KAVRI_TEST_UPDATE_ROOTS a PEM
// file of the roots that sign its certificate. Anything else (another host, plain http, an
// unreadable roots file) leaves the official site in place.
std::optional<UpdateSite> test_site() {
  const auto origin = runtime::knob(runtime::Knob::test_update_site);
  const auto roots = runtime::knob(runtime::Knob::test_update_roots);
  if (!origin || !roots) return std::nullopt;
  const std::string o(*origin);
  if (!o.starts_with("https://127.0.0.1:") || o.find('/', 8) != std::string::npos) return std::nullopt;
  std::ifstream in(std::string(*roots), std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  if (!in || pem.str().empty()) return std::nullopt;
  UpdateSite s;
  s.endpoint = o + "/api/latest";
  s.official_prefix = o + "/";
  s.download_page = o + "/download";
  s.roots_pem = pem.str();
  return s;
}

}  // namespace

const UpdateSite& official_site() {
  static const UpdateSite site = [] {
    if (auto t = test_site()) return *t;
    UpdateSite s;
    s.endpoint = signal::kUpdateEndpointUrl;
    s.official_prefix = std::string(signal::kProductSiteUrl) + "/";
    s.download_page = signal::kDownloadPageUrl;
    return s;
  }();
  return site;
}

bool on_official_site(std::string_view url, const UpdateSite& site) { return url.starts_with(site.official_prefix); }

std::string update_link_target(std::string_view server_url, const UpdateSite& site) {
  if (!server_url.empty() && on_official_site(server_url, site)) return std::string(server_url);
  return site.download_page;
}

namespace {
std::mutex g_staged_m;
std::optional<StagedInstaller> g_staged;
}  // namespace

std::optional<StagedInstaller> staged_installer() {
  std::lock_guard lk(g_staged_m);
  return g_staged;
}

void set_staged_installer(std::optional<StagedInstaller> s) {
  std::lock_guard lk(g_staged_m);
  g_staged = std::move(s);
}

}  // namespace kavri::gui::update
