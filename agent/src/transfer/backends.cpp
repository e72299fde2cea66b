// The real sessions and services behind a transfer.
#include <fmt/format.h>

#include "kavri/agent/reconnect.hpp"
#include "kavri/agent/route.hpp"
#include "kavri/agent/send_session.hpp"
#include "kavri/agent/transfer.hpp"
#include "kavri/agent/webseed.hpp"
#include "kavri/signal/state.hpp"

namespace kavri::agent {

namespace {

// Connects the transfer code's backend interface to the real session, signalling, usage and
// storage functions. Several methods simply forward their arguments, while the receive path
// gathers the session and the caller's channels and hooks into one argument object before it
// starts. Joining a lobby wraps the signal connection in an object that hands out its events one
// at a time. Mirroring of web seeds depends on a process-wide function that must be installed
// first; a mutex guards it, and each use works on its own copy.
class SignalLobby final : public LobbySignal {
 public:
  explicit SignalLobby(signal::SignalConn conn) : conn_(std::move(conn)) {}
  runtime::Task<std::optional<signal::SignalEvent>> next_event() override {
    return signal::signal_next_event(conn_);
  }

 private:
  signal::SignalConn conn_;
};

}  // namespace

Result<transport::SessionCert> TransferBackends::make_cert() { return transport::generate_self_signed_cert(); }

runtime::Task<Result<PeerSession>> TransferBackends::open_session(SessionParams params, std::uint8_t role) {
  // The agent:: qualifier matters: the bare name would find this member function first and call
  // itself without end. The other forwarding methods that share a name with a free function rely
  // on it too.
  return agent::open_session(std::move(params), role);
}

runtime::Task<Result<PeerSession>> TransferBackends::connect_by_policy(SessionParams params, std::uint8_t role) {
  return agent::connect_by_policy(std::move(params), role);
}

runtime::Task<Result<void>> TransferBackends::send_session(PeerSession session, std::string session_code,
                                                           LiveCatalogPtr catalog, SharedProgress progress,
                                                           std::uint8_t codec, std::uint8_t zstd_level) {
  return agent::send_session(std::move(session), std::move(session_code), std::move(catalog), std::move(progress),
                             codec, zstd_level);
}

runtime::Task<Result<void>> TransferBackends::receive_session(PeerSession session, ReceiveSessionIo io) {
  auto args = std::make_shared<ReceiveSessionArgs>();
  args->sink = std::move(io.sink);
  args->conn = session.conn;
  // A page hook replaces the default handler altogether, so the session record's catalog_files is
  // not filled by this code when one is set.
  if (io.hooks.on_catalog_files) {
    args->on_catalog_files = io.hooks.on_catalog_files;
  } else {
    // Without a page hook the list goes into the session record for the receive page.
    args->on_catalog_files = [shared = io.shared, hooks = io.hooks](std::vector<core::FileManifest> files) {
      // Without a session record the list is dropped and only the repaint remains. The lock ends
      // with this block, so the repaint is requested without holding the session's mutex.
      if (shared) {
        std::lock_guard lk(shared->m);
        shared->catalog_files = std::move(files);
      }
      request_repaint(hooks);
    };
  }
  args->finished = std::move(io.finished);
  args->requests.emplace(std::move(io.requests));
  args->plan_limit = signal::current_plan_limit;
  args->commands.emplace(std::move(io.pauses));
  args->progress = std::move(io.progress);
  args->clock = session.clock;
  args->unfinished = std::move(io.unfinished);
  // A resumed file that failed its check and is fetched again: the session's line says so.
  args->on_refetch = [shared = io.shared, hooks = io.hooks](const std::string& file) {
    if (shared) {
      // The text is built before the lock is taken, which keeps the locked part down to a single
      // move.
      std::string line = fill_placeholder(status_text(hooks, kStatusRefetching), "name", file);
      std::lock_guard lk(shared->m);
      shared->status_line = std::move(line);
    }
    request_repaint(hooks);
  };
  // A seed URL from the peer is used only when its host resolves to allowed addresses.
  args->web_seed_check = [](const std::string& url) { return webseed_url_acceptable(url); };
  // Awaited here instead of being returned like the other calls, so this frame, with its `session`
  // parameter, lives until the receive has ended.
  co_return co_await agent::receive_session(std::move(args));
}

runtime::Task<Result<std::unique_ptr<LobbySignal>>> TransferBackends::join_lobby(std::string signal_url,
                                                                                std::string code) {
  auto joined = co_await signal::signal_join(std::move(signal_url), std::move(code), signal::SignalRole::Sender, true);
  // The signalling error is passed on unchanged, so the lobby can show the original message.
  if (!joined) co_return std::unexpected(std::move(joined).error());
  co_return std::make_unique<SignalLobby>(std::move(*joined));
}

runtime::Task<void> TransferBackends::room_keeper(std::string signal_url, std::string code) {
  return room_keeper_task(std::move(signal_url), std::move(code));
}

std::optional<UsageReporter> TransferBackends::usage_reporter(const runtime::Executor& ex, std::string signal_url,
                                                              std::uint8_t role, std::string label,
                                                              SharedProgress progress,
                                                              std::vector<RungOutcome> rungs) {
  return spawn_usage_reporter(ex, std::move(signal_url), role, std::move(label), std::move(progress),
                              std::move(rungs));
}

namespace {

// Guards g_mirror, which may be replaced by one thread while a transfer on another reads it.
std::mutex g_mirror_m;
WebSeedMirror g_mirror;

// Returns a copy so the lock is held only for the copying and not while a mirror run is awaited.
WebSeedMirror current_mirror() {
  std::lock_guard lk(g_mirror_m);
  return g_mirror;
}

}  // namespace

// Takes effect for later calls; a run already started keeps the copy it took. An empty function
// switches mirroring off.
void set_web_seed_mirror(WebSeedMirror mirror) {
  std::lock_guard lk(g_mirror_m);
  g_mirror = std::move(mirror);
}

bool TransferBackends::web_seeds_available() { return static_cast<bool>(current_mirror()); }

runtime::Task<Result<std::map<std::string, std::string>>> TransferBackends::mirror_web_seeds(
    std::string selector, std::vector<std::pair<std::string, std::string>> files) {
  // Checked again even if web_seeds_available() said yes, because the mirror can be replaced
  // between the two calls.
  auto mirror = current_mirror();
  // Without a storage client there are no stored integrations to pick from.
  if (!mirror) co_return fail("no S3 integration named '{}'", selector);
  // `mirror` stays in this frame until the task is done. If it is a coroutine lambda, its captures
  // live in that object, and a temporary would leave the running task with dangling references.
  auto run = mirror(std::move(selector), std::move(files));
  co_return co_await std::move(run);
}

std::uint64_t TransferBackends::random_u64() { return secure_random_u64(); }

TransferBackendsPtr default_transfer_backends() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // callers share one instance.
  static const TransferBackendsPtr b = std::make_shared<TransferBackends>();
  return b;
}

}  // namespace kavri::agent
