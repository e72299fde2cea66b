// Folders are opened one level at a time below the base (never following a link), each
// checked to be the user's own and private; the file is created new, so nothing planted at
// its name is ever written through. The install runs the descriptor that was hashed.
#include "update/staging.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "update/update_state.hpp"
#include "update/version.hpp"

namespace kavri::gui::update {

namespace fs = std::filesystem;

namespace {

std::string os_error(int e) { return std::strerror(e); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The base folder: made when missing (mode 0700), and it must be the user's own and not
// writable by everyone (a group-writable home cache is common with per-user groups; the
// levels below are private either way).
Result<Fd> open_base(const std::string& base) {
  std::error_code ec;
  if (!fs::exists(base, ec)) {
    fs::create_directories(base, ec);
    if (ec) return fail("cannot create {}: {}", base, ec.message());
    ::chmod(base.c_str(), 0700);
  }
  Fd d(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return fail("cannot open {}: {}", base, os_error(errno));
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return fail("cannot open {}: {}", base, os_error(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 002) != 0)
    return fail("{} is not a private folder of this user", base);
  return d;
}

// One level below `parent`: made with mode 0700 when missing, never through a link, the
// user's own, and private.
Result<Fd> private_child(int parent, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create {}: {}", shown, os_error(errno));
  Fd d(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail("{} is not a private folder of this user", shown);
    return fail("cannot open {}: {}", shown, os_error(errno));
  }
  struct stat st {};
  if (::fstat(d.fd, &st) != 0) return fail("cannot open {}: {}", shown, os_error(errno));
  if (st.st_uid != ::geteuid()) return fail("{} is not a private folder of this user", shown);
  if ((st.st_mode & 077) != 0 && ::fchmod(d.fd, 0700) != 0) return fail("cannot make {} private: {}", shown, os_error(errno));
  return d;
}

// The version folder, opened through the private chain below the base.
Result<Fd> staging_folder(const std::string& base, std::string_view version, std::string& shown) {
  Fd d = KAVRI_TRY(open_base(base));
  shown = base;
  for (std::string name : {std::string("kavri"), std::string("updates"), std::string(version)}) {
    shown = (fs::path(shown) / name).string();
    Fd next = KAVRI_TRY(private_child(d.fd, name, shown));
    d = std::move(next);
  }
  return d;
}

}  // namespace

std::string installer_file_name(std::string_view version) { return fmt::format("kavri-{}-setup.{}", version, "bin"); }

Result<std::string> user_cache_folder() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return std::string(x);
  const char* home = std::getenv("HOME");
  std::string h = home && *home == '/' ? home : "";
  if (h.empty()) {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') h = pw->pw_dir;
  }
  if (h.empty()) return fail("no home folder to keep the update in");
  return (fs::path(h) / ".cache").string();
}

Result<StagingFile> StagingFile::create(const std::string& base, std::string_view version) {
  if (!is_valid_version(version)) return fail("release manifest has an unusable version");
  std::string folder;
  Fd dir = KAVRI_TRY(staging_folder(base, version, folder));
  std::string name = installer_file_name(version);
  std::string path = (fs::path(folder) / name).string();
  // An installer this program staged before (ours, private, one link) gives way to the new
  // one; anything else at the name is left alone and the download refused.
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700 && st.st_nlink == 1;
    if (!ours) return fail("{} is in the way and was not staged by kavri", path);
    if (::unlinkat(dir.fd, name.c_str(), 0) != 0) return fail("cannot replace {}: {}", path, os_error(errno));
  }
  Fd fd(::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (fd.fd < 0) {
    if (errno == EEXIST || errno == ELOOP) return fail("{} is in the way and was not staged by kavri", path);
    return fail("cannot create {}: {}", path, os_error(errno));
  }
  if (::fchmod(fd.fd, 0700) != 0) {
    int e = errno;
    ::unlinkat(dir.fd, name.c_str(), 0);
    return fail("cannot set the mode of {}: {}", path, os_error(e));
  }
  return StagingFile(dir.release(), fd.release(), std::move(name), std::move(path));
}

StagingFile::StagingFile(StagingFile&& o) noexcept
    : dir_(o.dir_), fd_(o.fd_), name_(std::move(o.name_)), path_(std::move(o.path_)), kept_(o.kept_) {
  o.dir_ = -1;
  o.fd_ = -1;
  o.kept_ = true;
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && dir_ >= 0) ::unlinkat(dir_, name_.c_str(), 0);
  if (dir_ >= 0) ::close(dir_);
}

Result<void> StagingFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write {}: {}", path_, os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> StagingFile::keep() {
  if (::fsync(fd_) != 0) return fail("cannot write {}: {}", path_, os_error(errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail("cannot write {}: {}", path_, os_error(errno));
  kept_ = true;
  return {};
}

namespace {

bool same_path(const std::string& a, const std::string& b) {
  fs::path pa(a), pb(b);
  auto ia = pa.begin(), ib = pb.begin();
  for (; ia != pa.end() && ib != pb.end(); ++ia, ++ib)
    if (ia->native() != ib->native()) return false;
  return ia == pa.end() && ib == pb.end();
}

Result<std::string> hash_fd(int fd, const std::string& path) {
  Sha256Stream digest;
  static thread_local char buf[1 << 16];
  off_t off = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read {}: {}", path, os_error(errno));
    }
    if (n == 0) break;
    digest.add(std::string_view(buf, static_cast<std::size_t>(n)));
    off += n;
  }
  return digest.hex();
}

}  // namespace

Result<pid_t> start_staged_installer(const std::string& path, const std::function<void()>& after_hash) {
  auto staged = staged_installer();
  if (!staged || !same_path(staged->path, path)) return fail("installer was not staged by this session");
  fs::path p(path);
  Fd dir(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail("cannot read {}: {}", path, os_error(errno));
  struct stat dst {};
  if (::fstat(dir.fd, &dst) != 0 || dst.st_uid != ::geteuid() || (dst.st_mode & 077) != 0)
    return fail("staged installer changed after it was verified");
  // Not close-on-exec: a script installer is read by its interpreter through this descriptor.
  Fd fd(::openat(dir.fd, p.filename().c_str(), O_RDONLY | O_NOFOLLOW));
  if (fd.fd < 0) {
    if (errno == ELOOP) return fail("staged installer changed after it was verified");
    return fail("cannot read {}: {}", path, os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fail("cannot read {}: {}", path, os_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail("staged installer changed after it was verified");
  std::string digest = KAVRI_TRY(hash_fd(fd.fd, path));
  if (!equal_ignoring_case(digest, staged->sha256)) return fail("staged installer changed after it was verified");
  if (after_hash) after_hash();

  // The child reports a failed start through this pipe; a start closes it (close-on-exec).
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail("cannot start the installer: {}", os_error(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail("cannot start the installer: {}", os_error(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls here. Every other descriptor closes at the start.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fcntl(fd.fd, F_SETFD, 0);
    std::string_view name = path;
    char* argv[] = {const_cast<char*>(name.data()), nullptr};
    ::fexecve(fd.fd, argv, environ);
    int e = errno;
    (void)!::write(pipefd[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    return fail("cannot start the installer: {}", os_error(child_errno));
  }
  return pid;
}

}  // namespace kavri::gui::update
