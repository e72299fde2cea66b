// The local-folder store: objects are files under a root folder, written to a temporary name
// beside their place and renamed into it, so a reader never sees half an object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "kavri/objstore/resumable.hpp"
#include "kavri/objstore/store.hpp"

namespace kavri::objstore {

namespace {

namespace fs = std::filesystem;

// Maps object paths to files and does the file work in jobs given to runtime::spawn_blocking(), so
// coroutines do not wait on the disk for them. file_of() is the gate that operations pass first,
// turning a path into a file or refusing it. put(), copy() and LocalParts write to a name from
// temp_name() and then rename it; the mark below is in each such name, which lets listings hide
// them and file_of() keep objects away from them. remove() and rename() call prune() to clear
// folders they emptied. make_local() prepares the root that prune() compares against.
constexpr std::string_view kTempMark = ".kavri-part-";

std::string errno_text(int e) { return std::strerror(e); }

// Closes its descriptor when the scope ends, so early returns do not leak it. A negative value
// means that none is held, as after a failed open.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// pwrite may take fewer bytes than it is offered, so the loop goes on with the rest: of 10 bytes
// at offset 100, a call that writes 4 leaves 6 for offset 104. A call interrupted by a signal is
// repeated. Empty data succeeds without a write.
Result<void> write_all(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The name lies in the target's own folder, because rename replaces a file in one step only within
// a filesystem. "a.bin" becomes ".a.bin.kavri-part-" and 16 hex digits. resume_parts() depends on
// this form. The generator is per thread and so needs no lock.
std::string temp_name(const fs::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return (target.parent_path() / fmt::format(".{}{}{:016x}", target.filename().string(), kTempMark, rng())).string();
}

Result<ObjectMeta> meta_of(const Path& p, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    int e = errno;
    // ENOTDIR means that a parent in the path is a file, so the object cannot exist; it is
    // reported like a missing one. The same goes for a folder, below, since only regular files are
    // objects.
    if (e == ENOENT || e == ENOTDIR) return fail(ErrorKind::kNotFound, "head {}: no such object", p.str());
    return fail("head {}: {}", p.str(), errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kNotFound, "head {}: no such object", p.str());
  ObjectMeta m;
  m.path = p;
  m.size = static_cast<std::uint64_t>(st.st_size);
  // The etag is the modification time in nanoseconds and the size, both in hex: a file of 16 bytes
  // changed exactly one second after the epoch gives "3b9aca00-10". get_range() compares this
  // text, so its form must be the same wherever it is made.
  auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  m.etag = fmt::format("{:x}-{:x}", ns, m.size);
  m.modified = st.st_mtim.tv_sec;
  return m;
}

// Folders that already exist are not an error, so this can run before every write.
Result<void> make_parents(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail("create folder {}: {}", file.parent_path().string(), ec.message());
  return {};
}

class LocalStore;

// An upload in progress: it owns the open descriptor of the temporary file, which start_parts() or
// resume_parts() opened. Only the destructor closes it; complete() and abort() deal with the name
// alone.
class LocalParts final : public PartSink {
 public:
  LocalParts(Path p, fs::path target, std::string temp, int fd) : path_(std::move(p)), target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  // The temporary file stays until abort() or complete(): a later writer may resume it.
  ~LocalParts() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Parts go in order, so the temporary file holds every byte up to its length.
  std::size_t max_parallel() const override { return 1; }
  // Only the file name, without its folder. resume_parts() looks for it beside the object and
  // checks that it belongs there.
  std::string resume_token() const override { return fs::path(temp_).filename().string(); }
  // A completion that failed here renamed nothing.
  bool completion_refused() const override { return true; }

  // Progress is read from the file's length alone, which is enough because parts arrive in order.
  // A part that was cut off leaves a length that is not a multiple of part_size.
  Task<Result<std::vector<HeldPart>>> held_parts(std::uint64_t part_size) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) co_return fail("resume {}: {}", path_.str(), errno_text(errno));
    co_return resumable::whole_parts(static_cast<std::uint64_t>(st.st_size), part_size);
  }

  // The job takes the descriptor and the data by value and writes at the part's own offset, so
  // writing a part again after a resume replaces the same bytes. The returned id is the part
  // number from 1; complete() does not use it.
  Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t offset, std::string data, BodyProgress) override {
    int fd = fd_;
    auto job0 = [fd, offset, d = std::move(data)]() { return write_all(fd, d, offset); };
    auto r = co_await runtime::spawn_blocking(std::move(job0));
    if (!r) co_return fail("write part {} of {}: {}", index + 1, path_.str(), r.error().message);
    co_return std::to_string(index + 1);
  }

  Task<Result<ObjectMeta>> complete(std::vector<std::string>, std::uint64_t) override {
    int fd = fd_;
    auto temp = temp_;
    auto target = target_;
    auto job1 = [fd, temp, target]() -> Result<void> {
      // The data is flushed before the rename, so that after a crash the object's name does not
      // point to contents that never reached the disk. If either step fails, done_ stays false and
      // abort() can still delete the temporary file.
      if (::fsync(fd) != 0) return fail("{}", errno_text(errno));
      if (::rename(temp.c_str(), target.c_str()) != 0) return fail("{}", errno_text(errno));
      return {};
    };
    auto r = co_await runtime::spawn_blocking(std::move(job1));
    if (!r) co_return fail("complete {}: {}", path_.str(), r.error().message);
    done_ = true;
    co_return meta_of(path_, target_);
  }

  Task<Result<void>> abort() override {
    // After a successful complete() the temporary name is gone, so nothing is unlinked. Setting
    // done_ makes a second abort() do nothing. The result of unlink is ignored.
    if (!done_) ::unlink(temp_.c_str());
    done_ = true;
    co_return Result<void>{};
  }

 private:
  Path path_;
  fs::path target_;
  std::string temp_;
  int fd_;
  bool done_ = false;
};

class LocalStore final : public Store {
 public:
  explicit LocalStore(fs::path root) : root_(std::move(root)) {}
  std::string_view kind() const override { return "local"; }

  // op is used only for the error text. A segment "..", as in "a/../b", is refused and not
  // resolved, and a zero byte is refused because system calls would stop there and open a
  // different name. The root path gives the root folder itself, so operations that need an object
  // test for it separately.
  Result<fs::path> file_of(const Path& p, std::string_view op) const {
    // Listed paths come back here too (a file name need not be UTF-8): any path of plain
    // segments may name a file, none that climbs out of the root.
    for (auto seg : p.segments()) {
      if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos)
        return fail("{} {}: invalid object path \"{}\": bad segment \"{}\"", op, p.str(), p.str(), seg);
      if (seg.find(kTempMark) != std::string_view::npos) return fail("{} {}: the name is kept for partial uploads", op, p.str());
    }
    return p.is_root() ? root_ : root_ / p.str();
  }

  Task<Result<ObjectMeta>> head(Path path) override {
    auto f = file_of(path, "head");
    if (!f) co_return fail(f.error());
    auto job2 = [path, file = *f]() { return meta_of(path, file); };
    co_return co_await runtime::spawn_blocking(std::move(job2));
  }

  Task<Result<std::string>> get_range(Path path, GetRange range, std::optional<std::string> if_match) override {
    auto f = file_of(path, "get");
    if (!f) co_return fail(f.error());
    auto job3 = [path, file = *f, range, if_match]() -> Result<std::string> {
      Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
      if (fd.fd < 0) {
        int e = errno;
        return fail(e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther, "get {}: {}", path.str(), errno_text(e));
      }
      // The order matters: the file is opened first and its etag read by name afterwards. Writers
      // replace files by rename, so if the name still shows the expected etag, the descriptor
      // opened before it refers to that version, and a later replacement does not affect the
      // reads. Checking first would let a replacement slip in before the open.
      if (if_match) {
        auto m = meta_of(path, file);
        if (!m) return fail(m.error());
        if (m->etag != *if_match) return fail("get {}: the object changed while it was read", path.str());
      }
      std::string out(range.length, '\0');
      std::size_t got = 0;
      // pread can return less than asked, so it is repeated until the buffer is full or the file
      // ends. A range past the end is shortened: offset 100 and length 50 in a file of 120 bytes
      // give 20 bytes, and a start beyond the end gives an empty string.
      while (got < out.size()) {
        ssize_t n = ::pread(fd.fd, out.data() + got, out.size() - got, static_cast<off_t>(range.offset + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail("get {}: {}", path.str(), errno_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (range.arrived) range.arrived->fetch_add(static_cast<std::uint64_t>(n));
      }
      out.resize(got);
      return out;
    };
    co_return co_await runtime::spawn_blocking(std::move(job3));
  }

  Task<Result<ObjectMeta>> put(Path path, std::string body) override {
    auto f = file_of(path, "put");
    if (!f) co_return fail(f.error());
    if (path.is_root()) co_return fail("put: an object needs a name");
    auto job4 = [path, file = *f, b = std::move(body)]() -> Result<ObjectMeta> {
      if (auto p = make_parents(file); !p) return fail(p.error().context(fmt::format("put {}", path.str())));
      std::string temp = temp_name(file);
      // O_EXCL makes a clash with an existing temporary file an error, so two writers never share
      // one.
      Fd fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
      if (fd.fd < 0) return fail("put {}: {}", path.str(), errno_text(errno));
      auto w = write_all(fd.fd, b, 0);
      // Each step runs only if the ones before it worked, and the first error is kept in w. The
      // flush precedes the rename for the same reason as in LocalParts::complete(). On failure the
      // temporary file is removed and an object already stored under the name stays as it was.
      if (w && ::fsync(fd.fd) != 0) w = fail("{}", errno_text(errno));
      if (w && ::rename(temp.c_str(), file.c_str()) != 0) w = fail("{}", errno_text(errno));
      if (!w) {
        ::unlink(temp.c_str());
        return fail("put {}: {}", path.str(), w.error().message);
      }
      return meta_of(path, file);
    };
    co_return co_await runtime::spawn_blocking(std::move(job4));
  }

  Task<Result<std::unique_ptr<PartSink>>> start_parts(Path path) override {
    auto f = file_of(path, "put");
    if (!f) co_return fail(f.error());
    if (path.is_root()) co_return fail("put: an object needs a name");
    auto file = *f;
    auto job5 = [file]() -> Result<std::pair<std::string, int>> {
      KAVRI_TRY(make_parents(file));
      std::string temp = temp_name(file);
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return fail("{}", errno_text(errno));
      // The descriptor leaves the job as a plain number because a Fd would close it on return; the
      // LocalParts made below takes it over.
      return std::pair{temp, fd};
    };
    auto r = co_await runtime::spawn_blocking(std::move(job5));
    if (!r) co_return fail("start upload of {}: {}", path.str(), r.error().message);
    co_return std::unique_ptr<PartSink>(std::make_unique<LocalParts>(path, file, r->first, r->second));
  }

  Task<Result<std::unique_ptr<PartSink>>> resume_parts(Path path, std::string token) override {
    auto f = file_of(path, "put");
    if (!f) co_return fail(f.error());
    if (path.is_root()) co_return fail("put: an object needs a name");
    // Only a temporary file of this very object, beside it.
    std::string mine = "." + f->filename().string() + std::string(kTempMark);
    if (!token.starts_with(mine) || token.find('/') != std::string::npos)
      co_return fail("resume upload of {}: not an upload of this object", path.str());
    auto temp = (f->parent_path() / token).string();
    auto job = [temp]() -> Result<int> {
      // There is no O_CREAT, so a temporary file that is gone is an error and not a fresh, empty
      // upload. There is no O_TRUNC either, which keeps the parts already written. O_NOFOLLOW
      // refuses a symbolic link under that name.
      int fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return fail(errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther, "{}", errno_text(errno));
      return fd;
    };
    auto fd = co_await runtime::spawn_blocking(std::move(job));
    if (!fd) co_return fail("resume upload of {}: {}", path.str(), fd.error().message);
    co_return std::unique_ptr<PartSink>(std::make_unique<LocalParts>(path, *f, temp, *fd));
  }

  // The whole listing comes back as one page, so the page token is ignored and none is set.
  Task<Result<ListPage>> list_page(Path prefix, bool delimited, std::optional<std::string>) override {
    auto f = file_of(prefix, "list");
    if (!f) co_return fail(f.error());
    auto job6 = [this, prefix, dir = *f, delimited]() -> Result<ListPage> {
      ListPage page;
      std::error_code ec;
      if (!fs::is_directory(dir, ec)) return page;  // nothing under it, as a store would say
      // Paths are relative to the store's root, not to the listed folder, so they can be passed
      // straight back to the other operations.
      auto rel = [&](const fs::path& p) { return fs::relative(p, root_).generic_string(); };
      auto skip = [](const fs::path& p) { return p.filename().string().find(kTempMark) != std::string::npos; };
      // The delimited form stays in one folder, with subfolders as prefixes and files as objects;
      // the other form walks the tree and returns only files.
      if (delimited) {
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
          if (skip(it->path())) continue;
          if (it->is_directory(ec)) page.prefixes.push_back(Path::listed(rel(it->path())));
          else if (it->is_regular_file(ec)) {
            auto m = meta_of(Path::listed(rel(it->path())), it->path());
            // A file that vanished between being listed and being examined is left out, so a
            // concurrent removal does not fail the listing.
            if (m) page.objects.push_back(std::move(*m));
          }
        }
      } else {
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (skip(it->path()) || !it->is_regular_file(ec)) continue;
          auto m = meta_of(Path::listed(rel(it->path())), it->path());
          if (m) page.objects.push_back(std::move(*m));
        }
      }
      if (ec) return fail("list {}: {}", prefix.is_root() ? "/" : prefix.str(), ec.message());
      // Directory iteration has no defined order, so both lists are sorted to give callers a
      // stable one.
      std::sort(page.objects.begin(), page.objects.end(), [](auto& a, auto& b) { return a.path.str() < b.path.str(); });
      std::sort(page.prefixes.begin(), page.prefixes.end());
      return page;
    };
    co_return co_await runtime::spawn_blocking(std::move(job6));
  }

  // Folders left empty by a removal go too, as a store has no empty folders.
  void prune(fs::path dir) const {
    std::error_code ec;
    while (dir != root_ && dir.string().size() > root_.string().size()) {
      if (!fs::is_empty(dir, ec) || ec || !fs::remove(dir, ec)) break;
      dir = dir.parent_path();
    }
  }

  Task<Result<void>> remove(Path path) override {
    auto f = file_of(path, "delete");
    if (!f) co_return fail(f.error());
    if (path.is_root()) co_return fail("delete: an object needs a name");
    auto job7 = [this, path, file = *f]() -> Result<void> {
      // A file that is already gone counts as removed, so the call can be repeated. Its folders
      // are still pruned.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail("delete {}: {}", path.str(), errno_text(errno));
      prune(file.parent_path());
      return {};
    };
    co_return co_await runtime::spawn_blocking(std::move(job7));
  }

  Task<Result<void>> copy(Path from, Path to) override {
    auto a = file_of(from, "copy");
    auto b = file_of(to, "copy");
    if (!a) co_return fail(a.error());
    if (!b) co_return fail(b.error());
    auto job8 = [from, to, src = *a, dst = *b]() -> Result<void> {
      std::string what = fmt::format("copy {} to {}", from.str(), to.str());
      if (auto p = make_parents(dst); !p) return fail(p.error().context(what));
      std::string temp = temp_name(dst);
      std::error_code ec;
      // The copy is made under a temporary name and then renamed, so readers of the target see the
      // old object or the complete new one. Both steps report through ec, and the rename is
      // skipped if the copy failed.
      fs::copy_file(src, temp, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::rename(temp, dst, ec);
      if (ec) {
        fs::remove(temp);
        return fail(ec == std::errc::no_such_file_or_directory ? ErrorKind::kNotFound : ErrorKind::kOther, "{}: {}", what, ec.message());
      }
      return {};
    };
    co_return co_await runtime::spawn_blocking(std::move(job8));
  }

  Task<Result<void>> rename(Path from, Path to) override {
    auto a = file_of(from, "rename");
    auto b = file_of(to, "rename");
    if (!a) co_return fail(a.error());
    if (!b) co_return fail(b.error());
    auto job9 = [this, from, to, src = *a, dst = *b]() -> Result<void> {
      std::string what = fmt::format("rename {} to {}", from.str(), to.str());
      if (auto p = make_parents(dst); !p) return fail(p.error().context(what));
      // A single rename moves the object and replaces any file at the target. The source's folders
      // are pruned only after it succeeded, while the target's had to be created before it.
      if (::rename(src.c_str(), dst.c_str()) != 0) return fail(errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther, "{}: {}", what, errno_text(errno));
      prune(src.parent_path());
      return {};
    };
    co_return co_await runtime::spawn_blocking(std::move(job9));
  }

 private:
  fs::path root_;
};

}  // namespace

Result<StorePtr> make_local(LocalConfig cfg) {
  std::error_code ec;
  if (cfg.root.empty()) return fail("local store: no folder given");
  auto root = fs::absolute(cfg.root, ec);
  // The root has to exist already; it is not created, so a mistyped folder is an error and not a
  // new, empty store.
  if (ec || !fs::is_directory(root, ec)) return fail("local store: {} is not a folder", cfg.root);
  // Brings the root to one form, because prune() compares folders with it. "/d/x/../" becomes
  // "/d/", whose file name part is empty, and parent_path() then drops the slash to leave "/d".
  root = root.lexically_normal();
  if (root.filename().empty()) root = root.parent_path();
  return StorePtr(std::make_shared<LocalStore>(root));
}

}  // namespace kavri::objstore
