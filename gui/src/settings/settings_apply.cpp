// Settings record -> application state and process-wide values.
#include "settings/settings_apply.hpp"

#include <algorithm>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/agent/usage.hpp>

#include "i18n/i18n.hpp"
#include "settings/bench_json.hpp"
#include "settings/settings_units.hpp"

namespace kavri::gui {

namespace {

// An empty text counts as absent, so a record cannot blank such a field.
void set_text_if_not_empty(std::string& field, const std::optional<std::string>& v) {
  if (v && !v->empty()) field = *v;
}

// In contrast to set_text_if_not_empty, a present value is taken even when it is false, zero or
// empty; only an absent key leaves the field alone.
template <class T>
void set_if(T& field, const std::optional<T>& v) {
  if (v) field = *v;
}

// Zero is raised to 1, and 40 with a `max` of 32 becomes 32. `max` must be at least 1, or
// std::clamp is undefined.
std::uint64_t clamp_count(std::uint64_t v, std::uint64_t max) { return std::clamp<std::uint64_t>(v, 1, max); }

// Words must match exactly, including case. An unknown word gives the same result as an absent
// key.
std::optional<agent::SecurityLevel> parse_security_profile(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  if (*v == "simple") return agent::SecurityLevel::Simple;
  if (*v == "standard") return agent::SecurityLevel::Standard;
  if (*v == "paranoid") return agent::SecurityLevel::Paranoid;
  return std::nullopt;
}

}  // namespace

// Does not reset anything first: a key the record lacks mostly leaves what `s` and `sw` already
// hold, so the caller has to put the defaults there beforehand, as finish_settings_reload does.
void apply_settings_to(SettingsState& s, ProcessSwitches& sw, const AppSettings& r) {
  // Connection and general keys down to the dark flag.
  s.held_settings_rev = r.settings_rev;
  set_text_if_not_empty(s.language, r.language);
  set_text_if_not_empty(s.signal, r.signal);
  // A word matching none of the three leaves the transport as it was.
  if (r.transport) {
    if (*r.transport == "auto") s.transport = TransportChoice::Auto;
    if (*r.transport == "quic") s.transport = TransportChoice::Quic;
    if (*r.transport == "https") s.transport = TransportChoice::Https;
  }
  if (r.cipher) {
    if (auto c = transport::parse_cipher_choice(*r.cipher)) s.cipher = *c;
  }
  set_if(s.relay, r.relay);
  set_if(s.no_fallback, r.no_fallback);
  set_if(s.allow_fanout, r.allow_fanout);
  set_if(s.web_seed_s3, r.web_seed_s3);  // also when empty: no mirror
  set_if(s.force_turn, r.force_turn);
  set_if(s.multiconnect, r.multiconnect);
  set_if(s.selected_ifaces, r.selected_ifaces);
  set_if(s.bandwidth_mbps, r.bandwidth_mbps);
  if (r.compress_codec) {
    // Starts empty so that an unknown word can be told apart from "off", which is a choice of its
    // own.
    std::optional<agent::Codec> c;
    if (*r.compress_codec == "off") c = agent::Codec::kNone;
    if (*r.compress_codec == "zstd") c = agent::Codec::kZstd;
    if (*r.compress_codec == "lz4") c = agent::Codec::kLz4;
    if (c) {
      s.compress_codec = *c;
      // "off" becomes the current codec but is not remembered, so the last real codec survives
      // while compression is off.
      if (*c != agent::Codec::kNone) s.remembered_codec = *c;
    }
  }
  if (r.compress_level) {
    if (*r.compress_level == "fast") s.compress_level = CompressLevel::Fast;
    if (*r.compress_level == "default") s.compress_level = CompressLevel::Default;
    if (*r.compress_level == "max") s.compress_level = CompressLevel::Max;
  }
  set_if(s.dark_mode, r.dark_mode);

  // Colour scheme: a known theme word, else derived from the record's own dark flag.
  if (r.theme && (*r.theme == "light" || *r.theme == "auto" || *r.theme == "dark")) {
    s.theme = *r.theme;
  } else {
    // Looks at the record's flag and not at s.dark_mode, which always has a value: with no flag in
    // the record the theme must be "auto", not whatever the default flag implies.
    s.theme = !r.dark_mode ? "auto" : *r.dark_mode ? "dark" : "light";
  }

  // A present but unknown word selects Mbps here instead of leaving the unit alone; the storage
  // units fall back to MB in the same way.
  if (r.speed_units) sw.speed_units = *r.speed_units == "mbs" ? SpeedUnits::MBs : SpeedUnits::Mbps;
  if (r.storage_units) {
    sw.storage_units = *r.storage_units == "gb"    ? StorageUnits::GB
                       : *r.storage_units == "mib" ? StorageUnits::MiB
                                                   : StorageUnits::MB;
  }
  set_if(s.resume_on_start, r.resume_on_start);
  set_if(s.show_start_page, r.show_start_page);
  set_if(s.auto_update, r.auto_update);
  set_if(s.tag_enabled, r.tag_enabled);
  set_if(s.gen_words, r.gen_words);
  set_if(s.share_usage, r.share_usage);
  set_if(s.share_diagnostics, r.share_diagnostics);
  set_if(s.diagnostics_enabled, r.diagnostics_enabled);

  // Security level: a known word sets the stored profile, the process-wide level and the
  // active level; anything else leaves no profile chosen and both levels as they were.
  s.security_profile = parse_security_profile(r.security_profile);
  // The level goes to both places: the switch is what publish_settings hands to the process,
  // active_security_level is the state's own copy.
  if (s.security_profile) {
    sw.security_level = *s.security_profile;
    s.active_security_level = *s.security_profile;
  }
  set_if(sw.enforce_verification, r.enforce_verification);

  set_text_if_not_empty(s.out_dir, r.out_dir);
  set_text_if_not_empty(s.cloud.dest_dir, r.cloud_dest_dir);
  set_if(s.cloud.quic, r.cloud_quic);
  if (r.cloud_http_mode) {
    if (auto m = parse_http_mode(*r.cloud_http_mode)) s.cloud.http_mode = *m;
  }
  set_text_if_not_empty(s.storage.dest_dir, r.s3_dest_dir);
  if (r.s3_parallelism) s.storage.parallelism = clamp_count(*r.s3_parallelism, 32);
  // The two keys are applied as a pair. When just one is present the other is set to off or to an
  // empty list, not left at its earlier value.
  if (r.s3_multipath || r.s3_ifaces) {
    s.storage.multipath = r.s3_multipath.value_or(false);
    s.storage.ifaces = r.s3_ifaces.value_or(std::vector<std::string>{});
  }
  set_text_if_not_empty(s.speedtest.server, r.speedtest_server);
  if (r.speedtest_transport) {
    // Any text other than "https" selects Quic.
    s.speedtest.transport = *r.speedtest_transport == "https" ? SpeedtestTransport::Https : SpeedtestTransport::Quic;
  }
  // Limits differ by key: 1 to 16 streams here, 1 to 20 seconds below.
  if (r.speedtest_streams) s.speedtest.streams = clamp_count(*r.speedtest_streams, 16);
  if (r.speedtest_secs) s.speedtest.secs = clamp_count(*r.speedtest_secs, 20);
  set_if(s.speedtest.multiconnect, r.speedtest_multiconnect);

  // The stored benchmark: a readable report becomes current; anything else clears it.
  if (r.hw_bench) {
    auto report = bench_report_from_json(*r.hw_bench);
    s.bench_report = report ? std::optional<agent::BenchReport>(std::move(*report)) : std::nullopt;
  }
}

// Reads the live values so that applying a record on top of them changes only what the record
// names.
ProcessSwitches read_process_switches() {
  ProcessSwitches sw;
  sw.speed_units = process_speed_units();
  sw.storage_units = process_storage_units();
  sw.enforce_verification = agent::enforce_verification();
  const std::uint8_t level = agent::security_level();
  // Levels other than 0 and 1 all read as Paranoid.
  sw.security_level = level == 0   ? agent::SecurityLevel::Simple
                      : level == 1 ? agent::SecurityLevel::Standard
                                   : agent::SecurityLevel::Paranoid;
  return sw;
}

void publish_settings(const SettingsState& s, const ProcessSwitches& sw) {
  // The number written here is what read_process_switches maps back, so the enumerators must keep
  // Simple at 0 and Standard at 1.
  agent::set_security_level(static_cast<std::uint8_t>(sw.security_level));
  agent::set_enforce_verification(sw.enforce_verification);
  set_process_units(sw.speed_units, sw.storage_units);
  transport::set_cipher_choice(s.cipher);
  // Without a report no rates are published at all, whereas the ceilings below are then set to
  // none explicitly.
  if (s.bench_report) agent::publish_bench_cipher_rates(*s.bench_report);
  // Transfer records carry the current report's figures (none without a report).
  agent::diag::set_hw_ceilings(s.bench_report ? std::optional(agent::diag::hw_ceilings_from(*s.bench_report))
                                              : std::nullopt);
  agent::set_share_usage(s.share_usage);
  agent::set_share_diagnostics(s.share_diagnostics);
  agent::diag::set_diagnostics_enabled(s.diagnostics_enabled);
  resolve_ui_language(s.language);
}

void apply_settings(SettingsState& state, AppSettings record) {
  // Reading the switches first means a key missing from the record publishes the current value
  // again rather than a default.
  ProcessSwitches sw = read_process_switches();
  apply_settings_to(state, sw, record);
  publish_settings(state, sw);
}

}  // namespace kavri::gui
