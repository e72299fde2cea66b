// File sink over one destination folder. Every folder on the way to a destination is opened
// with openat(O_NOFOLLOW | O_DIRECTORY) relative to the one before it, and files with
// O_NOFOLLOW, so a symbolic link swapped in after a check is never followed.
#include "kavri/agent/sink.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavri/blake3/blake3.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/core/os_error.hpp"

namespace fs = std::filesystem;

namespace kavri::agent {

namespace {

// The names a destination may need beside it. They are claimed and checked together with the
// destination name itself.
const char* kSuffixes[3] = {kPartialSuffix, kJournalSuffix, ".kavri-resume.tmp"};

constexpr std::size_t kNameMax = 255;  // bytes in one file name
// Must equal the length of the longest entry in kSuffixes, or sibling_name() could build names
// above kNameMax.
constexpr std::size_t kLongestSuffix = 17;  // ".kavri-resume.tmp"

// The longest prefix of `text` of at most `n` bytes that ends on a character boundary.
std::string utf8_prefix(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  // Steps back over continuation bytes. Cutting "aé" (3 bytes) at 2 would split the second
  // character, so the cut moves to 1 and "a" is left.
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The joined text is also the key of reservations_ and finished_, so every lookup has to build it
// through this function.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// A link counts as existing even when its target is gone. Any failure of the call reads as absent,
// and `*st` is then all zeros.
bool exists_nofollow(int dirfd, const std::string& name, struct stat* st = nullptr) {
  struct stat s {};
  bool ok = ::fstatat(dirfd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0;
  if (st) *st = s;
  return ok;
}

// Joins first and splits again, so a component that itself contains a slash is checked as the
// several components it really stands for. The result has at least one component, which callers
// rely on.
Result<std::vector<std::string>> validate(const RelPath& rel) {
  const std::string key = join(rel);
  if (key.find('/') == std::string::npos) {
    if (!core::is_safe_file_name(key)) return fail("bad_manifest: invalid file name");
    return std::vector<std::string>{key};
  }
  auto parts = core::split_rel_path(key);
  if (!parts || parts->empty()) return fail("bad_manifest: invalid relative path");
  return std::vector<std::string>(parts->begin(), parts->end());
}

// Opens one existing folder below `dir` without following a link.
Result<UniqueFd> open_child_dir(int dir, const std::string& name, const fs::path& shown) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  // Saved at once because the fstatat() below may overwrite errno.
  const int e = errno;
  struct stat st {};
  // The open has already failed; this second look only chooses a clearer message for a link or a
  // file standing in the way.
  if (exists_nofollow(dir, name, &st)) {
    if (S_ISLNK(st.st_mode))
      return fail("bad_manifest: refusing to follow a symlink in the destination: {}", shown.string());
    if (!S_ISDIR(st.st_mode))
      return fail("bad_manifest: destination component exists and is not a directory: {}", shown.string());
  }
  // A missing folder gets its own error kind because ensure_dest_dirs() reacts to it by creating
  // the folder.
  if (e == ENOENT) return fail(ErrorKind::kNotFound, "ENOENT");
  return fail(core::errno_error(e).context(fmt::format("open dir {}", shown.string())));
}

// Keeps the nanoseconds, so two changes within the same second can still be told apart: 2 s and 5
// ns become 2000000005.
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// "a.tar.gz" splits into "a.tar" and ".gz". A name whose only dot comes first, such as ".profile",
// is all stem, so a collision number goes at its end.
std::pair<std::string, std::string> split_stem(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

// Falls back to the plain name when there is no relative path. Nothing is checked here: "a//b"
// yields an empty middle component, and validate() is the place where paths are judged.
RelPath rel_path_of(const core::FileManifest& m) {
  if (m.rel_path.empty()) return {m.name};
  RelPath out;
  std::string cur;
  for (char c : m.rel_path) {
    if (c == '/') { out.push_back(cur); cur.clear(); }
    else cur += c;
  }
  out.push_back(cur);
  return out;
}

std::string file_identity(const RelPath& rel, const core::Hash32& root) {
  blake3::Hasher h;
  for (const auto& c : rel) {
    h.update(std::string_view(c));
    // A zero byte closes each component, so {"ab", "c"} and {"a", "bc"} give different identities.
    const std::uint8_t zero = 0;
    h.update(blake3::Bytes(&zero, 1));
  }
  h.update(blake3::Bytes(root.data(), root.size()));
  return core::hash_hex(h.finalize());
}

std::string sibling_name(const std::string& leaf, std::string_view suffix) {
  // The longest suffix is counted whichever one is asked for, so all siblings of a name share the
  // same base. Names of up to 238 bytes (255 - 17) are kept whole.
  if (leaf.size() + kLongestSuffix <= kNameMax) return leaf + std::string(suffix);
  // Too long for the suffixes: a prefix of the name and a digest of all of it, so every name
  // has its own siblings and finds them again.
  const std::string digest = core::hash_hex(blake3::hash(blake3::Bytes(
                                                reinterpret_cast<const std::uint8_t*>(leaf.data()), leaf.size())))
                                 .substr(0, 16);
  // The prefix gets 255 - 17 - 1 - 16 = 221 bytes; with "~", 16 digest characters and the longest
  // suffix the name comes to 255 at most.
  return utf8_prefix(leaf, kNameMax - kLongestSuffix - 1 - digest.size()) + "~" + digest + std::string(suffix);
}

std::string collision_name(const std::string& stem, int n, const std::string& ext) {
  const std::string number = fmt::format(" ({})", n);
  std::string cut = stem;
  // The stem is shortened, not the number or the extension. A 250-byte stem with " (1)" and ".jpg"
  // would make 258 bytes, so it is cut to 247. An extension that is too long by itself leaves an
  // empty stem, and name_is_taken() then rejects the result.
  if (stem.size() + number.size() + ext.size() > kNameMax)
    cut = utf8_prefix(stem, kNameMax > number.size() + ext.size() ? kNameMax - number.size() - ext.size() : 0);
  return cut + number + ext;
}

// Worked out once and kept for the life of the process. Nullopt means the link could not be read,
// and reserve_destination() then has no folder to compare with.
const std::optional<fs::path>& program_folder() {
  static const std::optional<fs::path> folder = [] () -> std::optional<fs::path> {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    auto parent = exe.parent_path();
    auto canon = fs::canonical(parent, ec);
    return ec ? parent : canon;
  }();
  return folder;
}

// Returns a handle to the deepest folder walked and the full path, including the file name when
// the last component is one.
Result<std::pair<DirHandle, fs::path>> ensure_dest_dirs(const fs::path& base,
                                                         const std::vector<std::string>& comps,
                                                         bool last_is_folder) {
  std::error_code ec;
  // The base is created by path, with ordinary link resolution; the refusal to follow links
  // applies to the components below it.
  fs::create_directories(base, ec);
  if (ec) return fail(core::errno_error(ec.value()).context("create dest dir"));
  auto opened = open_dir(base);
  if (!opened) return fail("create dest dir: {}", opened.error().message);
  DirHandle cur = *opened;
  fs::path path = base;
  // For a file, the last component is its name and is not opened as a folder: {"a", "b", "f.txt"}
  // walks two. The empty case is tested apart because size() - 1 would wrap around.
  const std::size_t walk = last_is_folder ? comps.size() : (comps.empty() ? 0 : comps.size() - 1);
  for (std::size_t i = 0; i < walk; ++i) {
    path /= comps[i];
    auto child = open_child_dir(cur->get(), comps[i], path);
    if (failed_with(child, ErrorKind::kNotFound)) {
      // EEXIST is accepted because another task or program may have made the folder since the
      // failed open. Opening it again then shows whether it really is a folder.
      if (::mkdirat(cur->get(), comps[i].c_str(), 0777) != 0 && errno != EEXIST)
        return fail(core::errno_error(errno).context(fmt::format("create dir {}", path.string())));
      child = open_child_dir(cur->get(), comps[i], path);
      if (failed_with(child, ErrorKind::kNotFound))
        return fail(core::errno_error(ENOENT).context(fmt::format("stat dir {}", path.string())));
    }
    if (!child) return std::unexpected(child.error());
    // The child was opened through the old handle, which can now be let go; the next component is
    // resolved against this one.
    cur = std::make_shared<const UniqueFd>(std::move(*child));
  }
  if (!last_is_folder && !comps.empty()) path /= comps.back();
  return std::pair{cur, path};
}

FolderSink::FolderSink(fs::path base) : base_(std::move(base)) {}

void FolderSink::set_program_folder_for_tests(std::optional<fs::path> p) { program_folder_override_ = std::move(p); }

// The two locks are taken one after the other, not nested. Records of finished files are kept, so
// finished_destination() still answers afterwards.
void FolderSink::reset_reservations() {
  { std::lock_guard lk(claimed_mu_); claimed_.clear(); }
  { std::lock_guard lk(res_mu_); reservations_.clear(); }
}

// Uses the reserved leaf, which may carry a collision number and so differ from the requested
// name.
fs::path FolderSink::dest_of(const Reservation& r) const {
  fs::path p = base_;
  for (const auto& c : r.parents) p /= c;
  return p / r.leaf;
}

// Reads claimed_ without locking: the caller must hold claimed_mu_, and the same goes for claim()
// and name_is_taken().
bool FolderSink::claimed(const std::string& text) const { return claimed_.count(text) > 0; }

void FolderSink::claim(const fs::path& parent, const std::string& leaf) {
  claimed_.insert((parent / leaf).string());
  for (const char* s : kSuffixes) claimed_.insert((parent / sibling_name(leaf, s)).string());
}

// `adopt_for` is the file whose own leftovers may be taken over; with null, any leftover beside
// the name makes it taken.
bool FolderSink::name_is_taken(const DirHandle& dir, const fs::path& parent, const std::string& leaf,
                               const core::FileManifest* adopt_for) {
  // Counting an overlong name as taken lets the search in the callers move on to a shortened one.
  if (leaf.size() > kNameMax) return true;
  // A reserved name may have nothing on disk yet, so claims held in memory are checked as well as
  // the folder.
  if (claimed((parent / leaf).string())) return true;
  for (const char* s : kSuffixes)
    if (claimed((parent / sibling_name(leaf, s)).string())) return true;
  if (exists_nofollow(dir->get(), leaf)) return true;
  // Leftovers beside D are adopted only when their journal belongs to this very file;
  // anything else there (a user's "x.kavri", another file's partial) makes the name taken.
  bool any = false;
  for (const char* s : kSuffixes)
    if (exists_nofollow(dir->get(), sibling_name(leaf, s))) any = true;
  if (!any) return false;
  if (!adopt_for) return true;
  struct stat st {};
  // A link, folder or other special entry under the partial's name is not taken over, whatever the
  // journal says.
  if (exists_nofollow(dir->get(), sibling_name(leaf, kPartialSuffix), &st) && !S_ISREG(st.st_mode)) return true;
  return !sidecar_belongs_to(dir, sibling_name(leaf, kJournalSuffix), *adopt_for);
}

Result<void> FolderSink::reserve_destination(const RelPath& rel, const core::FileManifest& m) {
  const std::string key = join(rel);
  const std::string identity = file_identity(rel, m.root_hash.value_or(core::Hash32{}));
  {
    // This lock is released before claimed_mu_ is taken. Further down the order is claimed_mu_
    // first, then res_mu_; taking them the other way round elsewhere could deadlock.
    std::lock_guard lk(res_mu_);
    auto it = reservations_.find(key);
    if (it != reservations_.end() && it->second.identity == identity) {
      const fs::path d = dest_of(it->second);
      struct stat st {};
      const std::string partial = (d.parent_path() / sibling_name(it->second.leaf, kPartialSuffix)).string();
      // Reserving the same file again keeps its name while the partial is there and nothing stands
      // at the destination. In any other case a new name is chosen below.
      if (::stat(partial.c_str(), &st) == 0 && ::lstat(d.c_str(), &st) != 0) return {};
    }
  }
  // Held from the first name check to the claim, so two files reserved at the same time can't both
  // find the same name free.
  std::lock_guard lk(claimed_mu_);
  auto comps = KAVRI_TRY(validate(rel));
  auto [dir, dest] = KAVRI_TRY(ensure_dest_dirs(base_, comps, false));
  const fs::path parent = dest.parent_path();
  const auto& prog = program_folder_override_ ? *program_folder_override_ : program_folder();
  if (prog) {
    std::error_code ec;
    // Compares resolved paths, so a destination that reaches the program's folder through a link
    // is caught too. It comes after the folders are made because canonical() needs an existing
    // path.
    auto canon = fs::canonical(parent, ec);
    if (!ec && canon == *prog)
      return fail("refusing to save into the folder kavri itself runs from — choose a different destination folder");
  }
  std::string leaf = comps.back();
  if (name_is_taken(dir, parent, leaf, &m)) {
    auto [stem, ext] = split_stem(leaf);
    bool found = false;
    // Tries "a (1).txt", "a (2).txt" and so on. The manifest is passed along, so a file that got a
    // number in an earlier run finds its own partial and journal under that number again.
    for (int n = 1; n <= 999999 && !found; ++n) {
      std::string cand = collision_name(stem, n, ext);
      if (!name_is_taken(dir, parent, cand, &m)) { leaf = cand; found = true; }
    }
    if (!found) return fail("too many name collisions in the destination folder");
  }
  claim(parent, leaf);
  // end() - 1 is valid because validate() returns at least one component.
  Reservation r{std::vector<std::string>(comps.begin(), comps.end() - 1), leaf, identity, false};
  std::lock_guard rl(res_mu_);
  reservations_[key] = std::move(r);
  return {};
}

Result<FolderSink::Reservation> FolderSink::lookup(const RelPath& rel) {
  std::lock_guard lk(res_mu_);
  auto it = reservations_.find(join(rel));
  if (it == reservations_.end()) return fail("destination was not reserved");
  // Returns a copy, so callers can do their file work without holding res_mu_.
  return it->second;
}

Result<fs::path> FolderSink::destination(const RelPath& rel) {
  auto r = KAVRI_TRY(lookup(rel));
  return dest_of(r);
}

// Walks from the base again on each call and refuses links at each step. Unlike
// ensure_dest_dirs(), it creates nothing: a folder removed since the reservation is an error.
Result<DirHandle> FolderSink::open_parent(const Reservation& r) {
  auto opened = KAVRI_TRY(open_dir(base_));
  DirHandle cur = opened;
  fs::path path = base_;
  for (const auto& c : r.parents) {
    path /= c;
    auto child = open_child_dir(cur->get(), c, path);
    if (!child) {
      if (child.error().is(ErrorKind::kNotFound))
        return fail(core::errno_error(ENOENT).context(fmt::format("open dir {}", path.string())));
      return std::unexpected(child.error());
    }
    cur = std::make_shared<const UniqueFd>(std::move(*child));
  }
  return cur;
}

Result<std::shared_ptr<core::PositionedFile>> FolderSink::open_partial_file(const RelPath& rel) {
  auto r = KAVRI_TRY(lookup(rel));
  auto dir = KAVRI_TRY(open_parent(r));
  const std::string name = sibling_name(r.leaf, kPartialSuffix);
  // There is no O_TRUNC, so bytes already in the partial survive, which resuming depends on.
  // Creating and opening both come through here.
  auto fd = KAVRI_TRY(open_regular_at(dir->get(), name, O_RDWR | O_CREAT, dest_of(r).parent_path() / name));
  return std::shared_ptr<core::PositionedFile>(std::make_shared<core::FdPositionedFile>(fd.release()));
}

Result<std::shared_ptr<core::PositionedFile>> FolderSink::create_partial(const RelPath& rel, std::uint64_t) {
  return open_partial_file(rel);
}
Result<std::shared_ptr<core::PositionedFile>> FolderSink::open_partial(const RelPath& rel) {
  return open_partial_file(rel);
}

Result<fs::path> FolderSink::finalize(const RelPath& rel) {
  auto r = KAVRI_TRY(lookup(rel));
  auto dir = KAVRI_TRY(open_parent(r));
  const std::string from = sibling_name(r.leaf, kPartialSuffix);
  std::string to = r.leaf;
  const fs::path parent = dest_of(r).parent_path();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // RENAME_NOREPLACE makes the check and the rename one step, so a file that appears at the last
    // moment is not overwritten.
    if (::renameat2(dir->get(), from.c_str(), dir->get(), to.c_str(), RENAME_NOREPLACE) == 0) {
      std::lock_guard lk(res_mu_);
      auto it = reservations_.find(join(rel));
      // From here on destination() reports the name the file really got.
      if (it != reservations_.end()) { it->second.leaf = to; it->second.finalized = true; }
      struct stat st {};
      // Records the device, inode, size and time of the file as it stands after the rename;
      // finished_destination() compares against them later.
      if (::fstatat(dir->get(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        finished_[join(rel)] = Finished{r.identity, parent / to, static_cast<std::uint64_t>(st.st_dev),
                                        static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                                        mtime_ns(st)};
      return parent / to;
    }
    if (errno != EEXIST) return fail(core::errno_error(errno));
    // Something appeared at the destination since the reservation: take the next free name.
    std::lock_guard lk(claimed_mu_);
    // Numbers are built from the reserved leaf, not from the last try, so a second collision gives
    // "a (2).txt" and not "a (1) (2).txt".
    auto [stem, ext] = split_stem(r.leaf);
    bool found = false;
    for (int n = 1; n <= 999999 && !found; ++n) {
      std::string cand = collision_name(stem, n, ext);
      // Null here: the partial being renamed already has its journal under the old name, so
      // leftovers beside a new name belong to something else.
      if (!name_is_taken(dir, parent, cand, nullptr)) { to = cand; found = true; }
    }
    if (!found) return fail("too many name collisions in the destination folder");
    // The claim also makes the next search in this loop skip the name if the rename to it fails
    // with EEXIST again.
    claim(parent, to);
  }
  return fail("too many name collisions in the destination folder");
}

// Removes the partial only; the journal and the reservation stay.
Result<void> FolderSink::discard_partial(const RelPath& rel) {
  auto r = KAVRI_TRY(lookup(rel));
  auto dir = KAVRI_TRY(open_parent(r));
  return remove_if_exists(dir, sibling_name(r.leaf, kPartialSuffix));
}

Result<std::shared_ptr<ResumeJournal>> FolderSink::open_journal(const RelPath& rel, const core::FileManifest& m) {
  auto r = KAVRI_TRY(lookup(rel));
  // Not unwrapped with KAVRI_TRY: if the parent can't be opened, the journal is still loaded, with
  // an empty folder handle.
  auto dir = open_parent(r);
  const std::string name = sibling_name(r.leaf, kJournalSuffix);
  // Something other than a journal under the journal's name (a FIFO, a folder, a link) is
  // refused here rather than replaced at the first flush.
  struct stat st {};
  if (dir && ::fstatat((*dir)->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    const fs::path shown = dest_of(r).parent_path() / name;
    if (S_ISLNK(st.st_mode)) return fail("refusing to follow a symlink in the destination: {}", shown.string());
    return fail("refusing a destination entry that is not a regular file: {}", shown.string());
  }
  return load_resume_journal(dir ? *dir : DirHandle{}, name, dest_of(r).parent_path() / name, m);
}

// Identity is compared first, so the same path with other content in the manifest doesn't match an
// earlier file.
std::optional<fs::path> FolderSink::finished_destination(const RelPath& rel, const core::FileManifest& m) {
  std::lock_guard lk(res_mu_);
  auto it = finished_.find(join(rel));
  if (it == finished_.end()) return std::nullopt;
  const Finished& f = it->second;
  if (f.identity != file_identity(rel, m.root_hash.value_or(core::Hash32{}))) return std::nullopt;
  // Only the very file this sink put there, not replaced or changed in size since.
  struct stat st {};
  if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file put in its place has another inode, and an edit that keeps the size still changes the
  // modification time; either one voids the record.
  if (static_cast<std::uint64_t>(st.st_dev) != f.dev || static_cast<std::uint64_t>(st.st_ino) != f.ino ||
      static_cast<std::uint64_t>(st.st_size) != f.size || st.st_size != m.size || mtime_ns(st) != f.mtime_ns)
    return std::nullopt;
  return f.path;
}

// The path without any collision number or check, so it can differ from what destination()
// returns.
fs::path FolderSink::natural_path(const RelPath& rel) const { return base_ / join(rel); }

// One bad or failing folder adds a message and the rest are still created; an empty result means
// all succeeded.
std::vector<std::string> FolderSink::create_empty_dirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> msgs;
  for (const auto& d : dirs) {
    auto parts = core::split_rel_path(d);
    if (!parts || parts->empty()) { msgs.push_back(fmt::format("{}: invalid path", d)); continue; }
    std::vector<std::string> comps(parts->begin(), parts->end());
    auto r = ensure_dest_dirs(base_, comps, true);
    if (!r) msgs.push_back(fmt::format("{}: {}", d, r.error().message));
  }
  return msgs;
}

namespace {

Result<core::Hash32> hash_by_reading(int fd) {
  blake3::Hasher h;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t off = 0;
  for (;;) {
    // Reads at an explicit offset, so the descriptor's own position doesn't matter. A short read
    // just advances by what arrived, and an interrupted one is repeated.
    ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(core::errno_error(errno));
    if (r == 0) break;
    h.update(blake3::Bytes(buf.data(), static_cast<std::size_t>(r)));
    off += static_cast<std::uint64_t>(r);
  }
  return h.finalize();
}

}  // namespace

static Result<core::Hash32> hash_whole(int fd) {
  struct stat st {};
  // Small files are read instead of mapped, which also covers empty ones, as a mapping of length 0
  // is refused. A failed fstat() or mmap() falls back to reading too.
  if (::fstat(fd, &st) == 0 && st.st_size >= 16384) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      blake3::Hasher h;
      h.update_parallel(blake3::Bytes(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(st.st_size)));
      ::munmap(p, static_cast<std::size_t>(st.st_size));
      return h.finalize();
    }
  }
  return hash_by_reading(fd);
}

// Recognises a file that an earlier run renamed into place while its journal was left behind. The
// cheap checks come first and the hash over the whole file last; any doubt gives nullopt.
std::optional<fs::path> FolderSink::recover_finished(const RelPath& rel, const core::FileManifest& m) {
  if (!m.root_hash) return std::nullopt;
  auto comps = validate(rel);
  if (!comps) return std::nullopt;
  auto opened = open_dir(base_);
  if (!opened) return std::nullopt;
  DirHandle dir = *opened;
  fs::path parent = base_;
  // Stops before the last component, which is the file name. Folders are only opened, so a missing
  // one ends the search without leaving anything new on disk.
  for (std::size_t i = 0; i + 1 < comps->size(); ++i) {
    parent /= (*comps)[i];
    auto child = open_child_dir(dir->get(), (*comps)[i], parent);
    if (!child) return std::nullopt;
    dir = std::make_shared<const UniqueFd>(std::move(*child));
  }
  const std::string& leaf = comps->back();
  const std::string journal = sibling_name(leaf, kJournalSuffix);
  struct stat st {};
  // A partial still beside the journal means the rename has not happened, so that file is left for
  // the normal resume.
  if (!exists_nofollow(dir->get(), journal) || exists_nofollow(dir->get(), sibling_name(leaf, kPartialSuffix)))
    return std::nullopt;
  if (!exists_nofollow(dir->get(), leaf, &st) || !S_ISREG(st.st_mode) || st.st_size != m.size) return std::nullopt;
  if (!sidecar_is_complete(dir, journal, m)) return std::nullopt;
  auto final_file = open_regular_at(dir->get(), leaf, O_RDONLY, parent / leaf);
  if (!final_file) return std::nullopt;
  // The same descriptor serves for the hash and for the fstat() below, so the values recorded
  // belong to the file that was hashed even if the name is changed meanwhile.
  const int fd = final_file->get();
  auto h = hash_whole(fd);
  if (!h || core::hash_hex(*h) != core::hash_hex(*m.root_hash)) return std::nullopt;
  // The journal goes only after the hash has matched. If it can't be removed, nothing is recorded
  // and the file is not reported as recovered.
  if (!remove_if_exists(dir, journal)) return std::nullopt;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::lock_guard lk(res_mu_);
  // Stored in the same form as in finalize(), so finished_destination() can answer for this file
  // without hashing it again.
  finished_[join(rel)] = Finished{file_identity(rel, *m.root_hash), parent / leaf, static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                                  mtime_ns(st)};
  return parent / leaf;
}

Result<core::Hash32> FolderSink::hash_partial(const RelPath& rel) {
  auto r = KAVRI_TRY(lookup(rel));
  auto dir = KAVRI_TRY(open_parent(r));
  const std::string name = sibling_name(r.leaf, kPartialSuffix);
  auto open_ro = [&]() -> Result<UniqueFd> {
    return open_regular_at(dir->get(), name, O_RDONLY, dest_of(r).parent_path() / name);
  };
  auto fd = KAVRI_TRY(open_ro());
  if (auto h = hash_whole(fd.get())) return h;
  // If the first hash fails, the partial is opened afresh and read plainly, without mapping; only
  // an error in this second pass reaches the caller.
  auto again = KAVRI_TRY(open_ro());
  return hash_by_reading(again.get());
}

}  // namespace kavri::agent
