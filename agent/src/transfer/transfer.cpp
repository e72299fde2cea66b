// The transfer task: certificate, web-seed step, then the receiving role with its outer
// reconnect, the sending role for one receiver at a time, or the sender lobby.
#include "kavri/agent/transfer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavri/agent/abort_on_exit.hpp"
#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/diagnostics.hpp"
#include "kavri/agent/lobby.hpp"
#include "kavri/agent/reconnect.hpp"
#include "kavri/agent/sas_gate.hpp"
#include "kavri/agent/webseed.hpp"
#include "kavri/runtime/log.hpp"

namespace kavri::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

double sample_rate(std::uint64_t bytes, std::uint64_t last_bytes, double seconds) {
  if (seconds <= 0 || bytes < last_bytes) return 0;
  return static_cast<double>(bytes - last_bytes) / seconds;
}

std::vector<LinkRow> LinkRateSampler::sample(const std::vector<transport::LinkBytes>& links,
                                             ShareClock::time_point now) {
  std::vector<LinkRow> rows;
  std::map<std::string, std::pair<std::uint64_t, ShareClock::time_point>> next;
  rows.reserve(links.size());
  for (const auto& l : links) {
    double rate = 0;
    if (auto it = last_.find(l.label); it != last_.end())
      rate = sample_rate(l.bytes, it->second.first, std::chrono::duration<double>(now - it->second.second).count());
    rows.push_back(LinkRow{l.label, rate});
    next[l.label] = {l.bytes, now};
  }
  // One entry per label still present.
  last_ = std::move(next);
  return rows;
}

namespace {

void close_conn(const PeerSession& s, std::string_view reason) {
  if (!s.conn) return;
  s.conn->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

void set_error(SessionShared& shared, std::string line, ErrorKind kind = ErrorKind::kOther) {
  std::lock_guard lk(shared.m);
  shared.status = SessionStatus::Error;
  shared.status_line = std::move(line);
  shared.status_kind = kind;
}

runtime::Task<void> idle_forever() {
  for (;;) co_await runtime::sleep(std::chrono::hours(24));
}

// Passes the GUI's messages on into the running session's channel. A GUI channel that closes
// is no longer waited on. With `close_with_gui` the session's channel is closed with it: the
// page's side is done (the receive session then says "bye"). The pause channel stays open,
// since the receive session takes a closed one for a pause.
template <class T>
runtime::Task<void> forward_gui(std::optional<runtime::Receiver<T>>* gui, runtime::Sender<T> to,
                                bool close_with_gui) {
  std::optional<runtime::Sender<T>> out(std::move(to));
  for (;;) {
    if (!gui->has_value()) {
      if (close_with_gui) out.reset();
      co_await idle_forever();
    }
    auto v = co_await (*gui)->recv();
    if (!v) {
      gui->reset();
      continue;
    }
    auto sent = co_await out->send(std::move(*v));
    if (!sent) co_await idle_forever();  // the session is ending
  }
}

runtime::Task<void> forward_both(std::optional<runtime::Receiver<FileRequest>>* requests,
                                 runtime::Sender<FileRequest> req_tx,
                                 std::optional<runtime::Receiver<PauseRequest>>* pauses,
                                 runtime::Sender<PauseRequest> pause_tx) {
  co_await (forward_gui(requests, std::move(req_tx), true) && forward_gui(pauses, std::move(pause_tx), false));
}

// One good connection of the receiving role: usage reporter, per-session channels, and the
// receive session with the GUI's messages passed on while it runs. `carried` holds the files
// the page asked for that earlier sessions did not finish: this session is asked for them
// first (the page asks only once, whatever happens to the connection), and they are replaced
// by what this session leaves unfinished.
runtime::Task<Result<void>> run_receive_connection(TransferInputs& in, const PeerSession& s,
                                                   const std::shared_ptr<FileSink>& sink, TransferBackends& b,
                                                   std::vector<std::uint64_t>& carried) {
  auto ex = co_await asio::this_coro::executor;
  progress_reset(*in.progress);
  std::optional<UsageReporter> reporter = b.usage_reporter(ex, in.signal_url, 1, route_label(s), in.progress, s.rungs);
  auto req = runtime::bounded_channel<FileRequest>(kSessionRequestCapacity);
  auto pause = runtime::bounded_channel<PauseRequest>(kSessionPauseCapacity);
  if (!carried.empty()) (void)req.first.try_send(FileRequest{carried});  // the channel is new and empty
  // A session that ends before it reads its requests leaves them as they were.
  auto unfinished = std::make_shared<std::vector<std::uint64_t>>(carried);
  ReceiveSessionIo io{sink,        in.shared,       in.hooks, std::move(req.second), std::move(pause.second),
                      in.progress, in.finished_page, unfinished};
  const auto started = std::chrono::steady_clock::now();
  auto r = co_await (b.receive_session(s, std::move(io)) ||
                     forward_both(&in.file_requests, std::move(req.first), &in.pause_requests,
                                  std::move(pause.first)));
  carried = *unfinished;
  if (r.index() == 0) {
    if (std::get<0>(r)) co_await diag::record_finished_transfer(s, *in.progress, 1, started);
    co_return std::move(std::get<0>(r));
  }
  co_return fail("receive session ended");  // not reached: the forwarders never end
}

enum class GateOutcome : std::uint8_t { Confirmed, Refused, PeerRefused, Closed };

// The receiving side's security-code gate. The sender may refuse its own code (or go away)
// while this side's question is open: its close ends the wait, and the window drops the
// abandoned question.
runtime::Task<GateOutcome> receiver_gate(SasRequest req, const PeerSession& s, SessionClock& clock) {
  if (!s.conn) co_return co_await confirm_sas(std::move(req)) ? GateOutcome::Confirmed : GateOutcome::Refused;
  auto r = co_await (confirm_sas(std::move(req)) || s.conn->closed());
  if (r.index() == 0) co_return std::get<0>(r) ? GateOutcome::Confirmed : GateOutcome::Refused;
  co_return co_await peer_refused_code_soon(s, clock) ? GateOutcome::PeerRefused : GateOutcome::Closed;
}

runtime::Task<void> receiving_role(TransferInputs& in, SessionParams params, TransferBackendsPtr b) {
  auto sink = std::shared_ptr<FileSink>(std::make_shared<FolderSink>(in.destination));
  auto clock = b->clock();
  ReconnectState st(params.connect_window);
  std::vector<std::uint64_t> carried;  // asked for by the page, not finished by the last session
  Result<void> outcome;
  bool stopped = false;  // the peer stopped the transfer
  for (;;) {
    params.connect_window = st.begin_attempt();
    deliver_reconnect_event(*in.shared, in.hooks, ReconnectEvent{ReconnectEvent::Attempt{st.attempt()}}, nullptr);
    auto opened = co_await b->connect_by_policy(params, 1);
    std::string err;
    // The kind of a failure of the receive itself (a missing folder, a full disk); a failed
    // connection says what it is in its text.
    ErrorKind err_kind = ErrorKind::kOther;
    if (!opened) err = opened.error().message;
    PeerSession s = opened ? std::move(*opened) : PeerSession{};
    if (opened) {
      if (auto changed = st.check_fingerprint(s)) {
        close_conn(s, "transfer failed");
        err = std::move(*changed);
      } else {
        const bool reconnect = st.pinned().has_value();
        st.on_good_connection(s);
        ReconnectEvent::Connected c;
        c.sas = s.sas;
        if (s.conn) c.datagram_handle = s.conn->quic_connection();
        c.path_conn = s.conn;
        c.relayed = s.relayed;
        c.reconnect = reconnect;
        c.route_kind = s.route_kind;
        c.ipv6 = s.ipv6;
        deliver_reconnect_event(*in.shared, in.hooks, ReconnectEvent{std::move(c)}, in.progress);
        if (!reconnect) {
          SasRequest req;
          req.sas = s.sas;
          req.peer_fingerprint = s.peer_fingerprint;
          req.transfer_code = in.code;
          req.peer_identity = s.peer_identity;
          req.role = 1;
          req.relayed = s.relayed ? 1 : 0;
          req.peer_requires_verification = s.peer_require_verify ? 1 : 0;
          req.route_kind = s.route_kind;
          const GateOutcome gate = co_await receiver_gate(std::move(req), s, *clock);
          if (gate == GateOutcome::PeerRefused) {
            outcome = fail("{}", status_text(in.hooks, kStatusPeerRefusedCode));
            break;
          }
          if (gate == GateOutcome::Refused) {
            close_conn(s, kSasNotConfirmed);
            // The close reaches the sender before the path under it goes.
            co_await keep_path_after_stop(*clock);
            outcome = fail("{}", sas_abort_message(1));
            break;
          }
          if (gate == GateOutcome::Closed) err = "connection closed before the security code was confirmed";
        }
      }
      if (err.empty()) {
        st.pin(s.peer_fingerprint);
        auto ran = co_await run_receive_connection(in, s, sink, *b, carried);
        if (ran) break;
        if (stopped_here(s)) {  // the window stopped it and shows that itself
          co_await keep_path_after_stop(*clock);
          co_return;
        }
        // A host that stopped the transfer on purpose is not dialled again.
        if (co_await peer_stopped_transfer(s, *clock)) {
          stopped = true;
          break;
        }
        close_conn(s, "transfer failed");
        err = ran.error().message;
        err_kind = ran.error().kind;
      }
    }
    auto wait = st.retry_after(err, clock->now(), b->random_u64());
    if (!wait) {
      outcome = fail(err_kind, "{}", err);
      break;
    }
    deliver_reconnect_event(*in.shared, in.hooks, ReconnectEvent{ReconnectEvent::Failed{err, *wait, st.attempt()}},
                            nullptr);
    co_await clock->sleep(*wait);
  }
  if (stopped) {
    std::string line = status_text(in.hooks, kStatusDisconnectedMsg);
    std::lock_guard lk(in.shared->m);
    in.shared->status = SessionStatus::Disconnected;
    in.shared->status_line = std::move(line);
  } else if (outcome) {
    {
      std::lock_guard lk(in.shared->m);
      in.shared->status = SessionStatus::Disconnected;
    }
    report_offer_complete(in.offer_slot, in.signal_url, in.hooks);
  } else {
    set_error(*in.shared, outcome.error().message, outcome.error().kind);
  }
  request_repaint(in.hooks);
}

runtime::Task<void> link_rate_refresh(transport::PeerConnPtr conn, SharedSession shared, GuiHooks hooks,
                                      SessionClockPtr clock) {
  LinkRateSampler sampler;
  for (;;) {
    auto rows = sampler.sample(conn ? conn->link_bytes() : std::vector<transport::LinkBytes>{}, clock->now());
    {
      std::lock_guard lk(shared->m);
      shared->link_rows = std::move(rows);
    }
    request_repaint(hooks);
    co_await clock->sleep(kLinkRateRefresh);
  }
}

bool is_authorization_failure(std::string_view e) {
  return e.find("not authorized") != std::string_view::npos || e.find("unauthorized") != std::string_view::npos;
}

runtime::Task<void> sending_role(TransferInputs& in, SessionParams base, TransferBackendsPtr b) {
  auto ex = co_await asio::this_coro::executor;
  auto clock = b->clock();
  std::optional<std::chrono::nanoseconds> window = base.connect_window;
  for (;;) {
    SessionParams p = base;
    p.connect_window = window;
    auto opened = co_await b->open_session(std::move(p), 0);
    if (!opened) {
      const std::string& e = opened.error().message;
      if (is_authorization_failure(e)) {
        {
          std::lock_guard lk(in.shared->m);
          if (in.progress->complete_deliveries.load() == 0) {
            in.shared->status = SessionStatus::Error;
            in.shared->status_line = e;
          } else {
            in.shared->status = SessionStatus::Disconnected;
            in.shared->status_line.clear();
          }
        }
        request_repaint(in.hooks);
        co_return;
      }
      {
        std::lock_guard lk(in.shared->m);
        in.shared->status = SessionStatus::Connecting;
        in.shared->status_line = fill_placeholder(status_text(in.hooks, kStatusReconnectingReason), "reason", e);
      }
      request_repaint(in.hooks);
      co_await clock->sleep(kHostReopenDelay);
      continue;
    }
    PeerSession s = std::move(*opened);
    {
      std::lock_guard lk(in.shared->m);
      in.shared->status = SessionStatus::Connected;
      in.shared->status_line.clear();  // no "reconnecting…" left from the attempts before
      in.shared->notice = WaitNotice::None;
      in.shared->notice_since.reset();
      in.shared->sas = s.sas;
      in.shared->relayed = s.relayed;
      in.shared->lan = in.options.lan;
      in.shared->route_kind = s.route_kind;
      in.shared->ipv6 = s.ipv6;
      in.shared->session_flag = s.session_flag;
      in.shared->datagram_handle = s.conn ? s.conn->quic_connection() : std::nullopt;
      in.shared->path_conn = s.conn;
      in.shared->connected_since = ShareClock::now();
    }
    if (in.hooks.public_ip_lookup) in.hooks.public_ip_lookup(in.progress);
    request_repaint(in.hooks);
    {
      // Ends with this connection however it ends (the transfer may be stopped anywhere).
      runtime::JoinHandle<void> keeper_task;
      AbortOnExit keeper{keeper_task};
      if (!s.relayed && !in.code.starts_with("t#")) keeper_task = runtime::spawn(ex, b->room_keeper(in.signal_url, in.code));
      std::optional<UsageReporter> reporter =
          b->usage_reporter(ex, in.signal_url, 0, route_label(s), in.progress, s.rungs);
      // Whatever its outcome, the host waits for the next receiver.
      const auto started = std::chrono::steady_clock::now();
      auto ended = co_await (b->send_session(s, in.code, in.catalog, in.progress, in.codec, in.zstd_level) ||
                             link_rate_refresh(s.conn, in.shared, in.hooks, clock));
      if (ended.index() == 0 && std::get<0>(ended)) co_await diag::record_finished_transfer(s, *in.progress, 0, started);
      if (stopped_here(s)) {  // the window stopped it and shows that itself
        co_await keep_path_after_stop(*clock);
        co_return;
      }
      // This side refused the security code: the close reaches the receiver before the path
      // under it goes, or the receiver takes the refusal for a lost link and dials again.
      if (refused_here(s)) co_await keep_path_after_stop(*clock);
      const bool refused = peer_refused_code(s);
      {
        std::lock_guard lk(in.shared->m);
        if (refused) {  // the receiver said the codes differ: the page says so until the next one
          in.shared->notice = WaitNotice::PeerRefusedCode;
          in.shared->notice_since = ShareClock::now();
          in.shared->notice_detail.clear();
        }
        in.shared->sas.clear();
        in.shared->link_rows.clear();
        in.shared->status = SessionStatus::Connecting;
        in.shared->status_line = status_text(in.hooks, kStatusReconnecting);
        in.shared->connected_since.reset();
        in.shared->datagram_handle.reset();  // the session's endpoint closes with it
        in.shared->path_conn.reset();
      }
      if (in.progress->complete_deliveries.load() != 0) report_offer_complete(in.offer_slot, in.signal_url, in.hooks);
      window = std::chrono::nanoseconds(kHostConnectWindow);
      request_repaint(in.hooks);
    }
  }
}

runtime::Task<void> web_seed_step(TransferInputs& in, TransferBackends& b) {
  if (in.web_seed_selector.empty() || in.offered_files.empty() || !b.web_seeds_available()) {
    set_webseed_map(std::nullopt);
    set_seed_values(std::nullopt);
    co_return;
  }
  // The offered files are (path in the catalog, local path): the mirror, the chaining values
  // and the catalog's webSeeds are all keyed by the catalog path, so files of one name in
  // different folders each keep their own seed.
  auto mirrored = co_await b.mirror_web_seeds(in.web_seed_selector, in.offered_files);
  if (mirrored) {
    // The chaining values of each mirrored file, sent to receivers in its CvLayer: a chunk
    // pulled from the seed is written only when it matches them. A file without them keeps
    // no seed (a receiver could verify nothing from it).
    auto offered = in.offered_files;
    auto urls = std::move(*mirrored);
    auto job = [offered, urls]() mutable {
      std::map<std::string, std::shared_ptr<const SeedValues>> values;
      for (const auto& [name, path] : offered) {
        if (!urls.contains(name) || values.contains(name)) continue;
        auto v = compute_seed_values(path);
        if (!v) {
          runtime::log("sender", "web-seed: {} is served by the peer only: {}", name, v.error().message);
          urls.erase(name);
          continue;
        }
        values.emplace(name, std::make_shared<const SeedValues>(std::move(*v)));
      }
      return std::make_pair(std::move(urls), std::move(values));
    };
    auto out = co_await runtime::spawn_blocking(std::move(job));
    set_seed_values(std::move(out.second));
    set_webseed_map(std::move(out.first));
    co_return;
  }
  {
    std::lock_guard lk(in.shared->m);
    in.shared->status_line = fmt::format("web-seed mirror failed: {}", mirrored.error().message);
    set_webseed_map(std::nullopt);
    set_seed_values(std::nullopt);
  }
  request_repaint(in.hooks);
}

}  // namespace

runtime::Task<void> transfer_task(TransferInputs in) {
  TransferBackendsPtr b = in.backends ? in.backends : default_transfer_backends();
  if (!in.shared) in.shared = std::make_shared<SessionShared>();
  if (!in.progress) in.progress = make_progress();
  if (!in.catalog) in.catalog = live_catalog_new();

  {
    std::lock_guard lk(in.shared->m);
    in.shared->lan = in.options.lan;
  }
  auto cert = b->make_cert();
  if (!cert) {
    set_error(*in.shared, fill_placeholder(status_text(in.hooks, kStatusIdentityError), "error", cert.error().message));
    request_repaint(in.hooks);
    co_return;
  }
  co_await web_seed_step(in, *b);

  SessionParams params = in.options;
  params.signal_url = in.signal_url;
  params.code = in.code;
  params.cert = std::make_shared<const transport::SessionCert>(std::move(*cert));
  params.room_watch = [shared = in.shared, hooks = in.hooks, receiving = in.page == kPageReceive](
                          RoomEvent ev, std::string_view detail) {
    apply_room_event(*shared, receiving, ev, detail, ShareClock::now());
    request_repaint(hooks);
  };

  if (in.page == kPageReceive) {
    co_await receiving_role(in, std::move(params), b);
  } else if (in.page == kPageSend && params.fanout) {
    LobbyContext ctx;
    ctx.params = std::move(params);
    ctx.catalog = in.catalog;
    ctx.codec = in.codec;
    ctx.zstd_level = in.zstd_level;
    ctx.shared = in.shared;
    ctx.hooks = in.hooks;
    ctx.backends = b;
    co_await sender_lobby(std::move(ctx));
  } else if (in.page == kPageSend) {
    co_await sending_role(in, std::move(params), b);
  }
}

}  // namespace kavri::agent
