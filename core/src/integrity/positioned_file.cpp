// File-backed PositionedFile: positional system calls on one owned descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "kavri/core/integrity.hpp"

namespace kavri::core {
namespace {

std::unexpected<Error> os_error(int err) {
  return fail("{} (os error {})", std::system_category().message(err), err);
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
  while (::fsync(fd_) != 0)
    if (errno != EINTR) return os_error(errno);
  return {};
}

Result<void> FdPositionedFile::sync_data() {
  while (::fdatasync(fd_) != 0)
    if (errno != EINTR) return os_error(errno);
  return {};
}

void FdPositionedFile::start_writeback(std::uint64_t offset, std::uint64_t len) {
  if (len == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) || len > static_cast<std::uint64_t>(INT64_MAX)) return;
  (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(len), SYNC_FILE_RANGE_WRITE);
}

}  // namespace kavri::core
