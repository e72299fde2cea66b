// Receiver session over the control stream the sender opens: Catalog, then Select / Hello /
// ResumeState ... Done per file, PeerInfo and the speed-test frames between files, catalog
// updates on unidirectional streams, and the "bye" close.
#include "kavri/agent/receive_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include <boost/asio/ip/address.hpp>

#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/speed_test_recv.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/runtime/log.hpp"
#include "kavri/signal/state.hpp"

namespace kavri::agent {

using runtime::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kHello = 1;
constexpr std::uint8_t kProtoErrorFrame = 5;
constexpr std::uint8_t kCatalogFrame = 6;
constexpr std::uint8_t kSelectFrame = 7;
constexpr std::uint8_t kSpeedTestFrame = 8;
constexpr std::uint8_t kInviteFrame = 11;
constexpr std::uint8_t kPeerInfoFrame = 12;
constexpr auto kPeerInfoIdle = 400ms;
constexpr auto kPoll = 5ms;
// A sender waits this long for a selected file that is still being hashed before it gives up
// on it; the Hello of such a file may come this much later.
constexpr auto kPendingFileGrace = std::chrono::seconds(30);

Task<void> send_peer_error(std::shared_ptr<ControlWriter> w, std::string code, std::string message) {
  (void)co_await w->write_frame(kProtoErrorFrame, core::serialize_proto_error(code, message));
}

bool is_ip_address(const std::string& text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(text, ec);
  return !ec;
}

bool is_power_of_two(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// Aborts the tasks a session started, on every way out (also when the session is dropped).
struct TaskGuard {
  std::vector<std::function<void()>> aborts;
  ~TaskGuard() {
    for (auto& a : aborts) a();
  }
};

// The file's receive, then `ended` set and the session's wake-up rung.
Task<Result<std::string>> run_receive_file(std::shared_ptr<ReceiveFileArgs> a, std::shared_ptr<std::atomic<bool>> ended,
                                           WakeupPtr wake) {
  auto r = co_await receive_file(std::move(a));
  ended->store(true);
  wake->ring();
  co_return r;
}

// A reader task of the session; once it is over (its channel closed), the session is woken.
Task<void> then_ring(Task<void> task, WakeupPtr wake) {
  co_await std::move(task);
  wake->ring();
}

Task<Result<transport::Frame>> read_one_frame(transport::RecvHalfPtr& r) {
  RecvReader reader(std::move(r));
  StallReader stalling(reader, peer_stall_limit());
  auto f = co_await transport::read_frame(stalling);
  co_return f;
}

}  // namespace

std::optional<std::chrono::seconds> peer_stall_limit() {
  const std::uint64_t t = chunk_timeout_secs();
  if (t >= 1'000'000'000ull) return std::nullopt;  // larger deadlines do not fit the clock: none
  return std::chrono::seconds(static_cast<std::int64_t>(t));
}

Task<Result<std::size_t>> StallReader::read_some(std::span<std::uint8_t> buf) {
  if (!limit_) co_return co_await inner_.read_some(buf);
  auto r = co_await runtime::with_deadline(*limit_, inner_.read_some(buf));
  if (!r && r.error().message.starts_with("timed out after"))
    co_return fail("timed out: the peer sent nothing for {} s", limit_->count());
  co_return r;
}

std::string json_error_text(const core::JsonError& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

bool lists_st_invite(const std::vector<std::string>& features) {
  return std::find(features.begin(), features.end(), "st-invite") != features.end();
}

bool catalog_acceptable(const core::Catalog& c) {
  if (c.files.size() > kMaxCatalogFiles) return false;
  for (const auto& f : c.files)
    if (core::validate_manifest(f)) return false;
  return !core::validate_empty_dirs(c.empty_dirs);
}

std::int64_t hello_lane_count(std::uint64_t streams, std::int64_t chunk_size) {
  const auto s = static_cast<std::int64_t>(streams);
  if (s <= 0) return 1;
  const std::int64_t c = std::max<std::int64_t>(chunk_size, 1);
  const std::int64_t by_memory = std::max<std::int64_t>(1, 268435456 / c);
  return std::min({std::int64_t{32}, s, by_memory});
}

std::optional<StreamTag> parse_file_nonce(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (char c : t)
    if (nibble(c) < 0) return std::nullopt;
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  if (t.size() > 32) return std::nullopt;
  StreamTag out{};
  // Right-aligned: the last digit is the low nibble of the last byte.
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::size_t pos = 31 - k;  // nibble position from the left in 32 digits
    const int v = nibble(t[t.size() - 1 - k]);
    out[pos / 2] |= static_cast<std::uint8_t>(pos % 2 ? v : v << 4);
  }
  return out;
}

std::uint8_t parse_codec(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string low(text);
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (low == "zstd") return 1;
  if (low == "lz4") return 2;
  return 0;
}

void mark_file_done(FinishedFilePage& page, std::string_view path_in) {
  std::lock_guard lk(page.mu);
  std::string path(path_in);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const double rate = page.elapsed_ms > 0
                          ? static_cast<double>(page.received_bytes) / (static_cast<double>(page.elapsed_ms) / 1000.0)
                          : 0.0;
  {
    std::lock_guard rl(page.rows->mu);
    auto& rows = page.rows->rows;
    auto ends_path = [&](const FileRow& r) {
      const auto& rp = r.rel_path;
      if (rp.empty() || rp.size() > path.size()) return false;
      if (path.compare(path.size() - rp.size(), rp.size(), rp) != 0) return false;
      return rp.size() == path.size() || path[path.size() - rp.size() - 1] == '/';
    };
    FileRow* chosen = nullptr;
    for (auto& r : rows)
      if (r.state == 1 && ends_path(r)) { chosen = &r; break; }
    if (!chosen)
      for (auto& r : rows)
        if (r.state == 1 && r.name == name) { chosen = &r; break; }
    if (!chosen)
      for (auto& r : rows)
        if (r.state == 1) { chosen = &r; break; }
    if (chosen) {
      chosen->state = 3;
      chosen->rate = rate;
    }
  }
  if (page.repaint) page.repaint();
}

Task<void> catalog_updates_task(transport::PeerConnPtr conn, runtime::Sender<core::Catalog> out) {
  co_await catalog_updates_task(std::move(conn), std::move(out), nullptr);
}

Task<void> catalog_updates_task(transport::PeerConnPtr conn, runtime::Sender<core::Catalog> out, WakeupPtr wake) {
  for (;;) {
    auto s = co_await conn->accept_uni();
    if (!s) co_return;
    auto f = co_await read_one_frame(*s);
    if (!f || f->type != kCatalogFrame) continue;
    auto c = core::deserialize_catalog(f->body);
    if (!c || !catalog_acceptable(*c)) continue;
    if (!co_await out.send(std::move(*c))) co_return;
    if (wake) wake->ring();
  }
}

Task<void> control_reader_task(transport::RecvHalfPtr recv, runtime::Sender<ControlFrame> out) {
  co_await control_reader_task(std::move(recv), std::move(out), nullptr);
}

Task<void> control_reader_task(transport::RecvHalfPtr recv, runtime::Sender<ControlFrame> out,
                               std::shared_ptr<ControlReaderEnd> end) {
  RecvReader reader(std::move(recv));
  StallReader stalling(reader, peer_stall_limit());
  auto finish = [&](ControlReaderEnd::Kind kind, std::string why) {
    if (!end) return;
    std::lock_guard lk(end->mu);
    end->kind = kind;
    end->text = std::move(why);
  };
  for (;;) {
    // Between frames the peer may stay silent as long as it likes; once a frame has begun,
    // the rest of it must keep coming.
    std::array<std::uint8_t, transport::kFrameHeaderSize> head{};
    auto first = co_await reader.read_some(std::span(head).first(1));
    if (!first) {
      finish(ControlReaderEnd::Kind::kLost, first.error().message);
      co_return;
    }
    if (*first == 0) {
      finish(ControlReaderEnd::Kind::kEnded, "");
      co_return;
    }
    if (end) end->in_frame.store(true);
    if (auto rest = co_await transport::read_exact(stalling, std::span(head).subspan(1)); !rest) {
      finish(ControlReaderEnd::Kind::kLost, rest.error().message);
      co_return;
    }
    auto len = transport::decode_frame_header(head);
    if (!len) {
      finish(ControlReaderEnd::Kind::kInvalid, len.error().message);
      co_return;
    }
    ControlFrame cf{head[0], std::vector<std::uint8_t>(*len)};
    if (*len > 0) {
      if (auto body = co_await transport::read_exact(stalling, cf.body); !body) {
        finish(ControlReaderEnd::Kind::kLost, body.error().message);
        co_return;
      }
    }
    if (end) end->in_frame.store(false);
    if (!co_await out.send(std::move(cf))) co_return;
    if (end && end->wake) end->wake->ring();
  }
}

namespace {

// The state of one session and its steps; lives in the session's frame.
struct Session {
  std::shared_ptr<ReceiveSessionArgs> a;
  std::shared_ptr<ControlWriter> control;
  core::Catalog catalog;
  bool invited = false;
  std::deque<std::uint64_t> queue;
  bool file_in_flight = false;
  std::optional<std::uint64_t> awaited;
  // The catalog entry the Select asked for, as it stood then, and when its Hello is due.
  std::optional<core::FileManifest> selected;
  std::optional<Clock::time_point> hello_deadline;
  bool peer_info_sent = false;
  std::shared_ptr<DisabledSeeds> disabled_seeds = std::make_shared<DisabledSeeds>();
  std::mt19937 rng{std::random_device{}()};
  // Rung by the control reader, the catalog updates and the file being received.
  WakeupPtr wake = std::make_shared<Wakeup>();
  std::chrono::milliseconds poll = kPoll;

  void show_catalog() {
    if (a->on_catalog_files) a->on_catalog_files(catalog.files);
  }
  void reset_progress() {
    if (a->progress) progress_reset(*a->progress);
  }

  // 0 nothing sent (queue empty or a file in flight), 1 sent, 2 the write failed.
  Task<int> request_next() {
    if (file_in_flight) co_return 0;
    while (!queue.empty()) {
      const std::uint64_t i = queue.front();
      queue.pop_front();
      if (i >= catalog.files.size()) continue;
      core::Select sel;
      sel.indices = {static_cast<std::int64_t>(i)};
      sel.all = false;
      sel.features = local_features();
      auto w = co_await control->write_frame(kSelectFrame, core::serialize_select(sel));
      if (!w) co_return 2;
      file_in_flight = true;
      awaited = i;
      selected = catalog.files[i];
      // The sender may first have to finish hashing a file that is still pending.
      if (auto limit = peer_stall_limit())
        hello_deadline = Clock::now() + *limit + (selected->pending ? kPendingFileGrace : std::chrono::seconds(0));
      co_return 1;
    }
    co_return 0;
  }

  Task<void> speed_test() {
    auto w = co_await control->write_frame(kSpeedTestFrame, core::serialize_speed_test(kSpeedTestSize, kSpeedTestStreams));
    if (!w) {
      ended_ok = true;
      co_return;
    }
    co_await receive_speed_test(kSpeedTestSize, static_cast<std::uint64_t>(kSpeedTestStreams), a->conn, a->progress);
    reset_progress();
  }

  // Set by a step that ends the session.
  bool ended_ok = false;
  std::optional<std::string> ended_err;
  void end_err(std::string t) { ended_err = std::move(t); }
  bool ended() const { return ended_ok || ended_err.has_value(); }

  Task<void> on_request(FileRequest req) {
    if (req.indices.size() == 1 && req.indices[0] == kSpeedTestRequest) {
      if (!file_in_flight && queue.empty()) co_await speed_test();
      co_return;
    }
    std::vector<std::uint64_t> fresh;
    for (auto i : req.indices) {
      if (i >= catalog.files.size()) continue;
      if (std::find(queue.begin(), queue.end(), i) != queue.end()) continue;
      if (std::find(fresh.begin(), fresh.end(), i) != fresh.end()) continue;
      fresh.push_back(i);
    }
    std::sort(fresh.begin(), fresh.end());
    if (!fresh.empty() && !catalog.empty_dirs.empty()) {
      auto msgs = a->sink->create_empty_dirs(catalog.empty_dirs);
      if (a->progress) progress_add_files(*a->progress, msgs);
    }
    queue.insert(queue.end(), fresh.begin(), fresh.end());
    if (co_await request_next() == 2) ended_ok = true;
  }

  Task<void> peer_address_step() {
    if (file_in_flight || !queue.empty() || !a->progress) co_return;
    auto ip = progress_public_ip(*a->progress);
    if (!ip) co_return;
    auto w = co_await control->write_frame(kPeerInfoFrame, core::serialize_peer_info(*ip));
    if (!w) {
      ended_ok = true;
      co_return;
    }
    peer_info_sent = true;
  }

  Task<void> on_control(ControlFrame f) {
    switch (f.type) {
      case kHello:
        co_await on_hello(std::move(f.body));
        break;
      case kProtoErrorFrame:
        end_err(parse_peer_error(f.body));
        break;
      case kCatalogFrame: {
        auto c = core::deserialize_catalog(f.body);
        if (c && catalog_acceptable(*c)) {
          catalog = std::move(*c);
          show_catalog();
        }
        break;
      }
      case kInviteFrame:
        if (!file_in_flight && queue.empty()) co_await speed_test();
        break;
      case kPeerInfoFrame: {
        auto p = core::deserialize_peer_info(f.body);
        if (p && is_ip_address(p->pub_ip) && a->progress) progress_set_peer_ip(*a->progress, p->pub_ip);
        break;
      }
      default:
        break;
    }
  }

  Task<void> refuse(std::string code, std::string message, std::string text) {
    co_await send_peer_error(control, std::move(code), std::move(message));
    end_err(std::move(text));
  }

  Task<void> on_hello(std::vector<std::uint8_t> body) {
    auto h = core::deserialize_hello(body);
    if (!h) {
      end_err(clip_name_chars(json_error_text(h.error()), 256));
      co_return;
    }
    if (h->version != 1) {
      co_await refuse("version_mismatch", "version mismatch", "protocol version mismatch");
      co_return;
    }
    if (!awaited || *awaited >= catalog.files.size()) {
      co_await refuse("bad_frame", "unrequested hello", "host shipped a file we did not request");
      co_return;
    }
    const std::uint64_t idx = *awaited;
    const core::FileManifest& m = h->manifest;
    if (!hello_answers_selection(m) || core::validate_manifest(m)) {
      co_await refuse("bad_manifest", "hello does not match catalog",
                      "host shipped a file that differs from the one we requested");
      co_return;
    }
    if (auto lim = signal::current_plan_limit(); lim && lim->max_bytes > 0) {
      if (static_cast<std::uint64_t>(m.size) > lim->max_bytes) {
        co_await refuse("bad_manifest", "file exceeds this account's plan limit",
                        fmt::format("\"{}\" ({} bytes) exceeds your {} plan limit ({} bytes)", m.name, m.size,
                                    lim->plan, lim->max_bytes));
        co_return;
      }
    }
    std::optional<std::string> web_seed;
    if (idx < catalog.web_seeds.size()) {
      std::string_view s = catalog.web_seeds[idx];
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
      if (!s.empty() && a->web_seed_check) {
        std::string url(s);
        auto check = a->web_seed_check;
        auto job = [check, url]() {
          try {
            return check(url);
          } catch (...) {
            return false;
          }
        };
        if (co_await runtime::spawn_blocking(std::move(job))) web_seed = url;
      }
    }
    reset_progress();
    if (a->progress) {
      a->progress->total_chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0));
      a->progress->total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
    }
    const std::int64_t lanes = hello_lane_count(h->streams, m.chunk_size);
    const std::optional<StreamTag> nonce = h->file_nonce.empty() ? std::nullopt : parse_file_nonce(h->file_nonce);
    const std::uint8_t codec = parse_codec(h->codec);
    if (h->cv && !(m.chunk_size >= 1024 && is_power_of_two(m.chunk_size) && m.chunk_count >= 2 &&
                   m.chunk_count <= 4194304)) {
      co_await refuse("bad_frame", "invalid cv mode for manifest", "host requested cv mode on an incompatible manifest");
      co_return;
    }
    if (h->fec && !(nonce && a->conn->quic_connection() && codec == 0 && m.chunk_size <= 4194304)) {
      co_await refuse("bad_frame", "invalid fec mode", "host requested fec mode without its prerequisites");
      co_return;
    }

    auto rf = std::make_shared<ReceiveFileArgs>();
    rf->conn = a->conn;
    rf->control = control;
    rf->sink = a->sink;
    rf->manifest = m;
    rf->progress = a->progress;
    rf->pause = a->commands ? &*a->commands : nullptr;
    rf->hold = a;  // the pause channel lives in the session's inputs
    rf->streams = lanes;
    rf->file_nonce = nonce;
    rf->codec = codec;
    rf->cv = h->cv;
    rf->fec = h->fec;
    rf->web_seed = web_seed;
    rf->disabled_seeds = disabled_seeds;
    rf->tamper = a->tamper;
    if (a->poll) rf->poll = *a->poll;

    auto ex = co_await boost::asio::this_coro::executor;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto task = runtime::spawn(ex, run_receive_file(rf, ended, wake));
    struct AbortFile {
      runtime::JoinHandle<Result<std::string>>* h;
      ~AbortFile() { h->abort(); }
    } guard{&task};
    // Catalog updates stay live while the file is received; control frames and requests wait.
    for (;;) {
      const auto seen = wake->generation();
      if (ended->load() || task.is_finished()) break;
      if (updates && !updates_closed) {
        if (auto c = updates->try_recv()) {
          catalog = std::move(*c);
          show_catalog();
          continue;
        }
        if (updates->is_closed()) updates_closed = true;
      }
      co_await wake->wait(seen, poll);
    }
    auto r = co_await task.join();
    if (r) {
      if (a->finished) mark_file_done(*a->finished, *r);
    } else if (r.error().message != kPausedText) {
      end_err(r.error().message);
      co_return;
    }
    reset_progress();
    file_in_flight = false;
    awaited.reset();
    selected.reset();
    hello_deadline.reset();
    if (co_await request_next() == 2) ended_ok = true;
  }

  // The Hello must be for the file the Select asked for: the entry as it was selected, and,
  // when an update since then gave that same entry its root hash, that root hash too. An
  // update that put another file at the index does not change what was asked for.
  bool hello_answers_selection(const core::FileManifest& m) const {
    if (!selected || !same_catalog_entry(m, *selected)) return false;
    if (!selected->pending || !awaited || *awaited >= catalog.files.size()) return true;
    const core::FileManifest& now = catalog.files[*awaited];
    if (now.pending || now.name != selected->name || now.rel_path != selected->rel_path || now.size != selected->size)
      return true;
    return same_catalog_entry(m, now);
  }

  // The control stream is over. Success only when nothing asked for is still missing;
  // requests still waiting in the page's channel count as asked for.
  Task<Result<void>> on_control_closed(ControlReaderEnd& end) {
    ControlReaderEnd::Kind kind;
    std::string why;
    {
      std::lock_guard lk(end.mu);
      kind = end.kind;
      why = end.text;
    }
    if (kind == ControlReaderEnd::Kind::kInvalid) {
      co_await send_peer_error(control, "bad_frame", "invalid control frame");
      co_return fail("invalid frame on the control stream: {}", why);
    }
    while (auto r = a->requests ? a->requests->try_recv() : std::nullopt) {
      for (auto i : r->indices)
        if (i < catalog.files.size() && std::find(queue.begin(), queue.end(), i) == queue.end()) queue.push_back(i);
    }
    const std::size_t missing = queue.size() + (file_in_flight ? 1 : 0);
    if (missing == 0) co_return Result<void>{};
    if (kind == ControlReaderEnd::Kind::kEnded)
      co_return fail("connection lost: the sender ended the control stream with {} requested file(s) not received",
                     missing);
    co_return fail("connection lost: {} ({} requested file(s) not received)", why.empty() ? "control stream closed" : why,
                   missing);
  }

  std::optional<runtime::Receiver<core::Catalog>> updates;
  bool updates_closed = false;
};

Task<Result<void>> bye(Session& s) {
  // The "bye" close: finish the control stream under the writer's lock, then close.
  (void)co_await s.control->finish();
  const std::string reason = "bye";
  s.a->conn->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> receive_session(std::shared_ptr<ReceiveSessionArgs> a) {
  auto ex = co_await boost::asio::this_coro::executor;
  a->sink->reset_reservations();
  auto ctl = co_await a->conn->accept_bi();
  if (!ctl) co_return fail(ctl.error());
  Session s;
  s.a = a;
  if (a->poll) s.poll = *a->poll;
  s.control = std::make_shared<ControlWriter>(std::move(ctl->send));
  transport::RecvHalfPtr ctl_recv = std::move(ctl->recv);
  {
    RecvReader first_reader(std::move(ctl_recv));
    StallReader stalling(first_reader, peer_stall_limit());
    auto first = co_await transport::read_frame(stalling);
    ctl_recv = first_reader.release();
    if (!first) co_return fail("read catalog: {}", first.error().message);
    if (first->type != kCatalogFrame) {
      co_await send_peer_error(s.control, "bad_frame", "expected catalog");
      co_return fail("expected Catalog");
    }
    auto c = core::deserialize_catalog(first->body);
    if (!c) co_return fail("{}", json_error_text(c.error()));
    bool files_ok = c->files.size() <= kMaxCatalogFiles;
    for (std::size_t i = 0; files_ok && i < c->files.size(); ++i) files_ok = !core::validate_manifest(c->files[i]);
    if (!files_ok) {
      co_await send_peer_error(s.control, "bad_catalog", "catalog rejected");
      co_return fail("bad catalog");
    }
    if (core::validate_empty_dirs(c->empty_dirs)) {
      co_await send_peer_error(s.control, "bad_catalog", "catalog rejected");
      co_return fail("bad catalog (empty dirs)");
    }
    s.catalog = std::move(*c);
  }
  s.show_catalog();

  auto [upd_tx, upd_rx] = runtime::bounded_channel<core::Catalog>(kSessionChannelRoom);
  auto [ctl_tx, ctl_rx] = runtime::bounded_channel<ControlFrame>(kSessionChannelRoom);
  s.updates.emplace(std::move(upd_rx));
  auto updates_task = runtime::spawn(ex, then_ring(catalog_updates_task(a->conn, std::move(upd_tx), s.wake), s.wake));
  auto reader_end = std::make_shared<ControlReaderEnd>();
  reader_end->wake = s.wake;
  auto reader_task =
      runtime::spawn(ex, then_ring(control_reader_task(std::move(ctl_recv), std::move(ctl_tx), reader_end), s.wake));
  TaskGuard guard;
  guard.aborts.push_back([&reader_task] { reader_task.abort(); });
  guard.aborts.push_back([&updates_task] { updates_task.abort(); });

  s.invited = lists_st_invite(s.catalog.features);
  if (s.invited) {
    core::Select sel;
    sel.all = false;
    sel.features = local_features();
    (void)co_await s.control->write_frame(kSelectFrame, core::serialize_select(sel));
  }

  auto timer_start = Clock::now();
  for (;;) {
    const auto seen = s.wake->generation();
    bool handled = false;
    const int start = static_cast<int>(s.rng() % 4);
    for (int k = 0; k < 4 && !handled; ++k) {
      switch ((start + k) % 4) {
        case 0:
          if (!s.updates_closed) {
            if (auto c = s.updates->try_recv()) {
              s.catalog = std::move(*c);
              s.show_catalog();
              handled = true;
            } else if (s.updates->is_closed()) {
              s.updates_closed = true;
            }
          }
          break;
        case 1:
          if (auto f = ctl_rx.try_recv()) {
            handled = true;
            co_await s.on_control(std::move(*f));
          } else if (ctl_rx.is_closed()) {
            co_return co_await s.on_control_closed(*reader_end);
          }
          break;
        case 2:
          if (s.invited && !s.peer_info_sent && Clock::now() - timer_start >= kPeerInfoIdle) {
            handled = true;
            co_await s.peer_address_step();
          }
          break;
        default:
          if (auto r = a->requests ? a->requests->try_recv() : std::nullopt) {
            handled = true;
            co_await s.on_request(std::move(*r));
          } else if (!a->requests || a->requests->is_closed()) {
            co_return co_await bye(s);
          }
          break;
      }
      if (s.ended_err) co_return fail("{}", *s.ended_err);
      if (s.ended_ok) co_return Result<void>{};
    }
    if (handled) {
      timer_start = Clock::now();
      continue;
    }
    // A Hello that has begun to arrive is the reader's to time (its stall limit).
    if (s.file_in_flight && s.hello_deadline && Clock::now() >= *s.hello_deadline && !reader_end->in_frame.load()) {
      co_return fail("timed out waiting for the sender to start \"{}\" after asking for it",
                     s.selected ? s.selected->name : std::string());
    }
    co_await s.wake->wait(seen, s.poll);
  }
}

}  // namespace kavri::agent
