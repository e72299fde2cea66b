// State -> settings record.
#include "settings/settings_snapshot.hpp"

#include "settings/bench_json.hpp"

namespace kavri::gui {

namespace {

const char* transport_text(TransportChoice t) {
  switch (t) {
    case TransportChoice::Quic: return "quic";
    case TransportChoice::Https: return "https";
    // The default branch covers Auto and also a value outside the enum, so the record gets a valid
    // word in either case; the other text helpers here do the same.
    default: return "auto";
  }
}

const char* cipher_text(transport::CipherChoice c) {
  switch (c) {
    case transport::CipherChoice::kAes128: return "aes128";
    case transport::CipherChoice::kAes256: return "aes256";
    case transport::CipherChoice::kChaCha20: return "chacha20";
    default: return "auto";
  }
}

const char* codec_text(agent::Codec c) {
  switch (c) {
    case agent::Codec::kZstd: return "zstd";
    case agent::Codec::kLz4: return "lz4";
    // kNone is stored as "off". The state's remembered_codec has no field in the record, so the
    // codec it holds is not saved while compression is off.
    default: return "off";
  }
}

const char* level_text(CompressLevel l) {
  switch (l) {
    case CompressLevel::Fast: return "fast";
    case CompressLevel::Max: return "max";
    default: return "default";
  }
}

const char* security_text(agent::SecurityLevel l) {
  switch (l) {
    case agent::SecurityLevel::Simple: return "simple";
    case agent::SecurityLevel::Paranoid: return "paranoid";
    default: return "standard";
  }
}

const char* http_mode_text(HttpMode m) {
  switch (m) {
    case HttpMode::H2Adaptive: return "h2-adaptive";
    case HttpMode::Http1: return "http1";
    // Each of the three words returned here is accepted by parse_http_mode and maps back to the
    // same mode.
    default: return "auto";
  }
}

}  // namespace

AppSettings snapshot_record(const SettingsState& s, const ProcessSwitches& sw) {
  AppSettings r;
  // An unset or zero revision is written as 1, while a held 3 stays 3, so saving does not lower
  // the revision of a record that came with a higher one.
  r.settings_rev = (s.held_settings_rev && *s.held_settings_rev > 0) ? *s.held_settings_rev : 1u;
  r.language = s.language;
  r.signal = s.signal;
  r.transport = transport_text(s.transport);
  r.cipher = cipher_text(s.cipher);
  r.relay = s.relay;
  r.no_fallback = s.no_fallback;
  r.allow_fanout = s.allow_fanout;
  r.web_seed_s3 = s.web_seed_s3;
  r.force_turn = s.force_turn;
  r.multiconnect = s.multiconnect;
  r.selected_ifaces = s.selected_ifaces;
  r.bandwidth_mbps = s.bandwidth_mbps;
  r.compress_codec = codec_text(s.compress_codec);
  r.compress_level = level_text(s.compress_level);
  r.dark_mode = s.dark_mode;
  r.theme = s.theme;
  r.speed_units = sw.speed_units == SpeedUnits::MBs ? "mbs" : "mbps";
  // Reads as a chain: MiB gives "mib", GB gives "gb", and the rest gives "mb".
  r.storage_units = sw.storage_units == StorageUnits::MiB ? "mib" : sw.storage_units == StorageUnits::GB ? "gb" : "mb";
  r.resume_on_start = s.resume_on_start;
  r.show_start_page = s.show_start_page;
  r.auto_update = s.auto_update;
  r.tag_enabled = s.tag_enabled;
  r.gen_words = s.gen_words;
  r.share_usage = s.share_usage;
  r.share_diagnostics = s.share_diagnostics;
  r.diagnostics_enabled = s.diagnostics_enabled;
  // Left unset until the user has chosen a level. The level in force, in active_security_level and
  // in the switches, is not written, so a default is not mistaken for a choice.
  if (s.security_profile) r.security_profile = security_text(*s.security_profile);
  r.enforce_verification = sw.enforce_verification;
  r.out_dir = s.out_dir;
  r.cloud_dest_dir = s.cloud.dest_dir;
  r.cloud_quic = s.cloud.quic;
  // An unset mode and an explicit Auto stay distinct: the first leaves the field out, the second
  // writes "auto". Since the revision is at least 1 by now, fixup_loaded_settings keeps that
  // "auto" at the next load.
  if (s.cloud.http_mode) r.cloud_http_mode = http_mode_text(*s.cloud.http_mode);
  r.s3_dest_dir = s.storage.dest_dir;
  r.s3_parallelism = s.storage.parallelism;
  r.s3_multipath = s.storage.multipath;
  r.s3_ifaces = s.storage.ifaces;
  r.speedtest_server = s.speedtest.server;
  r.speedtest_transport = s.speedtest.transport == SpeedtestTransport::Https ? "https" : "quic";
  r.speedtest_streams = s.speedtest.streams;
  r.speedtest_secs = s.speedtest.secs;
  r.speedtest_multiconnect = s.speedtest.multiconnect;
  if (s.bench_report) r.hw_bench = bench_report_to_json(*s.bench_report);
  return r;
}

std::string settings_snapshot(const SettingsState& state, const ProcessSwitches& switches) {
  // check_settings_change compares this text with the last one as a plain string, so equal
  // settings must give identical text; a value that varied by itself from frame to frame would
  // cause repeated saves.
  return canonical_app_settings(snapshot_record(state, switches));
}

}  // namespace kavri::gui
