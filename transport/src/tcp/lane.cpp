// Lane dialing, interface choice, warm lanes, the TcpLaneConn form and its set-up.
#include "kavri/transport/tcp_lane.hpp"

#include <cstdlib>

#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::transport {

namespace asio = boost::asio;

// ---- lane dialing ----

Task<Result<TlsStreamPtr>> connect_lane_socket(LaneDialRequest req) {
  auto sock = co_await tcp_socket_connect(req.target, req.iface);
  if (!sock) co_return fail("https connect {}: {}", endpoint_text(req.target), sock.error().message);
  tune_tcp_socket(*sock, req.secondary_link);
  auto s = co_await TlsStream::handshake(std::move(*sock), req.tls, req.server_name);
  if (!s) co_return fail("https tls: {}", s.error().message);
  co_return std::move(*s);
}

Task<Result<void>> write_lane_preamble(TlsStreamPtr s, std::uint8_t kind, std::uint16_t index, PairingToken token) {
  auto pre = encode_lane_preamble(kind, index, token);
  if (auto w = co_await write_all_tls(*s, pre); !w) co_return fail("https preamble: {}", w.error().message);
  if (auto f = co_await s->flush(); !f) co_return fail("https flush: {}", f.error().message);
  co_return Result<void>{};
}

Task<Result<TlsStreamPtr>> dial_lane(LaneDialRequest req) {
  auto kind = req.kind;
  auto index = req.index;
  auto token = req.token;
  auto s = co_await connect_lane_socket(std::move(req));
  if (!s) co_return std::unexpected(s.error());
  if (auto p = co_await write_lane_preamble(*s, kind, index, token); !p) co_return std::unexpected(p.error());
  co_return std::move(*s);
}

unsigned lane0_boost_from(std::optional<std::string_view> value) {
  if (!value || value->empty()) return 0;
  std::string_view v = *value;
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n <= 8 ? static_cast<unsigned>(n) : 0;
}

unsigned lane0_boost() {
  // Read once; the raw value, untrimmed: a space makes it invalid.
  static const unsigned boost = [] {
    const auto v = runtime::knob(runtime::Knob::lane0_boost);
    return lane0_boost_from(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  return boost;
}

LanePick pick_lane_interface(const std::vector<LaneInterface>& ifaces, std::atomic<std::uint64_t>& counter,
                             unsigned boost) {
  if (ifaces.empty()) return {};
  std::uint64_t n = ifaces.size();
  std::uint64_t c = counter.fetch_add(1);
  std::uint64_t m = c % (n + boost);
  std::size_t slot = m >= boost ? static_cast<std::size_t>(m - boost) : 0;
  return LanePick{ifaces[slot], slot, slot != 0};
}

LanePick pick_lane_interface(const std::vector<LaneInterface>& ifaces, std::atomic<std::uint64_t>& counter) {
  return pick_lane_interface(ifaces, counter, lane0_boost());
}

// ---- warm lanes ----

bool WarmPool::fresh(runtime::Clock::time_point created, runtime::Clock::time_point now) {
  if (now < created) return true;
  return now - created <= kWarmLaneFresh;
}

bool WarmPool::push(WarmLane lane) {
  std::lock_guard lk(m_);
  if (lanes_.size() >= kWarmPoolMax) return false;
  lanes_.push_back(std::move(lane));
  return true;
}

std::optional<WarmLane> WarmPool::take(runtime::Clock::time_point now) {
  std::vector<WarmLane> stale;  // closed outside the lock
  std::optional<WarmLane> out;
  {
    std::lock_guard lk(m_);
    while (!lanes_.empty()) {
      WarmLane l = std::move(lanes_.back());
      lanes_.pop_back();
      if (fresh(l.created, now)) {
        out = std::move(l);
        break;
      }
      stale.push_back(std::move(l));
    }
  }
  return out;
}

std::size_t WarmPool::prune(runtime::Clock::time_point now) {
  std::vector<WarmLane> stale;
  std::size_t left;
  {
    std::lock_guard lk(m_);
    std::vector<WarmLane> keep;
    for (auto& l : lanes_) (fresh(l.created, now) ? keep : stale).push_back(std::move(l));
    lanes_ = std::move(keep);
    left = lanes_.size();
  }
  return left;
}

std::size_t WarmPool::size() {
  std::lock_guard lk(m_);
  return lanes_.size();
}

Task<void> warm_lane_task(LaneDialRequest req, WarmPoolPtr pool) {
  std::optional<std::string> label;
  if (req.iface) label = link_label(*req.iface);
  auto s = co_await connect_lane_socket(std::move(req));
  if (!s) co_return;
  pool->push(WarmLane{std::move(label), runtime::Clock::now(), std::move(*s)});
}

// ---- the connection ----

namespace {
constexpr const char* kListenerOpenBi = "https: open_bi is not supported on the listener (receiver) side";
constexpr const char* kDialerAcceptBi = "https: accept_bi is not supported on the dialer (sender) side";
constexpr const char* kListenerOpenUni = "https: open_uni is not supported on the listener (receiver) side";
constexpr const char* kDialerAcceptUni = "https: accept_uni is not supported on the dialer (sender) side";
constexpr const char* kListenerOpenBiOn = "https: open_bi_on is not supported on the listener (receiver) side";
constexpr const char* kConnClosed = "https: connection closed";
}  // namespace

TcpLaneConn::TcpLaneConn(StreamPair control, std::string peer_fp, core::Bytes32 secret,
                         std::optional<tcp::endpoint> peer_address)
    : peer_fp_(std::move(peer_fp)), secret_(secret), peer_address_(std::move(peer_address)) {
  if (const auto* r = dynamic_cast<const TlsRecvHalf*>(control.recv.get())) control_stream_ = r->stream();
  control_.emplace(std::move(control));
}

PathInfo TcpLaneConn::path_info() {
  PathInfo p;
  if (!peer_address_) return p;
  p.peer = peer_address_->address();
  // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses.
  if (p.peer->is_v6() && p.peer->to_v6().is_v4_mapped())
    p.peer = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, p.peer->to_v6());
  if (auto s = control_stream_.lock()) p.rtt = s->tcp_rtt();
  return p;
}

TcpLaneConn::~TcpLaneConn() {
  for (auto& t : tasks_) t.abort();
}

std::shared_ptr<TcpLaneConn> TcpLaneConn::make_dialer(DialerParams p, StreamPair control, std::string peer_fp,
                                                      core::Bytes32 secret,
                                                      std::optional<tcp::endpoint> peer_address) {
  std::shared_ptr<TcpLaneConn> c(new TcpLaneConn(std::move(control), std::move(peer_fp), secret, peer_address));
  for (const auto& i : p.interfaces) {
    std::string label = link_label(i);
    bool seen = false;
    for (const auto& [l, _] : c->counters_) seen = seen || l == label;
    if (!seen) c->counters_.emplace_back(label, std::make_shared<std::atomic<std::uint64_t>>(0));
  }
  c->rr_.store(p.interfaces.size() >= 2 ? 1 : 0);
  c->pool_ = std::make_shared<WarmPool>();
  c->dialer_.emplace(std::move(p));
  return c;
}

std::shared_ptr<TcpLaneConn> TcpLaneConn::make_listener(ListenerParams p, StreamPair control, std::string peer_fp,
                                                        core::Bytes32 secret,
                                                        std::optional<tcp::endpoint> peer_address) {
  std::shared_ptr<TcpLaneConn> c(new TcpLaneConn(std::move(control), std::move(peer_fp), secret, peer_address));
  c->bidi_rx_.emplace(std::move(p.bidi));
  c->uni_rx_.emplace(std::move(p.uni));
  c->tasks_ = std::move(p.tasks);
  return c;
}

std::optional<StreamPair> TcpLaneConn::take_control() {
  std::lock_guard lk(control_m_);
  std::optional<StreamPair> out;
  if (control_) {
    out = std::move(control_);
    control_.reset();
  }
  return out;
}

std::uint16_t TcpLaneConn::next_bidi_index() {
  std::uint16_t i = next_bidi_.fetch_add(1);
  if (i == 0) i = next_bidi_.fetch_add(1);
  return i;
}

LinkCounter TcpLaneConn::counter_for(const std::optional<std::string>& label) const {
  if (!label) return nullptr;
  for (const auto& [l, c] : counters_) {
    if (l == *label) return c;
  }
  return nullptr;
}

LaneDialRequest TcpLaneConn::request(std::optional<LaneInterface> iface, bool secondary, std::uint8_t kind,
                                     std::uint16_t index) const {
  LaneDialRequest r;
  r.target = dialer_->target;
  r.tls = dialer_->tls;
  r.server_name = dialer_->server_name;
  r.token = dialer_->token;
  r.iface = std::move(iface);
  r.secondary_link = secondary;
  r.kind = kind;
  r.index = index;
  return r;
}

namespace {

IndexedStream finish_lane(TlsStreamPtr s, LinkCounter counter, std::size_t slot) {
  auto halves = split_lane(std::move(s));
  IndexedStream out;
  out.send = counter ? std::make_unique<CountingSendHalf>(std::move(halves.send), std::move(counter))
                     : std::move(halves.send);
  out.recv = std::move(halves.recv);
  out.slot = slot;
  return out;
}

}  // namespace

Task<Result<IndexedStream>> TcpLaneConn::open_bi_indexed() {
  if (auto ctl = take_control()) co_return IndexedStream{std::move(ctl->send), std::move(ctl->recv), 0};
  if (!dialer_) co_return fail("{}", kListenerOpenBi);
  std::uint16_t index = next_bidi_index();
  const auto& d = *dialer_;
  if (!d.relayed) {
    if (auto warm = pool_->take()) {
      auto p = co_await write_lane_preamble(warm->stream, kLaneKindBidi, index, d.token);
      if (p) {
        std::size_t slot = 0;
        if (warm->label) {
          for (std::size_t i = 0; i < d.interfaces.size(); ++i) {
            if (link_label(d.interfaces[i]) == *warm->label) {
              slot = i;
              break;
            }
          }
        }
        co_return finish_lane(std::move(warm->stream), counter_for(warm->label), slot);
      }
      // A warm lane that fails its preamble is dropped; dial a fresh one instead.
    }
  }
  LanePick pick;
  if (!d.relayed && !d.interfaces.empty()) pick = pick_lane_interface(d.interfaces, rr_);
  std::optional<std::string> label;
  if (pick.iface) label = link_label(*pick.iface);
  Result<TlsStreamPtr> lane;
  if (d.relayed) {
    lane = co_await relay_dial_lane(d.target, d.tls, d.server_name, d.token, kLaneKindBidi, index);
  } else {
    bool secondary = pick.iface.has_value() && pick.slot != 0;
    lane = co_await dial_lane(request(pick.iface, secondary, kLaneKindBidi, index));
  }
  if (!lane) co_return std::unexpected(lane.error());
  co_return finish_lane(std::move(*lane), counter_for(label), pick.slot);
}

Task<Result<StreamPair>> TcpLaneConn::open_bi() {
  auto r = co_await open_bi_indexed();
  if (!r) co_return std::unexpected(r.error());
  co_return StreamPair{std::move(r->send), std::move(r->recv)};
}

Task<Result<IndexedStream>> TcpLaneConn::open_bi_on(std::size_t slot) {
  if (!dialer_) co_return fail("{}", kListenerOpenBiOn);
  const auto& d = *dialer_;
  if (d.relayed || slot >= d.interfaces.size()) co_return fail("https: no bonded interface at slot {}", slot);
  std::uint16_t index = next_bidi_index();
  const LaneInterface& iface = d.interfaces[slot];
  auto counter = counter_for(link_label(iface));
  auto lane = co_await dial_lane(request(iface, slot != 0, kLaneKindBidi, index));
  if (!lane) co_return std::unexpected(lane.error());
  co_return finish_lane(std::move(*lane), std::move(counter), slot);
}

Task<Result<SendHalfPtr>> TcpLaneConn::open_uni() {
  if (!dialer_) co_return fail("{}", kListenerOpenUni);
  const auto& d = *dialer_;
  std::uint16_t index = next_uni_.fetch_add(1);
  Result<TlsStreamPtr> lane;
  if (d.relayed) {
    lane = co_await relay_dial_lane(d.target, d.tls, d.server_name, d.token, kLaneKindUni, index);
  } else {
    lane = co_await dial_lane(request(std::nullopt, false, kLaneKindUni, index));
  }
  if (!lane) co_return std::unexpected(lane.error());
  SendHalfPtr send = std::make_unique<TlsSendHalf>(std::move(*lane));
  co_return send;
}

Task<Result<StreamPair>> TcpLaneConn::accept_bi() {
  if (auto ctl = take_control()) co_return std::move(*ctl);
  if (dialer_) co_return fail("{}", kDialerAcceptBi);
  auto r = co_await bidi_rx_->recv();
  if (!r) co_return fail("{}", kConnClosed);
  co_return std::move(*r);
}

Task<Result<RecvHalfPtr>> TcpLaneConn::accept_uni() {
  if (dialer_) co_return fail("{}", kDialerAcceptUni);
  auto r = co_await uni_rx_->recv();
  if (!r) co_return fail("{}", kConnClosed);
  co_return std::move(*r);
}

Task<void> TcpLaneConn::closed() {
  auto self = shared_from_this();
  auto ready = [self] { return self->closed_; };
  co_await closed_waiters_.async_wait(ready, asio::use_awaitable);
}

void TcpLaneConn::close(std::uint32_t, std::span<const std::uint8_t>) {
  std::lock_guard lk(closed_m_);
  closed_ = true;
  closed_waiters_.notify_all_locked();
}

std::vector<LinkBytes> TcpLaneConn::link_bytes() {
  std::vector<LinkBytes> out;
  for (const auto& [label, c] : counters_) out.push_back(LinkBytes{label, c->load()});
  return out;
}

std::size_t TcpLaneConn::subflow_count() {
  if (!dialer_ || dialer_->relayed || dialer_->interfaces.empty()) return 1;
  return dialer_->interfaces.size();
}

void TcpLaneConn::prepare_lanes(std::size_t lanes) {
  if (!dialer_ || dialer_->relayed || !has_ex_) return;
  std::size_t have = pool_->prune();
  std::size_t want = std::min(lanes, kWarmPoolMax);
  if (have >= want) return;
  for (std::size_t i = have; i < want; ++i) {
    LanePick pick = pick_lane_interface(dialer_->interfaces, rr_);
    bool secondary = pick.iface.has_value() && pick.slot != 0;
    runtime::spawn(ex_, warm_lane_task(request(pick.iface, secondary, kLaneKindBidi, 0), pool_));
  }
}

// ---- set-up ----

Task<Result<std::shared_ptr<TcpLaneConn>>> https_connect(std::vector<LaneInterface> interfaces, tcp::endpoint target,
                                                         SessionCert cert, std::string peer_fp, PairingToken token,
                                                         bool via_relay) {
  auto cfg = peer_tls_client_config(cert, peer_fp);
  if (!cfg) co_return std::unexpected(cfg.error());
  auto tls = TlsSettings::make(std::move(*cfg));
  if (!tls) co_return std::unexpected(tls.error());
  std::string server_name(kLaneServerName);
  Result<TlsStreamPtr> ctl;
  if (via_relay) {
    ctl = co_await relay_dial_lane(target, *tls, server_name, token, kLaneKindBidi, 0);
  } else {
    std::optional<LaneInterface> first;
    if (!interfaces.empty()) first = interfaces.front();
    LaneDialRequest req;
    req.target = target;
    req.tls = *tls;
    req.server_name = server_name;
    req.token = token;
    req.iface = first;
    req.kind = kLaneKindBidi;
    req.index = 0;
    ctl = co_await dial_lane(std::move(req));
  }
  if (!ctl) co_return std::unexpected(ctl.error());
  auto secret = (*ctl)->export_sas_secret();
  if (!secret) co_return fail("export keying material failed");
  TcpLaneConn::DialerParams p;
  p.interfaces = std::move(interfaces);
  p.target = target;
  p.server_name = server_name;
  p.tls = *tls;
  p.token = token;
  p.relayed = via_relay;
  std::optional<tcp::endpoint> peer;
  if (!via_relay) peer = target;
  auto conn = TcpLaneConn::make_dialer(std::move(p), split_lane(std::move(*ctl)), std::move(peer_fp), *secret, peer);
  conn->ex_ = co_await asio::this_coro::executor;
  conn->has_ex_ = true;
  co_return conn;
}

Task<Result<std::shared_ptr<TcpLaneConn>>> await_control_connection(std::vector<runtime::JoinHandle<void>> tasks,
                                                                    std::string peer_fp, PairingReceivers receivers,
                                                                    bool keep_peer_address) {
  auto h = co_await receivers.control.recv();
  if (!h) co_return fail("{}", kControlNeverArrived);
  TcpLaneConn::ListenerParams p{std::move(receivers.bidi), std::move(receivers.uni), std::move(tasks)};
  std::optional<tcp::endpoint> peer;
  if (keep_peer_address) peer = h->peer_address;
  auto conn = TcpLaneConn::make_listener(std::move(p), std::move(h->stream), std::move(peer_fp), h->sas_secret, peer);
  // The control receiver goes with `receivers` when this returns: later control
  // connections are refused by the listener.
  co_return conn;
}

}  // namespace kavri::transport
