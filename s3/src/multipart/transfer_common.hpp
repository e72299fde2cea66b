// What the signed upload and download share: file reads and writes on the blocking pool, and
// a set of running part tasks that ends them all when it is dropped.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/runtime/runtime.hpp"

namespace kavri::s3::detail {

// Exactly `len` bytes at `offset` ("failed to fill whole buffer" when the file ends first).
inline Result<std::string> read_exact(const std::filesystem::path& path, std::uint64_t offset, std::size_t len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("{}", std::strerror(errno));
  std::string buf(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("{}", std::strerror(e));
    }
    if (n == 0) {
      ::close(fd);
      return fail("failed to fill whole buffer");
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return buf;
}

// A file descriptor closed with its holder.
struct OpenFile {
  int fd = -1;
  explicit OpenFile(int f) : fd(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `data` at `offset` through an open descriptor.
inline Result<void> write_all_at(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("{}", n == 0 ? "failed to write whole buffer" : std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Exactly `len` bytes at `offset` through an open descriptor ("failed to fill whole buffer"
// when the file ends first).
inline Result<std::string> read_exact_fd(int fd, std::uint64_t offset, std::size_t len) {
  std::string buf(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("{}", std::strerror(errno));
    if (n == 0) return fail("failed to fill whole buffer");
    got += static_cast<std::size_t>(n);
  }
  return buf;
}

// Handles of part tasks; those still running when it is dropped are aborted with it.
template <class T>
struct TaskSet {
  std::vector<runtime::JoinHandle<T>> handles;
  ~TaskSet() {
    for (auto& h : handles) h.abort();
  }
};

}  // namespace kavri::s3::detail
