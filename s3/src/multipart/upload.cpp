// Multipart upload over the signed lanes: one PUT up to 16 MiB, else 16 MiB parts spread over
// the lanes with a bound on parts in flight, resumable from the journal and the server's part
// list, completed with the parts in order.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "kavri/core/plan.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/s3/multipart.hpp"
#include "transfer_common.hpp"

namespace kavri::s3 {

namespace {

namespace sv = objstore::sigv4;
using PartMap = std::map<std::uint64_t, std::string>;

std::optional<std::string> tag_text(std::string_view doc, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  auto a = doc.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = doc.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(doc.substr(a, b - a));
}

std::optional<std::uint64_t> part_number(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string unquote_entities(std::string_view s) {
  std::string out;
  while (true) {
    auto p = s.find("&quot;");
    out.append(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    out.push_back('"');
    s.remove_prefix(p + 6);
  }
}


std::uint64_t part_len(std::uint64_t n, std::uint64_t size) {
  return std::min<std::uint64_t>(kLanePartSize, size - (n - 1) * kLanePartSize);
}

// The parts the server holds of an upload, all pages; numbers outside 1..parts are ignored.
runtime::Task<Result<PartMap>> list_parts(const LaneClient& lane, const Profile& p, const std::string& secret, const std::string& key,
                                          const std::string& upload_id, std::uint64_t parts, std::uint64_t size) {
  PartMap out;
  std::optional<std::string> marker;
  for (int page = 0; page < 10000; ++page) {
    QueryPairs q;
    q.emplace_back("uploadId", upload_id);
    if (marker) q.emplace_back("part-number-marker", *marker);
    auto r = co_await send_signed_request(lane, p, secret, "GET", key, std::move(q), std::string(sv::kEmptySha256), std::nullopt,
                                          std::nullopt);
    if (!r) co_return fail(r.error());
    auto body = expect_success(*r, "list parts");
    if (!body) co_return fail(body.error());
    std::string_view doc = *body;
    std::size_t at = 0;
    while (true) {
      auto a = doc.find("<Part>", at);
      if (a == std::string_view::npos) break;
      auto b = doc.find("</Part>", a + 6);
      if (b == std::string_view::npos) break;
      auto span = doc.substr(a + 6, b - a - 6);
      at = b + 7;
      auto num = tag_text(span, "PartNumber");
      auto etag = tag_text(span, "ETag");
      if (!num || !etag) continue;
      auto n = part_number(*num);
      // A number the file has no part for would wrap the part's length or enter the
      // completion: such a part is not counted.
      if (!n || *n == 0 || *n > parts) continue;
      // A part the store holds at another length (one cut off when its upload was dropped) is
      // sent again rather than joined into the object.
      if (auto sz = tag_text(span, "Size")) {
        auto held = part_number(*sz);
        if (!held || *held != part_len(*n, size)) continue;
      }
      out[*n] = unquote_entities(*etag);
    }
    auto truncated = tag_text(doc, "IsTruncated");
    auto next = tag_text(doc, "NextPartNumberMarker");
    if (truncated != "true" || !next || next->empty()) co_return out;
    marker = *next;
  }
  co_return fail("list parts: too many pages");
}

struct PartDone {
  std::uint64_t number = 0;
  Result<std::string> etag;
};

// A part goes out as it is read: pieces of 256 KiB, at most four read ahead, so a part in
// flight holds about a megabyte instead of all its 16 MiB.
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::size_t kPiecesAhead = 4;
using Piece = Result<std::string>;

// Reads `len` bytes of the file from `offset` into the channel, piece by piece on the blocking
// pool; a failed read is the last piece. Ends early once the body is gone.
runtime::Task<void> read_part_pieces(std::filesystem::path path, std::uint64_t number, std::uint64_t offset, std::uint64_t len,
                                     runtime::Sender<Piece> tx, std::shared_ptr<http::Flow> flow) {
  {
    auto sender = std::move(tx);
    auto open_job = [path]() -> Result<std::shared_ptr<detail::OpenFile>> {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail("{}", std::strerror(errno));
      return std::make_shared<detail::OpenFile>(fd);
    };
    auto file = co_await runtime::spawn_blocking(std::move(open_job));
    if (!file) {
      (void)co_await sender.send(fail("read part {}: {}", number, file.error().message));
    } else {
      std::uint64_t pos = offset, end = offset + len;
      while (pos < end) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, kPiece));
        auto job = [f = *file, pos, want]() { return detail::read_exact_fd(f->fd, pos, want); };
        auto piece = co_await runtime::spawn_blocking(std::move(job));
        bool failed = !piece;
        if (failed) piece = fail("read part {}: {}", number, piece.error().message);
        if (!co_await sender.send(std::move(piece))) break;  // the request is gone
        flow->resume();
        if (failed) break;
        pos += want;
      }
    }
  }
  // The sender is gone: the body sees its end (or its error) at its next pull.
  flow->resume();
}

// The request body over the channel: copies what the reader delivered, pauses when it is
// behind, fails the exchange with a read error.
std::function<long(char*, std::size_t)> part_body(runtime::Receiver<Piece> rx, std::shared_ptr<http::Flow> flow) {
  struct State {
    explicit State(runtime::Receiver<Piece> r) : rx(std::move(r)) {}
    runtime::Receiver<Piece> rx;
    std::string current;
    std::size_t used = 0;
  };
  auto st = std::make_shared<State>(std::move(rx));
  return [st, flow](char* out, std::size_t cap) -> long {
    while (st->used == st->current.size()) {
      auto next = st->rx.try_recv();
      if (!next) return st->rx.is_closed() ? 0 : http::kBodyPause;
      if (!*next) {
        flow->set_failure(next->error().message);
        return http::kBodyFail;
      }
      st->current = std::move(**next);
      st->used = 0;
    }
    std::size_t n = std::min(cap, st->current.size() - st->used);
    std::memcpy(out, st->current.data() + st->used, n);
    st->used += n;
    return static_cast<long>(n);
  };
}

runtime::Task<void> upload_part(std::shared_ptr<LaneClient> lane, Profile p, std::string secret, std::string key,
                                std::string upload_id, std::filesystem::path path, std::uint64_t number, std::uint64_t size,
                                Counter lane_counter, Counter done, runtime::Sender<PartDone> tx) {
  std::uint64_t offset = (number - 1) * kLanePartSize;
  std::uint64_t len = part_len(number, size);
  auto flow = std::make_shared<http::Flow>();
  auto [ptx, prx] = runtime::bounded_channel<Piece>(kPiecesAhead);
  auto ex = co_await boost::asio::this_coro::executor;
  detail::TaskSet<void> reader;
  reader.handles.push_back(runtime::spawn(ex, read_part_pieces(path, number, offset, len, std::move(ptx), flow)));
  QueryPairs q;
  q.emplace_back("partNumber", std::to_string(number));
  q.emplace_back("uploadId", upload_id);
  StreamedExchange body{.flow = flow, .body_source = part_body(std::move(prx), flow), .body_length = len, .reply_sink = {}};
  auto r = co_await send_signed_streamed(*lane, p, secret, "PUT", key, std::move(q), std::string(sv::kUnsignedPayload), std::nullopt,
                                         std::move(body));
  if (!r) {
    (void)tx.try_send({number, fail(r.error())});
    co_return;
  }
  if (r->status < 200 || r->status > 299) {
    (void)tx.try_send({number, fail("upload part {}: {} {} {}", number, r->status, objstore::reason_phrase(r->status),
                                    runtime::trim(r->body))});
    co_return;
  }
  std::string etag(r->header("etag").value_or(""));
  for (char c : etag)
    if ((c < 0x20 || c > 0x7e) && c != '\t') {
      etag.clear();
      break;
    }
  done->fetch_add(len);
  if (lane_counter) lane_counter->fetch_add(len);
  (void)tx.try_send({number, std::move(etag)});
}

}  // namespace

runtime::Task<Result<void>> abort_multipart(const LaneClient& lane, const Profile& profile, std::string secret, std::string key,
                                            std::string upload_id) {
  QueryPairs q;
  q.emplace_back("uploadId", std::move(upload_id));
  auto r = co_await send_signed_request(lane, profile, std::move(secret), "DELETE", std::move(key), std::move(q),
                                        std::string(sv::kEmptySha256), std::nullopt, std::nullopt);
  if (!r) co_return fail(r.error());
  co_return Result<void>{};
}

runtime::Task<Result<void>> multipart_upload(Profile profile, std::string secret, std::vector<std::string> lane_addrs,
                                             std::vector<Counter> counters, std::filesystem::path path, std::string key,
                                             TransferProgress progress, std::uint32_t parallelism) {
  auto lanes = build_lane_clients(lane_addrs);
  if (!lanes) co_return fail(lanes.error());
  const auto& lane0 = *(*lanes)[0];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) co_return fail("open {}: {}", path.string(), std::strerror(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= kLanePartSize) {
    auto job = [path, size]() { return detail::read_exact(path, 0, static_cast<std::size_t>(size)); };
    auto bytes = co_await runtime::spawn_blocking(std::move(job));
    if (!bytes) co_return fail("read {}: {}", path.string(), bytes.error().message);
    auto r = co_await send_signed_request(lane0, profile, secret, "PUT", key, {}, std::string(sv::kUnsignedPayload),
                                          std::move(*bytes), std::nullopt);
    if (!r) co_return fail(r.error());
    if (auto ok = expect_success(*r, "upload"); !ok) co_return fail(ok.error());
    if (progress) progress(size, size);
    co_return Result<void>{};
  }

  auto journal = journal_path(profile.id, key);
  unsigned __int128 mtime = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
  if (st.st_mtim.tv_sec < 0) mtime = 0;
  std::uint64_t parts = (size + kLanePartSize - 1) / kLanePartSize;
  PartMap done_parts;
  std::string upload_id;
  bool journalled = false;
  if (journal) {
    if (auto j = read_journal(*journal)) {
      if (journal_matches(*j, size, mtime)) {
        auto listed = co_await list_parts(lane0, profile, secret, key, j->upload_id, parts, size);
        if (listed) {
          upload_id = j->upload_id;
          done_parts = std::move(*listed);
          journalled = true;
        } else {
          remove_journal(*journal);
        }
      } else {
        (void)co_await abort_multipart(lane0, profile, secret, key, j->upload_id);
        remove_journal(*journal);
      }
    }
  }
  if (upload_id.empty()) {
    QueryPairs q;
    q.emplace_back("uploads", "");
    auto r = co_await send_signed_request(lane0, profile, secret, "POST", key, std::move(q), std::string(sv::kEmptySha256),
                                          std::nullopt, std::nullopt);
    if (!r) co_return fail(r.error());
    auto body = expect_success(*r, "initiate multipart");
    if (!body) co_return fail(body.error());
    auto id = tag_text(*body, "UploadId");
    if (!id) co_return fail("no UploadId in initiate response");
    upload_id = *id;
    if (journal) {
      MpJournal j{1, profile.endpoint, profile.bucket, key, upload_id, size, kLanePartSize, mtime};
      journalled = write_journal(*journal, j).has_value();
    }
  }

  // An upload that fails is kept for a later resume only when its journal names it; else it
  // is removed from the store, where its parts would stay (and be billed) unseen.
  auto give_up = [&](Error e) -> runtime::Task<Result<void>> {
    if (!journalled) (void)co_await abort_multipart(lane0, profile, secret, key, upload_id);
    co_return fail(std::move(e));
  };

  std::size_t concurrency = part_concurrency(parallelism, core::inflight_budget_bytes());
  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t already = 0;
  for (auto& [n, etag] : done_parts) already += part_len(n, size);
  if (already) {
    done->store(already);
    if (progress) progress(already, size);
  }
  std::vector<std::uint64_t> pending;
  for (std::uint64_t n = 1; n <= parts; ++n)
    if (!done_parts.contains(n)) pending.push_back(n);

  auto [tx, rx] = runtime::unbounded_channel<PartDone>();
  detail::TaskSet<void> running;
  auto ex = co_await boost::asio::this_coro::executor;
  std::size_t next = 0, in_flight = 0;
  PartMap completed = done_parts;
  while (next < pending.size() || in_flight > 0) {
    while (next < pending.size() && in_flight < concurrency) {
      std::uint64_t n = pending[next++];
      std::size_t lane = static_cast<std::size_t>((n - 1) % lanes->size());
      Counter c = lane < counters.size() ? counters[lane] : nullptr;
      running.handles.push_back(runtime::spawn(ex, upload_part((*lanes)[lane], profile, secret, key, upload_id, path, n, size, c, done, tx)));
      ++in_flight;
    }
    auto got = co_await rx.recv();
    if (!got) co_return co_await give_up(got.error());
    --in_flight;
    if (!got->etag) co_return co_await give_up(got->etag.error());
    completed[got->number] = std::move(*got->etag);
    if (progress) progress(done->load(), size);
  }

  std::string body = "<CompleteMultipartUpload>";
  for (auto& [n, etag] : completed) body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, etag);
  body += "</CompleteMultipartUpload>";
  auto hash = payload_hash_hex(body);
  QueryPairs q;
  q.emplace_back("uploadId", upload_id);
  auto r = co_await send_signed_request(lane0, profile, secret, "POST", key, std::move(q), std::move(hash), std::move(body), std::nullopt);
  if (!r) co_return co_await give_up(r.error());
  auto answer = expect_success(*r, "complete multipart");
  if (!answer) co_return co_await give_up(answer.error());
  if (answer->find("<Error>") != std::string::npos) {
    (void)co_await abort_multipart(lane0, profile, secret, key, upload_id);
    if (journal) remove_journal(*journal);
    co_return fail("complete multipart error: {}", runtime::trim(*answer));
  }
  if (journal) remove_journal(*journal);
  if (progress) progress(size, size);
  co_return Result<void>{};
}

}  // namespace kavri::s3
