#include "update/update_state.hpp"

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

const UpdateSite& official_site() {
  static const UpdateSite site = [] {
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
