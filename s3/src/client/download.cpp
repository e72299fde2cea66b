// Object and folder downloads. Every road writes into a temporary file of its own beside the
// target and renames it into place when the object is complete and on disk.
#include "kavri/s3/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/local_names.hpp"
#include "kavri/s3/gdrive_store.hpp"

namespace kavri::s3 {

namespace {

namespace fs = std::filesystem;

// One object through the road its backend takes: the lanes' stores, or the backend's store.
// `id`, where given, is the Drive item's own.
runtime::Task<Result<void>> store_road(const StorageBackend& backend, objstore::Path path, fs::path local, TransferProgress progress,
                                       objstore::KeptDownloadPtr keep, std::string id = {}) {
  if (!backend.lane_addrs.empty() && backend.kind == BackendKind::S3) {
    auto counters = reset_lane_counters(*backend.lane_stats, backend.lane_addrs);
    std::vector<objstore::StorePtr> lanes;
    for (const auto& addr : backend.lane_addrs) {
      auto s = lane_store(backend, addr);
      if (!s) co_return fail(s.error());
      lanes.push_back(std::move(*s));
    }
    objstore::DownloadOptions tuning;
    tuning.keep = std::move(keep);
    co_return co_await lanes_download(std::move(lanes), std::move(counters), std::move(path), std::move(local), std::move(progress),
                                      backend.parallelism, std::move(tuning));
  }
  // Drive's store too: its downloads take the same road, and resume as the others do.
  objstore::StorePtr store = backend.object_store();
  if (!store) co_return fail("the integration is not connected");
  // A Drive item found by its id is read by it: its key may name another item of its name.
  Result<objstore::RangeSource> src = fail("no source");
  if (!id.empty() && backend.drive()) {
    src = co_await gdrive::drive_item_source(std::move(store), std::move(id));
  } else {
    std::vector<objstore::StorePtr> one = {std::move(store)};
    src = co_await objstore::store_source(std::move(one), std::move(path));
  }
  if (!src) co_return fail(src.error());
  objstore::DownloadOptions opt;
  opt.parallelism = backend.parallelism;
  opt.progress = std::move(progress);
  opt.keep = std::move(keep);
  co_return co_await objstore::download_to_file(std::move(*src), std::move(local), std::move(opt));
}

}  // namespace

runtime::Task<Result<void>> download_object(StorageBackend backend, std::string key, fs::path local, TransferProgress progress,
                                            objstore::KeptDownloadPtr keep) {
  co_return co_await store_road(backend, store_path(key), std::move(local), std::move(progress), std::move(keep));
}

std::uint64_t KeptFolder::bytes() const {
  std::lock_guard lk(m_);
  std::uint64_t t = 0;
  for (const auto& [key, s] : saved_) t += s.size;
  for (const auto& [key, k] : partial_) t += k->bytes();
  return t;
}

objstore::KeptDownloadPtr KeptFolder::partial(const std::string& key) {
  std::lock_guard lk(m_);
  auto& k = partial_[key];
  if (!k) k = std::make_shared<objstore::KeptDownload>();
  return k;
}

void KeptFolder::saved(const std::string& key, Saved s) {
  std::lock_guard lk(m_);
  partial_.erase(key);
  saved_[key] = std::move(s);
}

bool KeptFolder::still_saved(const std::string& key, const fs::path& local, std::uint64_t size, const std::string& version) const {
  {
    std::lock_guard lk(m_);
    auto it = saved_.find(key);
    if (it == saved_.end() || version.empty() || it->second.version != version || it->second.size != size ||
        it->second.local != local)
      return false;
  }
  std::error_code ec;
  auto st = fs::symlink_status(local, ec);
  return !ec && fs::is_regular_file(st) && fs::file_size(local, ec) == size && !ec;
}

void KeptFolder::discard() {
  std::map<std::string, objstore::KeptDownloadPtr> gone;
  {
    std::lock_guard lk(m_);
    gone.swap(partial_);
  }
  for (auto& [key, k] : gone) k->discard();
}

namespace {

// The local names of one local folder: what each name holds and the folder a remote folder
// went to.
struct LocalDir {
  runtime::LocalNameTable names;
  std::unordered_map<std::string, std::size_t> folders;  // remote identity -> child LocalDir
  fs::path path;
};

}  // namespace

std::vector<SaveItem> map_folder_entries(const std::vector<ListedEntry>& entries, std::string_view prefix, const fs::path& dest) {
  std::vector<SaveItem> out;
  std::deque<LocalDir> dirs(1);
  dirs[0].path = dest;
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
    std::vector<std::string_view> segs;
    std::size_t start = 0;
    while (start <= rel.size()) {
      auto slash = rel.find('/', start);
      auto seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!seg.empty()) segs.push_back(seg);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (segs.empty()) continue;
    // A folder is known by its id where the store gives one, else by its remote name: the
    // same remote folder always comes to the same local folder, another one never does.
    bool ids = e.folder_ids.size() + 1 == segs.size();
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      std::string identity = ids ? "#" + e.folder_ids[i] : "/" + std::string(segs[i]);
      auto found = dirs[at].folders.find(identity);
      if (found != dirs[at].folders.end()) {
        at = found->second;
        continue;
      }
      std::string name = dirs[at].names.take(sanitize_local_name(segs[i]), true);
      fs::path p = dirs[at].path / name;
      dirs[at].folders.emplace(std::move(identity), dirs.size());
      at = dirs.size();
      dirs.emplace_back();
      dirs.back().path = std::move(p);
    }
    std::string name = dirs[at].names.take(sanitize_local_name(segs.back()), false);
    out.push_back({e.key, dirs[at].path / name, e.id});
  }
  return out;
}

runtime::Task<Result<std::size_t>> save_folder(StorageBackend backend, std::string folder, fs::path dest, TransferProgress progress,
                                               KeptFolderPtr keep) {
  std::string full = join_key(backend.prefix, folder);
  std::string prefix = full.empty() ? std::string() : full + "/";
  std::vector<ListedEntry> entries;
  objstore::StorePtr drive;
  if (const auto* d = backend.drive()) drive = gdrive::make_drive_store(*d);
  if (drive) {
    // Drive holds items of one name side by side: walked by id, each is saved on its own.
    objstore::Path under;
    if (!prefix.empty()) under = store_path(prefix);
    auto walked = co_await gdrive::drive_walk_items(drive, std::move(under));
    if (!walked) co_return fail(walked.error());
    for (auto& i : *walked) entries.push_back({std::move(i.key), i.size, std::move(i.id), std::move(i.folder_ids), std::move(i.version)});
  } else if (const auto* store = backend.store()) {
    // Named: g++ 12 destroys a conditional's temporary inside a co_await twice.
    objstore::Path under;
    if (!prefix.empty()) under = store_path(prefix);
    auto listed = co_await (*store)->list(std::move(under));
    if (!listed) co_return fail(listed.error());
    for (auto& o : *listed) entries.push_back({o.path.str(), o.size, {}, {}, o.etag});
  } else {
    co_return fail("the integration is not connected");
  }
  if (entries.empty()) co_return fail("no objects under '{}'", folder);
  std::uint64_t total = 0;
  for (auto& e : entries) total += e.size;
  auto items = map_folder_entries(entries, prefix, dest);
  // An item is its id where it has one (two Drive items may share a key), else its key.
  auto identity = [](const std::string& key, const std::string& id) { return id.empty() ? key : "#" + id; };
  std::unordered_map<std::string, std::pair<std::uint64_t, std::string>> listed_as;  // item -> (size, version)
  for (auto& e : entries) listed_as.emplace(identity(e.key, e.id), std::pair(e.size, e.version));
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
  auto one = [](StorageBackend b, SaveItem item, Counter counter, TransferProgress folder, std::uint64_t total, KeptFolderPtr keep,
                std::pair<std::uint64_t, std::string> listed, runtime::Sender<Done> tx) -> runtime::Task<void> {
    auto st = std::make_shared<ProgressState>(ProgressState{counter});
    // The folder's bytes as they arrive, so its rate shows while a file is still coming.
    TransferProgress p = [st, folder, total](std::uint64_t d, std::uint64_t) {
      add_progress_bytes(*st, d);
      if (folder) folder(st->total->load(), total);
    };
    std::string who = item.id.empty() ? item.key : "#" + item.id;
    objstore::KeptDownloadPtr kept;
    if (keep) kept = keep->partial(who);
    // A listed key is read as listed: made into a path again it could name another object
    // ("a//b" would become "a/b").
    Result<void> r = co_await store_road(b, objstore::Path::listed(item.key), item.local, std::move(p), std::move(kept), item.id);
    if (r && keep) keep->saved(who, {item.local, listed.first, listed.second});
    (void)tx.try_send(Done{std::move(r)});
  };
  std::size_t next = 0, in_flight = 0;
  while (next < items.size() || in_flight > 0) {
    while (next < items.size() && in_flight < k) {
      const SaveItem& item = items[next++];
      auto listed = listed_as[identity(item.key, item.id)];
      // Saved whole before as this very version: not fetched again.
      if (keep && keep->still_saved(identity(item.key, item.id), item.local, listed.first, listed.second)) {
        counter->fetch_add(listed.first);
        if (progress) progress(counter->load(), total);
        continue;
      }
      running.push_back(runtime::spawn(ex, one(backend, item, counter, progress, total, keep, std::move(listed), tx)));
      ++in_flight;
    }
    if (in_flight == 0) break;
    auto got = co_await rx.recv();
    if (!got) co_return fail(got.error());
    --in_flight;
    if (!got->r) co_return fail(got->r.error());
    if (progress) progress(counter->load(), total);
  }
  co_return items.size();
}

}  // namespace kavri::s3
