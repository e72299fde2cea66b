// Transfer diagnostics kept on this device: one record per connection of a transfer session
// and one per finished transfer, with the network they were made on named only by a salted
// identifier. Records stay in memory (at most 2048) and go to sealed ledger files
// ("ledger-<first ts>.kvp", a Segment {v, rows}) in the per-user "diagnostics" folder while a
// profile key is active; the salt of the identifier lives there too ("salt.kvp").
// File names, paths, addresses, host names, transfer codes and peer keys never appear in a
// record: error texts are stored as their class and a text with those removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <kavri/nat/interfaces.hpp>
#include <kavri/runtime/runtime.hpp>

#include "kavri/agent/bench_report.hpp"

namespace kavri::agent {
struct ConnectRecord;
struct PeerSession;
struct TransferProgress;
}  // namespace kavri::agent

namespace kavri::agent::diag {

struct RungRow {
  std::string rung;
  std::uint64_t ms = 0;
  std::string err;
  bool operator==(const RungRow&) const = default;
};

struct ConnectRow {
  std::uint64_t ts = 0;
  std::string role;
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool multiconnect = false;
  std::uint64_t subflows = 0;
  std::vector<RungRow> rungs;
  std::string net;
  bool operator==(const ConnectRow&) const = default;
};

struct LinkRow {
  std::uint64_t index = 0;
  std::uint64_t bytes = 0;
  std::optional<double> bps;
  bool operator==(const LinkRow&) const = default;
};

struct HwCeilings {
  double disk_read_bps = 0;
  double disk_write_bps = 0;
  double hash_bps = 0;
  double crypto_bps = 0;
  std::optional<double> crypto_chacha_bps;
  bool operator==(const HwCeilings&) const = default;
};

struct TransferRow {
  std::uint64_t ts = 0;
  std::string role;
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool relay_limited = false;
  bool multiconnect = false;
  std::uint64_t subflows = 0;
  std::int64_t chunk_size = 0;
  std::int64_t streams = 0;
  std::uint64_t wall_ms = 0;
  std::uint64_t bytes = 0;
  double achieved_bps = 0;
  std::optional<double> read_bps;
  std::optional<double> hash_bps;
  std::optional<double> codec_bps;
  std::optional<double> net_bps;
  std::optional<double> verify_bps;
  std::optional<double> write_bps;
  std::optional<std::string> bottleneck;
  std::vector<LinkRow> links;
  std::optional<HwCeilings> hw;
  std::string net;
  bool operator==(const TransferRow&) const = default;
};

using Row = std::variant<ConnectRow, TransferRow>;

struct Segment {
  std::uint32_t v = 1;
  std::vector<Row> rows;
  bool operator==(const Segment&) const = default;
};

struct Salt {
  std::string salt;  // standard padded base64 of 32 bytes
  std::uint64_t since = 0;
  bool operator==(const Salt&) const = default;
};

// Strict readers: a duplicated key, a missing required key, a wrong type, an unknown "kind",
// trailing text or malformed JSON rejects the whole document. Unknown keys are skipped.
std::optional<Row> parse_row(std::string_view json);
std::optional<Segment> parse_segment(std::string_view json);
std::optional<Salt> parse_salt(std::string_view json);
// Compact JSON, keys in declaration order, absent optionals left out.
std::string row_json(const Row& row);
std::string segment_json(const Segment& seg);
std::string salt_json(const Salt& salt);

// "<ErrorClass>: <text>" with addresses, host names, URLs and paths replaced by "<addr>",
// "<host>", "<url>" and "<path>"; the empty text stays empty.
std::string scrub_error_text(std::string_view text);

// The switch (on at start); turning it off drops the rows held in memory.
void set_diagnostics_enabled(bool on);
bool is_diagnostics_enabled();
inline constexpr std::size_t kMaxDiagRows = 2048;
// Appends to the in-memory list, dropping the oldest beyond 2048.
void push_diag_row(Row row);
std::size_t diag_row_count();
std::vector<Row> diag_rows();

// Records one row: it goes to the ledger when a sealed folder is available (together with rows
// that were held back while none was), else it is held in memory. Blocking file work.
void record_diag_row(Row row);
// The connection record of the session driver as a row (error texts scrubbed).
ConnectRow connect_row_from(const ConnectRecord& r);
// The hardware figures attached to transfer records: those of the current benchmark report
// (none until one exists). Set on the GUI thread when a report becomes current.
void set_hw_ceilings(std::optional<HwCeilings> hw);
std::optional<HwCeilings> hw_ceilings();
HwCeilings hw_ceilings_from(const BenchReport& r);

// The record of a transfer that ended well on session `s`, from the progress record's totals:
// stage rates where both a byte count and a time were taken, the slowest of them as the
// bottleneck, the bonded links' shares. `net` is left empty for the caller to fill.
TransferRow transfer_row_from(const PeerSession& s, const TransferProgress& p, std::uint8_t role,
                              std::uint64_t wall_ms, std::uint64_t ts);
// While diagnostics are on: the row with the current network's identifier, recorded on the
// blocking pool (the identifier's salt file and the ledger are file work).
runtime::Task<void> record_finished_transfer(const PeerSession& s, const TransferProgress& p, std::uint8_t role,
                                             std::chrono::steady_clock::time_point started);
// Installs the session driver's hooks: the switch, the network identifier and record_diag_row.
void install_diagnostics_recorder();

// Forgets the rows in memory and the cached salt, then deletes ledger files, "salt.kvp" and
// ".kvtmp" files of the folder; the first failure's text (a file already gone is none).
std::optional<std::string> clear_diagnostics();
void clear_diagnostics_memory();

// "ledger-" N ["-" …] ".kvp" → N.
std::optional<std::uint64_t> ledger_number(std::string_view name);
// The diagnostics folder, created, only while the current user's profile key is active.
std::optional<std::filesystem::path> ensure_diagnostics_dir();
// The folder when it exists as a directory (locked profiles included); never created.
std::optional<std::filesystem::path> diagnostics_dir_path();
// The newest ledger file's rows per file before a new file is started.
inline constexpr std::size_t kLedgerRowsPerFile = 512;
// Reads one ledger file: none when missing, the failure text when unreadable.
std::expected<std::optional<Segment>, std::string> read_ledger_file(const std::filesystem::path& path);

inline constexpr std::uint64_t kSaltMaxAgeSecs = 2592000;
// 16 lowercase hex digits: HMAC-SHA256 over the usable interfaces, keyed with the salt.
std::string current_network_id();
// The same over a given interface list and clock (tests).
std::string network_id_for(const std::vector<nat::NetInterface>& ifaces, std::uint64_t now_secs);
// The HMAC message of an interface list: sorted unique usable addresses, "\n" between them,
// then "\n" and the first usable non-virtual interface's name.
std::string network_id_message(const std::vector<nat::NetInterface>& ifaces);
bool salt_is_fresh(const Salt& s, std::uint64_t now_secs);
// The cached salt (tests).
std::optional<Salt> cached_salt();

}  // namespace kavri::agent::diag
