// Fan-out: one transfer code serving several receivers. For every receiver the signalling
// server assigns a room of its own; one fan-out task per room opens that receiver's session,
// gives it a progress record of its own, announces it to the lobby and sends to it exactly as
// a single-receiver transfer would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/peer_conn.hpp>

#include "kavri/agent/catalog.hpp"
#include "kavri/agent/progress.hpp"
#include "kavri/agent/session.hpp"
#include "kavri/agent/transfer.hpp"

namespace kavri::agent {

// Sent once per receiver whose session opened.
struct FanoutReceiver {
  std::string room;
  std::string sas;
  SharedProgress progress;
  transport::PeerConnPtr conn;
  std::uint8_t relayed = 0;
};

// 8 lowercase hex digits naming a room in log lines without printing it: the first 4 bytes of
// the BLAKE3 keyed hash of the room under the process-wide random key.
std::string fanout_tag(std::string_view room);

// Serves the receiver of `room`: `params` are the transfer's session parameters, whose code
// the room replaces. Outcomes are lines on standard error only.
runtime::Task<void> fanout_receiver_task(std::string room, SessionParams params,
                                         runtime::Sender<FanoutReceiver> events, LiveCatalogPtr catalog,
                                         std::uint64_t rate_limit, std::uint8_t codec, std::uint8_t zstd_level,
                                         TransferBackendsPtr backends);

}  // namespace kavri::agent
