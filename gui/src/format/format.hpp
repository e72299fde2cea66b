// Text formatters every page uses for sizes, rates, percentages, estimates and times, and a
// few text helpers. The two unit settings are process-wide, so one change of a setting
// changes every number on every page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::gui {

// How rates are written: bits per second (Mbps, Gbps) or bytes per second (KB/s, MB/s, GB/s).
enum class SpeedUnit : std::uint8_t { BitsPerSecond = 0, BytesPerSecond = 1 };

// How sizes are written: 1000-based, 1000-based with gigabytes from 10 MB on, or 1024-based.
enum class StorageUnit : std::uint8_t { Decimal = 0, DecimalGigabytes = 1, Binary = 2 };

SpeedUnit speed_unit();
void set_speed_unit(SpeedUnit unit);
StorageUnit storage_unit();
void set_storage_unit(StorageUnit unit);

// The unit a `speed_units` / `storage_units` setting value stands for ("mbs"; "gb", "mib");
// any other value, or none, is the default.
SpeedUnit speed_unit_from_setting(std::optional<std::string_view> value);
StorageUnit storage_unit_from_setting(std::optional<std::string_view> value);

// "999 B", "1.0 KB", "0.01 GB", "1.5 MiB"; callers clamp unsigned counts to the largest signed value.
std::string format_bytes(std::int64_t n);
std::string format_bytes(std::int64_t n, StorageUnit unit);
// format_bytes of an unsigned count, clamped to the largest signed value.
std::string format_byte_count(std::uint64_t n);

// "940 Mbps", "1.00 Gbps", "12 KB/s", "1.0 MB/s", "1.25 GB/s" from bytes per second.
std::string format_rate(double bytes_per_second);
std::string format_rate(double bytes_per_second, SpeedUnit unit);

// "0%", "<0.1%", "5.5%", "10%"; a total of 0 gives "0%".
std::string format_percent(std::uint64_t done, std::uint64_t total);

// " · ETA 0:07" or " · ETA 1:00:00" (the word translated) to append to a progress line;
// empty below 1 ms.
std::string eta_suffix(std::int64_t remaining_ms);

// Local time "14.12 03:45" and "2026-12-14 03:45:09" from Unix milliseconds; empty when the
// instant cannot be represented.
std::string format_short_local_time(std::int64_t unix_ms);
std::string format_local_datetime(std::int64_t unix_ms);

// UTC "2026-12-14 03:45" from Unix seconds, computed without a time-zone database.
std::string format_unix_datetime(std::int64_t unix_seconds);

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// & < > " ' escaped, so the result is safe in HTML text and inside attribute values.
std::string html_escape(std::string_view text);

// At most `max_chars` Unicode characters: a longer text keeps max_chars - 1 of them and gets
// "…". A maximum of 0 counts as 1.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// One or two upper-case characters from the first letters or digits of the first words of a
// name ("Анна Петрова" gives "АП"), or "?" when there are none.
std::string initials(std::string_view display_name);

// The host of a ws:// or wss:// URL, lower-cased, without user part, port or IPv6 brackets.
std::optional<std::string> signal_url_host(std::string_view url);

// Full Unicode lower-casing (root locale), for case-insensitive ordering.
std::string lower_case(std::string_view text);

}  // namespace kavri::gui
