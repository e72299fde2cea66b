// In-memory pipe for running the stream codecs without a network.
#include <algorithm>
#include <deque>
#include <mutex>

#include "kavri/runtime/waiters.hpp"
#include "kavri/transport/frame_pipe.hpp"

namespace kavri::transport {

namespace {

namespace asio = boost::asio;

struct PipeState {
  explicit PipeState(PipeOptions o) : opts(o), readers(m), writers(m) {}
  PipeOptions opts;
  std::mutex m;
  std::deque<std::uint8_t> buf;
  bool writer_closed = false;
  bool reader_closed = false;
  runtime::Waiters readers;
  runtime::Waiters writers;

  // Marks one end closed and wakes both sides, so every waiting read and write sees it.
  void close_end(bool PipeState::*closed) {
    std::lock_guard lk(m);
    this->*closed = true;
    readers.notify_all_locked();
    writers.notify_all_locked();
  }
};

class WriterEnd final : public PipeWriter {
 public:
  explicit WriterEnd(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~WriterEnd() override { close(); }

  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> data) override {
    auto s = s_;
    if (data.empty()) co_return std::size_t{0};
    // A named predicate: temporaries inside a co_await expression are mishandled by g++ 12.
    auto room = [s] { return s->reader_closed || s->writer_closed || s->buf.size() < s->opts.capacity; };
    co_await s->writers.async_wait(room, asio::use_awaitable);
    std::lock_guard lk(s->m);
    if (s->reader_closed) co_return fail("broken pipe");
    if (s->writer_closed) co_return fail("write after close");
    std::size_t n = std::min(data.size(), s->opts.capacity - s->buf.size());
    if (s->opts.max_write) n = std::min(n, s->opts.max_write);
    s->buf.insert(s->buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    s->readers.notify_all_locked();
    co_return n;
  }

  void close() override { s_->close_end(&PipeState::writer_closed); }

 private:
  std::shared_ptr<PipeState> s_;
};

class ReaderEnd final : public PipeReader {
 public:
  explicit ReaderEnd(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~ReaderEnd() override { close(); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto s = s_;
    if (out.empty()) co_return std::size_t{0};
    auto ready = [s] { return !s->buf.empty() || s->writer_closed || s->reader_closed; };
    co_await s->readers.async_wait(ready, asio::use_awaitable);
    std::lock_guard lk(s->m);
    if (s->reader_closed) co_return fail("read after close");
    std::size_t n = std::min(out.size(), s->buf.size());
    if (s->opts.max_read) n = std::min(n, s->opts.max_read);
    std::copy_n(s->buf.begin(), n, out.begin());
    s->buf.erase(s->buf.begin(), s->buf.begin() + static_cast<std::ptrdiff_t>(n));
    s->writers.notify_all_locked();
    co_return n;  // 0 only when the writer closed and the buffer is drained
  }

  void close() override { s_->close_end(&PipeState::reader_closed); }

 private:
  std::shared_ptr<PipeState> s_;
};

}  // namespace

std::pair<std::shared_ptr<PipeWriter>, std::shared_ptr<PipeReader>> memory_pipe(PipeOptions opts) {
  if (opts.capacity == 0) opts.capacity = 1;
  auto s = std::make_shared<PipeState>(opts);
  return {std::make_shared<WriterEnd>(s), std::make_shared<ReaderEnd>(s)};
}

}  // namespace kavri::transport
