// The local diagnostics summary of the Security section: the ledger files of the per-user
// diagnostics folder (sealed, "ledger-<start>.kvp") counted row by row with a process-wide
// cache by path and size, plus the rows still held in memory, recomputed at most every 3 s.
// Clearing deletes the ledgers, the salt and temporary files. The directory exists only while a
// profile key is active.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::gui {

struct DiagnosticsSummary {
  std::chrono::steady_clock::time_point computed_at{};
  bool has_ledgers = false;
  std::uint64_t oldest = 0;  // smallest ledger number, Unix seconds
  std::uint64_t newest = 0;
  std::uint64_t ledger_count = 0;
  std::uint64_t ledger_rows = 0;
  std::uint64_t ledger_bytes = 0;  // saturating
  std::uint64_t pending_rows = 0;
  bool directory_available = false;
  std::uint64_t total_rows() const;
};

// Recompute when none is held or at least 3 whole seconds passed since it was computed.
bool diagnostics_summary_due(const std::optional<DiagnosticsSummary>& held, std::chrono::steady_clock::time_point now);

// The rows of a ledger file's plain content ({v, rows} or [v, rows]), none when it is not one.
std::optional<std::uint64_t> ledger_row_count(std::string_view content);

// Lists `dir` (none: no ledgers), counting each ledger's rows through the cache.
DiagnosticsSummary compute_diagnostics_summary(const std::optional<std::filesystem::path>& dir,
                                               std::uint64_t pending_rows, bool directory_available,
                                               std::chrono::steady_clock::time_point now);

// "YYYY-MM-DD" in UTC.
std::string utc_date_text(std::int64_t unix_seconds);
// The summary line: the empty text for 0 rows, else {n} · {size} · since {date} (the oldest
// ledger's date, else today's).
std::string diagnostics_summary_text(const DiagnosticsSummary& s, std::int64_t unix_now);

// The per-user diagnostics folder, created (private) only while a profile key is active.
std::optional<std::filesystem::path> ensure_diagnostics_dir();

// The per-user diagnostics folder's path (not created).
std::optional<std::filesystem::path> diagnostics_dir_path();
// Ledgers, the salt file "salt.kvp" and temporary files ending in ".kvtmp".
bool is_diagnostics_file_name(std::string_view name);
// Empties the row-count cache, then deletes the diagnostics files of `dir`; a file already
// gone is no failure. The system error text of the first other failure, none on success.
std::optional<std::string> clear_diagnostic_files(const std::optional<std::filesystem::path>& dir);

// Rows the diagnostics recorder holds in memory (not yet in a ledger file).
std::uint64_t pending_diagnostic_rows();

}  // namespace kavri::gui
