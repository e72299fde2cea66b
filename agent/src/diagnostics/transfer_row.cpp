// The record of a finished transfer.
#include <kavri/runtime/slot.hpp>
#include <kavri/runtime/unix_time.hpp>

#include "kavri/agent/diagnostics.hpp"
#include "kavri/agent/progress.hpp"
#include "kavri/agent/session.hpp"

namespace kavri::agent::diag {

namespace {

// Created on first use and shared by set_hw_ceilings and hw_ceilings, so the last value set
// applies to each later row.
runtime::Slot<HwCeilings>& hw_slot() {
  static runtime::Slot<HwCeilings> s;
  return s;
}

// Bytes per second from a byte count and nanoseconds: 1000000 bytes in 500000000 ns give 2000000.
// A zero on either side means no rate, which also avoids dividing by zero.
std::optional<double> rate(std::uint64_t bytes, std::uint64_t ns) {
  if (bytes == 0 || ns == 0) return std::nullopt;
  return static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
}

}  // namespace

void set_hw_ceilings(std::optional<HwCeilings> hw) { hw_slot().set(hw); }

HwCeilings hw_ceilings_from(const BenchReport& r) {
  // The values are matched by position, so their order must follow HwCeilings.
  return {r.disk.read_bps, r.disk.write_bps, r.hash_bps, r.crypto_bps, r.crypto_chacha_bps};
}

std::optional<HwCeilings> hw_ceilings() { return hw_slot().get(); }

// Leaves `net` unset; record_finished_transfer fills it in later on a blocking thread.
TransferRow transfer_row_from(const PeerSession& s, const TransferProgress& p, std::uint8_t role, std::uint64_t wall_ms,
                              std::uint64_t ts) {
  TransferRow r;
  r.ts = ts;
  r.role = role == 0 ? "sender" : "receiver";
  r.transport = route_label(s);
  r.relayed = s.relayed;
  r.turn = s.turn;
  r.relay_limited = s.session_flag && s.session_flag->load();
  r.multiconnect = s.bonded;
  r.subflows = s.conn ? s.conn->subflow_count() : 1;
  // The chunk size and stream count are settled inside the session and not kept after it.
  r.chunk_size = 0;
  r.streams = 0;
  r.wall_ms = wall_ms;
  r.bytes = p.done_bytes.load();
  // A wall time of 0 ms counts as 1 ms to avoid dividing by zero: 5000 bytes then give 5000000 per
  // second.
  r.achieved_bps = static_cast<double>(r.bytes) / (static_cast<double>(std::max<std::uint64_t>(wall_ms, 1)) / 1000.0);
  // Each role fills only its own stages; the others stay empty and are passed over in the
  // bottleneck search.
  if (role == 0) {
    r.read_bps = rate(p.read_bytes.load(), p.read_ns.load());
    r.hash_bps = rate(p.read_bytes.load(), p.hash_ns.load());
    r.codec_bps = rate(p.compress_in_bytes.load(), p.compress_ns.load());
    r.net_bps = rate(p.wire_bytes.load(), p.send_ns.load());
  } else {
    r.verify_bps = rate(p.disk_written_bytes.load(), p.recv_verify_ns.load());
    r.write_bps = rate(p.disk_written_bytes.load(), p.disk_write_ns.load());
  }
  // Points at the rates set above, so it must come after them. The lowest present rate wins: read
  // 400, hash 900 and net 120 give "net". On a tie the earlier entry stays, and with no rates the
  // bottleneck stays empty.
  const std::pair<const char*, const std::optional<double>*> stages[] = {
      {"read", &r.read_bps}, {"hash", &r.hash_bps},     {"codec", &r.codec_bps},
      {"net", &r.net_bps},   {"verify", &r.verify_bps}, {"write", &r.write_bps}};
  double slowest = 0;
  for (const auto& [name, v] : stages)
    if (*v && (!r.bottleneck || **v < slowest)) {
      r.bottleneck = name;
      slowest = **v;
    }
  r.hw = hw_ceilings();
  if (r.multiconnect) {
    for (std::size_t i = 0; i < p.link_bytes.size(); ++i) {
      const std::uint64_t b = p.link_bytes[i].load();
      // Idle links are skipped but the others keep their index: if links 0 and 2 carried data, the
      // rows say 0 and 2.
      if (b == 0) continue;
      r.links.push_back({i, b, static_cast<double>(b) / (static_cast<double>(std::max<std::uint64_t>(wall_ms, 1)) / 1000.0)});
    }
  }
  return r;
}

runtime::Task<void> record_finished_transfer(const PeerSession& s, const TransferProgress& p, std::uint8_t role,
                                             std::chrono::steady_clock::time_point started) {
  if (!is_diagnostics_enabled()) co_return;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  TransferRow row = transfer_row_from(s, p, role, static_cast<std::uint64_t>(std::max<std::int64_t>(wall.count(), 0)),
                                      static_cast<std::uint64_t>(runtime::unix_seconds()));
  // The job owns the row and refers to neither the session nor the progress. Finding the network
  // identifier and writing the ledger may touch files, so both run off the coroutine's thread.
  auto job = [row = std::move(row)]() mutable {
    row.net = current_network_id();
    record_diag_row(std::move(row));
  };
  co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace kavri::agent::diag
