// The settings record `AppSettings` and its file form, gui_settings.json (and the machine-wide
// defaults.json): 43 optional fields, a strict reader and the byte-exact writer.
//
// Reading takes one JSON object (or an array of the field values in field order) and fails as
// a whole on malformed JSON, a value of the wrong type, an integer out of range or written
// with a fraction or exponent, a field given twice (also after a null) or trailing text. Keys
// outside the 43 are skipped; null leaves a field unset. `hw_bench` takes any JSON value and
// is interpreted only when the settings are applied.
//
// Writing gives the fields in declared order, unset ones left out: "{}" for an empty record,
// else one member per line indented by two spaces, no line feed after the final "}".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <kavri/runtime/result.hpp>

#include "settings/json_value.hpp"

namespace kavri::gui {

struct AppSettings {
  std::optional<std::uint32_t> settings_rev;
  std::optional<std::string> language;
  std::optional<std::string> signal;
  std::optional<std::string> transport;
  std::optional<std::string> cipher;
  std::optional<bool> relay;
  std::optional<bool> no_fallback;
  std::optional<bool> allow_fanout;
  std::optional<std::string> web_seed_s3;
  std::optional<bool> force_turn;
  std::optional<bool> multiconnect;
  std::optional<std::vector<std::string>> selected_ifaces;  // address texts
  std::optional<double> bandwidth_mbps;
  std::optional<std::string> compress_codec;
  std::optional<std::string> compress_level;
  std::optional<bool> dark_mode;
  std::optional<std::string> theme;
  std::optional<std::string> speed_units;
  std::optional<std::string> storage_units;
  std::optional<bool> resume_on_start;
  std::optional<bool> show_start_page;
  std::optional<bool> auto_update;
  std::optional<bool> tag_enabled;
  std::optional<bool> gen_words;
  std::optional<bool> share_usage;
  std::optional<bool> share_diagnostics;
  std::optional<bool> diagnostics_enabled;
  std::optional<std::string> security_profile;
  std::optional<bool> enforce_verification;
  std::optional<std::string> out_dir;
  std::optional<std::string> cloud_dest_dir;
  std::optional<bool> cloud_quic;
  std::optional<std::string> cloud_http_mode;
  std::optional<std::string> s3_dest_dir;
  std::optional<std::uint64_t> s3_parallelism;
  std::optional<bool> s3_multipath;
  std::optional<std::vector<std::string>> s3_ifaces;
  std::optional<std::string> speedtest_server;
  std::optional<std::string> speedtest_transport;
  std::optional<std::uint64_t> speedtest_streams;
  std::optional<std::uint64_t> speedtest_secs;
  std::optional<bool> speedtest_multiconnect;
  std::optional<JsonValue> hw_bench;

  bool operator==(const AppSettings&) const = default;
};

// One field of the record: its JSON key and where it lives.
struct SettingsField {
  using Member = std::variant<std::optional<std::uint32_t> AppSettings::*, std::optional<std::uint64_t> AppSettings::*,
                              std::optional<std::string> AppSettings::*, std::optional<bool> AppSettings::*,
                              std::optional<double> AppSettings::*,
                              std::optional<std::vector<std::string>> AppSettings::*,
                              std::optional<JsonValue> AppSettings::*>;
  std::string_view key;
  Member member;
};

inline constexpr std::size_t kSettingsFieldCount = 43;

// The fields in declared order, which is also the written order and the array form's order.
const std::array<SettingsField, kSettingsFieldCount>& settings_fields();

// Reads one record from the bytes of a file.
Result<AppSettings> parse_app_settings(std::string_view bytes);

// The indented text stored in gui_settings.json. Cannot fail.
std::string render_app_settings(const AppSettings& s);

// The compact canonical text of a record: "{", the set fields as "key":value separated by
// ",", "}", with no whitespace; the same value rules as the indented form.
std::string canonical_app_settings(const AppSettings& s);

}  // namespace kavri::gui
