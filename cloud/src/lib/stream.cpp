// Streamed replies and request bodies on the HTTP client's sinks, sources and flows: the
// exchange runs as its own task, and a channel carries its head, pieces and end to the reader.
#include "kavri/cloud/stream.hpp"

#include <atomic>
#include <cstring>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/text.hpp>

namespace kavri::cloud {

namespace {

constexpr std::size_t kHigh = 4u << 20;  // the transfer pauses above this many unread bytes
constexpr std::size_t kLow = 1u << 20;   // and goes on once the reader is below this
// The client's pieces (a TLS record each, 16 KiB) are gathered on its thread and handed on
// once per round of its loop, or at this size: one copy and one wake-up per gathered piece.
constexpr std::size_t kGather = 512u << 10;
// Curl's receive buffer for a streamed reply.
constexpr std::size_t kReceiveBuffer = 256u << 10;

struct ReplyEvent {
  enum Kind { kHead, kPiece, kEnd } kind = kPiece;
  long status = 0;
  http::Headers headers{};
  std::string version{};
  std::string data{};
  std::optional<Error> error{};
};

// Pieces gathered on the client's thread, not yet handed to the reader. Touched by the
// client's thread while the exchange runs and by the exchange's task once it has ended.
struct Gathered {
  std::string data;
  std::shared_ptr<std::atomic<std::size_t>> queued;

  // Hands what is gathered to the reader; false when the reader is gone.
  bool hand_on(runtime::Sender<ReplyEvent>& tx) {
    if (data.empty()) return true;
    queued->fetch_add(data.size());
    ReplyEvent piece;
    piece.data = std::move(data);
    data = std::string();
    return tx.try_send(std::move(piece)).has_value();
  }
};

// The exchange's own task: the end (or failure) follows the head and pieces.
runtime::Task<void> run_exchange(http::Client client, http::Request req, runtime::Sender<ReplyEvent> tx,
                                 std::shared_ptr<Gathered> gathered) {
  auto r = co_await client.send(std::move(req));
  // The client's thread is done with the transfer: the last gathered bytes go before the end.
  (void)gathered->hand_on(tx);
  ReplyEvent end;
  end.kind = ReplyEvent::kEnd;
  if (!r) {
    end.error = r.error();
  } else {
    end.status = r->status;
    end.headers = std::move(r->headers);
    end.version = std::move(r->http_version);
  }
  (void)tx.try_send(std::move(end));
}

struct Pipe {
  explicit Pipe(runtime::Receiver<std::string> r) : rx(std::move(r)) {}
  runtime::Receiver<std::string> rx;
  std::string piece;
  std::size_t off = 0;
  std::atomic<bool> failed{false};
};

runtime::Task<void> pump(PieceSource source, runtime::Sender<std::string> tx, std::shared_ptr<Pipe> pipe,
                         std::shared_ptr<http::Flow> flow) {
  while (true) {
    auto piece = co_await source();
    if (!piece) {
      flow->set_failure(piece.error().message);
      pipe->failed.store(true);
      break;
    }
    if (!*piece) break;
    if (!(co_await tx.send(std::move(**piece)))) break;  // the exchange is gone
    flow->resume();
  }
  { auto done = std::move(tx); }
  flow->resume();
}

}  // namespace

struct ReplyBody::State {
  explicit State(runtime::Receiver<ReplyEvent> r) : rx(std::move(r)) {}
  runtime::Receiver<ReplyEvent> rx;
  std::shared_ptr<std::atomic<std::size_t>> queued;
  std::shared_ptr<http::Flow> flow;
  runtime::JoinHandle<void> task;
  std::optional<ReplyEvent> stashed;  // an end found while joining pieces
  bool ended = false;
};

ReplyBody::~ReplyBody() {
  if (st_ && !st_->ended) st_->task.abort();
}

runtime::Task<Result<std::optional<std::string>>> ReplyBody::next() {
  if (!st_ || st_->ended) co_return std::optional<std::string>();
  std::optional<ReplyEvent> ev;
  if (st_->stashed) {
    ev = std::move(st_->stashed);
    st_->stashed.reset();
  } else {
    auto got = co_await st_->rx.recv();
    if (!got) {
      st_->ended = true;
      co_return fail("reply body: {}", got.error().message);
    }
    ev = std::move(*got);
  }
  if (ev->kind == ReplyEvent::kEnd) {
    st_->ended = true;
    if (ev->error) co_return fail(std::move(*ev->error));
    co_return std::optional<std::string>();
  }
  // Small pieces (a slow sender's) already queued go out as one.
  std::string data = std::move(ev->data);
  while (data.size() < kGather) {
    auto more = st_->rx.try_recv();
    if (!more) break;
    if (more->kind != ReplyEvent::kPiece) {
      st_->stashed = std::move(*more);
      break;
    }
    data += more->data;
  }
  std::size_t left = st_->queued->fetch_sub(data.size()) - data.size();
  if (left < kLow) st_->flow->resume();
  co_return std::optional<std::string>(std::move(data));
}

std::optional<std::string_view> StreamedReply::header(std::string_view name) const {
  std::string want = runtime::ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (n == want) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::uint64_t> StreamedReply::content_length() const {
  auto v = header("content-length");
  if (!v) return std::nullopt;
  auto t = runtime::trim(*v);
  if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(t));
}

runtime::Task<Result<StreamedReply>> open_reply(http::Client client, http::Request req) {
  auto [tx, rx] = runtime::unbounded_channel<ReplyEvent>();
  auto st = std::make_shared<ReplyBody::State>(std::move(rx));
  st->queued = std::make_shared<std::atomic<std::size_t>>(0);
  st->flow = std::make_shared<http::Flow>();
  req.flow = st->flow;
  req.on_head = [tx](long status, const http::Headers& headers, std::string_view version) mutable {
    ReplyEvent head;
    head.kind = ReplyEvent::kHead;
    head.status = status;
    head.headers = headers;
    head.version = std::string(version);
    (void)tx.try_send(std::move(head));
  };
  auto gathered = std::make_shared<Gathered>();
  gathered->queued = st->queued;
  req.flow_sink = [tx, gathered](long, std::string_view data) mutable -> http::SinkAnswer {
    // The same bytes come again after a pause.
    if (gathered->queued->load() + gathered->data.size() > kHigh) {
      if (!gathered->hand_on(tx)) return http::SinkAnswer::kRefuse;
      return http::SinkAnswer::kPause;
    }
    if (gathered->data.empty()) gathered->data.reserve(kGather + kReceiveBuffer);
    gathered->data.append(data);
    if (gathered->data.size() >= kGather && !gathered->hand_on(tx)) return http::SinkAnswer::kRefuse;
    return http::SinkAnswer::kTaken;
  };
  req.on_round = [tx, gathered]() mutable { (void)gathered->hand_on(tx); };
  if (!req.buffer_size) req.buffer_size = kReceiveBuffer;
  auto ex = co_await boost::asio::this_coro::executor;
  st->task = runtime::spawn(ex, run_exchange(std::move(client), std::move(req), std::move(tx), gathered));
  ReplyBody body(st);
  auto first = co_await st->rx.recv();
  if (!first) co_return fail("{}", first.error().message);
  if (first->kind == ReplyEvent::kEnd) {
    st->ended = true;
    if (first->error) co_return fail(std::move(*first->error));
  }
  StreamedReply out{.status = first->status,
                    .headers = std::move(first->headers),
                    .http_version = std::move(first->version),
                    .body = std::move(body)};
  co_return out;
}

runtime::Task<Result<http::Response>> send_streamed_body(http::Client client, http::Request req, PieceSource source) {
  if (!req.buffer_size) req.buffer_size = 512u << 10;  // fewer, larger writes into TLS
  auto [ptx, prx] = runtime::bounded_channel<std::string>(2);
  auto pipe = std::make_shared<Pipe>(std::move(prx));
  auto flow = std::make_shared<http::Flow>();
  req.flow = flow;
  req.body_source = [pipe](char* out, std::size_t cap) -> long {
    while (pipe->off >= pipe->piece.size()) {
      auto next = pipe->rx.try_recv();
      if (!next) {
        if (!pipe->rx.is_closed()) return http::kBodyPause;
        return pipe->failed.load() ? http::kBodyFail : 0;
      }
      pipe->piece = std::move(*next);
      pipe->off = 0;
    }
    std::size_t take = std::min(cap, pipe->piece.size() - pipe->off);
    std::memcpy(out, pipe->piece.data() + pipe->off, take);
    pipe->off += take;
    return static_cast<long>(take);
  };
  auto ex = co_await boost::asio::this_coro::executor;
  auto pumping = runtime::spawn(ex, pump(std::move(source), std::move(ptx), pipe, flow));
  auto r = co_await client.send(std::move(req));
  pumping.abort();
  co_return r;
}

}  // namespace kavri::cloud
