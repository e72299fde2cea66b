// File-backed PositionedFile: positional system calls on one owned descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "kavri/core/integrity.hpp"
#include "kavri/core/os_error.hpp"

namespace kavri::core {
namespace {

std::unexpected<Error> os_error(int err) {
  return fail(errno_kind(err), "{} (os error {})", std::system_category().message(err), err);
}

}  // namespace

FdPositionedFile::~FdPositionedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FdPositionedFile>> FdPositionedFile::open(const std::filesystem::path& path,
                                                                 int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return os_error(errno);
  return std::make_unique<FdPositionedFile>(fd);
}

Result<std::size_t> FdPositionedFile::read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return os_error(errno);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> FdPositionedFile::write_at(std::span<const std::uint8_t> data, std::uint64_t offset) {
  const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
  if (n < 0) return os_error(errno);
  return static_cast<std::size_t>(n);
}

Result<void> FdPositionedFile::set_len(std::uint64_t len) {
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0)
    if (errno != EINTR) return os_error(errno);
  return {};
}

Result<void> FdPositionedFile::sync_all() {
  if (const int e = writeback_errno_.load()) return os_error(e);
  while (::fsync(fd_) != 0)
    if (errno != EINTR) return os_error(errno);
  return {};
}

Result<void> FdPositionedFile::sync_data() {
  if (const int e = writeback_errno_.load()) return os_error(e);
  while (::fdatasync(fd_) != 0)
    if (errno != EINTR) return os_error(errno);
  return {};
}

void FdPositionedFile::start_writeback(std::uint64_t offset, std::uint64_t len) {
  if (len == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) || len > static_cast<std::uint64_t>(INT64_MAX)) return;
  (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

Result<void> FdPositionedFile::flush_and_drop(std::uint64_t offset, std::uint64_t len) {
  if (const int e = writeback_errno_.load()) return os_error(e);
  if (len == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) || len > static_cast<std::uint64_t>(INT64_MAX) - offset)
    return {};
  const auto off = static_cast<off64_t>(offset);
  const auto n = static_cast<off64_t>(len);
  // The wait takes the file's write-back error for itself (a later fsync would not see it
  // again), so it is kept for the syncs that follow.
  while (::sync_file_range(fd_, off, n, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e == ESPIPE || e == EINVAL) return {};  // nothing that writes back (a pipe, say)
    int none = 0;
    (void)writeback_errno_.compare_exchange_strong(none, e);
    return os_error(writeback_errno_.load());
  }
  // Clean pages only: what is dirty again stays.
  (void)::posix_fadvise(fd_, off, n, POSIX_FADV_DONTNEED);
  return {};
}

}  // namespace kavri::core
