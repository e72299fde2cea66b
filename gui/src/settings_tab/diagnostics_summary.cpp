/*
 * Adds up the diagnostic rows stored in ledger files and those still pending, and words the result
 * for the settings. A summary comes from a folder scan, with each ledger's row count kept in a
 * process-wide cache so that an unchanged file is not parsed again. Callers hold a summary and ask
 * whether a new one is due before scanning again. Clearing empties the same cache under the same
 * mutex, then removes only files whose names belong to the diagnostics.
 */
#include "settings_tab/diagnostics_summary.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/agent/usage.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/userdirs.hpp>

#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "settings/json_value.hpp"
#include "settings/settings_save.hpp"

namespace kavri::gui {

namespace fs = std::filesystem;

namespace {

struct CacheEntry {
  std::uint64_t size = 0;
  std::uint64_t rows = 0;
};

// Ledger path -> size seen and rows read; an entry counts only while the size is unchanged.
struct RowCountCache {
  std::mutex m;
  std::map<std::string, CacheEntry> entries;
};
// Created on first use and shared by the process; callers lock m before touching entries.
RowCountCache& row_count_cache() {
  static RowCountCache c;
  return c;
}

// Compares against the remaining room, because a + b itself could wrap. With a two below the
// maximum and b = 5, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_unsigned(const JsonValue& v) {
  if (std::holds_alternative<std::uint64_t>(v.v)) return std::get<std::uint64_t>(v.v) <= 0xffffffffu;
  return false;
}

}  // namespace

std::uint64_t DiagnosticsSummary::total_rows() const { return saturating_add(pending_rows, ledger_rows); }

// Whole seconds are compared, so 2.9 s counts as 2 and is not yet due, while 3.0 s is. A time
// before the held summary is not due either.
bool diagnostics_summary_due(const std::optional<DiagnosticsSummary>& held, std::chrono::steady_clock::time_point now) {
  if (!held) return true;
  if (now < held->computed_at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - held->computed_at).count() >= 3;
}

// Accepts an object with "v" and "rows" or a two-element array in that order: {"v":1,"rows":[7,8]}
// and [1,[7,8]] both give 2. A repeated key is refused, other keys are ignored, and an empty rows
// array gives 0 rather than no value.
std::optional<std::uint64_t> ledger_row_count(std::string_view content) {
  auto v = parse_json_value(content);
  if (!v) return std::nullopt;
  const JsonValue* ver = nullptr;
  const JsonValue* rows = nullptr;
  if (const auto* o = v->as_object()) {
    for (const auto& [k, m] : *o) {
      if (k == "v") {
        if (ver) return std::nullopt;
        ver = &m;
      } else if (k == "rows") {
        if (rows) return std::nullopt;
        rows = &m;
      }
    }
  } else if (const auto* a = v->as_array()) {
    if (a->size() != 2) return std::nullopt;
    ver = &(*a)[0];
    rows = &(*a)[1];
  }
  // Any other top-level kind leaves both pointers null and fails here. The version is checked for
  // type and range, not for a particular value.
  if (!ver || !rows || !is_unsigned(*ver) || !rows->as_array()) return std::nullopt;
  return rows->as_array()->size();
}

DiagnosticsSummary compute_diagnostics_summary(const std::optional<fs::path>& dir, std::uint64_t pending_rows,
                                               bool directory_available, std::chrono::steady_clock::time_point now) {
  DiagnosticsSummary s;
  s.computed_at = now;
  s.pending_rows = pending_rows;
  s.directory_available = directory_available;
  if (!dir) return s;
  struct Found {
    fs::path path;
    std::uint64_t number;
    std::uint64_t size;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    auto n = agent::parse_ledger_file_name(name);
    if (!n) continue;
    std::error_code sec;
    std::uint64_t size = it->file_size(sec);
    // A file whose size cannot be read still counts as a ledger, with 0 bytes.
    found.push_back({it->path(), *n, sec ? 0 : size});
  }
  auto& cache = row_count_cache();
  // Held through the file reads below, so clearing, which needs the same mutex, waits for a count
  // in progress.
  std::lock_guard lk(cache.m);
  for (const auto& f : found) {
    s.ledger_bytes = saturating_add(s.ledger_bytes, f.size);
    // Directory order is not defined, hence min and max; the first ledger seeds both, and they
    // mean something only once has_ledgers is set.
    s.oldest = s.has_ledgers ? std::min(s.oldest, f.number) : f.number;
    s.newest = s.has_ledgers ? std::max(s.newest, f.number) : f.number;
    s.has_ledgers = true;
    ++s.ledger_count;
    std::uint64_t rows = 0;
    auto hit = cache.entries.find(f.path.string());
    if (hit != cache.entries.end() && hit->second.size == f.size) {
      rows = hit->second.rows;
    } else {
      auto read = core::read_profile_file(f.path);
      if (read && *read) {
        // A file that cannot be read or parsed adds its bytes but no rows, and is not cached, so
        // the next scan tries it again.
        if (auto n = ledger_row_count(**read)) {
          rows = *n;
          cache.entries[f.path.string()] = {f.size, rows};
        }
      }
    }
    s.ledger_rows = saturating_add(s.ledger_rows, rows);
  }
  // Entries whose file can no longer be examined leave the cache.
  std::erase_if(cache.entries, [](const auto& e) {
    std::error_code xec;
    return !fs::exists(e.first, xec) || xec;
  });
  return s;
}

std::string utc_date_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // Negative times are clamped to 1970-01-01. Rounding down to days keeps 86399 on that date, and
  // 86400 becomes 1970-01-02.
  sys_days d = floor<days>(sys_seconds(seconds(std::max<std::int64_t>(unix_seconds, 0))));
  year_month_day ymd(d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string diagnostics_summary_text(const DiagnosticsSummary& s, std::int64_t unix_now) {
  std::uint64_t total = s.total_rows();
  // Decided by rows, not bytes: ledgers that yielded no rows still give the empty text when
  // nothing is pending.
  if (total == 0) return tr("settings.diagnostics_empty");
  std::string n = std::to_string(total);
  std::string size = format_bytes(static_cast<std::int64_t>(
      std::min<std::uint64_t>(s.ledger_bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  // The oldest ledger's number is used as Unix seconds, capped to fit the signed type. With
  // pending rows only, the date is today's.
  std::int64_t when = s.has_ledgers ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          s.oldest, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                                    : unix_now;
  std::string date = utc_date_text(when);
  return tr_fill("settings.diagnostics_summary", "", {{"n", n}, {"size", size}, {"date", date}});
}

// Creates the folder, and only when a profile key is present; diagnostics_dir_path gives the same
// path without creating anything.
std::optional<fs::path> ensure_diagnostics_dir() {
  if (!current_profile_key_gen()) return std::nullopt;
  auto state = core::user_state_dir();
  if (!state) return std::nullopt;
  fs::path dir = *state / "diagnostics";
  if (!core::create_private_dirs(dir)) return std::nullopt;
  return dir;
}

std::optional<fs::path> diagnostics_dir_path() {
  auto state = core::user_state_dir();
  if (!state) return std::nullopt;
  return *state / "diagnostics";
}

bool is_diagnostics_file_name(std::string_view name) {
  // The length test comes first because size() - 6 would wrap for a shorter name and substr would
  // throw.
  return agent::parse_ledger_file_name(name).has_value() || name == "salt.kvp" ||
         (name.size() >= 6 && name.substr(name.size() - 6) == ".kvtmp");
}

// Empties the cache even without a folder. A failed removal does not stop the rest; the first
// error is returned, and no value means none was recorded.
std::optional<std::string> clear_diagnostic_files(const std::optional<fs::path>& dir) {
  {
    auto& cache = row_count_cache();
    std::lock_guard lk(cache.m);
    cache.entries.clear();
  }
  if (!dir) return std::nullopt;
  std::optional<std::string> first_error;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::utf8_lossy(it->path().filename().string());
    if (!is_diagnostics_file_name(name)) continue;
    std::error_code rec;
    // Uses the original file name, since the lossy UTF-8 copy made for the check may no longer
    // name the same file.
    fs::remove(*dir / it->path().filename(), rec);
    if (rec && rec != std::errc::no_such_file_or_directory && !first_error) first_error = rec.message();
  }
  return first_error;
}

std::uint64_t pending_diagnostic_rows() { return agent::diag::diag_row_count(); }

}  // namespace kavri::gui
