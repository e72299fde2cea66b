// The diagnostics store: the switch, the rows held in memory, the ledger files and Clear.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>

#include "kavri/agent/diagnostics.hpp"
#include "kavri/agent/route.hpp"

namespace kavri::agent::diag {

namespace fs = std::filesystem;

void forget_cached_salt();  // network_id.cpp

namespace {

std::atomic<bool> g_enabled{true};

struct Rows {
  std::mutex m;
  std::deque<Row> rows;
};
Rows& rows_store() {
  static Rows r;
  return r;
}

// Serialises the ledger's read-modify-write; never held together with the rows lock.
std::mutex& ledger_mutex() {
  static std::mutex m;
  return m;
}

std::uint64_t row_ts(const Row& r) {
  return std::visit([](const auto& v) { return v.ts; }, r);
}

struct LedgerFile {
  fs::path path;
  std::uint64_t number = 0;
};

// The ledger file with the largest number (the last listed among equals).
std::optional<LedgerFile> newest_ledger(const fs::path& dir) {
  std::optional<LedgerFile> best;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto n = ledger_number(it->path().filename().string());
    if (!n) continue;
    if (!best || *n >= best->number) best = LedgerFile{it->path(), *n};
  }
  return best;
}

// A name for a new file starting with `first_ts` that no file holds yet.
fs::path fresh_ledger_path(const fs::path& dir, std::uint64_t first_ts) {
  fs::path p = dir / ("ledger-" + std::to_string(first_ts) + ".kvp");
  for (int k = 2; fs::exists(fs::symlink_status(p)); ++k)
    p = dir / ("ledger-" + std::to_string(first_ts) + "-" + std::to_string(k) + ".kvp");
  return p;
}

// Appends rows (oldest first) to the newest ledger, or to a new one when it is full or cannot
// be read. False when nothing could be written.
bool append_to_ledger(const fs::path& dir, const std::vector<Row>& rows) {
  std::lock_guard lk(ledger_mutex());
  Segment seg;
  fs::path path;
  if (auto newest = newest_ledger(dir)) {
    auto read = read_ledger_file(newest->path);
    // The number names the oldest row of its file: a row dated before it starts a new file.
    if (read && *read && (*read)->rows.size() + rows.size() <= kLedgerRowsPerFile &&
        row_ts(rows.front()) >= newest->number) {
      seg = std::move(**read);
      path = newest->path;
    }
  }
  if (path.empty()) path = fresh_ledger_path(dir, row_ts(rows.front()));
  seg.v = 1;
  seg.rows.insert(seg.rows.end(), rows.begin(), rows.end());
  return core::write_profile_file(path, segment_json(seg)).has_value();
}

}  // namespace

void set_diagnostics_enabled(bool on) {
  g_enabled.store(on, std::memory_order_relaxed);
  if (!on) {
    auto& s = rows_store();
    std::lock_guard lk(s.m);
    s.rows.clear();
  }
}

bool is_diagnostics_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void push_diag_row(Row row) {
  auto& s = rows_store();
  std::lock_guard lk(s.m);
  while (s.rows.size() >= kMaxDiagRows) s.rows.pop_front();
  s.rows.push_back(std::move(row));
}

std::size_t diag_row_count() {
  auto& s = rows_store();
  std::lock_guard lk(s.m);
  return s.rows.size();
}

std::vector<Row> diag_rows() {
  auto& s = rows_store();
  std::lock_guard lk(s.m);
  return {s.rows.begin(), s.rows.end()};
}

void record_diag_row(Row row) {
  auto dir = ensure_diagnostics_dir();
  if (!dir) {
    push_diag_row(std::move(row));
    return;
  }
  // Rows held while no sealed folder was available go to the file first, in their order.
  std::vector<Row> batch;
  {
    auto& s = rows_store();
    std::lock_guard lk(s.m);
    batch.assign(std::make_move_iterator(s.rows.begin()), std::make_move_iterator(s.rows.end()));
    s.rows.clear();
  }
  batch.push_back(std::move(row));
  if (append_to_ledger(*dir, batch)) return;
  for (auto& r : batch) push_diag_row(std::move(r));
}

ConnectRow connect_row_from(const ConnectRecord& r) {
  ConnectRow c;
  c.ts = r.ts;
  c.role = r.role;
  c.transport = r.transport;
  c.relayed = r.relayed;
  c.turn = r.turn;
  c.multiconnect = r.multiconnect;
  c.subflows = r.subflows;
  for (const auto& o : r.rungs) c.rungs.push_back({o.rung, o.ms, scrub_error_text(o.err)});
  c.net = r.net;
  return c;
}

void install_diagnostics_recorder() {
  DiagnosticsHooks h;
  h.enabled = [] { return is_diagnostics_enabled(); };
  h.network_id = [] { return current_network_id(); };
  h.push = [](ConnectRecord r) { record_diag_row(connect_row_from(r)); };
  set_diagnostics_hooks(std::move(h));
}

void clear_diagnostics_memory() {
  {
    auto& s = rows_store();
    std::lock_guard lk(s.m);
    s.rows.clear();
  }
  forget_cached_salt();
}

std::optional<std::string> clear_diagnostics() {
  clear_diagnostics_memory();
  auto dir = diagnostics_dir_path();
  if (!dir) return std::nullopt;
  std::lock_guard lk(ledger_mutex());
  std::optional<std::string> first;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stored = it->path().filename().string();
    const std::string name = core::utf8_lossy(stored);
    if (!ledger_number(name) && name != "salt.kvp" && !name.ends_with(".kvtmp")) continue;
    std::error_code rec;
    fs::remove(*dir / stored, rec);
    if (rec && rec != std::errc::no_such_file_or_directory && !first) first = rec.message();
  }
  return first;
}

std::optional<std::uint64_t> ledger_number(std::string_view name) {
  if (name.size() < 11 || !name.starts_with("ledger-") || !name.ends_with(".kvp")) return std::nullopt;
  std::string_view n = name.substr(7, name.size() - 11);
  if (auto dash = n.find('-'); dash != std::string_view::npos) n = n.substr(0, dash);
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<fs::path> ensure_diagnostics_dir() {
  if (!core::active_profile_key()) return std::nullopt;  // the copy wipes itself here
  if (!core::current_user_id()) return std::nullopt;
  auto state = core::user_state_dir();
  if (!state) return std::nullopt;
  fs::path dir = *state / "diagnostics";
  // Private like the rest of the account's folder (the files in it are sealed as well).
  if (!core::create_private_dirs(dir)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> diagnostics_dir_path() {
  if (!core::current_user_id()) return std::nullopt;
  auto state = core::user_state_dir();
  if (!state) return std::nullopt;
  fs::path dir = *state / "diagnostics";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::expected<std::optional<Segment>, std::string> read_ledger_file(const fs::path& path) {
  auto read = core::read_profile_file(path);
  if (!read) return std::unexpected(core::profile_error_text(read.error()));
  if (!*read) return std::optional<Segment>();
  auto seg = parse_segment(**read);
  if (!seg) return std::unexpected(std::string("unreadable ledger file"));
  return std::optional<Segment>(std::move(*seg));
}

}  // namespace kavri::agent::diag
