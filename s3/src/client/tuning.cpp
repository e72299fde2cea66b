// Autotune and the storage speed test: a probe object of fixed bytes written under the
// prefix, read back, and deleted.
#include "kavri/s3/tuning.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace kavri::s3 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kRange = 4 * 1024 * 1024;
constexpr std::size_t kSinglePut = 8 * 1024 * 1024;

// Held to at least one microsecond, so the rates that divide by it never divide by zero.
double secs_since(Clock::time_point t0) {
  return std::max(std::chrono::duration<double>(Clock::now() - t0).count(), 0.000001);
}

// Takes the lowest digit first and puts each in front: 120 grows as "0", "20", "120". Zero is
// handled apart because the loop would leave the text empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// Reads the object in ranges of at most kRange, with up to `level` requests open at once, and
// returns the number of bytes that arrived. The bodies are counted, not kept. A size of 10 MiB
// gives ranges of 4, 4 and 2 MiB; a size of 0 starts no request.
runtime::Task<Result<std::uint64_t>> read_ranges(objstore::StorePtr store, objstore::Path path, std::uint64_t size, std::size_t level) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<Result<std::string>>> queue;
  // Declared after the queue and so destroyed before it: on an early return the handles still
  // exist when they are aborted.
  struct Abort {
    std::vector<runtime::JoinHandle<Result<std::string>>>* q;
    ~Abort() {
      for (auto& h : *q) h.abort();
    }
  } abort_rest{&queue};
  auto one = [](objstore::StorePtr s, objstore::Path p, objstore::GetRange r) -> runtime::Task<Result<std::string>> {
    co_return co_await s->get_range(std::move(p), r);
  };
  std::uint64_t next = 0, got = 0;
  std::size_t head = 0;
  while (next < size || head < queue.size()) {
    // Entries from `head` on are not yet joined, so their number is the open window. A level of 0
    // counts as 1, since otherwise nothing would be queued and the join below would index past the
    // end.
    while (next < size && queue.size() - head < std::max<std::size_t>(level, 1)) {
      objstore::GetRange r{next, std::min(kRange, size - next)};
      queue.push_back(runtime::spawn(ex, one(store, path, r)));
      next += r.length;
    }
    // Joined in the order started, so a slow oldest range holds back new ones even when later
    // ranges have finished.
    auto body = co_await queue[head++].join();
    if (!body) co_return fail(body.error());
    got += body->size();
  }
  co_return got;
}

// The same window as read_ranges, over a Drive file's id. Ranges are passed as start and end
// instead of start and length, and each begins where the last one ended.
runtime::Task<Result<std::uint64_t>> drive_read_ranges(gdrive::DriveSession s, std::string id, std::uint64_t size, std::size_t level) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<Result<std::string>>> queue;
  struct Abort {
    std::vector<runtime::JoinHandle<Result<std::string>>>* q;
    ~Abort() {
      for (auto& h : *q) h.abort();
    }
  } abort_rest{&queue};
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t next = 0, got = 0;
  std::size_t head = 0;
  while (next < size || head < queue.size()) {
    while (next < size && queue.size() - head < std::max<std::size_t>(level, 1)) {
      std::uint64_t end = std::min(next + kRange, size);
      queue.push_back(runtime::spawn(ex, gdrive::drive_ranged_get(s, id, next, end, counter)));
      next = end;
    }
    auto body = co_await queue[head++].join();
    if (!body) co_return fail(body.error());
    got += body->size();
  }
  co_return got;
}

}  // namespace

std::string probe_key(const StorageBackend& b, std::string_view kind) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock set before the epoch would give a negative count, which becomes 0 instead of wrapping
  // to a huge number.
  unsigned __int128 v = ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
  return join_key3(b.prefix, "", fmt::format(".kavri-{}-{}.tmp", kind, u128_text(v)));
}

// The same size always gives the same bytes. Unsigned arithmetic wraps at 32 bits by definition,
// and the top byte is taken because the low bits of such a generator repeat after short periods.
std::string probe_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 0x9E3779B9u;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// Up to kSinglePut goes in a single put, anything larger through a multipart writer. The shared
// pointer keeps the bytes alive across every suspension.
runtime::Task<Result<void>> put_bytes(objstore::StorePtr store, objstore::Path path, std::shared_ptr<const std::string> data,
                                      std::size_t cap) {
  if (data->size() <= kSinglePut) {
    auto r = co_await store->put(std::move(path), *data);
    if (!r) co_return fail(r.error());
    co_return Result<void>{};
  }
  auto w = store->put_multipart(std::move(path), std::max<std::size_t>(cap, 1));
  // The step is also the most written at once: 16 MiB makes two writes, and substr shortens a last
  // piece that is not full. Capacity is awaited before each write, so the upload's backlog stays
  // bounded by `cap`.
  for (std::size_t at = 0; at < data->size(); at += kSinglePut) {
    KAVRI_CO_TRY(co_await w->wait_for_capacity());
    KAVRI_CO_TRY(co_await w->write(std::string_view(*data).substr(at, kSinglePut)));
  }
  auto m = co_await w->finish();
  if (!m) co_return fail(m.error());
  co_return Result<void>{};
}

// Picks the first level that reaches 90% of the best rate, so the curve must be ordered from low
// to high. With rates 50, 92, 100 and 98 for levels 1, 2, 4 and 8, the bar is 90 and the answer is
// 2. An empty curve, or one of NaN only, gives 8.
std::uint32_t choose_parallelism(const std::vector<std::pair<std::uint32_t, double>>& curve) {
  if (curve.empty()) return 8;
  double best = 0.0;
  for (auto& [l, r] : curve)
    if (r > best) best = r;  // NaN never wins
  for (auto& [l, r] : curve)
    if (r >= 0.9 * best) return l;
  return 8;
}

// Uploads one probe object, reads it whole at 1, 2, 4 and 8 requests in turn, and lets
// choose_parallelism judge the resulting curve. Upload time is not part of any rate.
runtime::Task<Result<AutotuneResult>> autotune_parallelism(StorageBackend backend, std::uint64_t probe_size) {
  std::string key = probe_key(backend, "autotune");
  auto bytes = std::make_shared<const std::string>(probe_bytes(static_cast<std::size_t>(probe_size)));
  AutotuneResult out;
  if (const auto* d = backend.drive()) {
    gdrive::DriveSession s = *d;
    auto id = co_await gdrive::drive_upload_bytes(s, key, bytes, nullptr);
    if (!id) co_return fail(id.error());
    for (std::uint32_t level : {1u, 2u, 4u, 8u}) {
      auto t0 = Clock::now();
      // The deadline covers one level, not the whole run. A timeout gets a message of its own;
      // other errors pass through as they are.
      auto got = co_await runtime::with_deadline(std::chrono::seconds(600), drive_read_ranges(s, *id, probe_size, level));
      if (!got) co_return fail(got.error().is(ErrorKind::kTimedOut) ? Error("autotune probe timed out") : got.error());
      out.curve.emplace_back(level, static_cast<double>(*got) / secs_since(t0));
    }
    (void)co_await gdrive::drive_delete_file(s, *id);
  } else if (const auto* store = backend.store()) {
    auto path = store_path(key);
    // The probe must be complete before the first timed read, so an upload error ends the run
    // here.
    KAVRI_CO_TRY(co_await put_bytes(*store, path, bytes, 8));
    for (std::uint32_t level : {1u, 2u, 4u, 8u}) {
      auto t0 = Clock::now();
      auto got = co_await read_ranges(*store, path, probe_size, level);
      if (!got) co_return fail(got.error());
      out.curve.emplace_back(level, static_cast<double>(*got) / secs_since(t0));
    }
    (void)co_await (*store)->remove(path);
  } else {
    co_return fail("the integration is not connected");
  }
  out.chosen = choose_parallelism(out.curve);
  co_return out;
}

// Times one upload and one download of the same 16 MiB object and gives both rates in bytes per
// second. Drive measures its own two phases and returns the seconds; for other stores the clock
// runs here.
runtime::Task<Result<SpeedTestResult>> storage_speed_test(StorageBackend backend) {
  constexpr std::uint64_t kProbe = 16 * 1024 * 1024;
  std::string key = probe_key(backend, "speedtest");
  auto bytes = std::make_shared<const std::string>(probe_bytes(kProbe));
  SpeedTestResult out;
  out.bytes = kProbe;
  if (const auto* d = backend.drive()) {
    auto t = co_await gdrive::drive_speed_test(*d, key, bytes);
    if (!t) co_return fail(t.error());
    out.upload_rate = static_cast<double>(kProbe) / t->upload_secs;
    out.download_rate = static_cast<double>(t->received) / t->download_secs;
    co_return out;
  }
  const auto* store = backend.store();
  if (!store) co_return fail("the integration is not connected");
  auto path = store_path(key);
  auto t_up = Clock::now();
  KAVRI_CO_TRY(co_await put_bytes(*store, path, bytes, backend.parallelism));
  double up = secs_since(t_up);
  // Started before the get, so the time to open the object counts towards the download.
  auto t_down = Clock::now();
  auto reader = co_await (*store)->get(path, 4 * 1024 * 1024);
  if (!reader) co_return fail(reader.error());
  std::uint64_t received = 0;
  while (true) {
    auto piece = co_await (*reader)->next();
    if (!piece) co_return fail(piece.error());
    // An empty piece without an error marks the end of the object.
    if (!*piece) break;
    received += (*piece)->size();
  }
  double down = secs_since(t_down);
  (void)co_await (*store)->remove(path);
  out.upload_rate = static_cast<double>(kProbe) / up;
  // Uses the bytes that really arrived, while the upload rate uses the probe's fixed size.
  out.download_rate = static_cast<double>(received) / down;
  co_return out;
}

}  // namespace kavri::s3
