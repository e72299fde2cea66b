// The sender lobby: when several receivers may use one code, the host keeps a membership of
// the signalling room with fan-out allowed, starts one fan-out task per room the server
// assigns, shows the connected receivers with their rates, and restarts itself one second
// after it loses the signalling server.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <kavri/runtime/runtime.hpp>

#include "kavri/agent/catalog.hpp"
#include "kavri/agent/session.hpp"
#include "kavri/agent/session_shared.hpp"
#include "kavri/agent/transfer.hpp"

namespace kavri::agent {

// The handles of the fan-out tasks of one transfer. Destroying the list (the transfer stops)
// aborts every task still running, so no send goes on after Stop.
class FanoutHandles {
 public:
  FanoutHandles() = default;
  FanoutHandles(const FanoutHandles&) = delete;
  FanoutHandles& operator=(const FanoutHandles&) = delete;
  ~FanoutHandles() { abort_all(); }

  void add(runtime::JoinHandle<void> h);
  // Drops the handles of tasks that have finished.
  void prune();
  void abort_all();
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::vector<runtime::JoinHandle<void>> handles_;
};

struct LobbyContext {
  SessionParams params;  // the transfer's, with signal_url, code and cert filled in
  LiveCatalogPtr catalog;
  std::uint8_t codec = 1;
  std::uint8_t zstd_level = 0;
  SharedSession shared;
  GuiHooks hooks;
  TransferBackendsPtr backends;
};

// One run of the lobby: join, then serve assignments and receiver announcements until the
// server reports an error or the connection is gone. Returns the error that ended it.
runtime::Task<Error> run_lobby(const LobbyContext& ctx, FanoutHandles& handles);

// One rate refresh of the receiver rows at `now` (under the record's lock).
void refresh_receiver_rates(SessionShared& shared, ShareClock::time_point now);

// The lobby with its rate refresh and restarts; never ends by itself.
runtime::Task<void> sender_lobby(LobbyContext ctx);

}  // namespace kavri::agent
