// Resume journal: sidecar JSON with a keyed-BLAKE3 mac over the have-bitmap, written by
// tmp + fsync + rename inside the destination folder, always relative to its open descriptor.
#include "kavri/agent/resume.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "kavri/blake3/blake3.hpp"
#include "kavri/core/os_error.hpp"
#include "kavri/core/proto_json.hpp"
#include "kavri/runtime/log.hpp"

namespace kavri::agent {

// A negative descriptor means nothing is owned.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// Names are later resolved against this descriptor, so they stay in the same folder even if its
// path is renamed. The handle is shared and closes with its last owner.
Result<DirHandle> open_dir(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(core::errno_error(errno).context(fmt::format("open dir {}", path.string())));
  return std::make_shared<const UniqueFd>(fd);
}

// Bits run from the high end of each byte, and the spare low bits of the last byte must be zero.
// For n = 10 that is 2 bytes with mask 0x3F: a last byte of 0xC0 passes, 0xE0 does not. An empty
// bitmap passes for any n and means no chunks.
bool have_bitmap_is_canonical(std::span<const std::uint8_t> bitmap, std::int64_t n) {
  if (bitmap.empty()) return true;
  if (n <= 0) return false;
  const std::uint64_t want = (static_cast<std::uint64_t>(n) + 7) / 8;
  if (bitmap.size() != want) return false;
  const unsigned tail = static_cast<unsigned>(n % 8);
  if (tail == 0) return true;
  const std::uint8_t low_mask = static_cast<std::uint8_t>(0xFFu >> tail);
  return (bitmap.back() & low_mask) == 0;
}

// Marks between two sidecar writes, about 64 MiB of data: 64 for chunks of 1 MiB, 1 for chunks
// above 64 MiB. Chunks of 4 KiB would give 16384 and are capped at 8192. A chunk size of zero or
// less is treated as 1, which avoids a division by zero.
std::int64_t mark_threshold(std::int64_t chunk_size) {
  if (chunk_size > 67108864) return 1;
  std::int64_t t = 67108864 / std::max<std::int64_t>(chunk_size, 1);
  return std::min<std::int64_t>(8192, std::max<std::int64_t>(t, 1));
}

// A file that is already gone counts as success. A symlink is itself removed, not its target.
Result<void> remove_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(core::errno_error(errno));
}

// The same, relative to an open folder; `dir` must not be null.
Result<void> remove_if_exists(const DirHandle& dir, const std::string& name) {
  if (::unlinkat(dir->get(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return fail(core::errno_error(errno));
}

// Opens first and then checks the descriptor, so the entry judged is the one that was opened.
// O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW refuses a symlink as the last
// part of the name. `shown` is used only in messages.
Result<UniqueFd> open_regular_at(int dirfd, const std::string& name, int flags, const std::filesystem::path& shown,
                                 unsigned mode) {
  const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  struct stat st {};
  if (fd < 0) {
    // Saved because fstatat may overwrite errno.
    const int e = errno;
    // A FIFO opened for writing with no reader fails (ENXIO), a folder opened for writing
    // fails (EISDIR): what is there says why.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("refusing to follow a symlink in the destination: {}", shown.string());
      if (!S_ISREG(st.st_mode))
        return fail("refusing a destination entry that is not a regular file: {}", shown.string());
    }
    // Reached when the entry changed or vanished between the open and the look at it.
    if (e == ELOOP) return fail("refusing to follow a symlink in the destination: {}", shown.string());
    return fail(core::errno_error(e));
  }
  // Closes the descriptor on each failure below.
  UniqueFd owner(fd);
  if (::fstat(fd, &st) != 0) return fail(core::errno_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("refusing a destination entry that is not a regular file: {}", shown.string());
  // Non-blocking mode was wanted for the open alone; callers get a descriptor with ordinary reads
  // and writes.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(core::errno_error(errno));
  return owner;
}

// A look at the path alone, which opens nothing; a missing path passes.
Result<void> refuse_symlink(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail("refusing to follow a symlink in the destination: {}", path.string());
  return {};
}

namespace {

// Values as read from a sidecar. They count only once check_stored has returned kResume.
struct Stored {
  std::int64_t size = 0, chunk_size = 0, chunk_count = 0;
  core::Hash32 root{};
  core::Bytes bitmap, mac_key;
  core::Hash32 mac{};
};

// The sidecar's text; none when it is missing, unreadable or not a regular file (a FIFO there
// would otherwise hold the open for good).
std::optional<std::string> read_small_file(int dirfd, const std::string& name) {
  auto opened = open_regular_at(dirfd, name, O_RDONLY, name);
  if (!opened) return std::nullopt;
  const int fd = opened->get();
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    // A signal broke the read off before any data came, so it is simply repeated.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
    if (out.size() > (64u << 20)) return std::nullopt;  // no journal is this large
  }
  return out;
}

// Reads one of the eight values, by its position in the writer's order.
bool read_field(core::JsonReader& r, int which, Stored& s) {
  auto uint_field = [&](std::int64_t& out) {
    auto v = r.read_i64();
    if (!v || *v < 0) return false;
    out = *v;
    return true;
  };
  auto hex_field = [&](core::Hash32& out) {
    auto t = r.read_string();
    if (!t) return false;
    auto h = core::parse_hash_hex(*t);
    if (!h) return false;
    out = *h;
    return true;
  };
  auto b64_field = [&](core::Bytes& out) {
    auto t = r.read_string();
    if (!t) return false;
    // An empty string is an empty byte list, which is how a file without chunks stores its bitmap.
    if (t->empty()) { out.clear(); return true; }
    auto b = core::decode_base64(*t);
    if (!b) return false;
    out = std::move(*b);
    return true;
  };
  switch (which) {
    case 0: return r.read_string().has_value();  // name: read, not compared
    case 1: return uint_field(s.size);
    case 2: return uint_field(s.chunk_size);
    case 3: return uint_field(s.chunk_count);
    case 4: return hex_field(s.root);
    case 5: return b64_field(s.bitmap);
    case 6: return b64_field(s.mac_key);
    case 7: return hex_field(s.mac);
  }
  return false;
}

// The order must match the cases in read_field: the object form looks up its case by index here,
// and the array form uses the position directly.
constexpr const char* kKeys[8] = {"name", "size", "chunkSize", "chunkCount",
                                  "rootHash", "haveBitmap", "macKey", "mac"};

// Accepts an array of exactly eight values in the writer's order, or an object with the keys in
// any order. Unknown keys are skipped, but a missing or repeated key or a bad value rejects the
// whole text, so no half-filled Stored gets out.
std::optional<Stored> parse_sidecar(const std::string& text) {
  core::JsonReader r{core::ByteView(text)};
  Stored s;
  if (r.peek() == core::JsonKind::Array) {
    if (!r.begin_array()) return std::nullopt;
    for (int i = 0; i < 8; ++i) {
      auto more = r.next_element();
      if (!more || !*more || !read_field(r, i, s)) return std::nullopt;
    }
    // A ninth element rejects the array.
    auto more = r.next_element();
    if (!more || *more) return std::nullopt;
  } else {
    if (!r.begin_object()) return std::nullopt;
    bool seen[8] = {};
    std::string key;
    for (;;) {
      auto more = r.next_member(key);
      if (!more) return std::nullopt;
      if (!*more) break;
      int which = -1;
      for (int i = 0; i < 8; ++i)
        if (key == kKeys[i]) which = i;
      if (which < 0) {
        if (!r.skip_value()) return std::nullopt;
        continue;
      }
      // Otherwise the later of two values would silently win.
      if (seen[which]) return std::nullopt;
      seen[which] = true;
      if (!read_field(r, which, s)) return std::nullopt;
    }
    for (bool b : seen)
      if (!b) return std::nullopt;
  }
  // Text after the closing bracket rejects the sidecar too.
  if (!r.finish()) return std::nullopt;
  return s;
}

// Looks at every byte even after a difference, so the time taken does not show where the first one
// lies.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

// kFresh and kStale both restart the file from zero; kStale marks the same content cut into
// another number of chunks, which load_resume_journal logs as a warning.
enum class Verdict { kResume, kFresh, kStale };

// Decides whether a stored journal fits this manifest. Size and root hash come first, since with
// other content the remaining fields mean nothing.
Verdict check_stored(const std::optional<Stored>& s, const core::FileManifest& m) {
  if (!s || !m.root_hash) return Verdict::kFresh;
  if (s->size != m.size || !ct_equal(s->root, *m.root_hash)) return Verdict::kFresh;
  // Must precede the bitmap check: a bitmap for 1000 chunks has the wrong length for 500 and would
  // end as kFresh, without the warning.
  if (s->chunk_count != m.chunk_count) return Verdict::kStale;
  if (!have_bitmap_is_canonical(s->bitmap, m.chunk_count)) return Verdict::kFresh;
  // The copy below reads exactly 32 bytes.
  if (s->mac_key.size() != 32) return Verdict::kFresh;
  blake3::Key key;
  std::memcpy(key.data(), s->mac_key.data(), 32);
  // The mac covers the bitmap bytes alone, so a flipped bit that would claim a chunk not on disk
  // makes the journal start fresh.
  auto mac = blake3::keyed_hash(key, s->bitmap);
  if (!ct_equal(mac, s->mac)) return Verdict::kFresh;
  return Verdict::kResume;
}

// Rounds up to whole bytes: 8 chunks take 1 byte, 9 take 2.
std::int64_t bitmap_bytes(std::int64_t n) { return n <= 0 ? 0 : (n + 7) / 8; }

}  // namespace

// True only for a sidecar that load_resume_journal would resume from; an unreadable or malformed
// one gives false.
bool sidecar_belongs_to(const DirHandle& dir, const std::string& name, const core::FileManifest& m) {
  auto text = read_small_file(dir->get(), name);
  if (!text) return false;
  return check_stored(parse_sidecar(*text), m) == Verdict::kResume;
}

bool sidecar_is_complete(const DirHandle& dir, const std::string& name, const core::FileManifest& m) {
  auto text = read_small_file(dir->get(), name);
  if (!text) return false;
  auto stored = parse_sidecar(*text);
  if (check_stored(stored, m) != Verdict::kResume) return false;
  const std::int64_t n = std::max<std::int64_t>(m.chunk_count, 0);
  if (n == 0) return true;
  // check_stored lets an empty bitmap through for any count; here it means the file is not
  // complete.
  if (static_cast<std::int64_t>(stored->bitmap.size()) != bitmap_bytes(n)) return false;
  std::int64_t have = 0;
  // Counting whole bytes is exact because check_stored has required the spare bits to be zero.
  for (auto b : stored->bitmap) have += std::popcount(b);
  return have == n;
}

// Leaves bitmap, key and counters unset; load_resume_journal fills them before the journal is
// used.
ResumeJournal::ResumeJournal(DirHandle dir, std::string sidecar_name,
                             std::filesystem::path display_path, core::FileManifest manifest)
    : dir_(std::move(dir)),
      name_(std::move(sidecar_name)),
      display_path_(std::move(display_path)),
      manifest_(std::move(manifest)),
      now_([] { return Clock::now(); }) {}

// Always returns a usable journal: a sidecar that does not fit only means starting from zero. With
// a null `dir` the marks live in memory and each attempt to write the sidecar returns an error.
std::shared_ptr<ResumeJournal> load_resume_journal(DirHandle dir, std::string name,
                                                   std::filesystem::path display_path,
                                                   const core::FileManifest& m) {
  auto j = std::make_shared<ResumeJournal>(dir, name, display_path, m);
  const std::int64_t n = std::max<std::int64_t>(m.chunk_count, 0);
  j->bitmap_.assign(static_cast<std::size_t>(bitmap_bytes(n)), 0);
  std::optional<Stored> stored;
  if (dir) {
    if (auto text = read_small_file(dir->get(), name)) stored = parse_sidecar(*text);
  }
  Verdict v = check_stored(stored, m);
  if (v == Verdict::kStale) {
    runtime::log_warn("receiver",
                      "stale resume journal for {}: journaled at {} chunks, this attempt's manifest has {} "
                      "({}-byte chunks) — restarting the file from zero",
                      m.name, stored->chunk_count, m.chunk_count, m.chunk_size);
  }
  if (v == Verdict::kResume) {
    // The stored bitmap is either empty, which leaves all bits zero, or exactly as long as the
    // target.
    std::copy(stored->bitmap.begin(), stored->bitmap.end(), j->bitmap_.begin());
    std::memcpy(j->mac_key_.data(), stored->mac_key.data(), 32);
  } else {
    // getrandom may deliver fewer bytes than asked for or be interrupted, so it is called until
    // the key is full.
    std::size_t got = 0;
    while (got < j->mac_key_.size()) {
      ssize_t r = ::getrandom(j->mac_key_.data() + got, j->mac_key_.size() - got, 0);
      if (r > 0) got += static_cast<std::size_t>(r);
      else if (errno != EINTR) std::abort();  // no secure randomness: nothing sane to do
    }
  }
  // Counted from the bits rather than stored, so have_ starts in step with the bitmap.
  std::int64_t have = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (j->bitmap_[static_cast<std::size_t>(i / 8)] & (0x80u >> (i % 8))) ++have;
  j->have_ = have;
  j->threshold_ = mark_threshold(m.chunk_size);
  j->last_flush_ = j->now_();
  return j;
}

// A folder that cannot be opened is no error here: the journal gets a null handle and
// write_sidecar reports it. A bare file name means the current folder.
std::shared_ptr<ResumeJournal> load_resume_journal(const std::filesystem::path& sidecar,
                                                   const core::FileManifest& m) {
  auto parent = sidecar.parent_path();
  auto dir = open_dir(parent.empty() ? std::filesystem::path(".") : parent);
  return load_resume_journal(dir ? *dir : DirHandle{}, sidecar.filename().string(), sidecar, m);
}

// An index outside the file is simply not marked. Chunk 10 is byte 1, mask 0x80 >> 2 = 0x20.
bool ResumeJournal::is_marked(std::int64_t i) const {
  std::lock_guard lk(state_mu_);
  if (i < 0 || i >= manifest_.chunk_count) return false;
  return bitmap_[static_cast<std::size_t>(i / 8)] & (0x80u >> (i % 8));
}

// Sets the bit in memory at once and writes the sidecar only now and then. The copy is written
// after state_mu_ is released, so readers do not wait for the disk. An error after the range check
// concerns that write; the bit stays set.
Result<void> ResumeJournal::mark(std::int64_t i) {
  core::Bytes copy;
  {
    std::lock_guard lk(state_mu_);
    if (i < 0 || i >= manifest_.chunk_count) return fail("resume: mark index out of range");
    auto& byte = bitmap_[static_cast<std::size_t>(i / 8)];
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
    // A repeated mark must not raise have_, or complete() would be true too early.
    if (byte & mask) return {};
    byte |= mask;
    ++have_;
    ++marks_since_flush_;
    auto now = now_();
    // Writes when either limit is reached: with 1 MiB chunks at the 64th mark, or at the first
    // mark 5 s or more after the last flush. No timer runs, so without further marks the rest
    // waits for flush().
    if (marks_since_flush_ < threshold_ && now - last_flush_ < std::chrono::seconds(5)) return {};
    marks_since_flush_ = 0;
    last_flush_ = now;
    copy = bitmap_;
  }
  return write_sidecar(copy);
}

std::int64_t ResumeJournal::have_count() const {
  std::lock_guard lk(state_mu_);
  return have_;
}

// Empty when nothing is marked, so callers need not send or compare a bitmap of zeros.
std::optional<core::Bytes> ResumeJournal::snapshot() const {
  std::lock_guard lk(state_mu_);
  if (have_ == 0) return std::nullopt;
  return bitmap_;
}

// A file without chunks is complete from the start.
bool ResumeJournal::complete() const {
  std::lock_guard lk(state_mu_);
  return have_ == std::max<std::int64_t>(manifest_.chunk_count, 0);
}

// Restarts both flush limits and hands back a copy, so the write that follows runs without
// state_mu_.
core::Bytes ResumeJournal::start_flush() {
  std::lock_guard lk(state_mu_);
  marks_since_flush_ = 0;
  last_flush_ = now_();
  return bitmap_;
}

Result<void> ResumeJournal::flush() { return write_sidecar(start_flush()); }

// Still syncs to disk but leaves the pre-write hook out.
Result<void> ResumeJournal::flush_synced() { return write_sidecar(start_flush(), true, false); }

// Takes writer_mu_ because write_sidecar calls the hook under it. For the same reason the hook
// must not call back into methods that write this journal.
void ResumeJournal::set_pre_write_hook(Hook hook) {
  std::lock_guard lk(writer_mu_);
  hook_ = std::move(hook);
}

// The function is called with state_mu_ held, so it must not use this journal.
void ResumeJournal::set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lk(state_mu_);
  now_ = std::move(now);
}

// Puts a first sidecar in place without fsync or hook, and leaves the flush limits alone.
Result<void> ResumeJournal::create_sidecar() {
  core::Bytes copy;
  {
    std::lock_guard lk(state_mu_);
    copy = bitmap_;
  }
  return write_sidecar(copy, false);
}

// Waits for a write in progress; later writes return success and do nothing, so a sidecar removed
// after this call does not come back.
void ResumeJournal::retire() {
  std::lock_guard lk(writer_mu_);
  retired_ = true;
}

Result<void> ResumeJournal::write_sidecar(const core::Bytes& bitmap) { return write_sidecar(bitmap, true); }

// Replaces the sidecar as a whole: a temporary file is written, synced if `durable`, then renamed
// over the old one. Until the rename each failure leaves the old sidecar as it was.
Result<void> ResumeJournal::write_sidecar(const core::Bytes& bitmap, bool durable, bool hook) {
  std::lock_guard lk(writer_mu_);
  if (retired_) return {};
  // Runs before anything is written, and its error ends the write, so the new bitmap is not
  // recorded if the hook fails.
  if (durable && hook && hook_) KAVRI_TRY(hook_());
  if (!dir_) return fail("open dir {}: not available", display_path_.parent_path().string());
  const auto mac = blake3::keyed_hash(mac_key_, bitmap);
  core::JsonWriter w;
  w.begin_object();
  w.key("name"); w.string(manifest_.name);
  w.key("size"); w.i64(manifest_.size);
  w.key("chunkSize"); w.i64(manifest_.chunk_size);
  w.key("chunkCount"); w.i64(manifest_.chunk_count);
  // Without a root hash a value of full length still goes in, so the sidecar parses; check_stored
  // does not resume such a manifest.
  w.key("rootHash"); w.string(manifest_.root_hash ? core::hash_hex(*manifest_.root_hash) : std::string(64, '0'));
  w.key("haveBitmap"); w.string(core::encode_base64(bitmap));
  w.key("macKey"); w.string(core::encode_base64(core::Bytes(mac_key_.begin(), mac_key_.end())));
  w.key("mac"); w.string(core::hash_hex(mac));
  w.end_object();
  const std::string& body = w.str();

  // The name is fixed, so writer_mu_ is what keeps two writes of this journal from mixing in it.
  // O_TRUNC clears what an interrupted write left behind.
  const std::string tmp = name_ + ".tmp";
  const int dfd = dir_->get();
  auto opened = open_regular_at(dfd, tmp, O_WRONLY | O_CREAT | O_TRUNC, display_path_.string() + ".tmp");
  if (!opened) return fail(std::move(opened.error()));
  UniqueFd owner(std::move(*opened));
  const int fd = owner.get();
  // Closes and removes the temporary file before passing the error on.
  auto cleanup_fail = [&](Error e) -> Result<void> {
    owner = UniqueFd();
    ::unlinkat(dfd, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  std::size_t off = 0;
  // write() may take only part of the buffer, so it continues from the offset reached.
  while (off < body.size()) {
    ssize_t r = ::write(fd, body.data() + off, body.size() - off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return cleanup_fail(core::errno_error(errno));
    if (r == 0) return cleanup_fail(Error("failed to write whole buffer"));
    off += static_cast<std::size_t>(r);
  }
  // Must come before the rename: otherwise a power loss could leave the final name on a file whose
  // contents never reached the disk.
  if (durable && ::fsync(fd) != 0) return cleanup_fail(core::errno_error(errno));
  owner = UniqueFd();
  // A rename within one folder is atomic, so a reader finds either the old sidecar or the full new
  // one.
  if (::renameat(dfd, tmp.c_str(), dfd, name_.c_str()) != 0) return cleanup_fail(core::errno_error(errno));
  return {};
}

}  // namespace kavri::agent
