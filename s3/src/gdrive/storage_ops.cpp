// The storage operations of every integration kind, each taking its road in a fixed order:
// the lanes, Google Drive, the object store.
#include "kavri/s3/gdrive_storage.hpp"

#include "kavri/s3/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kavri::s3 {

namespace fs = std::filesystem;

namespace {

// The limit is inclusive: a file of 8388608 bytes goes up in one put, held whole in memory, while
// one of 8388609 takes the multipart road as a chunk of 8 MiB and a chunk of 1 byte.
constexpr std::uint64_t kSinglePutMax = 8 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 8 * 1024 * 1024;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Blocks its thread, so store_upload runs it through spawn_blocking. `size` comes from an earlier
// stat: bytes added to the file since then are not read, and a shorter file gives a shorter
// string, not an error.
Result<std::string> read_whole(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("read {}: {}", p.string(), errno_text(errno));
  std::string out(size, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on from `got` until `size`
  // bytes are in or the file ends.
  while (got < size) {
    ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the read's error is kept first.
      int e = errno;
      ::close(fd);
      return fail("read {}: {}", p.string(), errno_text(e));
    }
    if (n == 0) break;  // the file shrank: what it holds now
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// `store` and `progress` are references held across suspensions: both must outlive the task, which
// upload_file ensures for `progress` by awaiting it from its own frame.
runtime::Task<Result<void>> store_upload(const objstore::StorePtr& store, std::uint32_t parallelism, fs::path local,
                                         std::string key, gdrive::Progress& progress) {
  objstore::Path path = store_path(key);
  struct stat sb {};
  if (::stat(local.c_str(), &sb) != 0) co_return fail("open {}: {}", local.string(), errno_text(errno));
  // A snapshot that picks the road and serves as the progress total. The multipart loop does not
  // stop at it but reads to the end of the file.
  const std::uint64_t size = static_cast<std::uint64_t>(sb.st_size);
  if (size <= kSinglePutMax) {
    auto job = [local, size] { return read_whole(local, size); };
    auto body = co_await runtime::spawn_blocking(std::move(job));
    if (!body) co_return fail(body.error());
    auto put = co_await store->put(path, std::move(*body));
    if (!put) co_return fail(put.error());
    progress(size, size);
    co_return Result<void>{};
  }
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) co_return fail("open {}: {}", local.string(), errno_text(errno));
  // Closes the descriptor on each way out below, the early co_returns included, since a coroutine
  // destroys its locals when it returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A configured parallelism of 0 is raised to 1.
  auto writer = store->put_multipart(path, std::max<std::uint32_t>(1, parallelism));
  std::uint64_t done = 0;
  while (true) {
    // The jobs share the descriptor's file position, so each starts where the last one stopped.
    // They must run one at a time, which the co_await below ensures.
    auto job = [fd]() -> Result<std::string> {
      std::string buf(kReadBuffer, '\0');
      std::size_t got = 0;
      // Fills the buffer despite short reads, so only the end of the file gives a smaller chunk:
      // 20 MiB comes as 8, 8 and 4 MiB, then an empty one.
      while (got < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("{}", errno_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      buf.resize(got);
      return buf;
    };
    auto chunk = co_await runtime::spawn_blocking(std::move(job));
    if (!chunk) {
      (void)co_await writer->abort();
      co_return fail("read {}: {}", local.string(), chunk.error().message);
    }
    // An empty chunk is the only normal way out of the loop, so a file of exactly 16 MiB takes a
    // third read to end it.
    if (chunk->empty()) break;
    // Waiting for room before each write keeps reading from running ahead of the writer. `room`
    // carries both results, so the check below covers a failed wait, which skips the write, and a
    // failed write.
    auto room = co_await writer->wait_for_capacity();
    if (room) room = co_await writer->write(*chunk);
    if (!room) {
      // A failed write leaves no unfinished upload behind on the store (best effort).
      (void)co_await writer->abort();
      co_return fail(room.error());
    }
    done += chunk->size();
    progress(done, size);
  }
  // The upload succeeds only if finish does, even when progress has already reached the full size.
  auto finished = co_await writer->finish();
  if (!finished) {
    (void)co_await writer->abort();
    co_return fail(finished.error());
  }
  progress(size, size);
  co_return Result<void>{};
}

}  // namespace

// `backend` is held by reference and must outlive the task; the other arguments are copies kept in
// the coroutine's frame.
runtime::Task<Result<void>> upload_file(const StorageBackend& backend, fs::path local, std::string key,
                                        gdrive::Progress progress) {
  // The calls in store_upload do not test `progress`, so an empty one becomes a no-op here.
  if (!progress) progress = [](std::uint64_t, std::uint64_t) {};
  // The lanes serve S3 integrations only: they speak S3's own signed multipart requests.
  if (!backend.lane_addrs.empty() && backend.kind == BackendKind::S3) {
    // Fresh per-interface counters, so the transfers panel shows this upload's lanes.
    auto counters = reset_lane_counters(*backend.lane_stats, backend.lane_addrs);
    co_return co_await multipart_upload(backend.profile, backend.secret, backend.lane_addrs, std::move(counters),
                                        std::move(local), std::move(key), std::move(progress), backend.parallelism);
  }
  // Also reached by a backend that has lane addresses but is not of the S3 kind.
  if (const auto* drive = backend.drive()) co_return co_await gdrive::drive_upload_file(*drive, local, key, progress);
  const auto* store = backend.store();
  if (!store) co_return fail("the integration is not connected");
  co_return co_await store_upload(*store, backend.parallelism, std::move(local), std::move(key), progress);
}

runtime::Task<Result<void>> rename_object(const StorageBackend& backend, std::string from, std::string to) {
  if (const auto* drive = backend.drive()) co_return co_await gdrive::drive_rename(*drive, from, to);
  const auto* store = backend.store();
  if (!store) co_return fail("the integration is not connected");
  co_return co_await (*store)->rename(store_path(from), store_path(to));
}

// Makes one read-only request on the object store and looks only at whether it succeeded, so a
// pass says nothing about the right to write.
runtime::Task<Result<void>> check_storage_access(const StorageBackend& backend) {
  if (const auto* drive = backend.drive()) {
    auto email = co_await gdrive::drive_about(*drive);
    if (!email) co_return fail(email.error());
    co_return Result<void>{};
  }
  const auto* store = backend.store();
  if (!store) co_return fail("the integration is not connected");
  // The page's content is ignored: a prefix with no objects passes as long as the listing itself
  // succeeds.
  auto page = co_await (*store)->list_page(store_path(backend.prefix), false, std::nullopt);
  if (!page) co_return fail(page.error());
  co_return Result<void>{};
}

}  // namespace kavri::s3
