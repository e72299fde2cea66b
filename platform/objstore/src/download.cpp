/*
 * Fetches an object in parallel ranges into a temporary file beside the target and renames it over
 * the target once the last range is written. store_source makes the reading side: it takes size
 * and version from the first store and deals the ranges out over the stores given.
 * download_to_file creates or claims the part file, then runs one loop fed by a channel, where
 * range tasks post how they ended and a ticker prompts progress reports and the stall check. With
 * a KeptDownload, the part file and its list of finished ranges outlive a failed run, so the next
 * claim fetches just the missing ones.
 */
#include "kavri/objstore/download.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "kavri/runtime/channel.hpp"

namespace kavri::objstore {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Loops because getrandom may be interrupted or give fewer bytes than asked. Each byte becomes two
// digits: the 6 bytes PartFile::create asks for give the 12 characters that part_files_of expects.
Result<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("random: {}", errno_text(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char so that the shift gives 0 to 15: 0xAF becomes "af", where a signed char
  // would index before the table.
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A name's first bytes that fit in `max` without cutting a UTF-8 sequence.
std::string cut_name(const std::string& name, std::size_t max) {
  if (name.size() <= max) return name;
  // name[n] is the first byte left out. While it is a continuation byte the cut falls inside a
  // character, so it moves back: "aé" (3 bytes) cut to 2 becomes "a".
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

}  // namespace

// ---- temporary files ----

Result<PartFile> PartFile::create(const fs::path& target, unsigned mode) {
  // A file name holds at most 255 bytes: a long target name is cut to leave room for the tail.
  constexpr std::size_t kNameMax = 255;
  std::string base = target.filename().string();
  // Only a name already taken leads to another try with a new token; another error from open ends
  // the call at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto token = random_hex(6);
    if (!token) return fail("create {}: {}", target.string(), token.error().message);
    std::string tail = "." + *token + std::string(kPartSuffix);
    // The part file lies in the target's own directory, so that commit() can rename it into place
    // rather than copy it.
    fs::path p = target.parent_path() / (cut_name(base, kNameMax - tail.size()) + tail);
    // O_EXCL makes open fail on an existing name, a symbolic link included, so the file is new and
    // nobody else's data is overwritten.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return PartFile(std::move(p), target, fd);
    if (errno != EEXIST) return fail("create {}: {}", target.string(), errno_text(errno));
  }
  return fail("create {}: {}", target.string(), errno_text(EEXIST));
}

// The source is left with no descriptor and marked committed, so its destructor neither closes the
// file nor removes the name that now belongs to the new object.
PartFile::PartFile(PartFile&& o) noexcept
    : path_(std::move(o.path_)), target_(std::move(o.target_)), fd_(std::exchange(o.fd_, -1)), appended_(o.appended_),
      committed_(std::exchange(o.committed_, true)), removed_(o.removed_) {}

// The file held so far is closed, and removed if uncommitted, before the other is taken over.
// Rebuilding in place relies on the move constructor not throwing.
PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    this->~PartFile();
    new (this) PartFile(std::move(o));
  }
  return *this;
}

// Removes the name but leaves the descriptor open, so a write still in flight lands in the
// unlinked file instead of failing or hitting a reused descriptor.
void PartFile::discard() {
  if (committed_ || removed_ || path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  removed_ = true;
}

// An uncommitted file goes with its last owner. This covers a failed commit() too, which has
// closed the descriptor but left the name.
PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !removed_ && !path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

// Gives the file its full length up front, so the length does not show how much has arrived. Which
// ranges are present is known only from the claim's `have` flags.
Result<void> PartFile::set_size(std::uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail("allocate {}: {}", target_.string(), errno_text(errno));
  return {};
}

// pwrite takes its own offset and leaves the shared file position alone, so ranges can be written
// through one descriptor at once. A short write goes on where it stopped: 4 of 10 bytes written at
// 100 leaves 6 for 104.
Result<void> PartFile::write_at(std::string_view data, std::uint64_t offset) const {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write {}: {}", target_.string(), n == 0 ? "failed to write whole buffer" : errno_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> PartFile::append(std::string_view data) {
  auto w = write_at(data, appended_);
  // The end moves only after the whole piece is written; after a failure the next append starts at
  // the same offset again.
  if (w) appended_ += data.size();
  return w;
}

Result<void> PartFile::rewind() {
  // Truncating, not just starting over at 0, keeps the tail of a longer first attempt out of a
  // shorter second one.
  if (::ftruncate(fd_, 0) != 0) return fail("write {}: {}", target_.string(), errno_text(errno));
  appended_ = 0;
  return {};
}

Result<void> PartFile::commit() {
  if (committed_ || fd_ < 0) return fail("flush {}: the file is closed", target_.string());
  // The descriptor is given up before anything can fail, so a second commit() is refused and the
  // destructor cannot close it twice.
  int fd = std::exchange(fd_, -1);
  // Data is flushed before the rename, so that the target's name is not given to contents that
  // failed to reach the disk. errno is saved at once because close may overwrite it.
  int synced = ::fsync(fd);
  int sync_errno = errno;
  int closed = ::close(fd);
  int close_errno = errno;
  if (synced != 0) return fail("flush {}: {}", target_.string(), errno_text(sync_errno));
  if (closed != 0) return fail("flush {}: {}", target_.string(), errno_text(close_errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return fail("rename {}: {}", target_.string(), errno_text(errno));
  committed_ = true;
  return {};
}

// Device and inode tell whether the path still leads to the open file. lstat does not follow
// links, so a symbolic link put under the name does not pass.
bool PartFile::names_this_file() const {
  if (fd_ < 0 || committed_ || removed_) return false;
  struct stat open_st {}, named_st {};
  if (::fstat(fd_, &open_st) != 0 || ::lstat(path_.c_str(), &named_st) != 0) return false;
  return S_ISREG(named_st.st_mode) && named_st.st_dev == open_st.st_dev && named_st.st_ino == open_st.st_ino;
}

bool PartFile::intact(std::uint64_t size) const {
  struct stat open_st {};
  return names_this_file() && ::fstat(fd_, &open_st) == 0 && static_cast<std::uint64_t>(open_st.st_size) == size;
}

// ---- what a download leaves for the next ----

std::uint64_t KeptDownload::bytes() const {
  std::lock_guard lk(m_);
  return file_ ? bytes_ : 0;
}

fs::path KeptDownload::path() const {
  std::lock_guard lk(m_);
  return file_ ? file_->path() : fs::path();
}

void KeptDownload::discard() {
  std::shared_ptr<PartFile> f;
  {
    std::lock_guard lk(m_);
    // A new lease makes later mark() and release() calls of a download still running do nothing.
    // The file itself is removed below, after the lock is let go.
    ++lease_;
    f = std::move(file_);
    have_.clear();
    bytes_ = 0;
  }
  if (f) f->discard();
}

// Hands out either the kept file with its finished ranges or a new, empty one. Each claim takes a
// new lease, so an earlier claimant can no longer change what is recorded.
Result<KeptDownload::Claim> KeptDownload::claim(const fs::path& target, unsigned mode, std::uint64_t size,
                                                const std::string& version, std::uint64_t range) {
  std::lock_guard lk(m_);
  Claim c;
  c.lease = ++lease_;
  // Only a file of this very version goes on: without a version nothing tells a replaced
  // object of the same size from the one whose ranges are kept.
  if (file_ && !version.empty() && version == version_ && size == size_ && file_->target() == target) {
    if (file_->intact(size)) {
      c.file = file_;
      c.range = range_;
      c.have = have_;
      c.bytes = bytes_;
      return c;
    }
    // Gone or replaced by something else: whatever lies under the name now is not ours. Ours
    // but cut short, or closed by a failed rename: removed.
    if (file_->fd() >= 0 && !file_->names_this_file()) {
      file_->abandon();
    } else {
      file_->discard();
    }
  } else if (file_) {
    file_->discard();
  }
  // Cleared before the new file is made: if that fails, the keeper is empty and not left with a
  // file just given up.
  file_.reset();
  have_.clear();
  bytes_ = 0;
  auto f = PartFile::create(target, mode);
  if (!f) return fail(f.error());
  auto file = std::make_shared<PartFile>(std::move(*f));
  if (auto s = file->set_size(size); !s) return fail(s.error());
  file_ = file;
  size_ = size;
  version_ = version;
  // The range size is stored with the flags, since an index means an offset only together with it.
  // A later claim goes on with this size even if it asks for another.
  range_ = range;
  // Rounded up for a short last range: size 10 in ranges of 4 gives (10 + 3) / 4 = 3 flags; size 0
  // gives none.
  have_.assign(static_cast<std::size_t>((size + range - 1) / range), false);
  c.file = std::move(file);
  c.range = range;
  c.have = have_;
  return c;
}

void KeptDownload::mark(std::uint64_t lease, std::size_t index, std::uint64_t length) {
  std::lock_guard lk(m_);
  // A stale lease is ignored, and so is a range already marked, so that its length is counted
  // once.
  if (lease != lease_ || index >= have_.size() || have_[index]) return;
  have_[index] = true;
  bytes_ += length;
}

// Drops the keeper's hold without removing the file by name; if it was not committed, the PartFile
// destructor does that when the last holder lets go.
void KeptDownload::release(std::uint64_t lease) {
  std::lock_guard lk(m_);
  if (lease != lease_) return;
  file_.reset();
  have_.clear();
  bytes_ = 0;
}

bool is_part_file_name(std::string_view name) { return name.ends_with(kPartSuffix); }

// Finds names of the form create() builds: the target's name, a dot, 12 hex digits and the suffix.
// A directory that cannot be read ends the search with what was found so far.
std::vector<fs::path> part_files_of(const fs::path& target) {
  std::vector<fs::path> out;
  constexpr std::size_t kToken = 12;
  std::string base = target.filename().string();
  std::error_code ec;
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_part_file_name(name) || name.size() < kToken + 1 + kPartSuffix.size()) continue;
    // The length test above keeps these subtractions from wrapping below zero.
    std::string head = name.substr(0, name.size() - kPartSuffix.size() - kToken - 1);
    std::string token = name.substr(head.size() + 1, kToken);
    bool hex = name[head.size()] == '.' && token.find_first_not_of("0123456789abcdef") == std::string::npos;
    // The head need only be a beginning of the target's name, because create() cuts long names to
    // fit.
    if (hex && !head.empty() && base.starts_with(head)) out.push_back(it->path());
  }
  return out;
}

// ---- the download road ----

namespace {

struct RangeDone {
  std::size_t index = 0;
  Result<void> result;
};
struct Tick {};
using Event = std::variant<RangeDone, Tick>;

// Posts one RangeDone on each of its ends, failed, short or whole; the loop in download_to_file
// counts on that to know what is in flight.
Task<void> fetch_one(RangeSource src, std::size_t index, GetRange r, ByteCounter arrived, std::shared_ptr<PartFile> file,
                     runtime::Sender<Event> tx) {
  // Each piece goes to its offset as it arrives (on the blocking pool), so the range is never
  // held whole. Bytes written by an attempt that then failed
  // are written again by the next; only a range that came whole counts as on disk.
  RangeWriter write = [file, at = r.offset, length = r.length](std::uint64_t off, std::string_view bytes) -> Result<void> {
    // Compared as length - off, after off is known to be no larger, so the sum cannot overflow. A
    // range can thus never write into its neighbour.
    if (off > length || bytes.size() > length - off) return fail("write {}: more bytes than the range", file->target().string());
    return file->write_at(bytes, at + off);
  };
  auto got = co_await src.fetch(index, r, src.version, arrived, std::move(write));
  if (!got) {
    (void)tx.try_send(RangeDone{index, fail(got.error())});
    co_return;
  }
  if (*got != r.length) {
    (void)tx.try_send(RangeDone{index, fail("get range {}-{}: the store sent {} bytes of {}", r.offset, r.offset + r.length - 1,
                                            *got, r.length)});
    co_return;
  }
  (void)tx.try_send(RangeDone{index, Result<void>{}});
}

Task<void> ticker(std::chrono::milliseconds every, runtime::Sender<Event> tx) {
  while (true) {
    co_await runtime::sleep(every);
    if (!tx.try_send(Tick{})) co_return;
  }
}

// Aborts the range tasks and the ticker however download_to_file ends. It is declared after the
// Discard guard there, so it is destroyed first and the tasks are told to stop before the file is
// removed.
struct Running {
  std::vector<runtime::JoinHandle<void>> handles;
  ~Running() {
    for (auto& h : handles) h.abort();
  }
};

}  // namespace

Task<Result<void>> download_to_file(RangeSource source, fs::path target, DownloadOptions opt) {
  const std::uint64_t size = source.size;
  auto now = opt.now ? opt.now : [] { return std::chrono::steady_clock::now(); };
  if (target.has_parent_path() && !target.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) co_return fail("create {}: {}", target.parent_path().string(), ec.message());
  }
  // At least 1, since the range count is found by dividing by it.
  const std::uint64_t wanted_range = std::max<std::uint64_t>(opt.range_size, 1);
  auto prepare = [target, size, mode = opt.mode, keep = opt.keep, version = source.version,
                  wanted_range]() -> Result<KeptDownload::Claim> {
    if (keep) return keep->claim(target, mode, size, version, wanted_range);
    auto f = PartFile::create(target, mode);
    if (!f) return fail(f.error());
    KeptDownload::Claim c;
    c.file = std::make_shared<PartFile>(std::move(*f));
    if (auto s = c.file->set_size(size); !s) return fail(s.error());
    c.range = wanted_range;
    c.have.assign(static_cast<std::size_t>((size + wanted_range - 1) / wanted_range), false);
    return c;
  };
  // Creating and sizing the file are blocking calls, so they run on the blocking pool, away from
  // the coroutine's executor.
  auto claimed = co_await runtime::spawn_blocking(std::move(prepare));
  if (!claimed) co_return fail(claimed.error());
  auto file = claimed->file;
  // A download that fails or is dropped takes its file away at once, though ranges still in
  // flight may write to it a moment longer; one that keeps its file leaves it to its keeper.
  struct Discard {
    std::shared_ptr<PartFile> f;
    bool keep;
    ~Discard() {
      if (!keep) f->discard();
    }
  } discard{file, static_cast<bool>(opt.keep)};

  // Taken from the claim, not from the options: a kept file's flags fit only the range size it was
  // begun with.
  const std::uint64_t range = claimed->range;
  const std::size_t count = static_cast<std::size_t>((size + range - 1) / range);
  const std::size_t limit = std::max<std::uint32_t>(opt.parallelism, 1);
  std::vector<ByteCounter> arrived(count);
  std::uint64_t on_disk = claimed->bytes;  // bytes of the ranges written, the kept ones first
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < count; ++i)
    if (i >= claimed->have.size() || !claimed->have[i]) missing.push_back(i);
  // The last range takes what is left: size 10 in ranges of 4 gives lengths 4, 4 and 2.
  auto length_of = [&](std::size_t i) { return std::min(range, size - i * range); };
  // Finished ranges count through on_disk, running ones through their counters. The total can
  // fall, as a failed attempt takes its bytes back.
  auto received = [&] {
    std::uint64_t t = on_disk;
    for (std::size_t i = 0; i < count; ++i)
      if (arrived[i]) t += std::min(arrived[i]->load(), length_of(i));
    return std::min(t, size);
  };
  if (on_disk > 0 && opt.progress) opt.progress(on_disk, size);
  // What on_bytes was told of each range so far.
  std::vector<std::uint64_t> reported(opt.on_bytes ? count : 0, 0);
  auto report = [&](std::size_t i, std::uint64_t now_at) {
    if (!opt.on_bytes || now_at == reported[i]) return;
    // Sent as a signed difference: a range reported at 700 whose attempt failed and now stands at
    // 200 gives -500.
    opt.on_bytes(i, static_cast<std::int64_t>(now_at) - static_cast<std::int64_t>(reported[i]));
    reported[i] = now_at;
  };

  auto [tx, rx] = runtime::unbounded_channel<Event>();
  auto ex = co_await boost::asio::this_coro::executor;
  Running running;
  if (!missing.empty()) running.handles.push_back(runtime::spawn(ex, ticker(opt.tick, tx)));
  // Arrivals over the last window, to tell a trickle from a slow but living transfer.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> seen;
  const auto started = now();
  std::size_t next = 0, in_flight = 0, finished = 0;
  while (finished < missing.size()) {
    while (next < missing.size() && in_flight < limit) {
      std::size_t i = missing[next++];
      arrived[i] = std::make_shared<std::atomic<std::uint64_t>>(0);
      GetRange r{static_cast<std::uint64_t>(i) * range, length_of(i)};
      running.handles.push_back(runtime::spawn(ex, fetch_one(source, i, r, arrived[i], file, tx)));
      ++in_flight;
    }
    auto ev = co_await rx.recv();
    if (!ev) co_return fail(ev.error());
    if (std::holds_alternative<Tick>(*ev)) {
      if (opt.on_bytes)
        for (std::size_t i = 0; i < count; ++i)
          if (arrived[i]) report(i, std::min(arrived[i]->load(), length_of(i)));
      std::uint64_t got = received();
      if (opt.progress) opt.progress(got, size);
      auto t = now();
      // Older samples are dropped until the front is the newest one at least a window old. With
      // samples every 10 s and a window of 30 s, at 50 s the front is the one from 20 s, and the
      // bytes gained since then are held against min_bytes.
      seen.emplace_back(t, got);
      while (seen.size() > 1 && seen[1].first <= t - opt.window) seen.pop_front();
      if (t - started >= opt.window && seen.front().first <= t - opt.window && got - seen.front().second < opt.min_bytes)
        co_return fail("download stalled: less than {} bytes in {} s", opt.min_bytes,
                       std::chrono::duration_cast<std::chrono::seconds>(opt.window).count());
      continue;
    }
    auto& done = std::get<RangeDone>(*ev);
    // Retries belong to the source's fetch, so one failed range ends the whole download. Its
    // reported bytes are taken back first.
    if (!done.result) {
      report(done.index, 0);
      co_return fail(done.result.error());
    }
    report(done.index, length_of(done.index));
    --in_flight;
    ++finished;
    on_disk += length_of(done.index);
    // Its bytes are in on_disk now; keeping the counter would make received() count them twice.
    arrived[done.index].reset();
    if (opt.keep) opt.keep->mark(claimed->lease, done.index, length_of(done.index));
    if (opt.range_done) opt.range_done(done.index, length_of(done.index));
    if (opt.progress) opt.progress(received(), size);
  }
  // Reached only when no range is left to write, so no write can meet the closed descriptor.
  auto commit = [file]() { return file->commit(); };
  auto c = co_await runtime::spawn_blocking(std::move(commit));
  // Renamed, or closed for good by a failed flush or rename: nothing to go on from.
  if (opt.keep) opt.keep->release(claimed->lease);
  if (!c) co_return fail(c.error());
  if (opt.progress) opt.progress(size, size);
  co_return Result<void>{};
}

namespace {

// Parameters are taken by value because the coroutine can outlive the call that made it. An empty
// version sends no condition, so the read is then not pinned to a version.
Task<Result<std::uint64_t>> store_range(StorePtr store, Path path, GetRange r, std::string version, ByteCounter arrived,
                                        RangeWriter write) {
  r.arrived = std::move(arrived);
  std::optional<std::string> if_match;
  if (!version.empty()) if_match = std::move(version);
  co_return co_await store->read_range(std::move(path), r, std::move(if_match), std::move(write));
}

}  // namespace

// Only the first store is asked for size and version; the other stores are read on the strength of
// its answer, each range carrying that version.
Task<Result<RangeSource>> store_source(std::vector<StorePtr> stores, Path path) {
  if (stores.empty()) co_return fail("download {}: no store", path.str());
  auto meta = co_await stores[0]->head(path);
  if (!meta) co_return fail(meta.error());
  RangeSource src;
  src.size = meta->size;
  src.version = meta->etag;
  src.fetch = [stores = std::move(stores), path](std::size_t index, GetRange r, std::string version, ByteCounter arrived,
                                                 RangeWriter write) {
    // Ranges go round the stores by index: with three stores, ranges 0, 3 and 6 go to the first.
    return store_range(stores[index % stores.size()], path, r, std::move(version), std::move(arrived), std::move(write));
  };
  co_return src;
}

}  // namespace kavri::objstore
