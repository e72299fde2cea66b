// Object and folder downloads. Every road writes into a file beside the target and renames it
// into place when the object is complete.
#include "kavri/s3/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "kavri/runtime/channel.hpp"

namespace kavri::s3 {

namespace {

namespace fs = std::filesystem;

// The numbered form of a local name, as the storage page numbers kept copies.
std::string numbered(const std::string& name, int n) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == ".." || dot + 1 == name.size()) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> append_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("{}", n == 0 ? "failed to write whole buffer" : std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

runtime::Task<Result<std::string>> range_of(objstore::StorePtr s, objstore::Path p, objstore::GetRange r) {
  auto got = co_await s->get_range(p, r);
  if (!got) co_return fail(got.error());
  if (got->size() != r.length)
    co_return fail("get {}: the store sent {} bytes of the range of {} at {}", p.str(), got->size(), r.length, r.offset);
  co_return std::move(*got);
}

runtime::Task<Result<void>> store_download(objstore::StorePtr store, std::uint32_t parallelism, objstore::Path path, fs::path local,
                                           TransferProgress progress) {
  auto meta = co_await store->head(path);
  if (!meta) co_return fail(meta.error());
  std::uint64_t size = meta->size;
  if (local.has_parent_path() && !local.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    if (ec) co_return fail("create {}: {}", local.parent_path().string(), ec.message());
  }
  fs::path temp = gdrive::download_temp_path(local);
  auto file = std::make_shared<Fd>();
  file->fd = gdrive::create_fresh_temp(temp, 0666);
  if (file->fd < 0) co_return fail("create {}: {}", local.string(), std::strerror(-file->fd));
  struct TempGuard {
    fs::path p;
    bool keep = false;
    ~TempGuard() {
      std::error_code ec;
      if (!keep) fs::remove(p, ec);
    }
  } guard{temp};
  std::uint64_t done = 0;
  auto append = [&](std::string bytes) -> runtime::Task<Result<void>> {
    auto job = [file, b = std::move(bytes)]() { return append_all(file->fd, b); };
    auto w = co_await runtime::spawn_blocking(std::move(job));
    if (!w) co_return fail("write {}: {}", local.string(), w.error().message);
    co_return Result<void>{};
  };
  if (size > kLanePartSize && parallelism >= 2) {
    // Ranges in flight at most `parallelism`, their bytes appended in order.
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<runtime::JoinHandle<Result<std::string>>> queue;
    struct Abort {
      std::vector<runtime::JoinHandle<Result<std::string>>>* q;
      ~Abort() {
        for (auto& h : *q) h.abort();
      }
    } abort_rest{&queue};
    std::uint64_t next = 0;
    std::size_t head = 0;
    while (done < size) {
      while (next < size && queue.size() - head < parallelism) {
        objstore::GetRange r{next, std::min(kLanePartSize, size - next)};
        queue.push_back(runtime::spawn(ex, range_of(store, path, r)));
        next += r.length;
      }
      auto bytes = co_await queue[head++].join();
      if (!bytes) co_return fail(bytes.error());
      std::uint64_t n = bytes->size();
      if (auto w = co_await append(std::move(*bytes)); !w) co_return w;
      done += n;
      if (progress) progress(done, size);
    }
  } else {
    auto reader = co_await store->get(path, 8 * 1024 * 1024);
    if (!reader) co_return fail(reader.error());
    while (true) {
      auto piece = co_await (*reader)->next();
      if (!piece) co_return fail(piece.error());
      if (!*piece) break;
      std::uint64_t n = (*piece)->size();
      if (auto w = co_await append(std::move(**piece)); !w) co_return w;
      done += n;
      if (progress) progress(done, size);
    }
  }
  auto finish = [file, temp, local]() -> Result<void> {
    if (::fsync(file->fd) != 0) return fail("flush {}: {}", local.string(), std::strerror(errno));
    std::error_code ec;
    fs::rename(temp, local, ec);
    if (ec) return fail("rename {} to {}: {}", temp.string(), local.string(), ec.message());
    return {};
  };
  auto f = co_await runtime::spawn_blocking(std::move(finish));
  if (!f) co_return fail(f.error());
  guard.keep = true;
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> download_object(StorageBackend backend, std::string key, fs::path local, TransferProgress progress) {
  if (!backend.lane_addrs.empty() && backend.kind == BackendKind::S3) {
    auto counters = reset_lane_counters(*backend.lane_stats, backend.lane_addrs);
    co_return co_await ranged_download(backend.profile, backend.secret, backend.lane_addrs, std::move(counters), std::move(key),
                                       std::move(local), std::move(progress), backend.parallelism);
  }
  if (const auto* d = backend.drive()) {
    gdrive::Progress p = progress ? gdrive::Progress(progress) : gdrive::Progress([](std::uint64_t, std::uint64_t) {});
    co_return co_await gdrive::drive_download_file(*d, std::move(key), std::move(local), backend.parallelism, std::move(p));
  }
  const auto* store = backend.store();
  if (!store) co_return fail("the integration is not connected");
  co_return co_await store_download(*store, backend.parallelism, store_path(key), std::move(local), std::move(progress));
}

std::vector<SaveItem> map_folder_entries(const std::vector<ListedEntry>& entries, std::string_view prefix, const fs::path& dest) {
  std::vector<SaveItem> out;
  std::set<std::string> taken;
  for (const auto& e : entries) {
    std::string_view rel = e.key;
    if (!prefix.empty()) {
      if (!rel.starts_with(prefix) || rel.size() <= prefix.size()) continue;
      rel.remove_prefix(prefix.size());
    } else if (rel.empty()) {
      continue;
    }
    auto last = rel.rfind('/');
    if ((last == std::string_view::npos ? rel : rel.substr(last + 1)) == ".keep") continue;
    fs::path local = dest;
    std::vector<std::string> segs;
    std::size_t start = 0;
    while (start <= rel.size()) {
      auto slash = rel.find('/', start);
      auto seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!seg.empty()) segs.push_back(sanitize_local_name(seg));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (segs.empty()) continue;
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) local /= segs[i];
    fs::path candidate = local / segs.back();
    // Two keys that come to one path (names that differ only in replaced characters, a
    // folder and a file of one name): the later one is numbered instead of overwriting.
    for (int n = 1; taken.contains(candidate.string()) && n < 10000; ++n) candidate = local / numbered(segs.back(), n);
    taken.insert(candidate.string());
    // The folders above an item must not be another item's file either.
    for (fs::path up = candidate.parent_path(); up != dest && up.string().size() > dest.string().size(); up = up.parent_path())
      taken.insert(up.string());
    out.push_back({e.key, candidate});
  }
  return out;
}

runtime::Task<Result<std::size_t>> save_folder(StorageBackend backend, std::string folder, fs::path dest, TransferProgress progress) {
  std::string full = join_key(backend.prefix, folder);
  std::string prefix = full.empty() ? std::string() : full + "/";
  std::vector<ListedEntry> entries;
  if (const auto* d = backend.drive()) {
    auto walked = co_await gdrive::drive_walk_folder(*d, full);
    if (!walked) co_return fail(walked.error());
    for (auto& [p, size] : *walked) entries.push_back({p, size});
  } else if (const auto* store = backend.store()) {
    // Named: g++ 12 destroys a conditional's temporary inside a co_await twice.
    objstore::Path under;
    if (!prefix.empty()) under = store_path(prefix);
    auto listed = co_await (*store)->list(std::move(under));
    if (!listed) co_return fail(listed.error());
    for (auto& o : *listed) entries.push_back({o.path.str(), o.size});
  } else {
    co_return fail("the integration is not connected");
  }
  if (entries.empty()) co_return fail("no objects under '{}'", folder);
  std::uint64_t total = 0;
  for (auto& e : entries) total += e.size;
  auto items = map_folder_entries(entries, prefix, dest);
  bool lanes = !backend.lane_addrs.empty() && backend.kind == BackendKind::S3;
  std::size_t k = lanes || backend.parallelism == 0 ? 1 : std::min<std::uint32_t>(backend.parallelism, 8);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  struct Done {
    Result<void> r;
  };
  auto [tx, rx] = runtime::unbounded_channel<Done>();
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> running;
  struct Abort {
    std::vector<runtime::JoinHandle<void>>* v;
    ~Abort() {
      for (auto& h : *v) h.abort();
    }
  } abort_rest{&running};
  auto one = [](StorageBackend b, SaveItem item, Counter counter, runtime::Sender<Done> tx) -> runtime::Task<void> {
    auto st = std::make_shared<ProgressState>(ProgressState{counter});
    TransferProgress p = [st](std::uint64_t d, std::uint64_t) { add_progress_bytes(*st, d); };
    Result<void> r;
    const auto* store = b.store();
    if (store && (b.lane_addrs.empty() || b.kind != BackendKind::S3)) {
      // A listed key is read as listed: made into a path again it could name another object
      // ("a//b" would become "a/b").
      auto s = *store;
      r = co_await store_download(std::move(s), b.parallelism, objstore::Path::listed(item.key), item.local, std::move(p));
    } else {
      r = co_await download_object(std::move(b), item.key, item.local, std::move(p));
    }
    (void)tx.try_send(Done{std::move(r)});
  };
  std::size_t next = 0, in_flight = 0;
  while (next < items.size() || in_flight > 0) {
    while (next < items.size() && in_flight < k) {
      running.push_back(runtime::spawn(ex, one(backend, items[next++], counter, tx)));
      ++in_flight;
    }
    auto got = co_await rx.recv();
    if (!got) co_return fail(got.error());
    --in_flight;
    if (!got->r) co_return fail(got->r.error());
    if (progress) progress(counter->load(), total);
  }
  co_return items.size();
}

}  // namespace kavri::s3
