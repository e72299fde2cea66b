// Ranged parallel download over the signed lanes: the object's length from a HEAD, a file of
// that length beside the target, 16 MiB ranges over the lanes written at their offsets from
// the blocking pool as they arrive, and the file renamed into place once every range is on disk.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "kavri/objstore/store.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/s3/multipart.hpp"
#include "transfer_common.hpp"

namespace kavri::s3 {

namespace {

namespace sv = objstore::sigv4;
namespace fs = std::filesystem;

std::optional<std::uint64_t> content_length(const http::Response& r) {
  auto h = r.header("content-length");
  if (!h) return std::nullopt;
  std::string_view t = *h;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string status_text(long s) { return fmt::format("{} {}", s, objstore::reason_phrase(s)); }

struct RangeDone {
  std::uint64_t first = 0;
  Result<void> result;
};

// A range is written as it arrives: the reply's pieces gather into blocks of 256 KiB that
// the blocking pool writes at their offsets; with a megabyte waiting to be written the reply
// pauses. A range in flight holds about that much instead of all its 16 MiB.
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kQueuedHigh = 1024 * 1024;

struct Block {
  std::uint64_t at = 0;
  std::string bytes;
};

// What the reply sink (on the HTTP client's thread) shares with the range's task.
struct RangeState {
  std::mutex m;
  long refused_status = 0;  // a reply that is not this range
  bool overflow = false;    // more bytes than the range
  bool stop = false;        // the range failed here: take nothing more
  std::uint64_t taken = 0;
  Block current;
  std::atomic<std::size_t> queued{0};
};

struct RangeEvent {
  std::optional<Block> block;
  std::optional<Result<http::Response>> end;
};

runtime::Task<void> range_exchange(std::shared_ptr<LaneClient> lane, Profile p, std::string secret, std::string key, ByteRange range,
                                   StreamedExchange exchange, std::shared_ptr<RangeState> st, runtime::Sender<RangeEvent> tx) {
  auto r = co_await send_signed_streamed(*lane, p, secret, "GET", key, {}, std::string(sv::kEmptySha256), range, std::move(exchange));
  {
    std::lock_guard lk(st->m);
    if (!st->current.bytes.empty()) (void)tx.try_send({std::move(st->current), std::nullopt});
    st->current = {};
  }
  (void)tx.try_send({std::nullopt, std::move(r)});
}

runtime::Task<void> fetch_range(std::shared_ptr<LaneClient> lane, Profile p, std::string secret, std::string key,
                                std::shared_ptr<detail::OpenFile> file, std::uint64_t first, std::uint64_t end, std::uint64_t total,
                                Counter lane_counter, Counter done, runtime::Sender<RangeDone> tx) {
  std::uint64_t last = end - 1, len = end - first;
  // A range must come back as that range: a server that ignores Range would otherwise write
  // the whole object at every offset.
  bool whole = first == 0 && end == total;
  auto st = std::make_shared<RangeState>();
  auto flow = std::make_shared<http::Flow>();
  auto [etx, erx] = runtime::unbounded_channel<RangeEvent>();
  auto sink = [st, etx, first, len, whole](long status, std::string_view piece) mutable -> http::SinkAnswer {
    std::lock_guard lk(st->m);
    if (st->stop) return http::SinkAnswer::kRefuse;
    if (status != 206 && !(status == 200 && whole)) {
      st->refused_status = status;
      return http::SinkAnswer::kRefuse;
    }
    if (st->taken + piece.size() > len) {
      st->overflow = true;
      return http::SinkAnswer::kRefuse;
    }
    if (st->queued.load() >= kQueuedHigh) return http::SinkAnswer::kPause;  // the same piece comes again
    if (st->current.bytes.empty()) {
      st->current.at = first + st->taken;
      st->current.bytes.reserve(kBlock + piece.size());
    }
    st->current.bytes.append(piece);
    st->taken += piece.size();
    if (st->current.bytes.size() >= kBlock) {
      st->queued.fetch_add(st->current.bytes.size());
      if (!etx.try_send({std::move(st->current), std::nullopt})) return http::SinkAnswer::kRefuse;
      st->current = {};
    }
    return http::SinkAnswer::kTaken;
  };
  auto ex = co_await boost::asio::this_coro::executor;
  detail::TaskSet<void> exchange;
  StreamedExchange streamed{.flow = flow, .body_source = {}, .body_length = 0, .reply_sink = std::move(sink)};
  exchange.handles.push_back(
      runtime::spawn(ex, range_exchange(lane, p, secret, key, ByteRange{first, last}, std::move(streamed), st, std::move(etx))));

  std::optional<Error> write_error;
  std::optional<Result<http::Response>> reply;
  while (!reply) {
    auto ev = co_await erx.recv();
    if (!ev) {
      reply = fail("get range {}-{}: {}", first, last, ev.error().message);
      break;
    }
    if (ev->end) {
      reply = std::move(*ev->end);
      break;
    }
    auto n = ev->block->bytes.size();
    if (!write_error) {
      auto job = [file, b = std::move(*ev->block)]() { return detail::write_all_at(file->fd, b.bytes, b.at); };
      auto w = co_await runtime::spawn_blocking(std::move(job));
      if (!w) {
        write_error = fail("write range at {}: {}", first, w.error().message).error();
        std::lock_guard lk(st->m);
        st->stop = true;
      }
    }
    st->queued.fetch_sub(n);
    flow->resume();
  }
  std::uint64_t taken = 0;
  long refused = 0;
  bool overflow = false;
  {
    std::lock_guard lk(st->m);
    taken = st->taken;
    refused = st->refused_status;
    overflow = st->overflow;
  }
  if (write_error) {
    (void)tx.try_send({first, fail(std::move(*write_error))});
    co_return;
  }
  if (refused) {
    (void)tx.try_send({first, fail("get range {}-{}: {}", first, last, status_text(refused))});
    co_return;
  }
  if (overflow) {
    (void)tx.try_send({first, fail("get range {}-{}: the store sent more than the {} bytes asked for", first, last, len)});
    co_return;
  }
  if (!*reply) {
    (void)tx.try_send({first, fail(reply->error())});
    co_return;
  }
  auto& r = **reply;
  if (r.status != 206 && !(r.status == 200 && whole)) {
    (void)tx.try_send({first, fail("get range {}-{}: {}", first, last, status_text(r.status))});
    co_return;
  }
  if (taken != len) {
    (void)tx.try_send({first, fail("get range {}-{}: the store sent {} bytes of {}", first, last, taken, len)});
    co_return;
  }
  done->fetch_add(len);
  if (lane_counter) lane_counter->fetch_add(len);
  (void)tx.try_send({first, Result<void>{}});
}

}  // namespace

runtime::Task<Result<void>> ranged_download(Profile profile, std::string secret, std::vector<std::string> lane_addrs,
                                            std::vector<Counter> counters, std::string key, fs::path local,
                                            TransferProgress progress, std::uint32_t parallelism) {
  auto lanes = build_lane_clients(lane_addrs);
  if (!lanes) co_return fail(lanes.error());
  auto head = co_await send_signed_request(*(*lanes)[0], profile, secret, "HEAD", key, {}, std::string(sv::kEmptySha256), std::nullopt,
                                           std::nullopt);
  if (!head) co_return fail(head.error());
  if (head->status < 200 || head->status > 299) co_return fail("head {}: {}", key, status_text(head->status));
  // Without a length nothing can be checked: saving an empty file would report a loss as done.
  auto total = content_length(*head);
  if (!total) co_return fail("head {}: the store sent no valid Content-Length", key);
  std::uint64_t size = *total;

  if (local.has_parent_path() && !local.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    if (ec) co_return fail("create {}: {}", local.parent_path().string(), ec.message());
  }
  // The bytes go to a file beside the target, renamed over it only when complete: a failed
  // download never destroys the file it was to replace.
  fs::path temp = gdrive::download_temp_path(local);
  auto prepare = [temp, size]() -> Result<void> {
    int fd = gdrive::create_fresh_temp(temp, 0666);
    if (fd < 0) return fail("create {}: {}", temp.string(), std::strerror(-fd));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      int e = errno;
      ::close(fd);
      return fail("allocate {}: {}", temp.string(), std::strerror(e));
    }
    ::close(fd);
    return {};
  };
  auto prepared = co_await runtime::spawn_blocking(std::move(prepare));
  if (!prepared) co_return fail(prepared.error());
  struct TempGuard {
    fs::path p;
    bool keep = false;
    ~TempGuard() {
      std::error_code ec;
      if (!keep) fs::remove(p, ec);
    }
  } guard{temp};

  auto open_job = [temp]() -> Result<std::shared_ptr<detail::OpenFile>> {
    int fd = ::open(temp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("open {}: {}", temp.string(), std::strerror(errno));
    return std::make_shared<detail::OpenFile>(fd);
  };
  auto file = co_await runtime::spawn_blocking(std::move(open_job));
  if (!file) co_return fail(file.error());

  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t ranges = (size + kLanePartSize - 1) / kLanePartSize;
  std::size_t limit = std::max<std::uint32_t>(parallelism, 1);
  auto [tx, rx] = runtime::unbounded_channel<RangeDone>();
  detail::TaskSet<void> running;
  auto ex = co_await boost::asio::this_coro::executor;
  std::uint64_t next = 0;
  std::size_t in_flight = 0;
  while (next < ranges || in_flight > 0) {
    while (next < ranges && in_flight < limit) {
      std::uint64_t i = next++;
      std::uint64_t first = i * kLanePartSize, end = std::min(first + kLanePartSize, size);
      std::size_t lane = static_cast<std::size_t>(i % lanes->size());
      Counter c = lane < counters.size() ? counters[lane] : nullptr;
      running.handles.push_back(runtime::spawn(ex, fetch_range((*lanes)[lane], profile, secret, key, *file, first, end, size, c, done, tx)));
      ++in_flight;
    }
    auto got = co_await rx.recv();
    if (!got) co_return fail(got.error());
    --in_flight;
    if (!got->result) co_return fail(got->result.error());
    if (progress) progress(done->load(), size);
  }
  auto finish = [temp, local]() -> Result<void> {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    std::error_code ec;
    fs::rename(temp, local, ec);
    if (ec) return fail("rename {} to {}: {}", temp.string(), local.string(), ec.message());
    return {};
  };
  auto renamed = co_await runtime::spawn_blocking(std::move(finish));
  if (!renamed) co_return fail(renamed.error());
  guard.keep = true;
  if (progress) progress(size, size);
  co_return Result<void>{};
}

}  // namespace kavri::s3
