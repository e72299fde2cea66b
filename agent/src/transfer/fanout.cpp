// One receiver of a fan-out transfer: its own session in the room the server assigned, its
// own progress record and rate limit, then the same send session as a single receiver gets.
#include "kavri/agent/fanout.hpp"

#include <fmt/format.h>

#include <kavri/blake3/blake3.hpp>
#include <kavri/core/code.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::agent {

std::string fanout_tag(std::string_view room) {
  const auto digest = blake3::keyed_hash(
      core::process_random_key(), blake3::Bytes(reinterpret_cast<const std::uint8_t*>(room.data()), room.size()));
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

runtime::Task<void> fanout_receiver_task(std::string room, SessionParams params,
                                         runtime::Sender<FanoutReceiver> events, LiveCatalogPtr catalog,
                                         std::uint64_t rate_limit, std::uint8_t codec, std::uint8_t zstd_level,
                                         TransferBackendsPtr backends) {
  const std::string tag = fanout_tag(room);
  params.code = room;
  auto opened = co_await backends->open_session(std::move(params), 0);
  if (!opened) {
    runtime::log("fanout", "receiver session {} failed to connect: {}", tag, opened.error().message);
    co_return;
  }
  PeerSession session = std::move(*opened);
  auto progress = make_progress();
  set_rate_limit(*progress, rate_limit);
  FanoutReceiver ev;
  ev.room = room;
  ev.sas = session.sas;
  ev.progress = progress;
  ev.conn = session.conn;
  ev.relayed = session.relayed ? 1 : 0;
  // The channel is unbounded: a send fails only when the lobby is gone, and the receiver is
  // still served then.
  (void)events.try_send(std::move(ev));
  auto ended = co_await backends->send_session(std::move(session), room, std::move(catalog), progress, codec,
                                               zstd_level);
  if (!ended) runtime::log("fanout", "receiver session {} ended: {}", tag, ended.error().message);
}

}  // namespace kavri::agent
