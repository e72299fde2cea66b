// The sender lobby: a membership of the transfer's room with fan-out allowed, one fan-out
// task per assigned room, receiver rows with their rates, and restarts after a lost server.
#include "kavri/agent/lobby.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "kavri/agent/fanout.hpp"

namespace kavri::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Keeps a sender's room open for many receivers and restarts it after each loss. An outer loop
// resets the session record, runs one lobby connection beside a periodic rate refresh, and then
// shows the reason and waits before trying again. Within a connection, two pumps merge signalling
// events and freshly connected receivers into one queue: an assigned room starts a receiver task,
// and that task's report comes back as a new row. Rows and status are changed under the session's
// mutex, while the task handles have a lock of their own.
void FanoutHandles::add(runtime::JoinHandle<void> h) {
  std::lock_guard lk(m_);
  handles_.push_back(std::move(h));
}

void FanoutHandles::prune() {
  std::lock_guard lk(m_);
  // Only handles of finished tasks go; running ones must stay so that abort_all can still reach
  // them.
  std::erase_if(handles_, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
}

void FanoutHandles::abort_all() {
  std::vector<runtime::JoinHandle<void>> all;
  {
    std::lock_guard lk(m_);
    // The list is swapped out under the lock and the aborts run outside it, so whatever an abort
    // sets off can use this object without deadlock. A handle added after the swap is not aborted
    // by this call.
    all.swap(handles_);
  }
  for (auto& h : all) h.abort();
}

std::size_t FanoutHandles::size() const {
  std::lock_guard lk(m_);
  return handles_.size();
}

void refresh_receiver_rates(SessionShared& shared, ShareClock::time_point now) {
  std::lock_guard lk(shared.m);
  for (auto& row : shared.receiver_rows) {
    // A row without a progress record counts as zero bytes.
    const std::uint64_t bytes = row.progress ? row.progress->acked_bytes.load() : 0;
    const double secs = std::chrono::duration<double>(now - row.last_sample).count();
    // A zero or negative interval leaves the old rate in place. For a row last sampled at 1000
    // bytes and now at 5000 two seconds later, sample_rate gets 5000, 1000 and 2.0.
    if (secs > 0) row.rate = sample_rate(bytes, row.last_bytes, secs);
    row.last_bytes = bytes;
    row.last_sample = now;
  }
}

namespace {

// The lobby's two sources feed one queue, so both are served in arrival order and no event
// taken from one source can be dropped because the other was ready at the same moment.
using LobbyInput = std::variant<FanoutReceiver, std::optional<signal::SignalEvent>>;

// Ends only when it is cancelled. The pumps park here instead of returning, so that serve_lobby
// alone decides when the lobby is over.
runtime::Task<void> idle_forever() {
  for (;;) co_await runtime::sleep(std::chrono::hours(24));
}

runtime::Task<void> pump_signal(LobbySignal& sig, runtime::Sender<LobbyInput> tx) {
  for (;;) {
    auto ev = co_await sig.next_event();
    // Read before the event is moved into the queue, so the test below does not rest on a
    // moved-from object. The empty event is queued as well: it tells serve_lobby that signalling
    // ended, after everything that arrived earlier has been handled.
    const bool ended = !ev.has_value();
    (void)tx.try_send(LobbyInput(std::in_place_index<1>, std::move(ev)));
    if (ended) co_await idle_forever();
  }
}

runtime::Task<void> pump_fanout(runtime::Receiver<FanoutReceiver> rx, runtime::Sender<LobbyInput> tx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) co_await idle_forever();
    (void)tx.try_send(LobbyInput(std::in_place_index<0>, std::move(*r)));
  }
}

runtime::Task<Error> serve_lobby(const LobbyContext& ctx, FanoutHandles& handles,
                                 runtime::Receiver<LobbyInput>& inputs, runtime::Sender<FanoutReceiver> fanout_tx) {
  auto ex = co_await asio::this_coro::executor;
  auto clock = ctx.backends->clock();
  for (;;) {
    auto got = co_await inputs.recv();
    if (!got) co_return Error("signal closed: fanout lobby connection lost");  // not reached: the pumps hold senders
    if (got->index() == 0) {
      auto& r = std::get<0>(*got);
      ReceiverRow row;
      row.room = std::move(r.room);
      row.sas = std::move(r.sas);
      // Taken from the same clock that lobby_rate_refresh uses, so the first interval is measured
      // correctly.
      row.last_sample = clock->now();
      row.progress = std::move(r.progress);
      row.relayed = r.relayed != 0;
      {
        std::lock_guard lk(ctx.shared->m);
        // Removes the "waiting for receivers" text once a receiver is there.
        ctx.shared->status_line.clear();
        ctx.shared->receiver_rows.push_back(std::move(row));
      }
      request_repaint(ctx.hooks);
      continue;
    }
    auto& ev = std::get<1>(*got);
    if (!ev) {
      handles.abort_all();
      co_return Error("signal closed: fanout lobby connection lost");
    }
    if (const auto* a = ev->get_if<signal::SignalEvent::Assign>()) {
      // Pruning before each add keeps the list to the tasks still running plus the new one,
      // however many receivers come and go.
      handles.prune();
      // The task takes its parameters by value. It writes its own room code into its copy, and
      // ctx.params stays as it is for the next receiver.
      handles.add(runtime::spawn(ex, fanout_receiver_task(a->room, ctx.params, fanout_tx, ctx.catalog,
                                                          ctx.params.rate_limit, ctx.codec, ctx.zstd_level,
                                                          ctx.backends)));
    } else if (const auto* e = ev->get_if<signal::SignalEvent::Error>()) {
      co_return Error(fmt::format("signal: {}", e->message));
    }
  }
}

runtime::Task<void> lobby_rate_refresh(SharedSession shared, GuiHooks hooks, SessionClockPtr clock) {
  // Samples first and sleeps afterwards, so the page is refreshed as soon as the lobby starts. The
  // loop has no exit and is cancelled when run_lobby returns.
  for (;;) {
    refresh_receiver_rates(*shared, clock->now());
    request_repaint(hooks);
    co_await clock->sleep(kLobbyRefresh);
  }
}

}  // namespace

runtime::Task<Error> run_lobby(const LobbyContext& ctx, FanoutHandles& handles) {
  auto joined = co_await ctx.backends->join_lobby(ctx.params.signal_url, ctx.params.code);
  // The watcher hears the outcome of each join, failures included, before the error is returned
  // below.
  if (ctx.params.room_watch)
    ctx.params.room_watch(joined ? RoomEvent::Joined : RoomEvent::Unreachable,
                          joined ? std::string_view{} : std::string_view(joined.error().message));
  if (!joined) co_return std::move(joined).error();
  std::unique_ptr<LobbySignal> sig = std::move(*joined);
  // Both channels are created anew for each connection, so a restarted lobby does not begin with
  // inputs left over from the previous one.
  auto inputs = runtime::unbounded_channel<LobbyInput>();
  auto fanout = runtime::unbounded_channel<FanoutReceiver>();
  // When serve_lobby returns, the || operator cancels both pumps and waits for them. They use
  // `sig` and the channels by reference or copy, so these locals must outlive this expression.
  auto ended = co_await (serve_lobby(ctx, handles, inputs.second, fanout.first) ||
                         (pump_signal(*sig, inputs.first) && pump_fanout(std::move(fanout.second), inputs.first)));
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return Error("signal closed: fanout lobby connection lost");  // not reached: the pumps never end
}

runtime::Task<void> sender_lobby(LobbyContext ctx) {
  // Lives as long as the transfer's lobby: when the transfer is stopped its frame goes and
  // every fan-out task still running is aborted with it.
  FanoutHandles handles;
  auto clock = ctx.backends->clock();
  for (;;) {
    {
      std::lock_guard lk(ctx.shared->m);
      ctx.shared->status = SessionStatus::Connected;
      ctx.shared->sas.clear();
      ctx.shared->status_line = status_text(ctx.hooks, kStatusWaitingReceivers);
      ctx.shared->connected_since = ShareClock::now();
    }
    request_repaint(ctx.hooks);
    auto ended = co_await (run_lobby(ctx, handles) || lobby_rate_refresh(ctx.shared, ctx.hooks, clock));
    // Index 0 is run_lobby's error. An empty message selects the plain reconnecting text below;
    // otherwise the reason is shown with it.
    Error err = ended.index() == 0 ? std::move(std::get<0>(ended)) : Error("");
    {
      std::lock_guard lk(ctx.shared->m);
      ctx.shared->receiver_rows.clear();
      ctx.shared->status = SessionStatus::Connecting;
      ctx.shared->status_line =
          err.message.empty() ? status_text(ctx.hooks, kStatusReconnecting)
                              : fill_placeholder(status_text(ctx.hooks, kStatusReconnectingReason), "reason", err.message);
    }
    request_repaint(ctx.hooks);
    // The pause keeps a server that refuses at once from being called in a tight loop. The number
    // of retries has no limit here.
    co_await clock->sleep(kHostReopenDelay);
  }
}

}  // namespace kavri::agent
