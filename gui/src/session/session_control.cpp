// start_session, disconnect_session and the requests of the Receive page.
#include "session/session_control.hpp"

#include <cmath>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include <kavri/agent/reconnect.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/core/code.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/transport/cipher.hpp>

#include "session/address_lookup.hpp"
#include "session/turn_env.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "shell/app.hpp"
#include "tag_ui/tag_receive.hpp"
#include "shell/notices.hpp"
#include "kit/text.hpp"

namespace kavri::gui {

namespace {

// How long an opened session waits for its peer.
constexpr std::chrono::seconds kPeerWait{600};

constexpr std::string_view kNoSessionText = "request: no receive session is running";
constexpr std::string_view kQueueFullText = "request: the session has not taken the earlier requests yet";
constexpr std::string_view kEndedText = "request: the receive session has ended";

std::string fresh_code(const SettingsState& s) {
  return s.gen_words ? core::random_word_code() : core::random_transfer_code();
}

template <class T>
Result<void> try_send_request(std::optional<runtime::Sender<T>>& sender, T value) {
  if (!sender) return fail("{}", kNoSessionText);
  if (sender->is_closed()) return fail("{}", kEndedText);
  auto sent = sender->try_send(std::move(value));
  if (sent) return {};
  if (sender->is_closed()) return fail("{}", kEndedText);
  return fail("{}", kQueueFullText);
}

}  // namespace

std::uint64_t rate_limit_from_mbps(double mbps) {
  if (std::isnan(mbps) || mbps <= 0) return 0;
  const double bps = mbps * 125000.0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (!(bps < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bps);
}

std::vector<agent::IpAddress> parse_local_addrs(const std::vector<std::string>& texts) {
  std::vector<agent::IpAddress> out;
  for (const auto& t : texts) {
    boost::system::error_code ec;
    auto v4 = boost::asio::ip::make_address_v4(t, ec);
    if (!ec) {
      out.emplace_back(v4);
      continue;
    }
    auto v6 = boost::asio::ip::make_address_v6(t, ec);
    if (!ec) out.emplace_back(v6);
  }
  return out;
}

TransferOptions build_transfer_options(const SettingsState& s, const OptionInputs& in,
                                       std::vector<agent::TurnServer> turn_servers) {
  TransferOptions o;
  o.iface_addrs = parse_local_addrs(s.selected_ifaces);
  o.turn_servers = std::move(turn_servers);
  o.connect_window = std::chrono::duration_cast<std::chrono::nanoseconds>(kPeerWait);
  o.rate_limit = rate_limit_from_mbps(s.bandwidth_mbps);
  o.relay = s.relay;
  o.no_fallback = s.no_fallback;
  o.multiconnect = s.multiconnect;
  o.fanout = in.sending && !in.offer_served && !in.lan_session && s.allow_fanout;
  o.force_turn = s.force_turn;
  o.lan = in.lan_session;
  o.mobile = false;
  o.transport = static_cast<std::uint8_t>(s.transport);
  return o;
}

TransferOptions clone_transfer_options(const TransferOptions& o) {
  TransferOptions c = o;  // every field is a value; the certificate is shared read-only
  c.turn_servers.clear();
  for (const auto& t : o.turn_servers) c.turn_servers.push_back(clone_turn_server(t));
  return c;
}

void start_session(SessionHost& host, StartOrigin origin) {
  TransferState& t = host.transfer;
  SessionControl& c = t.control;
  // 1. One session at a time.
  if (session_busy(t.session)) {
    append_notices_capped(host.notices, {tr("conflict.already_running")});
    return;
  }
  // 2. The role.
  bool sending = false;
  if (origin == StartOrigin::Queue || host.nav.page == Page::Send) {
    sending = true;
  } else if (host.nav.page != Page::Receive) {
    return;
  }
  if (sending) {
    if (!t.live_catalog || agent::live_catalog_snapshot(*t.live_catalog).empty()) return;
  }
  const bool queued = c.queue_running || origin == StartOrigin::Queue;

  // 3. A served offer: the offer's room replaces the code, or the code is refreshed.
  bool offer_served = false;
  if (c.accepted_offer) {
    const AcceptedOffer& o = *c.accepted_offer;
    const bool recv_ok = o.side == OfferSide::Receive && !sending && (t.code.empty() || t.code.starts_with("t#"));
    const bool send_ok = o.side == OfferSide::Send && sending && c.offer_send && !queued;
    if (recv_ok || send_ok) offer_served = true;
  }
  if (offer_served) {
    AcceptedOffer o = std::move(*c.accepted_offer);
    c.accepted_offer.reset();
    t.code = o.room;
    runtime::locked(c.peer_identity->m, [&] { c.peer_identity->value = PeerIdentity{o.peer_tag, o.offer_id, false}; });
  } else {
    runtime::locked(c.peer_identity->m, [&] { c.peer_identity->value.reset(); });
    if (sending && !queued) t.code = fresh_code(host.settings);
    if (!sending) t.code = receive_code_as_used(t.code);
  }

  // 4. The page of the session and its LAN mode.
  host.nav.session_page = sending ? Page::Send : Page::Receive;
  c.lan_session = c.lan_mode && !offer_served;

  // 5. The previous session's task is stopped before anything of the new session exists, and
  //    the new session gets its own record: a task still winding down writes only into the
  //    record it was given.
  if (c.task) {
    c.task->abort();
    c.task.reset();
  }
  c.download_requests.reset();
  c.pause_requests.reset();
  ++c.generation;
  auto shared = std::make_shared<agent::SessionShared>();
  shared->status = agent::SessionStatus::Connecting;
  shared->session_flag = std::make_shared<std::atomic<bool>>(false);
  t.session = shared;

  // 6. A new progress record.
  t.progress = agent::make_progress();
  // 7. The cipher preference the transport reads when it builds its configurations.
  transport::set_cipher_choice(host.settings.cipher);
  // 8.-9. The rate limit and the rate meter.
  TransferOptions options = build_transfer_options(host.settings, {sending, offer_served, c.lan_session},
                                                   turn_servers_from_env());
  agent::set_rate_limit(*t.progress, options.rate_limit);
  c.rate_meter = RateMeter{};
  c.path = PathWatch{};

  // 10.-14. The task's inputs.
  agent::TransferInputs in;
  in.options = std::move(options);
  in.signal_url = host.settings.signal;
  in.code = t.code;
  in.destination = host.settings.out_dir;
  in.progress = t.progress;
  in.shared = shared;
  in.catalog = t.live_catalog;
  in.codec = static_cast<std::uint8_t>(host.settings.compress_codec);
  in.zstd_level = static_cast<std::uint8_t>(host.settings.compress_level);
  in.page = sending ? agent::kPageSend : agent::kPageReceive;
  if (sending) in.web_seed_selector = std::string(runtime::trim(host.settings.web_seed_s3));
  // A send-list item's name is its path in the catalog (add_send_items), the web seeds' key.
  for (const auto& item : t.send_list) in.offered_files.emplace_back(item.name, item.path);
  if (offer_served) {
    in.offer_slot = std::make_shared<agent::OfferSlot>();
    runtime::locked(c.peer_identity->m, [&] {
      if (c.peer_identity->value) in.offer_slot->offer_id = c.peer_identity->value->offer_id;
    });
  }
  window::RepaintHandle repaint = host.repaint;
  in.hooks.repaint = [repaint] { repaint.request_repaint(); };
  in.hooks.tr = [](std::string_view key) { return tr(key); };
  in.hooks.report_offer = offer_completion_hook(host.rt.handle());
  runtime::Executor ex = host.rt.handle();
  in.hooks.public_ip_lookup = [ex, repaint](agent::SharedProgress p) {
    runtime::spawn(ex, [](agent::SharedProgress p, window::RepaintHandle r) -> runtime::Task<void> {
      co_await public_ip_task(p);
      r.request_repaint();
    }(std::move(p), repaint));
  };
  c.finished_page = std::make_shared<agent::FinishedFilePage>();
  c.finished_page->repaint = in.hooks.repaint;
  in.finished_page = c.finished_page;

  // 15. The receive session's channels; the senders stay here.
  if (!sending) {
    auto req = runtime::bounded_channel<agent::FileRequest>(agent::kGuiRequestCapacity);
    auto pause = runtime::bounded_channel<agent::PauseRequest>(agent::kGuiPauseCapacity);
    c.download_requests.emplace(std::move(req.first));
    c.pause_requests.emplace(std::move(pause.first));
    in.file_requests.emplace(std::move(req.second));
    in.pause_requests.emplace(std::move(pause.second));
  }

  // The pages add their callbacks, then 16. the task.
  if (c.prepare_inputs) c.prepare_inputs(in);
  c.task = runtime::spawn(ex, agent::transfer_task(std::move(in)));
  repaint.request_repaint();
}

void disconnect_session(SessionHost& host) {
  TransferState& t = host.transfer;
  SessionControl& c = t.control;
  c.download_requests.reset();
  c.pause_requests.reset();
  // The task's QUIC connection is closed first, while the path under it is still up, so the
  // peer learns at once that the transfer stopped on purpose (a receiver then ends instead of
  // reconnecting). Aborting first could tear that path down before the close is sent.
  std::optional<quic::Connection> conn;
  if (t.session) {
    runtime::locked(t.session->m, [&] {
      conn = std::move(t.session->datagram_handle);
      t.session->datagram_handle.reset();
    });
    if (conn && conn->valid()) conn->close(0, agent::kTransferStoppedReason);
  }
  if (c.task) {
    if (conn && conn->valid()) {
      c.stopping = runtime::spawn(host.rt.handle(), agent::abort_after_close(std::move(*c.task)));
    } else {
      c.task->abort();
    }
    c.task.reset();
  }
  if (c.clear_sas_prompts) c.clear_sas_prompts();
  runtime::locked(c.peer_identity->m, [&] { c.peer_identity->value.reset(); });
  if (t.session) {
    // A task stopped after its close keeps writing into its record while it winds down (a late
    // reconnect attempt would put "reconnecting…" back). From here on the window shows a record
    // of its own: what the session showed, without its handles, and the stop's status.
    auto shown = std::make_shared<agent::SessionShared>();
    runtime::locked(t.session->m, [&] {
      const agent::SessionShared& s = *t.session;
      shown->sas = s.sas;
      shown->connected_since = s.connected_since;
      shown->relayed = s.relayed;
      shown->lan = s.lan;
      shown->route_kind = s.route_kind;
      shown->ipv6 = s.ipv6;
      shown->link_rows = s.link_rows;
      shown->receiver_rows = s.receiver_rows;
      shown->catalog_files = s.catalog_files;
    });
    shown->status = agent::SessionStatus::Disconnected;
    shown->status_line = tr("status.disconnected_msg");
    t.session = std::move(shown);
  }
  host.repaint.request_repaint();
}

Result<void> request_file_download(std::optional<runtime::Sender<agent::FileRequest>>& sender,
                                   std::uint64_t index) {
  return try_send_request(sender, agent::FileRequest{{index}});
}

Result<void> request_files_download(SessionControl& c, std::vector<std::uint64_t> indices) {
  return try_send_request(c.download_requests, agent::FileRequest{std::move(indices)});
}

Result<void> request_file_pause(SessionControl& c) {
  return try_send_request(c.pause_requests, agent::PauseRequest{true});
}

std::optional<RequestRefusal> request_refusal(const Result<void>& r) {
  if (r) return std::nullopt;
  const std::string& m = r.error().message;
  if (m == kQueueFullText) return RequestRefusal::QueueFull;
  if (m == kEndedText) return RequestRefusal::SessionEnded;
  return RequestRefusal::NoSession;
}

std::string request_refusal_text(RequestRefusal why) {
  switch (why) {
    case RequestRefusal::NoSession: return tr("client.request_no_session");
    case RequestRefusal::QueueFull: return tr("client.request_busy");
    case RequestRefusal::SessionEnded: return tr("client.request_ended");
  }
  return tr("client.request_ended");
}

}  // namespace kavri::gui
