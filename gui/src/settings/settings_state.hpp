// The settings-backed state of the application: every value the settings file covers, as the
// pages show and change it, with the built-in defaults in force when the file sets nothing.
// The application object owns one `SettingsState`; only the GUI thread touches it.
//
// The speed and storage units, the enforce-verification switch and the security level are
// process-wide values that transfer code reads; `ProcessSwitches` carries them between the
// process-wide holders and the settings code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/agent/bench_report.hpp>
#include <kavri/agent/chunk_encode.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/transport/cipher.hpp>

namespace kavri::gui {

enum class TransportChoice : std::uint8_t { Auto = 0, Quic = 1, Https = 2 };
enum class CompressLevel : std::uint8_t { Fast = 0, Default = 1, Max = 2 };
// The HTTPS lane of the cloud client.
enum class HttpMode : std::uint8_t { Auto = 0, H2Adaptive = 1, Http1 = 2 };
// The plane the speed test measures over.
enum class SpeedtestTransport : std::uint8_t { Quic = 0, Https = 1 };
enum class SpeedUnits : std::uint8_t { Mbps = 0, MBs = 1 };
enum class StorageUnits : std::uint8_t { MB = 0, GB = 1, MiB = 2 };

// Lane names as the cloud settings accept them: trimmed, ASCII letters in any case; empty is
// Http1; nullopt for a name that is not one.
std::optional<HttpMode> parse_http_mode(std::string_view text);

// The cloud page's part of the settings.
struct CloudSettings {
  std::string dest_dir;               // download folder
  bool quic = false;                  // QUIC upload lane
  std::optional<HttpMode> http_mode;  // none chosen: the client's own default
};

// The storage page's part of the settings.
struct StorageSettings {
  std::string dest_dir;
  std::uint64_t parallelism = 8;     // 1..32
  bool multipath = false;
  std::vector<std::string> ifaces;   // address texts
  bool operator==(const StorageSettings&) const = default;
};

// The speed-test page's part of the settings.
struct SpeedtestSettings {
  std::string server;
  SpeedtestTransport transport = SpeedtestTransport::Quic;
  std::uint64_t streams = 8;  // 1..16
  std::uint64_t secs = 10;    // 1..20, per direction
  bool multiconnect = false;
};

struct SettingsState {
  std::optional<std::uint32_t> held_settings_rev;  // revision of the record last applied

  std::string language = "auto";  // a language code or "auto"
  std::string signal;             // signalling URL
  TransportChoice transport = TransportChoice::Auto;
  transport::CipherChoice cipher = transport::CipherChoice::kAuto;
  bool relay = false;
  bool no_fallback = false;
  bool allow_fanout = false;
  std::string web_seed_s3;  // stored storage integration used as web-seed mirror; "" none
  bool force_turn = false;
  bool multiconnect = false;
  std::vector<std::string> selected_ifaces;  // address texts of the links chosen for bonding
  double bandwidth_mbps = 0;                 // upload cap, 0 unlimited
  agent::Codec compress_codec = agent::Codec::kNone;
  agent::Codec remembered_codec = agent::Codec::kZstd;  // what the compression switch turns on
  CompressLevel compress_level = CompressLevel::Default;
  bool dark_mode = true;
  std::string theme = "auto";  // "auto", "light" or "dark"

  bool resume_on_start = false;
  bool show_start_page = true;
  bool auto_update = false;
  bool tag_enabled = true;
  bool gen_words = false;
  bool share_usage = true;
  bool share_diagnostics = true;
  bool diagnostics_enabled = true;

  // The level the user chose (none: not chosen yet, the first-start chooser shows) and the
  // level in force, which the chooser edits.
  std::optional<agent::SecurityLevel> security_profile;
  agent::SecurityLevel active_security_level = agent::SecurityLevel::Standard;

  std::string out_dir;  // save folder of received files
  CloudSettings cloud;
  StorageSettings storage;
  SpeedtestSettings speedtest;
  std::optional<agent::BenchReport> bench_report;  // the current hardware benchmark result
};

// The process-wide values the settings cover, as one record.
struct ProcessSwitches {
  SpeedUnits speed_units = SpeedUnits::Mbps;
  StorageUnits storage_units = StorageUnits::MB;
  bool enforce_verification = false;
  agent::SecurityLevel security_level = agent::SecurityLevel::Standard;
};

// Built-in values of the deployment.
inline constexpr std::string_view kRetiredSignalUrl = "wss://signal2.kavri.app/ws";
std::string_view default_signal_url();
std::string_view default_speedtest_server();

// The built-in defaults; the folders are `download_dir`.
SettingsState default_settings_state(std::string_view download_dir);

}  // namespace kavri::gui
