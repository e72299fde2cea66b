// Progress wrappers, the streamed file download and the upload source.
#include "kavri/cloud/transfer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kavri/cloud/request.hpp"
#include "text.hpp"

namespace kavri::cloud {

namespace fs = std::filesystem;

ProgressFn make_progress(std::function<void(std::uint64_t, std::uint64_t)> f) {
  return std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(std::move(f));
}

// Makes one file's progress part of a larger total: the file's own total is dropped and `offset`
// is added to its count. With offset 300 and grand_total 1000, a report of 50 of 100 reaches
// `inner` as 350 of 1000.
ProgressFn progress_with_offset(ProgressFn inner, std::uint64_t offset, std::uint64_t grand_total) {
  return make_progress([inner = std::move(inner), offset, grand_total](std::uint64_t done, std::uint64_t) {
    report(inner, done + offset, grand_total);
  });
}

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

// Streams the reply body into `local` one piece at a time, through open_reply and ReplyBody::next.
// The local file is opened only after a 2xx status, so a refusal leaves an existing file as it
// was. When `expected` is given, the body must have exactly that many bytes.
runtime::Task<CloudResult<void>> download_file(const CloudClient& client, std::string remote, fs::path local,
                                               ProgressFn progress, std::optional<std::uint64_t> expected) {
  http::Request req;
  req.url = client.base_url + "/file?path=" + cloud_path_encode(remote);
  client.http->prepare(req);
  req.max_body = SIZE_MAX;
  // Comes before the token is asked for, so a base URL that fails the check never gets a request
  // with a token in it.
  if (auto ok = check_token_transport(client.base_url); !ok) co_return cloud_fail_other(ok.error().message);
  if (!client.token_source) co_return cloud_fail(CloudError::not_signed_in("no sign-in session"));
  auto token = co_await client.token_source();
  if (!token) co_return cloud_fail(token_error(token.error()));
  bearer_header(req, std::move(*token));
  auto reply = co_await open_reply(client.http->client, std::move(req));
  if (!reply) co_return cloud_fail_other(fmt::format("download: {}", reply.error().message));
  record_http_transport(client, reply->http_version);
  if (reply->status < 200 || reply->status > 299)
    co_return cloud_fail(error_from_response(co_await read_refusal(std::move(*reply))));
  // 0 stands for a reply without a usable Content-Length; progress is then reported against a
  // total of 0.
  const std::uint64_t total = reply->content_length().value_or(0);
  const std::string label = local.string();
  auto blocking_job1 = [local]() -> Result<int> {
    auto parent = local.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail("create {}: {}", parent.string(), ec.message());
    }
    // An existing file is emptied, and a symbolic link as the last component makes the open fail
    // instead of being followed.
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail("create {}: {}", local.string(), errno_text(errno));
    return fd;
  };
  auto opened = co_await runtime::spawn_blocking(std::move(blocking_job1));
  if (!opened) co_return cloud_fail_other(opened.error().message);
  auto file = std::make_shared<PositionalFile>(*opened);
  std::uint64_t done = 0;
  while (true) {
    auto piece = co_await reply->body.next();
    if (!piece) co_return cloud_fail_other(fmt::format("download: {}", piece.error().message));
    if (!*piece) break;
    // `done` never exceeds `*expected` here, so the subtraction cannot wrap. With 100 expected and
    // 90 done, a piece of 16 is over the 10 left and is refused before it is written.
    if (expected && (*piece)->size() > *expected - done)
      co_return cloud_fail_other(fmt::format("download: {} is longer than the {} bytes listed", shown_name(remote), *expected));
    auto data = std::make_shared<std::string>(std::move(**piece));
    auto blocking_job2 = [file, data, done]() {
      return file->write_at(done, std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
    };
    // The write is awaited before the next piece is asked for, so `done` is the right offset for
    // each write, and a slow disk leaves bytes unread until the transfer pauses.
    auto wrote = co_await runtime::spawn_blocking(std::move(blocking_job2));
    if (!wrote) co_return cloud_fail_other(fmt::format("write {}: {}", label, wrote.error().message));
    done += data->size();
    report(progress, done, total);
  }
  // The loop has already refused a longer body, so this catches one that ended early.
  if (expected && done != *expected)
    co_return cloud_fail_other(fmt::format("download: {} ended after {} of {} bytes", shown_name(remote), done, *expected));
  co_return CloudResult<void>{};
}

// Takes size, times and inode from the open descriptor, not from the path, so they describe the
// very file that will be read even if the path is replaced meanwhile.
runtime::Task<CloudResult<OpenedUpload>> open_for_upload(fs::path local) {
  auto blocking_job3 = [local]() -> Result<OpenedUpload> {
    int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("{}", errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail("{}", errno_text(e));
    }
    OpenedUpload o;
    o.source = shared_file_new(fd, local.string());
    o.size = static_cast<std::uint64_t>(st.st_size);
    // Times before 1970 become 0, as this field is unsigned; the identity below keeps the signed
    // value.
    o.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
    std::error_code ec;
    auto absolute = fs::absolute(local, ec);
    // The identity is what a later upload compares to decide whether a stored one may be resumed.
    // The path is made absolute and normalised as text only, without resolving links. The time is
    // in nanoseconds: 5 s and 7 ns give 5000000007.
    o.identity = FileIdentity{(ec ? local : absolute).lexically_normal().string(), static_cast<std::uint64_t>(st.st_ino),
                              o.size,
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    return o;
  };
  auto r = co_await runtime::spawn_blocking(std::move(blocking_job3));
  if (!r) co_return cloud_fail_other(fmt::format("open {}: {}", local.string(), r.error().message));
  co_return std::move(*r);
}

// Fills all of `out` or fails. One read may return fewer bytes than asked, so the loop goes on
// from `filled`; a read of 0 means the file ended before the range did.
Result<void> read_exact(const UploadSource& source, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = source.file->read_at(offset + filled, out.subspan(filled));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("short read");
    filled += *n;
  }
  return {};
}

PageBuffer::PageBuffer(std::size_t capacity) : capacity_(capacity) {
  if (capacity_ == 0) return;
  void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // MAP_FAILED is not a null pointer, so it is tested before data_ is set; otherwise the
  // destructor would try to unmap it. Callers check ok() before using the buffer.
  if (p == MAP_FAILED) {
    capacity_ = 0;
    return;
  }
  data_ = static_cast<std::uint8_t*>(p);
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

runtime::Task<Result<std::string>> read_range(UploadSource source, std::uint64_t offset, std::size_t length) {
  if (length == 0) co_return std::string();
  // The job holds its own share of the file, so the read does not depend on the coroutine's copy
  // of `source`.
  auto blocking_job4 = [file = source.file, offset, length]() -> Result<std::string> {
    std::string buf(length, '\0');
    std::size_t filled = 0;
    while (filled < length) {
      auto n = file->read_at(offset + filled,
                             std::span(reinterpret_cast<std::uint8_t*>(buf.data()) + filled, length - filled));
      if (!n) return fail(n.error());
      if (*n == 0) return fail("short read");
      filled += *n;
    }
    return buf;
  };
  co_return co_await runtime::spawn_blocking(std::move(blocking_job4));
}

// Each call reads the next piece of at most kBodyPiece bytes, and an empty optional marks the end.
// The offset is shared by copies of the returned source, so a copy goes on where the other
// stopped. The source must outlive each task it returns, since the task uses the lambda's
// captures.
PieceSource file_body_stream(UploadSource source, std::uint64_t size, ProgressFn progress) {
  auto offset = std::make_shared<std::uint64_t>(0);
  return [source = std::move(source), size, progress = std::move(progress),
          offset]() -> runtime::Task<Result<std::optional<std::string>>> {
    if (*offset >= size) co_return std::optional<std::string>();
    auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPiece, size - *offset));
    auto piece = co_await read_range(source, *offset, len);
    if (!piece) co_return fail(std::move(piece.error()));
    *offset += len;
    // Counts bytes handed to the sender, which may be ahead of what the service has received.
    report(progress, *offset, size);
    co_return std::optional<std::string>(std::move(*piece));
  };
}

}  // namespace kavri::cloud
