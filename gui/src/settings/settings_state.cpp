// Built-in settings defaults and the cloud lane names.
#include "settings/settings_state.hpp"

#include <kavri/core/userdirs.hpp>
#include <kavri/signal/service_hosts.hpp>

namespace kavri::gui {

std::optional<HttpMode> parse_http_mode(std::string_view text) {
  // Trimming and lowering come first, so the comparisons below need only lower-case names: "
  // HTTP/1.1 " becomes "http/1.1" and gives Http1.
  std::string t(core::trim_unicode_space(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // An empty name is a valid choice, unlike an unknown one such as "h3", which falls through to
  // nullopt.
  if (t.empty()) return HttpMode::Http1;
  if (t == "auto") return HttpMode::Auto;
  if (t == "h2" || t == "http2" || t == "h2-adaptive" || t == "h2_adaptive" || t == "http2-adaptive") {
    return HttpMode::H2Adaptive;
  }
  if (t == "h1" || t == "http1" || t == "http1.1" || t == "http/1.1" || t == "default") return HttpMode::Http1;
  return std::nullopt;
}

std::string_view default_signal_url() { return signal::kDefaultSignalUrl; }
std::string_view default_speedtest_server() { return signal::kSpeedtestUrl; }

// Sets only the values that depend on the deployment or the folder; the others come from the
// member initialisers in SettingsState.
SettingsState default_settings_state(std::string_view download_dir) {
  SettingsState s;
  s.signal = std::string(default_signal_url());
  s.out_dir = std::string(download_dir);
  s.cloud.dest_dir = std::string(download_dir);
  s.storage.dest_dir = std::string(download_dir);
  s.speedtest.server = std::string(default_speedtest_server());
  return s;
}

}  // namespace kavri::gui
