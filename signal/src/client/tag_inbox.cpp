// The tag inbox session: dial, wait for the connect-time limits, subscribe with "tagSub",
// forward tag events to the user interface, reconnect with back-off. Nothing here logs,
// and connect errors never reach the user interface: it only learns online and offline.
#include "kavri/signal/tag_inbox.hpp"

#include <algorithm>

#include "ws.hpp"

namespace kavri::signal {

// Unlike a signalling connection, nothing is flushed: the writer is aborted at once, with whatever
// is still queued.
TagInboxConn::~TagInboxConn() {
  if (p_) detail::shut_connection(*p_);
}

runtime::Task<void> tag_inbox_read_loop(SignalSocket ws, runtime::OneShotSender<Limits> limits,
                                        detail::QueueSender<TagEvent> events) {
  // The one-shot carries a single value. Only limits that parse set this flag, so after a
  // malformed message a later one can still complete the connect.
  bool limits_sent = false;
  while (true) {
    auto msg = co_await detail::ws_read(ws);
    if (!msg) break;
    if (msg->binary) continue;
    auto env = parse_envelope(msg->data);
    // A message that can't be parsed or has no payload is skipped; it doesn't end the connection.
    if (!env || !env->payload) continue;
    if (env->type == SignalType::Limits) {
      if (limits_sent) continue;
      if (auto l = read_limits(*env->payload)) {
        limits_sent = true;
        (void)limits.send(std::move(*l));
      }
    } else if (env->type == SignalType::TagEvent) {
      if (auto t = read_tag_event(*env->payload)) {
        // A refused push means the receiving side is gone, so reading stops.
        if (!events.push(std::move(*t))) break;
      }
    }
  }
  // Dropping the one-shot and the event sender tells the connect and the inbox.
}

runtime::Task<Result<TagInboxConn>> tag_inbox_connect(std::string url) {
  auto ws = co_await signal_dial(url);
  if (!ws) co_return fail(std::move(ws.error()));
  auto ex = co_await boost::asio::this_coro::executor;
  auto [cmd_tx, cmd_rx] = detail::make_queue<OutgoingMessage>();
  auto [ev_tx, ev_rx] = detail::make_queue<TagEvent>();
  auto [lim_tx, lim_rx] = runtime::oneshot<Limits>();
  auto parts = std::make_unique<TagInboxConn::Parts>();
  parts->socket = *ws;
  parts->writer = runtime::spawn(ex, signal_write_loop(*ws, std::move(cmd_rx)));
  parts->reader = runtime::spawn(ex, tag_inbox_read_loop(*ws, std::move(lim_tx), std::move(ev_tx)));
  parts->commands = std::move(cmd_tx);
  parts->events = std::move(ev_rx);
  TagInboxConn conn(std::move(parts));  // dropping it on failure aborts both tasks

  // Passing the deadline and a read loop that ends without limits give the same error.
  auto limits = co_await runtime::with_deadline(detail::tag_limits_wait(), lim_rx.recv());
  if (!limits) co_return fail("{}", kNoTagLimits);
  const auto& caps = limits->server_caps;
  if (std::find(caps.begin(), caps.end(), "tag") == caps.end()) co_return fail("{}", kNoTagCap);
  // The capability list refers into these limits, so they are moved out only after the search.
  conn.parts().limits = std::move(*limits);
  // The subscription belongs to no room: the code is empty and the role is left out.
  Envelope sub{SignalType::TagSub, "", std::nullopt, std::nullopt};
  if (!conn.parts().commands.push(OutgoingMessage{false, envelope_to_json(sub)})) co_return fail("{}", kConnectionClosed);
  co_return std::move(conn);
}

runtime::Task<std::optional<TagEvent>> next_tag_event(TagInboxConn& inbox) {
  co_return co_await inbox.parts().events.next();
}

runtime::Task<void> tag_inbox_session(TagInboxInputs in) {
  std::size_t attempt = 0;
  // A session is retired once the shared generation differs from the one it started with.
  auto retired = [&] { return in.current_generation->load() != in.generation; };
  auto repaint = [&] {
    if (in.repaint) in.repaint();
  };
  while (true) {
    if (retired()) co_return;
    auto conn = co_await tag_inbox_connect(in.url);
    if (conn) {
      // A successful connect restarts the back-off, so the first retry after a lost connection
      // uses the first delay.
      attempt = 0;
      if (!in.post(InboxOnline{conn->limits().server_caps, in.generation})) co_return;
      repaint();
      while (true) {
        auto ev = co_await next_tag_event(*conn);
        if (!ev) break;
        // The generation may have moved on during the wait; the event is then discarded.
        if (retired()) co_return;
        if (!in.post(InboxEvent{std::move(*ev), in.generation})) co_return;
        repaint();
      }
      { auto done = std::move(*conn); }
    }
    // Reached after a failed connect as well as a lost connection. The old connection has already
    // been dropped, so its socket isn't held through the back-off.
    if (!in.post(InboxOffline{in.generation})) co_return;
    repaint();
    auto delay = kTagBackoff[attempt];
    // The index stops at the last entry: a table of three delays would be used as 0, 1, 2, 2.
    attempt = std::min<std::size_t>(attempt + 1, std::size(kTagBackoff) - 1);
    if (in.sleep) {
      co_await in.sleep(delay);
    } else {
      co_await runtime::sleep(delay);
    }
  }
}

}  // namespace kavri::signal
