// The live catalog of offered files, the folder walk and the hashing workers.
#include "kavri/agent/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <kavri/blake3/blake3.hpp>
#include <kavri/core/manifest.hpp>
#include <kavri/core/utf8.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::agent {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Replaces every byte that does not start a valid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = core::decode_utf8(s, i, cp);
    if (len == 0) {
      // A zero length means no valid sequence starts at this byte. Exactly one byte is consumed,
      // so the loop always moves on and two stray bytes give two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string base_name(std::string_view path) {
  // Both separators count, so "a\b/c.txt" gives "c.txt". A path that ends in a separator gives an
  // empty name, which is why live_catalog_add_paths trims a folder path before it asks for its
  // name.
  auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string join_path(const std::string& folder, std::string_view name) {
  // The root folder already ends in a slash: "/" and "etc" give "/etc", not "//etc".
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// Turns an estimate in milliseconds into a value for the progress cell. Every input has a defined
// result: NaN and anything that rounds to zero or below give 0, and 2.5 gives 3.
std::int64_t eta_to_cell(double eta) {
  if (std::isnan(eta)) return 0;
  double r = std::round(eta);  // half away from zero
  // The literal is 2^63. The largest int64 has no exact double, so the bound is tested with >=
  // before the cast; converting an out-of-range double to an integer is undefined behaviour.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= 0) return 0;
  return static_cast<std::int64_t>(r);
}

std::uint64_t entry_size(const CatalogEntry& e) {
  return std::visit([](const auto& x) { return x.size; }, e);
}

std::uint64_t entry_id(const CatalogEntry& e) {
  return std::visit([](const auto& x) { return x.id; }, e);
}

// Removes the still-pending entry `id` after its hashing failed, and records why.
void hashing_failed(LiveCatalog& cat, std::uint64_t id, std::string text) {
  runtime::log("catalog", "{}", text);
  bool removed = false;
  {
    std::lock_guard lk(cat.entries_m);
    auto it = std::find_if(cat.entries.begin(), cat.entries.end(), [&](const CatalogEntry& e) {
      return entry_id(e) == id && std::holds_alternative<PendingEntry>(e);
    });
    // The entry may have left the catalog while its file was being hashed, for example through
    // live_catalog_remove_oversized. The failure is still recorded then, but the version stays as
    // it is because the list did not change.
    if (it != cat.entries.end()) {
      cat.entries.erase(it);
      removed = true;
    }
  }
  {
    std::lock_guard lk(cat.failures_m);
    cat.failures.push_back(std::move(text));
  }
  if (removed) cat.bump();
}

}  // namespace

// Up to 16 TiB the chunk is 4 MiB and up to 32 TiB it is 8 MiB, so either limit comes to 4194304
// chunks. Beyond that the chunk doubles from 16 MiB until the count fits or the largest chunk size
// is reached. The result stays a power of two for sizes up to 32 TiB and through each doubling,
// which the subtree hashing in file_root_on_threads needs.
std::uint64_t chunk_size_for(std::uint64_t size) {
  constexpr std::uint64_t k16t = 1ull << 44, k32t = 1ull << 45;
  if (size <= k16t) return 4ull << 20;
  if (size <= k32t) return 8ull << 20;
  std::uint64_t chunk = 16ull << 20;
  while (chunk < core::kMaxChunkSize && chunk_count_for(size, chunk) > core::kMaxChunkCount) chunk <<= 1;
  return chunk;
}

// Rounds up without the overflow that size + chunk - 1 could cause. With 4 MiB chunks, 4194304
// bytes give 1 and 4194305 bytes give 2. Size 0 has to return early, since size - 1 would wrap
// around.
std::uint64_t chunk_count_for(std::uint64_t size, std::uint64_t chunk) {
  if (size == 0 || chunk == 0) return 0;
  return (size - 1) / chunk + 1;
}

// One watch_channel call yields both ends, so the public constructor delegates to one that can
// move each half into its member.
LiveCatalog::LiveCatalog() : LiveCatalog(runtime::watch_channel<std::uint64_t>(0)) {}

LiveCatalog::LiveCatalog(
    std::pair<runtime::WatchSender<std::uint64_t>, runtime::WatchReceiver<std::uint64_t>> ch)
    : tx_(std::move(ch.first)), rx_(std::move(ch.second)) {}

void LiveCatalog::bump() {
  // The count and the send share one lock, so two threads that bump together still publish their
  // versions in rising order.
  std::lock_guard lk(version_m_);
  ++version_;
  tx_.send(version_);
}

std::uint64_t LiveCatalog::version() const {
  std::lock_guard lk(version_m_);
  return version_;
}

runtime::WatchReceiver<std::uint64_t> LiveCatalog::subscribe() const {
  // The current value is taken from the copy at once, so the subscriber waits for bumps that come
  // later. A caller that last acted on an older version must compare version() itself, as
  // catalog_task does.
  auto rx = rx_;
  rx.borrow_and_update();
  return rx;
}

LiveCatalogPtr live_catalog_new() { return std::make_shared<LiveCatalog>(); }

// Adds a pending entry and returns the job that later turns it into a ready one; until
// hash_catalog_item has run on that job, the entry stays pending. A failed stat returns before the
// catalog is touched.
Result<HashJob> live_catalog_add_file(LiveCatalog& cat, const std::string& path, const std::string& rel_path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail("metadata {}: {}", path, std::strerror(errno));
  HashJob job;
  job.path = path;
  {
    std::lock_guard lk(cat.entries_m);
    // The id is drawn under the entries lock, so entries are appended in rising id order. The job
    // carries the id rather than an index, because indexes shift when entries are removed.
    job.id = cat.next_id.fetch_add(1);
    PendingEntry e;
    e.name = base_name(path);
    e.rel_path = rel_path;
    // -1 means that there is no estimate yet; the readers clamp it to 0. The cell is shared by
    // pointer, so the hashing thread can store estimates without taking the entries lock.
    e.progress = std::make_shared<std::atomic<std::int64_t>>(-1);
    e.id = job.id;
    e.size = static_cast<std::uint64_t>(st.st_size);
    cat.entries.emplace_back(std::move(e));
  }
  cat.bump();
  return job;
}

void live_catalog_add_empty_dirs(LiveCatalog& cat, const std::vector<std::string>& dirs) {
  {
    std::lock_guard lk(cat.dirs_m);
    for (const auto& d : dirs) {
      // A folder that is already listed is not added again, so offering the same tree twice keeps
      // one line for each empty folder.
      if (std::find(cat.empty_dirs.begin(), cat.empty_dirs.end(), d) == cat.empty_dirs.end()) {
        cat.empty_dirs.push_back(d);
      }
    }
  }
  cat.bump();
}

namespace {

core::FileManifest manifest_of(const CatalogEntry& e) {
  core::FileManifest m;
  if (const auto* p = std::get_if<PendingEntry>(&e)) {
    m.name = p->name;
    m.rel_path = p->rel_path;
    m.size = static_cast<std::int64_t>(p->size);
    // The chunk layout of a pending entry is worked out from the size recorded when it was added.
    // hash_catalog_item derives its chunk size from that same recorded size, so the size announced
    // here still holds once the entry is ready.
    std::uint64_t chunk = chunk_size_for(p->size);
    m.chunk_size = static_cast<std::int64_t>(chunk);
    m.chunk_count = static_cast<std::int64_t>(chunk_count_for(p->size, chunk));
    // This hash is only a placeholder, so a reader has to look at `pending` before comparing it,
    // as same_catalog_entry does.
    m.root_hash.emplace();
    m.hash_eta_ms = std::max<std::int64_t>(0, p->progress->load());
    m.pending = true;
  } else {
    const auto& r = std::get<ReadyEntry>(e);
    m.name = r.name;
    m.rel_path = r.rel_path;
    m.size = static_cast<std::int64_t>(r.size);
    m.chunk_size = static_cast<std::int64_t>(r.chunk_size);
    m.chunk_count = static_cast<std::int64_t>(r.chunk_count);
    m.root_hash.emplace(r.root_hash);
  }
  return m;
}

}  // namespace

// The manifests come out in entry order, so a position in this list is the index that
// live_catalog_ready_at and live_catalog_totals take, for as long as no entry is removed.
std::vector<core::FileManifest> live_catalog_manifests(LiveCatalog& cat) {
  std::vector<core::FileManifest> out;
  std::lock_guard lk(cat.entries_m);
  out.reserve(cat.entries.size());
  for (const auto& e : cat.entries) out.push_back(manifest_of(e));
  return out;
}

std::size_t live_catalog_size(LiveCatalog& cat) {
  std::lock_guard lk(cat.entries_m);
  return cat.entries.size();
}

CatalogTotals live_catalog_totals(LiveCatalog& cat, std::span<const std::uint64_t> indices) {
  CatalogTotals t;
  std::lock_guard lk(cat.entries_m);
  for (auto i : indices) {
    // Indexes past the end are ignored and repeated ones count again: {0, 0, 9} on a catalog of
    // three entries adds entry 0 twice and nothing for 9.
    if (i >= cat.entries.size()) continue;
    const auto m = manifest_of(cat.entries[i]);
    t.chunks += static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.chunk_count));
    t.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.size));
  }
  return t;
}

std::vector<std::string> live_catalog_empty_dirs(LiveCatalog& cat) {
  std::lock_guard lk(cat.dirs_m);
  return cat.empty_dirs;
}

std::vector<CatalogDisplay> live_catalog_snapshot(LiveCatalog& cat) {
  std::vector<CatalogDisplay> out;
  std::lock_guard lk(cat.entries_m);
  for (const auto& e : cat.entries) {
    CatalogDisplay d;
    if (const auto* p = std::get_if<PendingEntry>(&e)) {
      d = {p->name, p->rel_path, p->id, p->size,
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, p->progress->load())), true};
    } else {
      const auto& r = std::get<ReadyEntry>(e);
      d = {r.name, r.rel_path, r.id, r.size, 0, false};
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<ReadyEntry> live_catalog_ready_at(LiveCatalog& cat, std::size_t index) {
  std::lock_guard lk(cat.entries_m);
  if (index >= cat.entries.size()) return std::nullopt;
  // The entry is returned as a copy that shares its chunk source, so the caller can go on using it
  // after the lock is released, even if the entry is then removed. A pending entry and an index
  // out of range both give nullopt.
  if (const auto* r = std::get_if<ReadyEntry>(&cat.entries[index])) return *r;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::uint64_t>> live_catalog_remove_oversized(LiveCatalog& cat,
                                                                                std::uint64_t limit) {
  std::vector<std::pair<std::string, std::uint64_t>> removed;
  // Destroying a ready entry can drop the last reference to its chunk source and so release the
  // file behind it. Collecting the entries here keeps that work outside the entries lock.
  std::vector<CatalogEntry> gone;  // released after the lock
  {
    std::lock_guard lk(cat.entries_m);
    std::vector<CatalogEntry> keep;
    keep.reserve(cat.entries.size());
    for (auto& e : cat.entries) {
      std::uint64_t size = entry_size(e);
      // The limit itself is allowed: with a limit of 100, an entry of 100 bytes stays and one of
      // 101 goes. The kept entries hold their order, though their indexes may shift.
      if (size > limit) {
        removed.emplace_back(std::visit([](const auto& x) { return x.name; }, e), size);
        gone.push_back(std::move(e));
      } else {
        keep.push_back(std::move(e));
      }
    }
    cat.entries = std::move(keep);
  }
  gone.clear();
  if (!removed.empty()) cat.bump();
  return removed;
}

std::vector<std::string> live_catalog_failures(LiveCatalog& cat) {
  std::lock_guard lk(cat.failures_m);
  return cat.failures;
}

Result<void> catalog_dir_walk(const std::string& folder, const std::string& rel, WalkLists& lists) {
  // The totals at the start show at the end whether this folder or anything below it added
  // something to the lists.
  const std::size_t before = lists.files.size() + lists.empty_dirs.size();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail("read dir {}: {}", folder, std::strerror(errno));
  struct Item {
    std::string raw;
    unsigned char type;
  };
  // All names are read before any subfolder is entered, so the directory handle is closed by then
  // and a deep tree does not hold one open handle per level.
  std::vector<Item> items;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) {
        // closedir may overwrite errno, so the read error is saved first.
        int err = errno;
        ::closedir(dir);
        return fail("read dir {}: {}", folder, std::strerror(err));
      }
      break;
    }
    std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    items.push_back({std::string(n), d->d_type});
  }
  ::closedir(dir);
  // Bytewise order: std::string compares as unsigned char, a prefix first.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.raw < b.raw; });
  for (const auto& item : items) {
    std::string name = utf8_lossy(item.raw);
    if (!core::is_safe_file_name(name)) {
      lists.skipped.push_back(fmt::format("{}/{} (name not usable on the receiver)", rel, name));
      continue;
    }
    std::string full = join_path(folder, item.raw);
    unsigned char type = item.type;
    // Some file systems do not report the type with the name. lstat is used so that a link is seen
    // as a link and not as its target. DT_FIFO then stands for every other kind, and neither
    // branch below takes those.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::lstat(full.c_str(), &st) != 0) return fail("metadata {}: {}", utf8_lossy(full), std::strerror(errno));
      if (S_ISLNK(st.st_mode)) type = DT_LNK;
      else if (S_ISDIR(st.st_mode)) type = DT_DIR;
      else if (S_ISREG(st.st_mode)) type = DT_REG;
      else type = DT_FIFO;
    }
    if (type == DT_LNK) {
      lists.skipped.push_back(fmt::format("{}/{} (symlink)", rel, name));
      continue;
    }
    std::string child = fmt::format("{}/{}", rel, name);
    // The test comes before the recursion, so a folder whose own path is too long is skipped with
    // everything in it and leaves one line in `skipped`.
    if (child.size() > kMaxWalkPath) {
      lists.skipped.push_back(fmt::format("{}/{} (path too long)", rel, name));
      continue;
    }
    if (type == DT_DIR) {
      KAVRI_TRY(catalog_dir_walk(full, child, lists));
    } else if (type == DT_REG) {
      lists.files.emplace_back(utf8_lossy(full), child);
    }
  }
  // Nothing was added below, so the folder itself is listed. If "a" holds only the empty folder
  // "b", then "a/b" is listed and "a" is not. Skipped items do not count, so a folder with only a
  // symlink is listed as empty. The length test matters for the first call, as children were
  // measured before the recursion.
  if (lists.files.size() + lists.empty_dirs.size() == before && rel.size() <= kMaxWalkPath) {
    lists.empty_dirs.push_back(rel);
  }
  return {};
}

Result<AddedPaths> live_catalog_add_paths(LiveCatalog& cat, const std::vector<std::string>& paths) {
  AddedPaths out;
  for (const auto& path : paths) {
    struct stat st{};
    // stat follows links, so a symlink named directly is offered as its target, while one found
    // during the walk is skipped.
    if (::stat(path.c_str(), &st) != 0) return fail("metadata {}: {}", path, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      // "/srv/docs/" has to become "/srv/docs", or base_name would return an empty string instead
      // of "docs". The loop stops at one character, so "/" survives.
      std::string trimmed = path;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      WalkLists lists;
      // The walk fills its own lists first, so a folder that cannot be read completely adds none
      // of its files to the catalog.
      KAVRI_TRY(catalog_dir_walk(trimmed, base_name(trimmed), lists));
      for (const auto& [file, rel] : lists.files) out.jobs.push_back(KAVRI_TRY(live_catalog_add_file(cat, file, rel)));
      if (!lists.empty_dirs.empty()) live_catalog_add_empty_dirs(cat, lists.empty_dirs);
      for (auto& line : lists.skipped) out.skipped.push_back(std::move(line));
    } else {
      // A path offered by itself has no relative path; catalog_path then falls back to the entry's
      // name.
      out.jobs.push_back(KAVRI_TRY(live_catalog_add_file(cat, path, "")));
    }
  }
  return out;
}

namespace {

// Threads that hash one file's chunks side by side.
constexpr unsigned kFileHashThreads = 4;

// Threads hashing catalog files right now, over every scan: a file's helpers take only the
// cores that the scan's own workers leave free.
std::atomic<unsigned> g_hashing_threads{0};

// Counts a hashing thread for as long as the object lives, so every way out of the scope gives the
// place back. Copying is disabled because a copy would subtract one without having added one.
struct CountedHasher {
  CountedHasher() { g_hashing_threads.fetch_add(1); }
  ~CountedHasher() { g_hashing_threads.fetch_sub(1); }
  CountedHasher(const CountedHasher&) = delete;
  CountedHasher& operator=(const CountedHasher&) = delete;
};

// Reads chunk `index` of `src` whole into `buf` (resized to the chunk's length and reused from
// chunk to chunk by one thread). The hashing keeps its buffers to itself: the chunk buffer pool
// stays as the sending leaves it.
Result<void> read_chunk_into(const core::ChunkSource& src, std::uint64_t index, std::vector<std::uint8_t>& buf) {
  const auto& m = src.manifest;
  const auto chunk = static_cast<std::uint64_t>(m.chunk_size);
  const auto offset = index * chunk;
  const auto size = static_cast<std::uint64_t>(m.size);
  // The last chunk may be short: in a 10 MiB file with 4 MiB chunks, index 2 starts at 8 MiB and
  // has 2 MiB. The index must be below the chunk count, or size - offset would wrap around.
  buf.resize(static_cast<std::size_t>(std::min(chunk, size - offset)));
  std::size_t done = 0;
  // A read may deliver fewer bytes than asked for, so it is repeated for the rest. Zero bytes
  // before the buffer is full means that the file now ends early, and has to be an error or the
  // loop would never finish.
  while (done < buf.size()) {
    auto n = src.file->read_at(std::span(buf).subspan(done), offset + done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("short chunk read");
    done += *n;
  }
  return {};
}

// The BLAKE3 hash of the file behind `src`: each chunk's chaining value, the chunks taken in
// order by up to kFileHashThreads threads, merged into the root (a chunk size is a power of
// two, so the chunks are whole subtrees of the file's tree). `note` hears the bytes hashed so
// far, on the calling thread only. A file that shrinks while it is read fails
// ("short chunk read"). The chunks' chaining values are left in `cvs` (none for a file of
// fewer than two chunks, whose root is its plain hash).
template <class Note>
Result<core::Hash32> file_root_on_threads(const core::ChunkSource& src, Note& note,
                                          std::vector<core::ChainingValue>& cvs) {
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(src.manifest.chunk_count, 0));
  const auto chunk = static_cast<std::uint64_t>(src.manifest.chunk_size);
  if (count < 2) {
    if (count == 0) return blake3::hash(blake3::Bytes{});
    std::vector<std::uint8_t> bytes;
    if (auto r = read_chunk_into(src, 0, bytes); !r) return std::unexpected(r.error());
    return blake3::hash(blake3::Bytes(bytes));
  }
  // All slots exist before a thread starts. Each index from `next` goes to one thread, which
  // writes only its own slot, so the vector needs no lock.
  cvs.assign(static_cast<std::size_t>(count), core::ChainingValue{});
  std::atomic<std::uint64_t> next{0}, hashed{0};
  std::atomic<bool> failed{false};
  std::mutex err_m;
  std::optional<Error> err;
  auto work = [&](bool lead) {
    std::optional<CountedHasher> counted;
    // The calling thread is already counted by lead_counted below, so only helpers count
    // themselves.
    if (!lead) counted.emplace();
    std::vector<std::uint8_t> bytes;
    while (!failed.load(std::memory_order_relaxed)) {
      const std::uint64_t i = next.fetch_add(1);
      if (i >= count) return;
      if (auto r = read_chunk_into(src, i, bytes); !r) {
        std::lock_guard lk(err_m);
        // The first error is kept and the flag makes the other threads stop before they take
        // another chunk.
        if (!err) err = r.error();
        failed = true;
        return;
      }
      // The byte offset is part of a chunk's chaining value, so equal chunks at different places
      // in the file give different values.
      cvs[static_cast<std::size_t>(i)] = blake3::subtree_cv(bytes, i * chunk);
      const auto total = hashed.fetch_add(bytes.size()) + bytes.size();
      if (lead) note(total);
    }
  };
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const CountedHasher lead_counted;
  // On 8 cores with 6 threads hashing, 2 cores are free. A file of 5 chunks then gets min(3, 2, 4)
  // = 2 helpers. With no free core the calling thread does all the work.
  const unsigned busy = g_hashing_threads.load();  // this thread among them
  const unsigned free_cores = hw > busy ? hw - busy : 0;
  const auto helpers = std::min<std::uint64_t>({kFileHashThreads - 1, free_cores, count - 1});
  {
    std::vector<std::jthread> scope;  // joined when the scope ends
    for (std::uint64_t k = 0; k < helpers; ++k) {
      try {
        scope.emplace_back(work, false);
      } catch (const std::system_error&) {
        break;  // fewer helpers: the calling thread hashes what is left
      }
    }
    // The calling thread works inside the scope, and the helpers are joined at its end. `err` and
    // `cvs` can therefore be read below without a lock.
    work(true);
  }
  if (err) return std::unexpected(*err);
  return core::root_from_cvs(cvs, src.manifest.chunk_size);
}

}  // namespace

// Looks the entry up, hashes without holding the entries lock, then looks it up again by id,
// because entries may have moved or gone in the meantime. A job whose entry is gone or already
// ready ends quietly.
void hash_catalog_item(const HashJob& job, LiveCatalog& cat) {
  std::shared_ptr<std::atomic<std::int64_t>> progress;
  std::uint64_t recorded = 0;
  std::string rel_path;
  {
    std::lock_guard lk(cat.entries_m);
    auto it = std::find_if(cat.entries.begin(), cat.entries.end(),
                           [&](const CatalogEntry& e) { return entry_id(e) == job.id; });
    if (it == cat.entries.end()) return;
    auto* p = std::get_if<PendingEntry>(&*it);
    if (!p) return;
    progress = p->progress;
    recorded = p->size;
    rel_path = p->rel_path;
  }
  const auto start = SteadyClock::now();
  auto last_note = start;
  const std::uint64_t chunk = chunk_size_for(recorded);

  struct stat st{};
  if (::stat(job.path.c_str(), &st) != 0)
    return hashing_failed(cat, job.id, fmt::format("manifest {}: {}", job.path, std::strerror(errno)));
  const auto len = static_cast<std::uint64_t>(st.st_size);
  core::FileManifest m;
  m.name = base_name(job.path);
  m.rel_path = rel_path;
  m.size = static_cast<std::int64_t>(len);
  m.chunk_size = static_cast<std::int64_t>(chunk);
  m.chunk_count = static_cast<std::int64_t>(chunk_count_for(len, chunk));
  auto source = core::open_file_for_chunks(job.path, m);
  if (!source) return hashing_failed(cat, job.id, fmt::format("manifest {}: {}", job.path, source.error().message));
  auto note = [&](std::uint64_t done) {
    auto now = SteadyClock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    // There is no estimate in the first 0.2 seconds. After that, 250 MB of 1000 MB done in 2
    // seconds is 125 MB per second, so the remaining 750 MB give 6000 ms.
    if (done == 0 || elapsed <= 0.2) return;
    double rate = static_cast<double>(done) / elapsed;
    // A file that has grown past its recorded size would make the unsigned subtraction wrap, so
    // nothing is taken to be left.
    double left = recorded > done ? static_cast<double>(recorded - done) : 0.0;
    progress->store(eta_to_cell(left / rate * 1000.0));
    // The estimate is stored on each call, but subscribers are woken at most every half second,
    // since a bump makes catalog_task send the whole catalog again.
    if (now - last_note >= std::chrono::milliseconds(500)) {
      cat.bump();
      last_note = now;
    }
  };
  std::vector<core::ChainingValue> cvs;
  auto root = file_root_on_threads(*source, note, cvs);
  if (!root) return hashing_failed(cat, job.id, fmt::format("manifest {}: {}", job.path, root.error().message));
  m.root_hash = *root;
  // The source got its manifest before the root was known, so the root has to be set there as
  // well.
  source->manifest.root_hash = *root;
  source->chunk_cvs = std::move(cvs);
  auto shared = std::make_shared<core::ChunkSource>(std::move(*source));
  bool made_ready = false;
  {
    std::lock_guard lk(cat.entries_m);
    auto it = std::find_if(cat.entries.begin(), cat.entries.end(),
                           [&](const CatalogEntry& e) { return entry_id(e) == job.id; });
    // If the entry was removed during the hashing, the result is dropped and the version is left
    // alone.
    if (it != cat.entries.end() && std::holds_alternative<PendingEntry>(*it)) {
      ReadyEntry r;
      r.name = m.name;
      r.rel_path = m.rel_path;
      r.size = len;
      r.chunk_size = chunk;
      r.chunk_count = static_cast<std::uint64_t>(m.chunk_count);
      r.root_hash = *m.root_hash;
      r.source = shared;
      r.id = job.id;
      *it = std::move(r);
      made_ready = true;
    }
  }
  if (made_ready) cat.bump();
}

void hash_catalog_entries(HashQueue& queue, LiveCatalog& cat) {
  while (true) {
    HashJob job;
    {
      // The lock covers only taking the job, so the workers hash side by side. The queue is filled
      // before the first worker starts, so finding it empty means that no more work will come.
      std::lock_guard lk(queue.m);
      if (queue.jobs.empty()) return;
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    hash_catalog_item(job, cat);
  }
}

std::size_t scan_worker_count(std::size_t items, std::size_t available) {
  // hardware_concurrency may return 0 when the number is unknown, and 4 is assumed then. So 3
  // items on 8 cores give 3 workers, and 100 items with an unknown number give 4.
  if (available == 0) available = 4;
  return std::min(items, available);
}

std::size_t run_catalog_scan(std::vector<HashJob> jobs, LiveCatalogPtr cat) {
  if (jobs.empty()) return 0;
  const std::size_t workers = scan_worker_count(jobs.size(), std::thread::hardware_concurrency());
  // The workers hold a reference to this queue, so it must be declared before the scope that joins
  // them.
  HashQueue queue;
  for (auto& j : jobs) queue.jobs.push_back(std::move(j));
  jobs.clear();
  std::size_t started = 0;
  {
    std::vector<std::jthread> scope;  // joined when the scope ends
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        scope.emplace_back([&queue, cat] { hash_catalog_entries(queue, *cat); });
        ++started;
      } catch (const std::system_error& e) {
        // The workers already running empty the queue; this scan ends short of workers.
        runtime::log("catalog", "scan worker did not start: {}", e.what());
        break;
      }
    }
    // If no thread could be started, the calling thread hashes everything itself and the function
    // returns 0. Either way the queue has been worked off by the time it returns.
    if (started == 0) hash_catalog_entries(queue, *cat);
  }
  return started;
}

void start_catalog_scan(std::vector<HashJob> jobs, LiveCatalogPtr cat) {
  if (jobs.empty()) return;
  // The detached thread owns the jobs and shares ownership of the catalog, so the caller may let
  // go of both at once. The lambda is mutable because its captures are moved on.
  std::thread([jobs = std::move(jobs), cat = std::move(cat)]() mutable {
    run_catalog_scan(std::move(jobs), std::move(cat));
  }).detach();
}

}  // namespace kavri::agent
