/*
 * Turns numbers, instants and names into the short texts shown to the user. The size and rate
 * formatters without a unit argument read a process-wide setting and hand over to the overload
 * that takes the unit. Local times go through the C library, while UTC dates are computed here
 * from day counts with integer arithmetic. The text helpers walk UTF-8 by code point through ICU,
 * so a cut or an initial does not split a character.
 */
#include "format/format.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <kavri/runtime/text.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

// Relaxed order is enough for both units: each is a lone value, and no other data is published
// through it.
std::atomic<std::uint8_t> g_speed_unit{0};
std::atomic<std::uint8_t> g_storage_unit{0};

// C++ division truncates toward zero, which would move instants before 1970 forward. For -1 / 1000
// the quotient is 0 with a remainder, the signs differ, and the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// "{:.1} {}" of n divided by `base` until below it, at most four times.
std::string scaled(std::int64_t n, double base, const char* const units[4]) {
  // The first division comes before the loop, so units[0] already stands for one step of `base`.
  // 1,260,000,000,000 becomes 1.26e9, then 1.26 after three more steps, giving "1.3 TB". The index
  // stops at 3, so larger values keep growing in the last unit.
  double value = static_cast<double>(n) / base;
  int index = 0;
  while (value >= base && index < 3) {
    value /= base;
    ++index;
  }
  return fmt::format("{:.1f} {}", value, units[index]);
}

std::string local_time(std::int64_t unix_ms, const char* pattern) {
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  // Guards the cast below where time_t is narrower than 64 bits.
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max())
    return {};
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  const std::size_t len = std::strftime(buf, sizeof buf, pattern, &tm);
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  return std::string(buf, len);
}

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, UChar32 cp) {
  char buf[U8_MAX_LENGTH];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, cp, error);
  // A code point that has no UTF-8 form sets the error flag and adds nothing.
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

}  // namespace

SpeedUnit speed_unit() { return static_cast<SpeedUnit>(g_speed_unit.load(std::memory_order_relaxed)); }
void set_speed_unit(SpeedUnit unit) {
  g_speed_unit.store(static_cast<std::uint8_t>(unit), std::memory_order_relaxed);
}
StorageUnit storage_unit() {
  return static_cast<StorageUnit>(g_storage_unit.load(std::memory_order_relaxed));
}
void set_storage_unit(StorageUnit unit) {
  g_storage_unit.store(static_cast<std::uint8_t>(unit), std::memory_order_relaxed);
}

SpeedUnit speed_unit_from_setting(std::optional<std::string_view> value) {
  // An empty optional compares unequal to any text, so a missing setting takes the default; the
  // match is case-sensitive.
  return value == "mbs" ? SpeedUnit::BytesPerSecond : SpeedUnit::BitsPerSecond;
}

StorageUnit storage_unit_from_setting(std::optional<std::string_view> value) {
  if (value == "gb") return StorageUnit::DecimalGigabytes;
  if (value == "mib") return StorageUnit::Binary;
  return StorageUnit::Decimal;
}

std::string format_bytes(std::int64_t n) { return format_bytes(n, storage_unit()); }

std::string format_byte_count(std::uint64_t n) {
  // Clamped before the cast, since a count above the signed maximum would otherwise turn negative
  // and print as plain bytes.
  return format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
}

std::string format_bytes(std::int64_t n, StorageUnit unit) {
  static const char* const kDecimal[4] = {"KB", "MB", "GB", "TB"};
  static const char* const kBinary[4] = {"KiB", "MiB", "GiB", "TiB"};
  // 10,000,000 is the first size taken here and prints "0.01 GB"; 9,999,999 falls through to the
  // decimal units and prints "10.0 MB".
  if (unit == StorageUnit::DecimalGigabytes && n > 9'999'999)
    return fmt::format("{:.2f} GB", static_cast<double>(n) / 1e9);
  if (unit == StorageUnit::Binary) {
    // Negative counts also end here and are not scaled: -5000 prints "-5000 B".
    if (n <= 1023) return fmt::format("{} B", n);
    return scaled(n, 1024.0, kBinary);
  }
  if (n <= 999) return fmt::format("{} B", n);
  return scaled(n, 1000.0, kDecimal);
}

std::string format_rate(double r) { return format_rate(r, speed_unit()); }

std::string format_rate(double r, SpeedUnit unit) {
  if (unit == SpeedUnit::BytesPerSecond) {
    // The unit is chosen from the unrounded rate, so 999,999 stays below the MB/s step and prints
    // "1000 KB/s".
    if (r >= 1e9) return fmt::format("{:.2f} GB/s", r / 1e9);
    if (r >= 1e6) return fmt::format("{:.1f} MB/s", r / 1e6);
    return fmt::format("{:.0f} KB/s", r / 1000.0);
  }
  // Bytes to megabits: 125,000,000 * 8 / 1e6 is 1000, the first value written in gigabits.
  const double mbps = r * 8.0 / 1e6;
  // The bit units are the language's own ("Мбит/с" in Russian), as every field that takes one.
  if (mbps >= 1000.0) return fmt::format("{:.2f} {}", mbps / 1000.0, tr_or("unit.gbps", "Gbps"));
  return fmt::format("{:.0f} {}", mbps, tr_or("unit.mbps", "Mbps"));
}

std::string format_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return "0%";
  const double p = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  // Work that has begun is told apart from none: 1 of 10,000 is 0.01 percent and gives "<0.1%",
  // not "0%".
  if (done > 0 && p < 0.1) return "<0.1%";
  if (p >= 10.0) return fmt::format("{:.0f}%", p);
  std::string text = fmt::format("{:.1f}%", p);
  // Drops the two characters ".0" and keeps the sign: "5.0%" becomes "5%". A value such as 9.96
  // rounds to "10.0%" above and so ends as "10%".
  if (text.ends_with(".0%")) text.erase(text.size() - 3, 2);
  return text;
}

std::string eta_suffix(std::int64_t ms) {
  if (ms < 1) return {};
  const std::int64_t s = ms / 1000;
  // Hours are not folded into days: 93,789 seconds give 26 hours, 3 minutes and 9 seconds,
  // "26:03:09".
  const std::string time =
      s < 3600 ? fmt::format("{}:{:02}", s / 60, s % 60)
               : fmt::format("{}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
  return fmt::format(" \u00B7 {} {}", tr("common.eta"), time);
}

std::string format_short_local_time(std::int64_t unix_ms) { return local_time(unix_ms, "%d.%m %H:%M"); }

std::string format_local_datetime(std::int64_t unix_ms) {
  return local_time(unix_ms, "%Y-%m-%d %H:%M:%S");
}

CivilDate civil_from_days(std::int64_t days) {
  // Shift the epoch to 0000-03-01 in wide arithmetic, so the extreme day counts stay exact.
  const __int128 z = static_cast<__int128>(days) + 719'468;
  // Subtracting 146,096 makes the truncating division round down for negative days, so day -1
  // belongs to era -1. An era is 400 years, or 146,097 days.
  const auto era = static_cast<std::int64_t>((z >= 0 ? z : z - 146'096) / 146'097);
  const auto doe = static_cast<std::int64_t>(z - static_cast<__int128>(era) * 146'097);  // [0, 146096]
  // Takes out the leap days passed so far before dividing by 365. Day 1460 is the leap day that
  // closes year 3: (1460 - 1) / 365 is 3, where 1460 / 365 would give 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  // Months count from March, which puts the leap day at the end of the year. Each run of five
  // months from March or August has 153 days, so this division finds the month without a table.
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Wide arithmetic: a year near the 64-bit limits saturates instead of overflowing.
  const __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const __int128 mp = month > 2 ? month - 3 : month + 9;
  const __int128 doy = (153 * mp + 2) / 5 + day - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const __int128 days = era * 146'097 + doe - 719'468;
  if (days > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (days < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(days);
}

std::string format_unix_datetime(std::int64_t unix_seconds) {
  const std::int64_t days = floor_div(unix_seconds, 86'400);
  // Brings the remainder into 0 to 86,399 to match the floored day: second -1 is day -1 at 23:59.
  const std::int64_t rest = (unix_seconds % 86'400 + 86'400) % 86'400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", date.year, date.month, date.day, rest / 3600,
                     rest % 3600 / 60);
}

std::string html_escape(std::string_view text) { return runtime::html_escape(text); }

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) max_chars = 1;
  // Byte offset after each of the first max_chars characters; a malformed byte counts as one.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  std::int32_t keep_end = 0;
  std::size_t count = 0;
  while (i < length) {
    UChar32 cp;
    U8_NEXT(s, i, length, cp);
    (void)cp;
    ++count;
    // Remembers where the text is cut should it prove too long. With a maximum of 1 this never
    // matches, keep_end stays 0 and the result is the ellipsis alone.
    if (count == max_chars - 1) keep_end = i;
    // Only a character beyond the maximum proves the text too long; one of exactly max_chars is
    // returned whole.
    if (count > max_chars) return std::string(text.substr(0, static_cast<std::size_t>(keep_end))) + "\u2026";
  }
  return std::string(text);
}

std::string initials(std::string_view name) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  std::u32string collected;
  bool in_word = false;
  bool word_done = false;
  for (std::int32_t i = 0; i < length && collected.size() < 2;) {
    UChar32 cp;
    U8_NEXT(s, i, length, cp);
    if (cp >= 0 && u_isUWhiteSpace(cp)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      word_done = false;
    }
    if (word_done || cp < 0) continue;
    // Punctuation is passed over without finishing the word, so "(bob)" still gives "B".
    if ((U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) continue;
    word_done = true;
    icu::UnicodeString upper(cp);
    // The root locale keeps the result independent of the user's language, such as the Turkish
    // rule for "i".
    upper.toUpper(icu::Locale::getRoot());
    for (std::int32_t k = 0; k < upper.length();) {
      const UChar32 u = upper.char32At(k);
      collected.push_back(static_cast<char32_t>(u));
      k += U16_LENGTH(u);
    }
  }
  if (collected.empty()) return "?";
  std::string out;
  // Full upper-casing can yield several characters for one letter, so the list can run past two
  // and is capped here.
  for (std::size_t k = 0; k < collected.size() && k < 2; ++k) append_utf8(out, static_cast<UChar32>(collected[k]));
  return out;
}

std::optional<std::string> signal_url_host(std::string_view url) {
  url = runtime::trim(url);
  if (url.empty()) return std::nullopt;
  std::string_view rest;
  if (url.starts_with("wss://"))
    rest = url.substr(6);
  else if (url.starts_with("ws://"))
    rest = url.substr(5);
  else
    return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // Inside brackets a colon belongs to the address, so the host runs to "]" instead of to the
  // first colon.
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    host = authority.substr(0, authority.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  std::string out(host);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kavri::gui
