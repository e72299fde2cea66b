#include "kavri/objstore/store.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "common.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::objstore {

namespace asio = boost::asio;

// ---- paths ----

namespace {

bool segment_ok(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return runtime::valid_utf8(s);
}

}  // namespace

Result<Path> Path::parse(std::string_view text) {
  if (text.empty()) return Path();
  std::size_t start = 0;
  while (true) {
    auto slash = text.find('/', start);
    auto seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!segment_ok(seg)) return fail("invalid object path \"{}\": bad segment \"{}\"", text, seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return Path(std::string(text));
}

std::string escape_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  std::size_t i = 0;
  auto esc = [&](unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  while (i < segment.size()) {
    unsigned char c = static_cast<unsigned char>(segment[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '%') {
      esc(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = runtime::decode_utf8(segment, i, cp);
    if (n == 0) {
      esc(c);
      ++i;
    } else {
      out.append(segment.substr(i, n));
      i += n;
    }
  }
  return out;
}

Path Path::from_pieces(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += escape_segment(p);
  }
  return Path(std::move(out));
}

std::vector<std::string_view> Path::segments() const {
  std::vector<std::string_view> out;
  std::string_view t = text_;
  while (!t.empty()) {
    auto s = t.find('/');
    out.push_back(t.substr(0, s));
    if (s == std::string_view::npos) break;
    t = t.substr(s + 1);
  }
  return out;
}

bool Path::starts_with(const Path& prefix) const {
  if (prefix.is_root()) return true;
  if (!std::string_view(text_).starts_with(prefix.text_)) return false;
  return text_.size() == prefix.text_.size() || text_[prefix.text_.size()] == '/';
}

// ---- names ----

Result<void> check_s3_bucket(std::string_view b) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = b.size() >= 3 && b.size() <= 63 && alnum(b.front()) && alnum(b.back()) &&
            std::all_of(b.begin(), b.end(), [&](char c) { return alnum(c) || c == '.' || c == '-'; });
  if (!ok) return fail("bucket: \"{}\" is not a valid bucket name (3 to 63 of a-z, 0-9, \".\" and \"-\", a letter or digit at both ends)", b);
  return {};
}

Result<void> check_s3_region(std::string_view r) {
  bool ok = !r.empty() && r.size() <= 64 &&
            std::all_of(r.begin(), r.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (!ok) return fail("region: \"{}\" is not a valid region (a-z, 0-9 and \"-\")", r);
  return {};
}

std::string_view reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// ---- the store's shared operations ----

Task<Result<std::uint64_t>> Store::read_range(Path path, GetRange range, std::optional<std::string> if_match,
                                              RangeWriter write) {
  auto got = co_await get_range(std::move(path), range, std::move(if_match));
  if (!got) co_return fail(got.error());
  const auto n = static_cast<std::uint64_t>(got->size());
  if (n > 0) {
    // The writer may wait on a disk: on the blocking pool, as the streamed reads do.
    auto job = [&write, &got] { return write(0, *got); };
    KAVRI_CO_TRY(co_await runtime::spawn_blocking(std::move(job)));
  }
  co_return n;
}

Task<Result<void>> Store::rename(Path from, Path to) {
  if (from == to) co_return Result<void>{};
  auto c = co_await copy(from, to);
  if (!c) co_return fail(c.error());
  co_return co_await remove(from);
}

Task<Result<std::vector<ObjectMeta>>> Store::list(Path prefix) {
  std::vector<ObjectMeta> out;
  std::optional<std::string> token;
  detail::PageGuard guard(fmt::format("list {}", prefix.is_root() ? "/" : prefix.str()), list_limits());
  do {
    auto page = co_await list_page(prefix, false, token);
    if (!page) co_return fail(page.error());
    for (auto& o : page->objects) out.push_back(std::move(o));
    KAVRI_CO_TRY(guard.next(page->objects.size() + page->prefixes.size(), page->next_token));
    token = page->next_token;
  } while (token);
  co_return out;
}

Task<Result<ListPage>> Store::list_with_delimiter(Path prefix) {
  ListPage out;
  std::optional<std::string> token;
  detail::PageGuard guard(fmt::format("list {}", prefix.is_root() ? "/" : prefix.str()), list_limits());
  do {
    auto page = co_await list_page(prefix, true, token);
    if (!page) co_return fail(page.error());
    KAVRI_CO_TRY(guard.next(page->objects.size() + page->prefixes.size(), page->next_token));
    for (auto& o : page->objects) out.objects.push_back(std::move(o));
    for (auto& p : page->prefixes) out.prefixes.push_back(std::move(p));
    token = page->next_token;
  } while (token);
  co_return out;
}

Task<Result<std::unique_ptr<ObjectReader>>> Store::get(Path path, std::size_t chunk) {
  auto meta = co_await head(path);
  if (!meta) co_return fail(meta.error());
  co_return std::make_unique<ObjectReader>(shared_from_this(), std::move(*meta), std::max<std::size_t>(chunk, 1));
}

std::unique_ptr<MultipartWriter> Store::put_multipart(Path path, std::size_t max_in_flight) {
  return std::make_unique<MultipartWriter>(std::move(path), shared_from_this(), std::max<std::size_t>(max_in_flight, 1));
}

// ---- reader ----

ObjectReader::ObjectReader(std::shared_ptr<Store> store, ObjectMeta meta, std::size_t chunk, std::size_t ahead)
    : store_(std::move(store)), meta_(std::move(meta)), chunk_(chunk), ahead_count_(ahead) {}

ObjectReader::~ObjectReader() {
  for (auto& h : ahead_) h.abort();
}

namespace {

Task<Result<std::string>> fetch_exact(std::shared_ptr<Store> store, Path path, GetRange r, std::string etag) {
  // Named: g++ 12 destroys a conditional's temporary inside a co_await twice.
  std::optional<std::string> if_match;
  if (!etag.empty()) if_match = etag;
  auto got = co_await store->get_range(path, r, std::move(if_match));
  if (!got) co_return fail(got.error());
  if (got->size() != r.length)
    co_return fail("get {}: the store sent {} bytes of the range of {} at {}", path.str(), got->size(), r.length, r.offset);
  co_return std::move(*got);
}

}  // namespace

Task<Result<std::optional<std::string>>> ObjectReader::next() {
  if (offset_ >= meta_.size) co_return std::optional<std::string>();
  auto ex = co_await asio::this_coro::executor;
  // The range asked for now and up to `ahead` more stay in flight.
  while (fetched_ < meta_.size && ahead_.size() < ahead_count_ + 1) {
    GetRange r{fetched_, std::min<std::uint64_t>(chunk_, meta_.size - fetched_)};
    ahead_.push_back(runtime::spawn(ex, fetch_exact(store_, meta_.path, r, meta_.etag)));
    fetched_ += r.length;
  }
  auto h = std::move(ahead_.front());
  ahead_.pop_front();
  auto got = co_await h.join();
  if (!got) co_return fail(got.error());
  offset_ += got->size();
  co_return std::optional<std::string>(std::move(*got));
}

// ---- multipart writer ----

std::uint64_t choose_part_size(std::optional<std::uint64_t> total, std::uint64_t min_part, std::uint64_t max_parts) {
  min_part = std::max<std::uint64_t>(min_part, 1);
  if (!total || max_parts == 0) return min_part;
  std::uint64_t need = *total / max_parts + (*total % max_parts != 0 ? 1 : 0);
  if (need <= min_part) return min_part;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return (need + kMiB - 1) / kMiB * kMiB;
}

Task<Result<std::vector<HeldPart>>> PartSink::held_parts(std::uint64_t) { co_return std::vector<HeldPart>{}; }

Task<Result<std::unique_ptr<PartSink>>> Store::resume_parts(Path path, std::string) {
  co_return fail("resume upload of {}: this store cannot resume uploads", path.str());
}

std::unique_ptr<MultipartWriter> Store::put_multipart(Path path, WriterOptions options) {
  return std::make_unique<MultipartWriter>(std::move(path), shared_from_this(), std::move(options));
}

struct MultipartWriter::InFlight {
  std::size_t index;
  runtime::JoinHandle<Result<std::string>> handle;
};

MultipartWriter::MultipartWriter(Path path, std::shared_ptr<Store> store, WriterOptions options)
    : path_(std::move(path)), store_(std::move(store)), opt_(std::move(options)) {
  opt_.max_in_flight = std::max<std::size_t>(opt_.max_in_flight, 1);
  opt_.min_part_size = std::max<std::uint64_t>(opt_.min_part_size, 1);
  part_size_ = choose_part_size(opt_.total, opt_.min_part_size, store_->max_parts());
}

MultipartWriter::MultipartWriter(Path path, std::shared_ptr<Store> store, std::size_t max_in_flight)
    : MultipartWriter(std::move(path), std::move(store), [max_in_flight] {
        WriterOptions o;
        o.max_in_flight = max_in_flight;
        return o;
      }()) {}

namespace {

// Aborts an upload whose writer is gone; runs on its own.
Task<void> abort_detached(std::shared_ptr<PartSink> sink) { (void)co_await sink->abort(); }

}  // namespace

MultipartWriter::~MultipartWriter() {
  for (auto& f : in_flight_) f->handle.abort();
  // Dropped midway (the transfer was cancelled): nothing is left on the store to be billed.
  // Dropped after a failure, a journalled upload stays for a later resume, as give_up keeps it.
  bool resumable = sink_ && failed_ && opt_.journal && opt_.total && !sink_->resume_token().empty();
  if (!done_ && !keep_ && sink_ && !resumable) {
    if (opt_.journal) opt_.journal->clear();
    if (ex_) runtime::spawn(*ex_, abort_detached(sink_));
  }
}

PartSink& MultipartWriter::sink_for(std::size_t index) {
  if (lane_sinks_.empty()) return *sink_;
  return *lane_sinks_[index % lane_sinks_.size()];
}

Task<Result<void>> MultipartWriter::open_sink() {
  if (sink_) co_return Result<void>{};
  ex_ = co_await asio::this_coro::executor;
  std::optional<UploadRecord> rec;
  if (opt_.journal && opt_.total) rec = opt_.journal->load();
  if (rec) {
    const std::uint64_t max_parts = store_->max_parts();
    bool fits = rec->part_size >= opt_.min_part_size &&
                (*opt_.total + rec->part_size - 1) / rec->part_size <= max_parts;
    bool usable = rec->same_source && rec->size == *opt_.total && fits && !rec->token.empty();
    auto old = co_await store_->resume_parts(path_, rec->token);
    if (usable && old) {
      auto held = co_await (*old)->held_parts(rec->part_size);
      if (held) {
        part_size_ = rec->part_size;
        sink_ = std::move(*old);
        const std::uint64_t total = *opt_.total;
        for (auto& h : *held) {
          std::uint64_t off = static_cast<std::uint64_t>(h.index) * part_size_;
          // A part held at another length (cut off when its upload was dropped) goes again.
          if (off >= total || h.size != std::min(part_size_, total - off) || h.token.empty()) continue;
          held_[h.index] = std::move(h);
        }
        for (auto& [i, h] : held_) held_bytes_ += h.size;
      }
    } else if (old) {
      // Begun from other data, or with a part size that no longer serves: never resumed.
      (void)co_await (*old)->abort();
    }
    if (!sink_) opt_.journal->clear();
  }
  if (!sink_) {
    auto s = co_await store_->start_parts(path_);
    if (!s) co_return fail(s.error());
    sink_ = std::move(*s);
    if (opt_.journal && opt_.total) {
      auto token = sink_->resume_token();
      if (!token.empty()) opt_.journal->save(UploadRecord{token, *opt_.total, part_size_, true});
    }
  }
  for (auto& store : opt_.part_stores) {
    auto token = sink_->resume_token();
    if (token.empty()) co_return fail("start upload of {}: the store cannot share an upload between connections", path_.str());
    auto lane = co_await store->resume_parts(path_, token);
    if (!lane) co_return fail(lane.error());
    lane_sinks_.push_back(std::move(*lane));
  }
  co_return Result<void>{};
}

Task<Result<std::uint64_t>> MultipartWriter::begin() {
  if (begun_) co_return fail("begin {}: the upload has begun", path_.str());
  begun_ = true;
  // An object of one part goes as a single put; nothing to open or resume.
  if (opt_.total && *opt_.total <= part_size_) co_return std::uint64_t{0};
  auto r = co_await open_sink();
  if (!r) {
    failed_ = r.error();
    co_return fail(r.error());
  }
  std::size_t first_missing = 0;
  while (held_.contains(first_missing)) ++first_missing;
  std::uint64_t from = std::min<std::uint64_t>(static_cast<std::uint64_t>(first_missing) * part_size_, opt_.total.value_or(0));
  total_ = sent_ = from;
  next_index_ = first_missing;
  for (std::size_t i = 0; i < first_missing; ++i) {
    if (tokens_.size() <= i) tokens_.resize(i + 1);
    tokens_[i] = held_[i].token;
  }
  co_return from;
}

namespace {

Task<Result<std::string>> upload_one(std::shared_ptr<PartSink> keep, PartSink* sink, std::size_t index, std::uint64_t offset,
                                     std::string data, BodyProgress progress) {
  (void)keep;
  co_return co_await sink->upload_part(index, offset, std::move(data), std::move(progress));
}

// Counts a part's bytes as they move; whatever was counted goes back when the part fails.
struct PartBytes {
  std::function<void(std::size_t, std::int64_t)> report;
  std::size_t index = 0;
  std::uint64_t size = 0;
  std::atomic<std::int64_t> counted{0};
  void add(std::int64_t n) {
    counted += n;
    if (report) report(index, n);
  }
  // A part that is in counts whole (also where the store reports no body progress); one
  // that failed takes back what it counted.
  void settle(bool ok) {
    std::int64_t want = ok ? static_cast<std::int64_t>(size) : 0;
    std::int64_t now = counted.load();
    if (now != want) add(want - now);
  }
};

}  // namespace

Task<Result<void>> MultipartWriter::drain(std::size_t keep) {
  while (in_flight_.size() > keep) {
    auto f = std::move(in_flight_.front());
    in_flight_.erase(in_flight_.begin());
    auto r = co_await f->handle.join();
    if (!r) {
      if (!failed_) failed_ = r.error();
      continue;
    }
    if (tokens_.size() <= f->index) tokens_.resize(f->index + 1);
    tokens_[f->index] = std::move(*r);
  }
  if (failed_) co_return fail(*failed_);
  co_return Result<void>{};
}

Task<Result<void>> MultipartWriter::wait_for_capacity() {
  if (failed_) co_return fail(*failed_);
  std::size_t bound = opt_.max_in_flight;
  if (sink_) bound = std::min(bound, std::max<std::size_t>(sink_->max_parallel(), 1));
  co_return co_await drain(bound - 1);
}

Task<Result<void>> MultipartWriter::send_part(std::string data) {
  if (!sink_) {
    auto s = co_await open_sink();
    if (!s) {
      failed_ = s.error();
      co_return fail(s.error());
    }
  }
  std::size_t index = next_index_++;
  std::uint64_t offset = sent_;
  sent_ += data.size();
  if (index >= store_->max_parts())
    co_return fail(*(failed_ = Error(fmt::format("upload part {} of {}: the store takes at most {} parts", index + 1, path_.str(),
                                                 store_->max_parts()))));
  if (auto h = held_.find(index); h != held_.end() && h->second.size == data.size()) {
    // The store holds this part already.
    if (tokens_.size() <= index) tokens_.resize(index + 1);
    tokens_[index] = h->second.token;
    co_return Result<void>{};
  }
  auto cap = co_await wait_for_capacity();
  if (!cap) co_return cap;
  auto bytes = std::make_shared<PartBytes>();
  bytes->report = opt_.on_bytes;
  bytes->index = index;
  BodyProgress progress = [bytes](std::int64_t n) { bytes->add(n); };
  auto part = [](std::shared_ptr<PartSink> keep, PartSink* sink, std::size_t index, std::uint64_t offset, std::string data,
                 BodyProgress progress, std::shared_ptr<PartBytes> bytes) -> Task<Result<std::string>> {
    auto r = co_await upload_one(std::move(keep), sink, index, offset, std::move(data), std::move(progress));
    bytes->settle(r.has_value());
    co_return r;
  };
  bytes->size = data.size();
  PartSink* sink = &sink_for(index);
  std::shared_ptr<PartSink> keep = lane_sinks_.empty() ? sink_ : lane_sinks_[index % lane_sinks_.size()];
  auto ex = co_await asio::this_coro::executor;
  in_flight_.push_back(std::make_unique<InFlight>(
      InFlight{index, runtime::spawn(ex, part(std::move(keep), sink, index, offset, std::move(data), std::move(progress), bytes))}));
  co_return Result<void>{};
}

Task<Result<void>> MultipartWriter::write(std::string_view data) {
  if (done_) co_return fail("write {}: the upload has ended", path_.str());
  if (failed_) co_return fail(*failed_);
  total_ += data.size();
  while (!data.empty()) {
    if (buf_.empty()) {
      // A new part is filled only once a part in flight has room for it, so the writer holds
      // at most `max_in_flight` parts in all (the one filled among them), each taken at its
      // full size at once rather than grown by copies.
      if (!in_flight_.empty()) {
        auto cap = co_await wait_for_capacity();
        if (!cap) co_return cap;
      }
      std::uint64_t left = opt_.total && *opt_.total > total_ - data.size() ? *opt_.total - (total_ - data.size()) : part_size_;
      buf_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(part_size_, std::max<std::uint64_t>(left, data.size()))));
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(part_size_ - buf_.size(), data.size()));
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    // A full part goes out, unless it may be the whole object (then it waits for finish()).
    if (buf_.size() == part_size_ && (sink_ || !opt_.total || *opt_.total > part_size_ || total_ > part_size_)) {
      std::string part;
      part.swap(buf_);
      auto r = co_await send_part(std::move(part));
      if (!r) co_return r;
    }
  }
  co_return Result<void>{};
}

// A failure: a journalled upload stays for a later resume; any other is removed.
Task<Result<void>> MultipartWriter::give_up() {
  done_ = true;
  for (auto& f : in_flight_) f->handle.abort();
  for (auto& f : in_flight_) (void)co_await f->handle.join();
  in_flight_.clear();
  if (keep_ || !sink_) co_return Result<void>{};
  if (opt_.journal && opt_.total && !sink_->resume_token().empty()) {
    keep_ = true;
    co_return Result<void>{};
  }
  co_return co_await sink_->abort();
}

Task<Result<ObjectMeta>> MultipartWriter::finish() {
  if (done_) co_return fail("finish {}: the upload has ended", path_.str());
  if (failed_) {
    (void)co_await give_up();
    co_return fail(*failed_);
  }
  if (opt_.total && total_ != *opt_.total && (sink_ || begun_)) {
    Error e(fmt::format("upload {}: {} bytes were written of {}", path_.str(), total_, *opt_.total));
    (void)co_await give_up();
    co_return fail(e);
  }
  if (!sink_) {
    done_ = true;
    co_return co_await store_->put(path_, std::move(buf_));
  }
  if (!buf_.empty()) {
    std::string part;
    part.swap(buf_);
    auto r = co_await send_part(std::move(part));
    if (!r) {
      (void)co_await give_up();
      co_return fail(r.error());
    }
  }
  auto d = co_await drain(0);
  if (!d) {
    (void)co_await give_up();
    co_return fail(d.error());
  }
  done_ = true;
  if (opt_.on_finishing) opt_.on_finishing();
  auto meta = co_await runtime::with_deadline(opt_.finish_timeout, sink_->complete(tokens_, total_));
  if (!meta && meta.error().is(ErrorKind::kTimedOut) && meta.error().message.starts_with("timed out"))
    meta = fail(meta.error().context(fmt::format("complete upload of {}", path_.str())));
  if (meta) {
    if (opt_.journal) opt_.journal->clear();
    co_return meta;
  }
  // Refused by the store's answer: the parts were not joined and can go. Otherwise the answer
  // was lost or late and the store may have joined them: look at the object before failing,
  // and never abort.
  if (sink_->completion_refused()) {
    if (opt_.journal) opt_.journal->clear();
    (void)co_await sink_->abort();
    co_return fail(meta.error());
  }
  keep_ = true;
  auto head = co_await store_->head(path_);
  if (head && head->size == total_) {
    if (opt_.journal) opt_.journal->clear();
    co_return std::move(*head);
  }
  co_return fail(meta.error());
}

Task<Result<void>> MultipartWriter::abort() {
  done_ = true;
  for (auto& f : in_flight_) f->handle.abort();
  for (auto& f : in_flight_) (void)co_await f->handle.join();
  in_flight_.clear();
  if (opt_.journal) opt_.journal->clear();
  if (!sink_ || keep_) co_return Result<void>{};
  co_return co_await sink_->abort();
}

}  // namespace kavri::objstore
