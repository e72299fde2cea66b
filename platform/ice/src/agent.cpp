// The running ICE agent: sockets, gathering (host, STUN server-reflexive, TURN relay through
// the supplied gatherer), one receive loop per socket, a driver task that runs the
// connectivity state machine on its timers, and the selected pair as a connection.
#include "kavri/ice/agent.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavri/net/udp_socket.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/log.hpp"
#include "kavri/stun/retransmit.hpp"

namespace kavri::ice {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

// ---- kernel UDP sockets ----

namespace {

// 2 MiB, that is 2 * 1024 * 1024 = 2097152 bytes, asked for on sockets bound through
// bind_udp_socket, so a burst can wait in the kernel while the receive loop is busy.
constexpr int kSocketBuffer = 2 * 1024 * 1024;
// Receive slots per socket read: a burst is taken in one go.
constexpr std::size_t kRecvSlots = 8;
// Larger than the biggest UDP payload, so one datagram fits a slot whole. With 8 slots, a receive
// loop holds 8 * 65536 bytes = 512 KiB for as long as it runs.
constexpr std::size_t kRecvSlotSize = 65536;

// Sends without waiting: a full socket (or relay queue) loses the datagram like the network would.
void send_now(const std::shared_ptr<net::DatagramSocket>& sock, std::span<const std::uint8_t> data, const Endpoint& to) {
  (void)sock->try_send(net::Transmit{to, data});
}

}  // namespace

// Callers pass port 0 to let the kernel choose, so `bound` is how they learn the real port. It may
// be null, and it is written on success only.
Result<std::shared_ptr<net::DatagramSocket>> bind_udp_socket(const runtime::Executor& ex, const Endpoint& local,
                                                         Endpoint* bound) {
  // Several datagrams per send and per receive slot where the kernel can segment and
  // coalesce them (the receive loop cuts a slot at its stride), v6 sockets for v6 peers only.
  net::UdpSocketOptions opts{.gso = true, .gro = true, .buffer_bytes = kSocketBuffer, .v6_only = true};
  auto s = net::UdpSocket::bind(ex, local, opts);
  if (!s) return fail("bind {}: {}", stun::endpoint_text(local), s.error().message);
  if (bound) *bound = (*s)->local_address();
  return std::shared_ptr<net::DatagramSocket>(*s);
}

// ---- URLs ----

std::string IceUrl::text() const {
  // A colon in the host means an IPv6 literal. Without brackets its colons would run into the one
  // before the port, and parse_ice_url would refuse the text.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = scheme + ":" + h + ":" + std::to_string(port);
  if (is_turn()) out += "?transport=" + transport;
  return out;
}

// Cuts the text from the outside in: scheme, then query, then host and port.
// "turn:h:5000?transport=tcp" gives scheme "turn", query "transport=tcp", and "h:5000" is left to
// split into host "h" and port 5000. The query has to go first, or it would be read as part of the
// port.
Result<IceUrl> parse_ice_url(std::string_view text) {
  IceUrl u;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return fail("missing scheme in {:?}", std::string(text));
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns")
    return fail("unknown scheme {:?}", scheme);
  u.scheme = scheme;
  // Default ports: 5349 for the TLS schemes, 3478 for the plain ones. An explicit port further
  // down replaces them.
  u.port = (scheme == "stuns" || scheme == "turns") ? 5349 : 3478;
  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!u.is_turn() && !query.empty()) return fail("a STUN URL takes no query");
  if (rest.starts_with("//")) return fail("no \"//\" after the scheme");
  std::string_view host, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed '[' in the host");
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("junk after the host");
      port = after.substr(1);
      if (port.empty()) return fail("empty port");
    }
  } else {
    // Splits at the last colon; with none, the whole rest is the host. A host that still holds a
    // colon after the split must be an unbracketed IPv6 literal, where address and port cannot be
    // told apart, so it is refused.
    auto c = rest.rfind(':');
    host = rest.substr(0, c);
    if (c != std::string_view::npos) {
      port = rest.substr(c + 1);
      if (port.empty()) return fail("empty port");
    }
    if (host.find(':') != std::string_view::npos) return fail("an IPv6 host needs brackets");
  }
  if (host.empty()) return fail("empty host");
  // Refuses control characters, spaces, a path and user info here, before the host reaches the
  // resolver.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@') return fail("invalid host");
  u.host = std::string(host);
  if (!port.empty()) {
    unsigned v = 0;
    // The number has to use up the whole text: "80x" parses as 80 but stops at the x and is
    // refused. Parsing into a wider `unsigned` lets 65536 be seen as out of range rather than wrap
    // to 0.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc{} || p != port.data() + port.size() || v == 0 || v > 65535) return fail("invalid port");
    u.port = static_cast<std::uint16_t>(v);
  }
  if (!query.empty()) {
    if (query == "transport=udp") u.transport = "udp";
    else if (query == "transport=tcp") u.transport = "tcp";
    else return fail("unsupported query {:?}", std::string(query));
  }
  return u;
}

// ---- mDNS messages ----

namespace {

void put16(stun::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// Writes a name as length-prefixed labels closed by a zero byte: "ab.local" becomes 2 'a' 'b' 5
// 'l' 'o' 'c' 'a' 'l' 0. A label is cut at 63 bytes, because the two top bits of the length byte
// are what marks a compression pointer. A trailing dot adds nothing.
void put_name(stun::Bytes& b, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(label.size(), 63)));
    b.insert(b.end(), label.begin(), label.begin() + std::min<std::size_t>(label.size(), 63));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  b.push_back(0);
}

// Reads a possibly compressed name at `pos`; advances `pos` past it in the message.
std::optional<std::string> read_name(stun::ByteView m, std::size_t& pos) {
  std::string out;
  std::size_t p = pos;
  bool jumped = false;
  // Labels and pointers both count as hops. The limit ends a message whose pointers form a loop,
  // which would otherwise never reach a zero byte.
  for (int hops = 0; hops < 32; ++hops) {
    if (p >= m.size()) return std::nullopt;
    std::uint8_t len = m[p];
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= m.size()) return std::nullopt;
      // A pointer is 14 bits: the low six of this byte, then the next byte. 0xC0 0x0C gives 12,
      // the first name after the header.
      std::size_t target = ((len & 0x3F) << 8) | m[p + 1];
      // The caller goes on right after the first pointer, wherever the name continues, so `pos` is
      // set at the first jump and left alone from then on.
      if (!jumped) pos = p + 2;
      jumped = true;
      p = target;
      continue;
    }
    // Top bits 01 and 10 are neither a label nor a pointer, so the name cannot be read.
    if (len & 0xC0) return std::nullopt;
    if (len == 0) {
      if (!jumped) pos = p + 1;
      return out;
    }
    if (p + 1 + len > m.size()) return std::nullopt;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(m.data() + p + 1), len);
    p += 1 + len;
  }
  return std::nullopt;
}

// DNS names compare without case, and one trailing dot is ignored: "Ab.local." equals "ab.local".
bool names_equal(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) { return s.ends_with('.') ? s.substr(0, s.size() - 1) : s; };
  a = trim(a);
  b = trim(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads a big-endian value with no bounds check: the caller must know that p + 1 lies inside the
// message.
std::uint16_t get16(stun::ByteView m, std::size_t p) { return static_cast<std::uint16_t>((m[p] << 8) | m[p + 1]); }

}  // namespace

stun::Bytes mdns_query(std::string_view name, bool ipv6) {
  stun::Bytes b;
  put16(b, 0);  // id
  put16(b, 0);  // flags: standard query
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  put_name(b, name);
  // Record type 28 is AAAA, 1 is A. One query asks for one type, so resolve_mdns sends two.
  put16(b, ipv6 ? 28 : 1);
  put16(b, 0x8001);  // class IN with the unicast-response bit
  return b;
}

// Builds a message with no question and one answer record. The data length written at the end (16
// or 4) goes with the record type, and mdns_answer accepts an address only when the two match.
stun::Bytes mdns_response(std::string_view name, const Address& addr) {
  stun::Bytes b;
  put16(b, 0);
  put16(b, 0x8400);  // response, authoritative
  put16(b, 0);
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  put_name(b, name);
  put16(b, addr.is_v6() ? 28 : 1);
  put16(b, 0x8001);  // cache-flush, IN
  // The TTL is a 32-bit field written as two halves, 0 and then 120, so 120 seconds.
  put16(b, 0);
  put16(b, 120);  // TTL
  if (addr.is_v6()) {
    put16(b, 16);
    auto bytes = addr.to_v6().to_bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
  } else {
    put16(b, 4);
    auto bytes = addr.to_v4().to_bytes();
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  return b;
}

// Walks the message record by record and returns the first address that belongs to `name`, IPv4 or
// IPv6 alike. Lengths are checked before they are used, and a truncated message ends the walk with
// none, even if a later record would have matched.
std::optional<Address> mdns_answer(stun::ByteView m, std::string_view name) {
  if (m.size() < 12) return std::nullopt;
  if (!(m[2] & 0x80)) return std::nullopt;  // not a response
  std::size_t qd = get16(m, 4), an = get16(m, 6), ns = get16(m, 8), ar = get16(m, 10);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < qd; ++i) {
    // After its name a question has two 16-bit fields, type and class: 4 bytes to step over.
    if (!read_name(m, pos) || pos + 4 > m.size()) return std::nullopt;
    pos += 4;
  }
  // Answer, authority and additional records share one layout, so the three sections are walked as
  // one list and an address in the additional section counts too.
  for (std::size_t i = 0; i < an + ns + ar; ++i) {
    auto rr = read_name(m, pos);
    if (!rr || pos + 10 > m.size()) return std::nullopt;
    // The mask drops the cache-flush bit, so 0x8001 and 0x0001 both compare as class 1. The data
    // length sits at offset 8, behind type (2 bytes), class (2) and TTL (4).
    std::uint16_t type = get16(m, pos), cls = get16(m, pos + 2) & 0x7FFF;
    std::size_t len = get16(m, pos + 8);
    pos += 10;
    if (pos + len > m.size()) return std::nullopt;
    if (cls == 1 && names_equal(*rr, name)) {
      if (type == 1 && len == 4) {
        asio::ip::address_v4::bytes_type a{};
        std::copy_n(m.begin() + pos, 4, a.begin());
        return Address(asio::ip::address_v4(a));
      }
      if (type == 28 && len == 16) {
        asio::ip::address_v6::bytes_type a{};
        std::copy_n(m.begin() + pos, 16, a.begin());
        return Address(asio::ip::address_v6(a));
      }
    }
    pos += len;
  }
  return std::nullopt;
}

// ---- the agent ----

struct Agent::State {
  // Members are initialized in the order they are declared: `core` reads `cfg`, and both waiter
  // lists take `m`, so those must stay declared before them. The channel made here lets other
  // tasks cut the driver's sleep short.
  explicit State(runtime::Executor e, AgentConfig c)
      : ex(std::move(e)),
        cfg(std::move(c)),
        core(cfg.controlling ? Role::Controlling : Role::Controlled, cfg.credentials.value_or(generate_credentials()),
             cfg.timing),
        changed(m),
        state_changed(m),
        io(asio::make_strand(runtime::detail::context_of(ex))) {
    if (!cfg.clock) cfg.clock = runtime::machine_clock();
    auto [tx, rx] = runtime::unbounded_channel<int>();
    wake_tx.emplace(std::move(tx));
    wake_rx.emplace(std::move(rx));
  }

  runtime::Executor ex;
  AgentConfig cfg;
  // Functions ending in _locked expect their caller to hold this mutex. It is not recursive, so
  // the application's handlers are called after it is released; otherwise a handler that asked for
  // the agent's state would deadlock.
  std::mutex m;
  AgentCore core;
  runtime::Waiters changed;  // any change below: waiters re-check their condition
  // A change of the connection state (or a connection's stop) only: what waits for the end
  // of a connection is not woken by every datagram.
  runtime::Waiters state_changed;
  // Where the sockets are read: a reader of the connection on the same strand takes what they
  // queued on the same thread.
  runtime::Strand io;
  // The index in this list is the socket id that the core uses in its transmits and in the
  // selected pair. Entries are only appended, so an id stays valid for the life of the state.
  std::vector<std::shared_ptr<net::DatagramSocket>> sockets;
  CandidateHandler on_candidate;
  StateHandler on_state;
  // Kept so that close_now can abort what is still running.
  std::vector<runtime::JoinHandle<void>> tasks;
  // close_now drops this sender, which ends the driver's wait on `wake_rx`. The driver moves the
  // receiver out when it starts, so there can be one driver per state.
  std::optional<runtime::Sender<int>> wake_tx;
  std::optional<runtime::Receiver<int>> wake_rx;
  // Received application datagrams, oldest first. recv_loop appends, the connection's recv and
  // recv_batch take from the front.
  std::deque<stun::Bytes> data;
  // Buffers of datagrams already taken, for the next ones (at most kMostSpareData).
  std::vector<stun::Bytes> spare_data;
  // STUN requests sent while gathering, by transaction id. stun_binding adds an empty entry and
  // later erases it; recv_loop fills in the mapped address in between.
  std::map<stun::TransactionId, std::optional<Endpoint>> stun_pending;
  std::map<std::string, Address> mdns_answers;
  std::shared_ptr<net::DatagramSocket> mdns_socket;
  // `gathering` and `started` are set once and not cleared, so a second gather(), dial() or
  // accept() on the same agent fails. `closed` is final as well.
  bool gathering = false;
  bool started = false;
  bool closed = false;
  std::uint16_t next_local_pref = 65535;

  // The value sent means nothing, its arrival is what ends the driver's sleep. After close_now has
  // dropped the sender this does nothing.
  void wake() {
    if (wake_tx) (void)wake_tx->try_send(1);
  }
  void spawn(Task<void> t) { keep(runtime::spawn(ex, std::move(t))); }
  void spawn_io(Task<void> t) { keep(runtime::spawn_on(io, std::move(t))); }
  void keep(runtime::JoinHandle<void> h) {
    std::lock_guard lk(m);
    // The task was already spawned when it gets here. If close_now ran in between, it has taken
    // the list and will not see this handle, so the task is aborted on the spot.
    if (closed) {
      h.abort();
      return;
    }
    // Finished tasks (sends through a relay, lookups) leave the list now and then.
    if (tasks.size() >= 64)
      std::erase_if(tasks, [](const runtime::JoinHandle<void>& t) { return t.is_finished(); });
    tasks.push_back(std::move(h));
  }
};

namespace {

using StatePtr = std::shared_ptr<Agent::State>;
// Bounds memory when the application reads too slowly: at 4096 waiting datagrams the oldest one
// gives way to the newest.
constexpr std::size_t kMaxQueuedData = 4096;
constexpr std::size_t kMostSpareData = 64;

void report_states(const StatePtr& st, std::vector<ConnectionState> changes) {
  Agent::StateHandler h;
  {
    // The handler is copied under the lock and called outside it, so it may call back into the
    // agent or replace itself.
    std::lock_guard lk(st->m);
    h = st->on_state;
  }
  if (h)
    for (auto s : changes) h(s);
}

// Drains the state changes queued in the core and wakes both groups of waiters. The caller passes
// the result to the handler after unlocking; a result that is thrown away is a change the
// application never hears of.
std::vector<ConnectionState> take_states_locked(Agent::State& st) {
  std::vector<ConnectionState> out;
  while (auto s = st.core.poll_state()) out.push_back(*s);
  if (!out.empty()) {
    st.changed.notify_all_locked();
    st.state_changed.notify_all_locked();
  }
  return out;
}

// Runs the state machine's timers and sends what it queued.
Task<void> drive(StatePtr st) {
  auto& clock = *st->cfg.clock;
  auto rx = std::move(*st->wake_rx);
  st->wake_rx.reset();
  while (true) {
    std::vector<std::pair<std::shared_ptr<net::DatagramSocket>, Transmit>> out;
    std::optional<TimePoint> next;
    std::vector<ConnectionState> changes;
    {
      std::lock_guard lk(st->m);
      if (st->closed) co_return;
      // Timers run first, because they may queue checks to send. Those are collected under the
      // lock together with the next deadline and sent after it is released.
      st->core.handle_timeout(clock.now());
      while (auto t = st->core.poll_transmit()) {
        if (t->socket >= st->sockets.size()) continue;
        out.emplace_back(st->sockets[t->socket], std::move(*t));
      }
      next = st->core.next_timeout();
      changes = take_states_locked(*st);
    }
    if (!changes.empty()) report_states(st, std::move(changes));
    // A relay queues its datagrams (the first one to a peer waits there for its permission),
    // so no send holds the checks.
    for (auto& [sock, t] : out) send_now(sock, t.bytes, t.to);
    // With no timer pending the driver sleeps for an hour. That is no delay in practice, since new
    // candidates, incoming STUN messages and the start of checks call wake().
    const auto until = next ? *next : clock.now() + std::chrono::hours(1);
    // The first of the two to finish cancels the other. Index 0 is the timer, index 1 the wake
    // channel.
    auto woke = co_await (clock.sleep_until(until) || rx.recv());
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;  // every sender gone: closed
  }
}

// Reads one socket until it closes. The socket waits for datagrams itself and passes over
// errors that concern one peer (ICMP reports), so an error here means it is gone.
Task<void> recv_loop(StatePtr st, std::uint32_t id, std::shared_ptr<net::DatagramSocket> sock) {
  // `bufs` points into `store`, so `store` must not be resized while the loop runs.
  std::vector<std::vector<std::uint8_t>> store(kRecvSlots, std::vector<std::uint8_t>(kRecvSlotSize));
  const std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<net::RecvMeta> meta(kRecvSlots);
  bool queued = false;
  while (true) {
    if (queued) {
      // What was queued is taken first by a reader on this strand, before the next read.
      queued = false;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    auto r = co_await sock->recv(bufs, meta);
    if (!r) co_return;
    bool wake = false;
    bool notify = false;
    std::vector<ConnectionState> changes;
    {
      std::lock_guard lk(st->m);
      // Checked again after each read, because the agent may have closed while this task waited.
      if (st->closed) co_return;
      const auto now = st->cfg.clock->now();  // one batch, one instant
      auto handle = [&](stun::ByteView data, const Endpoint& from) {
        if (stun::is_stun(data) && (data[0] & 0x01) != 0) {  // a response class
          stun::TransactionId tid;
          // The transaction id takes bytes 8 to 19 of a STUN header. An id found in `stun_pending`
          // answers a gathering request; other responses go on to the core, which sent the
          // connectivity checks.
          std::copy_n(data.begin() + 8, 12, tid.begin());
          auto it = st->stun_pending.find(tid);
          if (it != st->stun_pending.end()) {
            if (auto m = stun::Message::decode(data); m) {
              // An answer without a mapped address leaves the entry empty, so stun_binding keeps
              // waiting and resending until its deadline.
              if (auto mapped = m->get_xor_address(stun::attr::kXorMappedAddress); mapped) it->second = *mapped;
              notify = true;
            }
            return;
          }
        }
        auto kind = st->core.handle_datagram(id, from, data, now);
        if (kind == Datagram::Data) {
          // When the queue is full the oldest datagram is lost, not the one that just arrived.
          if (st->data.size() >= kMaxQueuedData) st->data.pop_front();
          stun::Bytes copy;
          if (!st->spare_data.empty()) {
            copy = std::move(st->spare_data.back());
            st->spare_data.pop_back();
          }
          // Assigning into a spare buffer reuses its capacity, so steady traffic need not allocate
          // for each datagram.
          copy.assign(data.begin(), data.end());
          st->data.push_back(std::move(copy));
          notify = true;
          queued = true;
        } else if (kind == Datagram::Stun) {
          wake = true;
        }
      };
      for (std::size_t i = 0; i < *r; ++i) {
        // A slot of coalesced datagrams holds them end to end, each `stride` bytes but the last.
        const std::size_t len = std::min(meta[i].len, store[i].size());
        // With 3000 bytes and a stride of 1200 the slot is cut into 1200, 1200 and 600. A stride
        // of 0 means a single datagram filling the whole length. The do-while passes an empty
        // datagram on once.
        const std::size_t stride = meta[i].stride > 0 ? meta[i].stride : len;
        std::size_t off = 0;
        do {
          const std::size_t n = std::min(stride, len - off);
          handle(stun::ByteView(store[i].data() + off, n), meta[i].source);
          off += n;
        } while (off < len);
      }
      // One notification serves the whole batch, and it is given while the lock is still held.
      if (notify) st->changed.notify_all_locked();
      changes = take_states_locked(*st);
    }
    if (!changes.empty()) report_states(st, std::move(changes));
    // A STUN message may have queued a reply or moved a timer in the core; the driver is the one
    // that sends and re-reads the deadline.
    if (wake) st->wake();
  }
}

std::uint32_t add_socket_locked(Agent::State& st, std::shared_ptr<net::DatagramSocket> s) {
  st.sockets.push_back(std::move(s));
  return static_cast<std::uint32_t>(st.sockets.size() - 1);
}

// The core learns of the candidate before the application does, so the local side already knows it
// when the peer is told and begins to send checks. The driver is woken in between to take it into
// account.
void emit(const StatePtr& st, Candidate c, std::uint32_t socket) {
  Agent::CandidateHandler h;
  {
    std::lock_guard lk(st->m);
    if (st->closed) return;
    st->core.add_local(c, socket);
    h = st->on_candidate;
  }
  st->wake();
  if (h) h(std::move(c));
}

Task<Result<std::vector<Endpoint>>> resolve(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  udp::resolver r(ex);
  // as_tuple turns a failed lookup into a value instead of an exception. The result may mix IPv4
  // and IPv6 endpoints, so the caller has to pick the family.
  auto [ec, res] = co_await r.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("resolve {}: {}", host, ec.message());
  std::vector<Endpoint> out;
  for (const auto& e : res) out.push_back(e.endpoint());
  co_return out;
}

// A gathering request goes out at once and again on the gathering schedule (250 ms, doubling
// to 2 s) until its answer or the deadline; wake-ups for other reasons do not resend.
// Returns how long to wait, or none once the request is given up; `send` is set when it is
// to go out now.
std::optional<Clock::duration> next_wait(stun::Retransmit& r, bool& send, const runtime::TaskClock& clock) {
  const auto now = clock.now();
  const auto step = r.on_wake(now);
  if (step == stun::RetransmitStep::kGiveUp) return std::nullopt;
  // False when the wake-up came before the request was due: the caller then just waits out the
  // time that remains.
  send = step == stun::RetransmitStep::kSend;
  return r.wake_at() - now;
}

// One STUN Binding exchange from a host socket: the mapped address, or none.
Task<std::optional<Endpoint>> stun_binding(StatePtr st, std::uint32_t socket, Endpoint server) {
  // The resends carry the same bytes and the same transaction id, so an answer to any of them
  // completes the exchange.
  stun::Message req({stun::method::kBinding, stun::MessageClass::Request}, stun::random_transaction_id());
  req.add_fingerprint();
  const auto tid = req.transaction_id();
  std::shared_ptr<net::DatagramSocket> sock;
  {
    std::lock_guard lk(st->m);
    // Registered before the first send. An answer arriving with no entry here would be handed to
    // the core as if it belonged to a check.
    st->stun_pending[tid] = std::nullopt;
    sock = st->sockets[socket];
  }
  auto& clock = *st->cfg.clock;
  stun::Retransmit resend(stun::gather_policy(st->cfg.stun_timeout), clock.now());
  std::optional<Endpoint> out;
  bool send = true;
  for (auto wait = std::optional(resend.wake_at() - clock.now()); wait; wait = next_wait(resend, send, clock)) {
    if (send) send_now(sock, req.bytes(), server);
    auto ready = [st, tid] {
      auto it = st->stun_pending.find(tid);
      return st->closed || it == st->stun_pending.end() || it->second.has_value();
    };
    (void)co_await (st->changed.async_wait(ready, asio::as_tuple(asio::use_awaitable)) || clock.sleep_for(*wait));
    {
      std::lock_guard lk(st->m);
      // The wait ends on a timeout as well as on a notification meant for somebody else, so the
      // entry is looked up again under the lock.
      auto it = st->stun_pending.find(tid);
      if (st->closed) break;
      if (it != st->stun_pending.end() && it->second) {
        out = it->second;
        break;
      }
    }
  }
  std::lock_guard lk(st->m);
  // Every way out of the loop leads here, so an exchange that timed out leaves no entry behind.
  st->stun_pending.erase(tid);
  co_return out;
}

// What server-reflexive gathering needs from a host candidate: the socket to ask from, the bound
// endpoint to compare with, and the address to name as related.
struct HostSocket {
  std::uint32_t id;
  Endpoint local;
  Candidate candidate;
};

Task<void> gather_srflx(StatePtr st, HostSocket host, IceUrl url, std::shared_ptr<int> pending);
Task<void> gather_relay_one(StatePtr st, IceUrl url, std::uint16_t local_pref, std::shared_ptr<int> pending);

// Each gathering job and gather_all itself calls this once. The call that brings the count to zero
// reports the end of gathering as an empty candidate, unless the agent has closed.
void gathering_done(const StatePtr& st, const std::shared_ptr<int>& pending) {
  Agent::CandidateHandler h;
  {
    std::lock_guard lk(st->m);
    if (--*pending > 0 || st->closed) return;
    h = st->on_candidate;
  }
  if (h) h(std::nullopt);
}

Task<void> gather_srflx(StatePtr st, HostSocket host, IceUrl url, std::shared_ptr<int> pending) {
  auto servers = co_await resolve(url.host, url.port);
  if (servers) {
    for (const auto& server : *servers) {
      // A socket reaches servers of its own address family only; its IPv6 kind is bound as
      // v6-only.
      if (server.address().is_v4() != host.local.address().is_v4()) continue;
      auto mapped = co_await stun_binding(st, host.id, server);
      // A mapped address equal to the local one means there is no NAT in between, and the
      // candidate would repeat the host candidate.
      if (mapped && *mapped != host.local) {
        Candidate c;
        c.type = CandidateType::ServerReflexive;
        c.address = mapped->address().to_string();
        c.port = mapped->port();
        // Takes the local preference back out of the host priority. In the standard formula it
        // fills bits 8 to 23: a host priority of 2130706431 (126 * 2^24 + 65535 * 256 + 255) gives
        // 65535. The reflexive candidates thus rank among themselves as their host candidates do.
        c.priority = candidate_priority(CandidateType::ServerReflexive, (host.candidate.priority >> 8) & 0xFFFF);
        c.foundation = compute_foundation(CandidateType::ServerReflexive, host.local.address(), server.address());
        c.related_address = host.candidate.address;
        c.related_port = host.candidate.port;
        // A reflexive candidate has no socket of its own: it is registered with the host socket
        // whose mapping it describes.
        emit(st, std::move(c), host.id);
      }
      // One server address of the right family is asked, whether or not it answers; the others are
      // not tried.
      break;
    }
  }
  gathering_done(st, pending);
}

Task<void> gather_relay_one(StatePtr st, IceUrl url, std::uint16_t local_pref, std::shared_ptr<int> pending) {
  // The supplied gatherer does the allocation and hands back a socket with the same interface as a
  // kernel one, so from here on the relay is read, listed and closed like any other.
  auto a = co_await st->cfg.gather_relay(url);
  if (!a) {
    runtime::log("ice", "relay candidate from {}: {}", url.text(), a.error().message);
  } else {
    std::optional<std::uint32_t> id;
    {
      std::lock_guard lk(st->m);
      // Added under the same lock that shows the agent open, so close_now either finds this socket
      // in the list or the branch below closes it.
      if (!st->closed) id = add_socket_locked(*st, a->socket);
    }
    if (!id) {
      a->socket->close();  // closed while the allocation ran: release it at once
      gathering_done(st, pending);
      co_return;
    }
    // Reading starts before the candidate is announced, so checks sent to the relayed address find
    // a reader.
    st->spawn_io(recv_loop(st, *id, a->socket));
    Candidate c;
    c.type = CandidateType::Relay;
    c.address = a->relayed.address().to_string();
    c.port = a->relayed.port();
    c.priority = candidate_priority(CandidateType::Relay, local_pref);
    c.foundation = compute_foundation(CandidateType::Relay, a->related.address(), a->server.address());
    c.related_address = a->related.address().to_string();
    c.related_port = a->related.port();
    emit(st, std::move(c), *id);
  }
  gathering_done(st, pending);
}

Task<void> gather_all(StatePtr st) {
  std::vector<HostSocket> hosts;
  if (!st->cfg.relay_only) {
    // Host addresses are preferred in the order they are configured: the first gets 65535, the
    // second 65534, and so on, never below 1.
    std::uint16_t pref = 65535;
    for (const auto& addr : st->cfg.host_addresses) {
      Endpoint bound;
      auto s = bind_udp_socket(st->ex, Endpoint(addr, 0), &bound);
      if (!s) {
        runtime::log("ice", "host candidate on {}: {}", addr.to_string(), s.error().message);
        // An address that cannot be bound is logged and passed over; the others still give
        // candidates.
        continue;
      }
      std::uint32_t id;
      {
        std::lock_guard lk(st->m);
        if (st->closed) co_return;
        id = add_socket_locked(*st, *s);
      }
      st->spawn_io(recv_loop(st, id, *s));
      Candidate c;
      c.type = CandidateType::Host;
      c.address = bound.address().to_string();
      c.port = bound.port();
      c.priority = candidate_priority(CandidateType::Host, pref);
      c.foundation = compute_foundation(CandidateType::Host, bound.address(), std::nullopt);
      pref = static_cast<std::uint16_t>(pref > 1 ? pref - 1 : 1);
      hosts.push_back(HostSocket{id, bound, c});
      emit(st, std::move(c), id);
    }
  }
  // Server-reflexive and relay candidates arrive as their servers answer; the end of
  // gathering is reported once all of them are done.
  auto pending = std::make_shared<int>(1);
  std::vector<Task<void>> jobs;
  std::uint16_t relay_pref = 65535;
  for (const auto& url : st->cfg.servers) {
    if (url.is_turn()) {
      if (!st->cfg.gather_relay) continue;
      ++*pending;
      jobs.push_back(gather_relay_one(st, url, relay_pref, pending));
      relay_pref = static_cast<std::uint16_t>(relay_pref - 1);
    } else if (!st->cfg.relay_only && url.scheme == "stun") {
      for (const auto& h : hosts) {
        ++*pending;
        jobs.push_back(gather_srflx(st, h, url, pending));
      }
    }
  }
  // Jobs start only after all of them are counted. The increments above take no lock, and a job
  // finishing early could otherwise report the end too soon.
  for (auto& j : jobs) st->spawn(std::move(j));
  gathering_done(st, pending);
}

}  // namespace

// ---- Agent ----

Result<std::shared_ptr<Agent>> Agent::create(const runtime::Executor& ex, AgentConfig config) {
  // The tasks hold the state, not the agent. Dropping the last reference to the agent can
  // therefore run its destructor, which stops them.
  auto st = std::make_shared<State>(ex, std::move(config));
  auto agent = std::make_shared<Agent>(st);
  st->spawn(drive(st));
  return agent;
}

Agent::~Agent() { close_now(); }

Credentials Agent::local_credentials() const { return st_->core.local_credentials(); }

// Candidates found earlier are not replayed, so the handler should be set before gather(). An
// empty argument marks the end of gathering.
void Agent::on_candidate(CandidateHandler h) {
  std::lock_guard lk(st_->m);
  st_->on_candidate = std::move(h);
}

void Agent::on_state(StateHandler h) {
  std::lock_guard lk(st_->m);
  st_->on_state = std::move(h);
}

// Returns as soon as the task is spawned. Success means that gathering has begun; candidates and
// its end come through the candidate handler.
Result<void> Agent::gather() {
  {
    std::lock_guard lk(st_->m);
    if (st_->closed) return fail("agent closed");
    if (st_->gathering) return fail("gathering already started");
    st_->gathering = true;
  }
  st_->spawn(gather_all(st_));
  return {};
}

void Agent::add_remote_candidate(Candidate c) {
  {
    std::lock_guard lk(st_->m);
    st_->core.add_remote(std::move(c));
  }
  st_->wake();
}

Task<Result<Address>> Agent::resolve_mdns(std::string name, milliseconds timeout) {
  // The coroutine works on its own reference to the state, so it does not touch the agent after a
  // suspension.
  auto st = st_;
  std::shared_ptr<net::DatagramSocket> sock;
  Endpoint bound;
  auto made = bind_udp_socket(st->ex, Endpoint(asio::ip::address_v4::any(), 0), &bound);
  if (!made) co_return fail("mdns: {}", made.error().message);
  sock = *made;
  // One socket per lookup: answers come back to its port (one-shot queries, RFC 6762 5.1).
  struct Lookup {
    static Task<void> read(StatePtr st, std::shared_ptr<net::DatagramSocket> sock, std::string name) {
      std::vector<std::uint8_t> buf(9000);
      const std::span<std::uint8_t> slot(buf);
      net::RecvMeta meta;
      while (true) {
        auto r = co_await sock->recv(std::span(&slot, 1), std::span(&meta, 1));
        if (!r) co_return;
        if (auto a = mdns_answer(stun::ByteView(buf.data(), meta.len), name)) {
          std::lock_guard lk(st->m);
          // Stored under the name exactly as it was asked, which is the key the waiting lookup
          // checks.
          st->mdns_answers[name] = *a;
          st->changed.notify_all_locked();
          co_return;
        }
      }
    }
  };
  // This task is not in the state's list, so close_now does not abort it. The lookup has to do so
  // itself below, after it sees `closed`.
  auto reader = runtime::spawn(st->ex, Lookup::read(st, sock, name));
  const Endpoint group(asio::ip::make_address("224.0.0.251"), st->cfg.mdns_port);
  auto& clock = *st->cfg.clock;
  stun::Retransmit resend(stun::gather_policy(timeout), clock.now());
  std::optional<Address> out;
  bool send = true;
  // The same schedule as in stun_binding: resend when due, look for the answer after every
  // wake-up, give up at the deadline.
  for (auto wait = std::optional(resend.wake_at() - clock.now()); wait; wait = next_wait(resend, send, clock)) {
    if (send) {
      // A name may stand for an IPv4 or an IPv6 address: ask for both.
      send_now(sock, mdns_query(name, false), group);
      send_now(sock, mdns_query(name, true), group);
    }
    auto ready = [st, name] { return st->closed || st->mdns_answers.count(name) > 0; };
    (void)co_await (st->changed.async_wait(ready, asio::as_tuple(asio::use_awaitable)) || clock.sleep_for(*wait));
    std::lock_guard lk(st->m);
    if (st->closed) break;
    if (auto it = st->mdns_answers.find(name); it != st->mdns_answers.end()) {
      out = it->second;
      break;
    }
  }
  // Reached with an answer, after a timeout and on close alike, so neither the reader nor the
  // socket outlives the lookup.
  reader.abort();
  sock->close();
  if (!out) co_return fail("mdns: no answer for {}", name);
  co_return *out;
}

// Takes the peer's credentials and differs from accept() in the role alone. Either one may be
// called once per agent, and only one of the two.
Task<Result<std::shared_ptr<IceConnection>>> Agent::dial(std::string ufrag, std::string pwd) {
  co_return co_await connect(std::move(ufrag), std::move(pwd), Role::Controlling);
}

Task<Result<std::shared_ptr<IceConnection>>> Agent::accept(std::string ufrag, std::string pwd) {
  co_return co_await connect(std::move(ufrag), std::move(pwd), Role::Controlled);
}

Task<Result<std::shared_ptr<IceConnection>>> Agent::connect(std::string ufrag, std::string pwd, Role role) {
  // Refused before `started` is set, so the caller can try again once it has the credentials.
  if (ufrag.empty() || pwd.empty()) co_return fail("the peer sent no ICE credentials");
  auto st = st_;
  {
    std::lock_guard lk(st->m);
    if (st->closed) co_return fail("agent closed");
    if (st->started) co_return fail("checks already started");
    st->started = true;
    st->core.start(Credentials{std::move(ufrag), std::move(pwd)}, st->cfg.clock->now(), role);
  }
  st->wake();
  // Disconnected counts as an end of the checks too: the pair may have connected and lost contact
  // again before this coroutine got to look, and the caller still gets its connection.
  auto ready = [st] {
    auto s = st->core.state();
    return st->closed || s == ConnectionState::Connected || s == ConnectionState::Failed ||
           s == ConnectionState::Closed || s == ConnectionState::Disconnected;
  };
  // A wake-up only says that something changed: look again until the checks are over.
  while (true) {
    co_await st->changed.async_wait(ready, asio::use_awaitable);
    std::lock_guard lk(st->m);
    if (ready()) break;
  }
  std::lock_guard lk(st->m);
  auto s = st->core.state();
  if (st->closed || s == ConnectionState::Closed) co_return fail("agent closed");
  if (s == ConnectionState::Failed) co_return fail("connectivity checks failed");
  // The connection is given a shared reference to the agent, which works because create() makes
  // the agent with make_shared.
  co_return std::make_shared<IceConnection>(shared_from_this());
}

std::optional<PairInfo> Agent::selected_pair() const {
  std::lock_guard lk(st_->m);
  const auto& s = st_->core.selected();
  if (!s) return std::nullopt;
  return PairInfo{s->local, s->remote};
}

ConnectionState Agent::state() const {
  std::lock_guard lk(st_->m);
  return st_->core.state();
}

// Everything is marked and collected under the lock, then aborted, closed and reported outside it.
// A second call returns at the flag, so close() followed by the destructor does the work once.
void Agent::close_now() {
  std::vector<runtime::JoinHandle<void>> tasks;
  std::vector<std::shared_ptr<net::DatagramSocket>> sockets;
  std::vector<ConnectionState> changes;
  std::pair<CandidateHandler, StateHandler> handler_drop;
  {
    std::lock_guard lk(st_->m);
    if (st_->closed) return;
    st_->closed = true;
    st_->core.close();
    changes = take_states_locked(*st_);
    tasks = std::move(st_->tasks);
    // Copied rather than moved: ids held elsewhere keep pointing at valid entries.
    sockets = st_->sockets;
    // Handlers may hold what holds this agent: let them go.
    handler_drop.first = std::move(st_->on_candidate);
    handler_drop.second = std::move(st_->on_state);
    st_->wake_tx.reset();
    st_->changed.notify_all_locked();
    st_->state_changed.notify_all_locked();
  }
  for (auto& t : tasks) t.abort();
  for (auto& s : sockets) s->close();
  // The handler was moved out of the state above, so report_states could no longer reach it. The
  // last changes are delivered from here, and both handlers are destroyed without the lock held.
  if (handler_drop.second)
    for (auto s : changes) handler_drop.second(s);
}

Task<void> Agent::close() {
  close_now();
  co_return;
}

// ---- the connection ----

Task<Result<std::size_t>> IceConnection::recv(std::span<std::uint8_t> buf) {
  auto st = agent_->state_handle();
  // The caller must hold the lock. A datagram longer than `buf` is cut and its tail is lost, as
  // with a UDP read. The buffer goes back to the spare list.
  auto take = [&]() -> std::optional<std::size_t> {
    if (st->data.empty()) return std::nullopt;
    auto d = std::move(st->data.front());
    st->data.pop_front();
    auto n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    if (st->spare_data.size() < kMostSpareData) st->spare_data.push_back(std::move(d));
    return n;
  };
  {
    // A queued datagram is taken without a trip through the waiters.
    std::lock_guard lk(st->m);
    if (auto n = take()) co_return *n;
  }
  auto ready = [st] {
    auto s = st->core.state();
    return !st->data.empty() || st->closed || s == ConnectionState::Failed || s == ConnectionState::Closed;
  };
  while (true) {
    co_await st->changed.async_wait(ready, asio::use_awaitable);
    std::lock_guard lk(st->m);
    if (ready()) break;
  }
  std::lock_guard lk(st->m);
  // The queue is looked at before the state, so datagrams that arrived before a failure or a close
  // are still delivered.
  if (auto n = take()) co_return *n;
  if (st->core.state() == ConnectionState::Failed) co_return fail("ice connection failed");
  co_return fail("ice connection closed");
}

// Segment size 0 sends the whole span as one datagram.
Task<Result<std::size_t>> IceConnection::send(std::span<const std::uint8_t> datagram) {
  co_return co_await send(datagram, 0);
}

Task<Result<std::size_t>> IceConnection::send(std::span<const std::uint8_t> data, std::size_t segment_size) {
  auto st = agent_->state_handle();
  std::shared_ptr<net::DatagramSocket> sock;
  Endpoint to;
  {
    std::lock_guard lk(st->m);
    auto s = st->core.state();
    if (st->closed || s == ConnectionState::Closed) co_return fail("ice connection closed");
    if (s == ConnectionState::Failed) co_return fail("ice connection failed");
    // The pair is read anew on each call, so sending follows the core when it selects another one.
    const auto& sel = st->core.selected();
    if (!sel) co_return fail("ice connection has no selected pair");
    sock = st->sockets[sel->socket];
    to = sel->remote_endpoint;
  }
  // As many segments per send as the socket takes (a relay socket takes one), and no more
  // bytes than the kernel takes in one segmented send.
  const bool segmented = segment_size > 0 && segment_size < data.size();
  // Always a whole number of segments. 10000 bytes in segments of 1200, with a socket that takes 4
  // per send, go out as 4800, 4800 and 400.
  const std::size_t per_send = segmented ? net::segments_per_send(*sock, segment_size, to) * segment_size : data.size();
  std::size_t off = 0;
  do {
    const auto piece = data.subspan(off, std::min(per_send, data.size() - off));
    // A piece no longer than one segment is sent as a plain datagram with segment size 0, as the
    // final 400 bytes above would be.
    const net::Transmit t{to, piece, segmented && piece.size() > segment_size ? segment_size : 0};
    // The connection's datagrams wait for room rather than being dropped.
    while (true) {
      auto sent = sock->try_send(t);
      if (!sent) co_return fail(sent.error());
      if (*sent == net::SendStatus::kSent) break;
      if (auto w = co_await sock->writable(); !w) co_return fail(w.error());
    }
    off += piece.size();
  } while (off < data.size());
  co_return data.size();
}

Task<Result<std::size_t>> IceConnection::recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                    std::span<std::size_t> lens) {
  auto st = agent_->state_handle();
  // Bounded by the shorter of the two spans, since every filled slot also needs a length.
  const std::size_t slots = std::min(bufs.size(), lens.size());
  if (slots == 0) co_return fail("ice connection: no receive slot");
  auto over = [&] {
    auto s = st->core.state();
    return stopped_ || st->closed || s == ConnectionState::Failed || s == ConnectionState::Closed;
  };
  auto ready = [&] { return !st->data.empty() || over(); };
  while (true) {
    {
      std::lock_guard lk(st->m);
      // stop() wins over the queue: datagrams still waiting are not delivered. After a close or
      // failure of the agent, by contrast, the queue is drained first and the error comes once it
      // is empty.
      if (stopped_) co_return fail("ice connection closed");
      std::size_t filled = 0;
      while (filled < slots && !st->data.empty()) {
        auto d = std::move(st->data.front());
        st->data.pop_front();
        // An empty datagram takes no slot, so the lengths returned are above zero as long as the
        // buffers are not empty.
        if (!d.empty()) {
          const std::size_t n = std::min(d.size(), bufs[filled].size());
          std::copy_n(d.begin(), n, bufs[filled].begin());
          lens[filled++] = n;
        }
        if (st->spare_data.size() < kMostSpareData) st->spare_data.push_back(std::move(d));
      }
      // Returns what is there rather than waiting to fill the remaining slots.
      if (filled > 0) co_return filled;
      if (over()) {
        if (st->core.state() == ConnectionState::Failed) co_return fail("ice connection failed");
        co_return fail("ice connection closed");
      }
    }
    // Waits with the lock released, then goes round again: another reader may have emptied the
    // queue in the meantime.
    co_await st->changed.async_wait(ready, asio::use_awaitable);
  }
}

Result<net::SendStatus> IceConnection::try_send(std::span<const std::uint8_t> data, std::size_t segment_size,
                                                bool path_probe) {
  auto st = agent_->state_handle();
  std::shared_ptr<net::DatagramSocket> sock;
  Endpoint to;
  {
    std::lock_guard lk(st->m);
    auto s = st->core.state();
    if (stopped_ || st->closed || s == ConnectionState::Closed) return fail("ice connection closed");
    if (s == ConnectionState::Failed) return fail("ice connection failed");
    // The socket and peer are looked up at the first call and kept for later ones. writable()
    // waits on that same socket, so a refused send and the wait for room concern the same queue.
    if (!send_sock_) {
      const auto& sel = st->core.selected();
      if (!sel) return fail("ice connection has no selected pair");
      send_sock_ = st->sockets[sel->socket];
      send_to_ = sel->remote_endpoint;
    }
    sock = send_sock_;
    to = send_to_;
  }
  const bool segmented = segment_size > 0 && segment_size < data.size();
  const std::size_t per_send = segmented ? net::segments_per_send(*sock, segment_size, to) * segment_size : data.size();
  std::size_t off = 0;
  do {
    const auto piece = data.subspan(off, std::min(per_send, data.size() - off));
    const net::Transmit t{to, piece, segmented && piece.size() > segment_size ? segment_size : 0, 0, path_probe};
    auto sent = sock->try_send(t);
    if (!sent) return fail(sent.error());
    if (*sent == net::SendStatus::kWouldBlock) {
      // Nothing has gone out yet, so the caller can keep the whole buffer and retry. After a first
      // piece that is no longer possible without sending it twice, so the result is then kSent.
      if (off == 0) return net::SendStatus::kWouldBlock;
      break;  // the rest is lost, and the sender's loss recovery deals with it
    }
    off += piece.size();
  } while (off < data.size());
  return net::SendStatus::kSent;
}

Task<Result<void>> IceConnection::writable() {
  auto st = agent_->state_handle();
  std::shared_ptr<net::DatagramSocket> sock;
  {
    std::lock_guard lk(st->m);
    auto s = st->core.state();
    if (stopped_ || st->closed || s == ConnectionState::Closed) co_return fail("ice connection closed");
    if (s == ConnectionState::Failed) co_return fail("ice connection failed");
    sock = send_sock_;
  }
  if (!sock) co_return Result<void>{};  // nothing sent yet: nothing to wait for
  co_return co_await sock->writable();
}

Task<void> IceConnection::ended() const {
  auto st = agent_->state_handle();
  // Captures `this` to read `stopped_`, so the connection has to stay alive while the wait runs.
  auto over = [this, st] {
    auto s = st->core.state();
    return stopped_ || st->closed || s == ConnectionState::Failed || s == ConnectionState::Closed;
  };
  // A wake-up only says that something changed: look again until it is over.
  while (true) {
    co_await st->state_changed.async_wait(over, asio::use_awaitable);
    std::lock_guard lk(st->m);
    if (over()) co_return;
  }
}

bool IceConnection::has_ended() const {
  auto st = agent_->state_handle();
  std::lock_guard lk(st->m);
  auto s = st->core.state();
  return stopped_ || st->closed || s == ConnectionState::Failed || s == ConnectionState::Closed;
}

// Ends this connection's batch reads and try_send without closing the agent or its sockets. Both
// groups are notified because recv_batch waits on `changed` and ended() on `state_changed`.
void IceConnection::stop() {
  auto st = agent_->state_handle();
  std::lock_guard lk(st->m);
  stopped_ = true;
  st->changed.notify_all_locked();
  st->state_changed.notify_all_locked();
}

// A reader that runs on this strand shares it with the receive loops, so it can take a batch
// before they read the next one.
runtime::Strand IceConnection::strand() const { return agent_->state_handle()->io; }

std::size_t IceConnection::max_send_segments() const {
  auto st = agent_->state_handle();
  std::lock_guard lk(st->m);
  const auto& sel = st->core.selected();
  // With no pair to ask, 1 is the answer that holds for any socket: one datagram per send.
  if (st->closed || !sel) return 1;
  return std::max<std::size_t>(1, st->sockets[sel->socket]->max_send_segments());
}

}  // namespace kavri::ice
