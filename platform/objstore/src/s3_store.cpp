// The S3 store: the S3 REST API signed with Signature Version 4 (header form), path-style or
// virtual-hosted requests, multipart uploads for large objects.
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "common.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/objstore/sigv4.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::objstore {

namespace {

using detail::refused;
using sigv4::Pairs;

// The URL is built from the host and canonical_uri, so the path that is signed is the path that is
// sent.
struct Target {
  std::string url;   // without query
  std::string host;  // Host header value
  std::string canonical_uri;
};

// Operations describe a request by method, key, query and extra headers; request() turns that into
// a builder, and the send functions in detail run it for each attempt. It has to be owned by a
// shared_ptr, because start_parts and resume_parts hand shared ownership to the S3Parts they
// create.
class S3StoreImpl final : public S3Store {
 public:
  S3StoreImpl(S3Config cfg, detail::UrlParts ep) : cfg_(std::move(cfg)), ep_(std::move(ep)), client_(detail::client_for(cfg_.local_address)) {}

  std::string_view kind() const override { return "s3"; }
  ListLimits list_limits() const override { return cfg_.list_limits; }

  Task<Result<ObjectMeta>> head(Path path) override {
    auto r = co_await send("HEAD", &path, {}, {}, {}, true);
    if (!r) co_return fail(r.error().context(fmt::format("head {}", path.str())));
    // A reply to HEAD has no body, so store_error finds nothing and the refusal rests on the
    // status.
    if (!detail::ok_status(r->status)) co_return fail(refused("head", path.str(), *r, store_error(*r)));
    ObjectMeta m;
    m.path = path;
    auto len = detail::header_u64(*r, "content-length");
    // An unknown size is an error and is not reported as an empty object.
    if (!len) co_return fail("head {}: the store sent no valid Content-Length", path.str());
    m.size = *len;
    m.etag = detail::unquote(r->header("etag").value_or(""));
    if (auto lm = r->header("last-modified")) m.modified = replies::parse_http_date(*lm);
    co_return m;
  }

  Task<Result<std::string>> get_range(Path path, GetRange range, std::optional<std::string> if_match) override {
    // An empty range cannot be written in a Range header, whose end is inclusive; at offset 0 the
    // end computed below would wrap. Offset 100 with length 50 gives "bytes=100-149".
    if (range.length == 0) co_return std::string();
    http::Headers extra = {{"Range", fmt::format("bytes={}-{}", range.offset, range.offset + range.length - 1)}};
    // ETags are kept without quotes in this code, and the header needs them.
    if (if_match) extra.emplace_back("If-Match", fmt::format("\"{}\"", *if_match));
    auto r = co_await send("GET", &path, {}, {}, std::move(extra), true, range.length + 4096, {}, false, range.arrived);
    std::string what = fmt::format("get {} bytes {}-{}", path.str(), range.offset, range.offset + range.length - 1);
    if (!r) co_return fail(r.error().context(what));
    if (r->status == 200 || r->status == 206) KAVRI_CO_TRY(detail::same_version(what, if_match, r->header("etag")));
    // A server may ignore Range and answer 200 with the whole object, so both statuses pass, and
    // ranged_body receives the range along with the reply.
    if (r->status != 200 && r->status != 206) co_return fail(refused("get", path.str(), *r, store_error(*r)));
    co_return detail::ranged_body(what, std::move(*r), range);
  }

  // Hands the bytes to write instead of returning them. It calls request() directly and lets
  // detail::send_range run the attempts, so send() is not involved.
  Task<Result<std::uint64_t>> read_range(Path path, GetRange range, std::optional<std::string> if_match,
                                         RangeWriter write) override {
    if (range.length == 0) co_return 0;
    http::Headers extra = {{"Range", fmt::format("bytes={}-{}", range.offset, range.offset + range.length - 1)}};
    if (if_match) extra.emplace_back("If-Match", fmt::format("\"{}\"", *if_match));
    std::string what = fmt::format("get {} bytes {}-{}", path.str(), range.offset, range.offset + range.length - 1);
    auto build = request("GET", &path, {}, {}, std::move(extra), 0, {}, false);
    // if_match is moved here, after the header above has been made from it.
    detail::StreamedRange read{what, range, std::move(if_match), std::move(write)};
    auto r = co_await detail::send_range(client_, cfg_.retry, std::move(build), std::move(read));
    if (!r) co_return fail(r.error());
    // A refusal is the store's own reply, kept so that its error document can be read; a failure
    // without a reply was returned just before.
    if (r->refusal) co_return fail(refused("get", path.str(), *r->refusal, store_error(*r->refusal)));
    co_return r->written;
  }

  Task<Result<ObjectMeta>> put(Path path, std::string body) override {
    // Taken before the body is moved into the request.
    std::uint64_t size = body.size();
    auto r = co_await send("PUT", &path, {}, std::move(body), detail::kv("Content-Type", "application/octet-stream"), true);
    if (!r) co_return fail(r.error().context(fmt::format("put {}", path.str())));
    if (!detail::ok_status(r->status)) co_return fail(refused("put", path.str(), *r, store_error(*r)));
    co_return ObjectMeta{path, size, detail::unquote(r->header("etag").value_or("")), std::nullopt};
  }

  Task<Result<std::unique_ptr<PartSink>>> start_parts(Path path) override;
  Task<Result<std::unique_ptr<PartSink>>> resume_parts(Path path, std::string token) override;

  Task<Result<ListPage>> list_page(Path prefix, bool delimited, std::optional<std::string> token) override {
    // Keys come URL-encoded, so one holding a character XML cannot carry still lists.
    Pairs q = {{"list-type", "2"}, {"encoding-type", "url"}, {"max-keys", std::to_string(std::max<std::uint32_t>(cfg_.page_size, 1))}};
    // The slash limits the match to whole path segments: "logs" is sent as "logs/", which leaves
    // out "logs-old/x".
    if (!prefix.is_root()) q.emplace_back("prefix", prefix.str() + "/");
    // With a delimiter the store folds deeper keys into CommonPrefixes, which s3_list returns as
    // prefixes.
    if (delimited) q.emplace_back("delimiter", "/");
    if (token) q.emplace_back("continuation-token", *token);
    auto r = co_await send("GET", nullptr, std::move(q), {}, {}, true);
    std::string subject = prefix.is_root() ? "/" : prefix.str();
    if (!r) co_return fail(r.error().context(fmt::format("list {}", subject)));
    if (!detail::ok_status(r->status)) co_return fail(refused("list", subject, *r, store_error(*r)));
    auto raw = replies::s3_list(r->body);
    if (!raw) co_return fail(raw.error().context(fmt::format("list {}", subject)));
    co_return detail::list_page(std::move(*raw));
  }

  Task<Result<void>> remove(Path path) override {
    auto r = co_await send("DELETE", &path, {}, {}, {}, true);
    if (!r) co_return fail(r.error().context(fmt::format("delete {}", path.str())));
    // An object that is already gone counts as deleted, so a retry after a lost reply still
    // succeeds.
    if (r->status == 404 || detail::ok_status(r->status)) co_return Result<void>{};
    co_return fail(refused("delete", path.str(), *r, store_error(*r)));
  }

  Task<Result<void>> copy(Path from, Path to) override {
    // The source travels in a header and not in the URL, so the key is encoded here. request()
    // adds the header to the signature because its name starts with x-amz-.
    std::string source = fmt::format("/{}/{}", cfg_.bucket, sigv4::uri_encode(from.str(), true));
    auto r = co_await send("PUT", &to, {}, {}, detail::kv("x-amz-copy-source", source), true);
    std::string what = fmt::format("copy {} to {}", from.str(), to.str());
    if (!r) co_return fail(r.error().context(what));
    if (!detail::ok_status(r->status)) co_return fail(refused("copy", fmt::format("{} to {}", from.str(), to.str()), *r, store_error(*r)));
    // A copy can fail after its 200 has been sent: the body then holds an error.
    if (auto e = replies::xml_error(r->body)) co_return fail(refused("copy", fmt::format("{} to {}", from.str(), to.str()), *r, e));
    co_return Result<void>{};
  }

  Task<Result<std::vector<UploadInfo>>> list_uploads(Path prefix) override {
    std::vector<UploadInfo> out;
    std::optional<std::pair<std::string, std::string>> marker;
    detail::PageGuard guard("list uploads", cfg_.list_limits);
    do {
      Pairs q = {{"uploads", ""}, {"encoding-type", "url"}};
      if (!prefix.is_root()) q.emplace_back("prefix", prefix.str() + "/");
      if (marker) {
        q.emplace_back("key-marker", marker->first);
        // s3_uploads accepts a reply without an upload id marker, and an empty one is not sent
        // back.
        if (!marker->second.empty()) q.emplace_back("upload-id-marker", marker->second);
      }
      auto r = co_await send("GET", nullptr, std::move(q), {}, {}, true);
      if (!r) co_return fail(r.error().context("list uploads"));
      if (!detail::ok_status(r->status)) co_return fail(refused("list uploads", "", *r, store_error(*r)));
      auto raw = replies::s3_uploads(r->body);
      if (!raw) co_return fail(raw.error().context("list uploads"));
      for (auto& [k, id] : raw->uploads) out.push_back({Path::listed(k), id});
      std::optional<std::string> token;
      // One key can have several open uploads, so the key marker may repeat from page to page.
      // Joining both markers gives the guard a token that differs when either one does.
      if (raw->next) token = raw->next->first + '\n' + raw->next->second;
      // The guard sees the page before the marker moves on, and an error from it ends the loop.
      KAVRI_CO_TRY(guard.next(raw->uploads.size(), token));
      marker = raw->next;
    } while (marker);
    co_return out;
  }

  Task<Result<std::vector<PartInfo>>> list_parts(Path path, std::string upload_id) override {
    std::vector<PartInfo> out;
    std::optional<std::string> marker;
    detail::PageGuard guard(fmt::format("list parts of {}", path.str()), cfg_.list_limits);
    do {
      // Pages continue from a part number, which is sent back as the store gave it.
      Pairs q = {{"uploadId", upload_id}};
      if (marker) q.emplace_back("part-number-marker", *marker);
      auto r = co_await send("GET", &path, std::move(q), {}, {}, true);
      std::string what = fmt::format("list parts of {}", path.str());
      if (!r) co_return fail(r.error().context(what));
      if (!detail::ok_status(r->status)) co_return fail(refused("list parts of", path.str(), *r, store_error(*r)));
      auto raw = replies::s3_parts(r->body);
      if (!raw) co_return fail(raw.error().context(what));
      for (auto& [n, sz, etag] : raw->parts) out.push_back({n, sz, etag});
      KAVRI_CO_TRY(guard.next(raw->parts.size(), raw->next_marker));
      marker = raw->next_marker;
    } while (marker);
    co_return out;
  }

  Task<Result<void>> abort_upload(Path path, std::string upload_id) override {
    auto r = co_await send("DELETE", &path, detail::kv("uploadId", upload_id), {}, {}, true);
    std::string what = fmt::format("abort upload of {}", path.str());
    if (!r) co_return fail(r.error().context(what));
    // An upload the store no longer knows has nothing left to abort, so a repeated abort succeeds.
    if (r->status == 404 || detail::ok_status(r->status)) co_return Result<void>{};
    co_return fail(refused("abort upload of", path.str(), *r, store_error(*r)));
  }

  // Signs and sends one request; retried when `idempotent`.
  Task<Result<http::Response>> send(std::string method, const Path* key, Pairs query, std::string body,
                                    http::Headers extra, bool idempotent, std::size_t max_body = 16 * 1024 * 1024,
                                    BodyProgress body_progress = {}, bool unbounded = false,
                                    std::shared_ptr<std::atomic<std::uint64_t>> arrived = {}) {
    auto build = request(std::move(method), key, std::move(query), std::move(body), std::move(extra), max_body,
                         std::move(body_progress), unbounded);
    co_return co_await detail::send(client_, cfg_.retry, idempotent, build, std::move(arrived));
  }

  // Builds one request anew, signed afresh, for each attempt.
  detail::BuildRequest request(std::string method, const Path* key, Pairs query, std::string body, http::Headers extra,
                               std::size_t max_body, BodyProgress body_progress, bool unbounded) {
    Target t = target(key);
    // The same string goes into the URL and into the signature; if the two differed, the store
    // would compute another signature and refuse the request.
    std::string cq = sigv4::canonical_query(query);
    std::string url = cq.empty() ? t.url : t.url + "?" + cq;
    // The body is moved into the first request and kept for any retry.
    auto shared_body = std::make_shared<std::string>(std::move(body));
    std::string payload_hash;
    // The hash is computed once, as the body is the same for each attempt. Without
    // sha256_checksums a body of 65536 bytes is still hashed, while one of 65537 is sent as an
    // unsigned payload and spared the pass over its data.
    if (shared_body->empty()) payload_hash = std::string(sigv4::kEmptySha256);
    else if (cfg_.sha256_checksums || shared_body->size() <= 64 * 1024) payload_hash = sigv4::sha256_hex(*shared_body);
    else payload_hash = std::string(sigv4::kUnsignedPayload);
    // Body bytes counted as they go out; an attempt sent again first takes back what the
    // failed one counted.
    auto counted = std::make_shared<std::atomic<std::int64_t>>(0);
    // Captured by value, since attempts run after request() has returned. Only this is a bare
    // pointer, so the store must live until the last attempt is over.
    auto build = [this, method, t, cq, url, shared_body, payload_hash, extra, max_body, body_progress, counted,
                  unbounded]() -> Result<http::Request> {
      http::Request req;
      req.method = method;
      req.url = url;
      // No limit of its own, no first-byte or no-data limit either: a store may take minutes
      // to assemble a large object before it answers, and the caller bounds the whole wait.
      if (unbounded) {
        req.timeout = std::chrono::milliseconds(0);
        req.first_byte_timeout = std::nullopt;
        req.stall_timeout = std::chrono::hours(24);
      }
      if (body_progress && !shared_body->empty()) {
        // If an attempt fails after 300 of 1000 bytes, the next one reports -300 and then counts
        // 1000 afresh, so the sum ends at 1000. On the first attempt the count is 0 and nothing is
        // reported.
        if (auto back = counted->exchange(0)) body_progress(-back);
        // A new position for each attempt, so that a retry reads the body from its first byte.
        auto at = std::make_shared<std::size_t>(0);
        req.flow = std::make_shared<http::Flow>();
        req.body_source_length = shared_body->size();
        req.body_source = [shared_body, at, body_progress, counted](char* out, std::size_t cap) -> long {
          // Once the body is used up n is 0, and the source returns 0 without reporting progress.
          std::size_t n = std::min(cap, shared_body->size() - *at);
          std::memcpy(out, shared_body->data() + *at, n);
          *at += n;
          if (n) {
            *counted += static_cast<std::int64_t>(n);
            body_progress(static_cast<std::int64_t>(n));
          }
          return static_cast<long>(n);
        };
      } else if (!shared_body->empty()) {
        // Every attempt sends the one body held here, never a copy of it.
        req.shared_body = shared_body;
      }
      req.max_body = max_body;
      req.headers = extra;
      // Without a type of its own a body would go as a form (the HTTP library's default),
      // which servers may parse and drop.
      bool typed = false;
      for (const auto& [n, v] : extra) typed = typed || runtime::ascii_lower(n) == "content-type";
      if (!typed && (method == "PUT" || method == "POST")) req.headers.emplace_back("Content-Type", "application/octet-stream");
      // Without credentials the request goes out unsigned, with no x-amz-date or Authorization
      // header.
      if (cfg_.credentials) {
        // Read for each attempt, because a signature is accepted only near its own time. The same
        // value feeds the signature and the x-amz-date header, which have to agree.
        auto d = sigv4::dates_now();
        sigv4::Request s;
        s.method = method;
        s.canonical_uri = t.canonical_uri;
        s.canonical_query = cq;
        s.headers = {{"host", t.host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", d.amz_date}};
        // Signature Version 4 requires x-amz- headers to be signed, so an extra such as
        // x-amz-copy-source is included. Range, If-Match and Content-Type are sent without being
        // signed.
        for (const auto& [n, v] : extra)
          if (runtime::ascii_lower(n).starts_with("x-amz-")) s.headers.emplace_back(n, v);
        s.payload_hash = payload_hash;
        s.access_key = cfg_.credentials->access_key;
        s.secret_key = cfg_.credentials->secret_key;
        s.region = cfg_.region;
        s.dates = d;
        auto sig = sigv4::sign(s);
        if (!sig) return fail(sig.error());
        req.headers.emplace_back("x-amz-date", d.amz_date);
        req.headers.emplace_back("x-amz-content-sha256", payload_hash);
        req.headers.emplace_back("Authorization", sig->authorization);
      }
      return req;
    };
    return build;
  }

  std::optional<replies::StoreError> store_error(const http::Response& r) const { return replies::xml_error(r.body); }

  // For bucket "b", host "h", port 9000 and key "k", path style gives host "h:9000" and path
  // "/b/k"; virtual-hosted style gives "b.h:9000" and "/k". A null key addresses the bucket
  // itself, as the listings do.
  Target target(const Path* key) const {
    std::string port = ep_.port ? fmt::format(":{}", *ep_.port) : "";
    Target t;
    std::string enc = key ? sigv4::uri_encode(key->str(), true) : "";
    if (cfg_.virtual_hosted) {
      t.host = fmt::format("{}.{}{}", cfg_.bucket, ep_.host, port);
      t.canonical_uri = key ? "/" + enc : "/";
    } else {
      t.host = ep_.host + port;
      t.canonical_uri = key ? fmt::format("/{}/{}", cfg_.bucket, enc) : "/" + cfg_.bucket;
    }
    t.url = fmt::format("{}://{}{}", ep_.scheme, t.host, t.canonical_uri);
    return t;
  }

  S3Config cfg_;
  detail::UrlParts ep_;
  http::Client client_;
};

// One multipart upload, identified by its path and upload id. The parts are sent first, then
// complete joins them from the tokens that upload_part returned. It shares ownership of the store,
// so the store outlives the upload.
class S3Parts final : public PartSink {
 public:
  S3Parts(std::shared_ptr<S3StoreImpl> s, Path p, std::string id) : store_(std::move(s)), path_(std::move(p)), id_(std::move(id)) {}

  Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t, std::string data, BodyProgress progress) override {
    // Indexes start at 0 and S3 part numbers at 1, so index 0 is sent as partNumber 1.
    std::size_t n = index + 1;
    std::string what = fmt::format("upload part {} of {}", n, path_.str());
    // Marked as idempotent because sending a part number again replaces the earlier data.
    auto r = co_await store_->send("PUT", &path_, detail::kv("partNumber", std::to_string(n), "uploadId", id_), std::move(data),
                                   {}, true, 16 * 1024 * 1024, std::move(progress));
    if (!r) co_return fail(r.error().context(what));
    if (!detail::ok_status(r->status)) co_return fail(refused("upload part of", path_.str(), *r, store_->store_error(*r)));
    auto etag = r->header("etag");
    // The ETag is the token complete needs to name this part, so a part without one could not be
    // joined.
    if (!etag || runtime::trim(*etag).empty()) co_return fail("{}: the store sent no ETag", what);
    co_return std::string(*etag);
  }

  // tokens[i] is taken as the ETag of part i + 1, so the caller passes them in part order without
  // gaps.
  Task<Result<ObjectMeta>> complete(std::vector<std::string> tokens, std::uint64_t total) override {
    // completion_refused() speaks of the latest attempt, so an earlier refusal is cleared.
    refused_ = false;
    std::string body = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // upload_part returns the ETag as the header had it, usually quoted, while held_parts
      // returns it unquoted; both end up quoted once.
      std::string etag = tokens[i].starts_with('"') ? tokens[i] : fmt::format("\"{}\"", tokens[i]);
      body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, replies::xml_escape(etag));
    }
    body += "</CompleteMultipartUpload>";
    std::string what = fmt::format("complete upload of {}", path_.str());
    // A store may take minutes to join a large object: the writer bounds the completion.
    auto r = co_await store_->send("POST", &path_, detail::kv("uploadId", id_), std::move(body),
                                   detail::kv("Content-Type", "application/xml"), true, 1024 * 1024, {}, true);
    if (!r) co_return fail(r.error().context(what));
    if (!detail::ok_status(r->status)) {
      // A refusal the store gave (a part it does not hold, a bad ETag); a busy store's 5xx
      // after every retry may still be joining the parts.
      refused_ = r->status >= 400 && r->status < 500;
      co_return fail(refused("complete upload of", path_.str(), *r, store_->store_error(*r)));
    }
    // The store answers 200 before it has joined the parts, keeping the connection alive with
    // white space; a failure then comes in the body as an Error document.
    std::string_view text = runtime::trim(r->body);
    // An XML declaration must be the very first thing in a document, so the leading white space
    // had to be trimmed before the parse.
    auto doc = replies::parse_xml(text);
    // An unreadable answer does not tell whether the parts were joined, so refused_ stays false.
    if (!doc) co_return fail("{}: the store's answer could not be read ({})", what, doc.error().message);
    if (doc->name == "Error") {
      // An Error document is the store's definite answer, so it counts as a refusal in spite of
      // the 200.
      refused_ = true;
      replies::StoreError e{doc->child_text("Code"), doc->child_text("Message")};
      if (e.code.empty()) e.code = "Error";
      co_return fail(refused("complete upload of", path_.str(), *r, e));
    }
    if (doc->name != "CompleteMultipartUploadResult")
      co_return fail("{}: the store answered with {} instead of the completed upload", what, doc->name);
    std::string etag = detail::unquote(doc->child_text("ETag"));
    // Set once the reply has named a completed upload; from then on abort sends nothing.
    completed_ = true;
    co_return ObjectMeta{path_, total, etag, std::nullopt};
  }

  Task<Result<void>> abort() override {
    if (completed_) co_return Result<void>{};
    co_return co_await store_->abort_upload(path_, id_);
  }

  // The token is the upload id alone, so resume_parts needs the path from its caller again.
  std::string resume_token() const override { return id_; }
  bool completion_refused() const override { return refused_; }

  // Lists what the store has, for continuing a resumed upload. The size argument is not needed
  // because the store reports the size of each part, and part number 3 comes back as index 2.
  Task<Result<std::vector<HeldPart>>> held_parts(std::uint64_t) override {
    auto parts = co_await store_->list_parts(path_, id_);
    if (!parts) co_return fail(parts.error());
    std::vector<HeldPart> out;
    for (auto& p : *parts)
      if (p.number >= 1) out.push_back({static_cast<std::size_t>(p.number - 1), p.size, p.etag});
    co_return out;
  }

 private:
  std::shared_ptr<S3StoreImpl> store_;
  Path path_;
  std::string id_;
  bool completed_ = false;
  bool refused_ = false;
};

Task<Result<std::unique_ptr<PartSink>>> S3StoreImpl::start_parts(Path path) {
  // Sent as not idempotent: each accepted request opens a new upload, so a resend after a lost
  // reply could leave one behind whose id nobody has.
  auto r = co_await send("POST", &path, detail::kv("uploads", ""), {}, detail::kv("Content-Type", "application/octet-stream"), false);
  std::string what = fmt::format("start upload of {}", path.str());
  if (!r) co_return fail(r.error().context(what));
  if (!detail::ok_status(r->status)) co_return fail(refused("start upload of", path.str(), *r, store_error(*r)));
  auto id = replies::s3_upload_id(r->body);
  if (!id) co_return fail(id.error().context(what));
  // The sink keeps this shared pointer, so the store stays alive while the upload is in use.
  auto self = std::static_pointer_cast<S3StoreImpl>(shared_from_this());
  co_return std::unique_ptr<PartSink>(std::make_unique<S3Parts>(self, path, *id));
}

// Sends nothing to the store; an id it does not know shows up at the first call that uses it, such
// as held_parts.
Task<Result<std::unique_ptr<PartSink>>> S3StoreImpl::resume_parts(Path path, std::string token) {
  if (token.empty()) co_return fail("resume upload of {}: no upload id", path.str());
  auto self = std::static_pointer_cast<S3StoreImpl>(shared_from_this());
  co_return std::unique_ptr<PartSink>(std::make_unique<S3Parts>(self, path, std::move(token)));
}

}  // namespace

Result<std::shared_ptr<S3Store>> make_s3_store(S3Config cfg) {
  KAVRI_TRY(check_s3_bucket(cfg.bucket));
  // The default is filled in before the region is checked and before it goes into the default
  // endpoint below.
  if (cfg.region.empty()) cfg.region = "us-east-1";
  KAVRI_TRY(check_s3_region(cfg.region));
  // An endpoint of blanks counts as none, and the regional AWS endpoint is used.
  std::string endpoint = cfg.endpoint && !runtime::trim(*cfg.endpoint).empty() ? std::string(runtime::trim(*cfg.endpoint))
                                                                                : fmt::format("https://s3.{}.amazonaws.com", cfg.region);
  auto ep = detail::parse_url(endpoint);
  if (!ep) return fail(ep.error().context("endpoint"));
  if (ep->scheme != "https" && ep->scheme != "http") return fail("endpoint: {} is not an http(s) URL", endpoint);
  if (ep->scheme == "http" && !cfg.allow_http) return fail("endpoint: {} uses plain http, which is not allowed", endpoint);
  if (ep->host.empty()) return fail("endpoint: {} has no host", endpoint);
  // Requests are signed for the paths of the bucket and its keys from the server's root: a
  // path in front of them (a proxy's prefix) would send other URLs than the server checks.
  if (auto extra = std::string_view(ep->path); !extra.empty() && extra != "/")
    return fail("endpoint: {} has a path ({}); give the server's address without one, such as {}://{}{}", endpoint, extra, ep->scheme,
                ep->host, ep->port ? fmt::format(":{}", *ep->port) : "");
  // A blank access key counts as no credentials, so requests go out unsigned instead of with a
  // signature that cannot match.
  if (cfg.credentials && runtime::trim(cfg.credentials->access_key).empty()) cfg.credentials.reset();
  // make_shared is what lets shared_from_this work in start_parts and resume_parts.
  return std::shared_ptr<S3Store>(std::make_shared<S3StoreImpl>(std::move(cfg), std::move(*ep)));
}

// The same store behind the general pointer type, for callers that do not need the S3 interface.
Result<StorePtr> make_s3(S3Config cfg) {
  auto s = make_s3_store(std::move(cfg));
  if (!s) return fail(s.error());
  return StorePtr(std::move(*s));
}

}  // namespace kavri::objstore
