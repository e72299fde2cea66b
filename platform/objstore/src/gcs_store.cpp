// The Google Cloud Storage store: the JSON API with OAuth access tokens that a service-account
// key obtains (a JWT signed RS256, exchanged at the key's token URI and kept until shortly
// before it expires); resumable uploads for large objects.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "kavri/objstore/access_token.hpp"
#include "kavri/objstore/resumable.hpp"
#include "kavri/objstore/sigv4.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::objstore {

namespace {

using detail::refused;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns store operations into HTTP calls on one bucket. make_gcs() checks the configuration and
// builds a GcsStore, whose operations compose a URL, hand it to send() and turn the reply into a
// result. send() adds the access token and the retry policy; read_range() builds its own request
// instead, because its body goes to a writer in pieces. The token cache is shared by all
// operations of a store. start_parts() and resume_parts() give out a GcsParts, which keeps the
// store alive, sends its chunks in order through the same send(), and is finished by complete() or
// dropped by abort().
std::string enc(std::string_view s) { return sigv4::uri_encode(s, false); }

// The first pair is joined with "?" and the later ones with "&", so {alt: media, x: 1} gives
// "?alt=media&x=1". No pairs give an empty string, which lets the URL builders append the result
// without a test.
std::string query_of(const Pairs& q) {
  std::string out;
  for (const auto& [k, v] : q) out += (out.empty() ? "?" : "&") + enc(k) + "=" + enc(v);
  return out;
}

// The fields of the key file that exchange_token() needs. make_gcs() fills it only after checking
// that email and key are present and that the token URI may be used.
struct ServiceAccount {
  std::string email;
  std::string private_key_pem;
  std::string token_uri;
};

// Signs data with RSA and SHA-256 and returns the raw signature bytes; the caller does the
// base64url step. Failures share one exit after the key is read, so the context and the key are
// freed on every path.
Result<std::string> rs256(std::string_view pem, std::string_view data) {
  // The BIO reads straight from pem without copying it, so pem has to stay valid until the key is
  // parsed. After that the key stands alone and the BIO can go, whether parsing worked or not.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return fail("service-account key: private_key is not a PEM private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig;
  std::size_t len = 0;
  // The key type is checked because the signing calls would also accept another kind, such as an
  // EC key, and the result would not match the "RS256" in the header. The last call passes a null
  // buffer and only asks how long the signature can be.
  bool ok = ctx && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The first length is an upper bound and the second call stores the real one in len, so the
    // string is cut to what was written.
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return fail("service-account key: cannot sign with an RSA key");
  return sig;
}

class GcsStore final : public Store {
 public:
  // Trailing slashes are dropped from the base path because the URL builders add their own: a base
  // path of "/proxy/" becomes "/proxy", giving "/proxy/storage/v1/..." with no double slash.
  GcsStore(GcsConfig cfg, detail::UrlParts base, std::optional<ServiceAccount> sa)
      : cfg_(std::move(cfg)), base_(std::move(base)), sa_(std::move(sa)), client_(detail::client_for(cfg_.local_address)) {
    while (base_.path.ends_with('/')) base_.path.pop_back();
  }
  std::string_view kind() const override { return "gcs"; }
  ListLimits list_limits() const override { return cfg_.list_limits; }

  // Scheme, host and, only if one was given, port. The upload sessions are compared with this
  // value, so a change here also changes which sessions start_parts() and resume_parts() accept.
  std::string origin() const {
    return fmt::format("{}://{}{}", base_.scheme, base_.host, base_.port ? fmt::format(":{}", *base_.port) : "");
  }
  // The object name is one encoded segment after "/o/". Without alt=media in q the service answers
  // with the object's metadata, which is what head() relies on; with it, the content itself comes
  // back.
  std::string object_url(const Path& p, const Pairs& q = {}) const {
    return fmt::format("{}{}/storage/v1/b/{}/o/{}{}", origin(), base_.path, cfg_.bucket, enc(p.str()), query_of(q));
  }
  std::string objects_url(const Pairs& q) const {
    return fmt::format("{}{}/storage/v1/b/{}/o{}", origin(), base_.path, cfg_.bucket, query_of(q));
  }
  // Uploads have their own path prefix, and the object name travels as the "name" query parameter
  // instead of in the path.
  std::string upload_url(const Pairs& q) const {
    return fmt::format("{}{}/upload/storage/v1/b/{}/o{}", origin(), base_.path, cfg_.bucket, query_of(q));
  }

  // A valid access token; the kept one is exchanged anew once it ends within a minute.
  Task<Result<std::string>> token() {
    // With no service account the token is empty, not an error, and the callers then leave out the
    // Authorization header. That is how public buckets and local emulators are reached.
    if (!sa_) co_return std::string();
    AccessTokenCache::Refresh exchange = [this] { return exchange_token(); };
    co_return co_await tokens_.get(std::move(exchange));
  }

  // Called through the cache's refresh function, and only when sa_ is set, since it reads the
  // account without testing it.
  Task<Result<IssuedToken>> exchange_token() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // iat and exp are seconds since the epoch. The assertion lasts an hour: issued at 1700000000
    // it ends at 1700003600. aud has to be the very URI the assertion is posted to.
    nlohmann::json claims = {{"iss", sa_->email},
                             {"scope", "https://www.googleapis.com/auth/devstorage.read_write"},
                             {"aud", sa_->token_uri},
                             {"iat", now},
                             {"exp", now + 3600}};
    // The signature covers these exact characters, so the same string is reused for the finished
    // token. Dumping the JSON a second time would risk bytes that differ from the signed ones.
    std::string signing_input = detail::base64url_encode(header.dump()) + "." + detail::base64url_encode(claims.dump());
    auto sig = rs256(sa_->private_key_pem, signing_input);
    if (!sig) co_return fail(sig.error());
    std::string jwt = signing_input + "." + detail::base64url_encode(*sig);
    std::string form = http::form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jwt}});
    auto uri = sa_->token_uri;
    // Named: g++ 12 destroys a closure temporary inside a co_await twice.
    detail::BuildRequest build = [uri, form]() -> Result<http::Request> {
      http::Request req;
      req.method = "POST";
      req.url = uri;
      req.body = form;
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      return req;
    };
    auto r = co_await detail::send(client_, cfg_.retry, true, std::move(build));
    if (!r) co_return fail(r.error().context("token exchange"));
    if (!detail::ok_status(r->status)) {
      std::optional<replies::StoreError> e;
      // Parsing runs with exceptions off: a body that is not JSON yields a discarded value, fails
      // is_object() and leaves e empty. An OAuth error is a plain string under "error", unlike the
      // storage API's error object, hence the separate reading here.
      auto j = nlohmann::json::parse(r->body, nullptr, false);
      if (j.is_object() && j.contains("error") && j["error"].is_string())
        e = replies::StoreError{j["error"].get<std::string>(), j.value("error_description", std::string())};
      co_return fail(refused("token exchange", "", *r, e));
    }
    auto t = replies::oauth_token(r->body);
    if (!t) co_return fail(t.error().context("token exchange"));
    // The lifetime is shortened by 60 seconds so that a token is replaced before the server stops
    // taking it: expires_in 3600 is kept as 3540 seconds.
    co_return IssuedToken{t->access_token, std::chrono::seconds(t->expires_in) - std::chrono::seconds(60)};
  }

  // The common way out for requests whose reply is read whole. The token is fetched once, before
  // the first attempt, and a failed exchange ends the call without touching the URL. idempotent is
  // passed on to the retry code, so a caller gives true only if repeating the request does no
  // harm. max_body bounds the reply and defaults to 16 MiB.
  Task<Result<http::Response>> send(std::string method, std::string url, std::string body, http::Headers headers,
                                    bool idempotent, std::size_t max_body = 16 * 1024 * 1024,
                                    std::shared_ptr<std::atomic<std::uint64_t>> arrived = {}) {
    auto tok = co_await token();
    if (!tok) co_return fail(tok.error());
    auto shared_body = std::make_shared<std::string>(std::move(body));
    if (!tok->empty()) headers.emplace_back("Authorization", "Bearer " + *tok);
    // A POST or PUT without a type gets the binary one, which for put() is also the type the
    // object is stored with. Names are compared in lower case because header names ignore case; a
    // caller's own type is kept.
    bool needs_type = method == "POST" || method == "PUT";
    bool has_type = false;
    for (auto& [n, v] : headers)
      if (runtime::ascii_lower(n) == "content-type") has_type = true;
    if (needs_type && !has_type) headers.emplace_back("Content-Type", "application/octet-stream");
    // Captures by value, so the builder outlives the parameters. For the body that copies only the
    // shared pointer, not the bytes.
    detail::BuildRequest build = [=]() -> Result<http::Request> {
      http::Request req;
      req.method = method;
      req.url = url;
      // Every attempt sends the one body held here, never a copy of it.
      req.shared_body = shared_body;
      req.headers = headers;
      req.max_body = max_body;
      return req;
    };
    co_return co_await detail::send(client_, cfg_.retry, idempotent, std::move(build), std::move(arrived));
  }

  Task<Result<ObjectMeta>> head(Path path) override {
    auto r = co_await send("GET", object_url(path), {}, {}, true);
    if (!r) co_return fail(r.error().context(fmt::format("head {}", path.str())));
    if (!detail::ok_status(r->status)) co_return fail(refused("head", path.str(), *r, replies::json_error(r->body)));
    auto o = replies::gcs_object(r->body);
    if (!o) co_return fail(o.error().context(fmt::format("head {}", path.str())));
    co_return ObjectMeta{path, o->size, o->etag, o->modified};
  }

  Task<Result<std::string>> get_range(Path path, GetRange range, std::optional<std::string> if_match) override {
    // Must come before the range text is made: with length 0, offset + length - 1 would name the
    // byte before the offset, and at offset 0 it would wrap to the largest 64-bit number.
    if (range.length == 0) co_return std::string();
    Pairs q = {{"alt", "media"}};
    // The condition is a generation number, so the value passed as if_match has to be one. If the
    // object has been replaced since, the service refuses the read instead of returning bytes of
    // another version.
    if (if_match) q.emplace_back("ifGenerationMatch", *if_match);
    std::string what = fmt::format("get {} bytes {}-{}", path.str(), range.offset, range.offset + range.length - 1);
    // HTTP ranges include their last byte, hence the - 1: offset 100 with length 50 asks for
    // "bytes=100-149". The reply may be 4096 bytes larger than the range before the limit is
    // reached.
    auto r = co_await send("GET", object_url(path, q), {}, detail::kv("Range", fmt::format("bytes={}-{}", range.offset, range.offset + range.length - 1)),
                           true, range.length + 4096, range.arrived);
    if (!r) co_return fail(r.error().context(what));
    // 206 is the normal answer to a range; 200 means the server sent a whole body instead. Both go
    // on to ranged_body(), which is given the range as well as the response.
    if (r->status != 200 && r->status != 206) co_return fail(refused("get", path.str(), *r, replies::json_error(r->body)));
    co_return detail::ranged_body(what, std::move(*r), range);
  }

  // Like get_range(), but the bytes go to write as they are received and the result is their
  // count. It cannot use send(), which returns a whole response, so it repeats the token step and
  // sets the header itself.
  Task<Result<std::uint64_t>> read_range(Path path, GetRange range, std::optional<std::string> if_match,
                                         RangeWriter write) override {
    if (range.length == 0) co_return 0;
    Pairs q = {{"alt", "media"}};
    if (if_match) q.emplace_back("ifGenerationMatch", *if_match);
    std::string what = fmt::format("get {} bytes {}-{}", path.str(), range.offset, range.offset + range.length - 1);
    auto tok = co_await token();
    if (!tok) co_return fail(tok.error().context(what));
    http::Headers headers = detail::kv("Range", fmt::format("bytes={}-{}", range.offset, range.offset + range.length - 1));
    if (!tok->empty()) headers.emplace_back("Authorization", "Bearer " + *tok);
    detail::BuildRequest build = [url = object_url(path, q), headers]() -> Result<http::Request> {
      http::Request req;
      req.method = "GET";
      req.url = url;
      req.headers = headers;
      return req;
    };
    // The generation is pinned by the query; the reply's ETag is not the generation.
    detail::StreamedRange read{what, range, std::nullopt, std::move(write)};
    auto r = co_await detail::send_range(client_, cfg_.retry, std::move(build), std::move(read));
    // No context is added here because what was already handed over in the StreamedRange. A
    // transport failure arrives as an error, while an answer from the server that declines the
    // read arrives in refusal with its body.
    if (!r) co_return fail(r.error());
    if (r->refusal) co_return fail(refused("get", path.str(), *r->refusal, replies::json_error(r->refusal->body)));
    co_return r->written;
  }

  // Uploads the whole body in one request. It is marked as repeatable because a second attempt
  // stores the same bytes under the same name. The metadata returned is what the service reports
  // for the new object, not what was sent.
  Task<Result<ObjectMeta>> put(Path path, std::string body) override {
    if (path.is_root()) co_return fail("put: an object needs a name");
    auto r = co_await send("POST", upload_url(detail::kv("uploadType", "media", "name", path.str())), std::move(body), {}, true);
    if (!r) co_return fail(r.error().context(fmt::format("put {}", path.str())));
    if (!detail::ok_status(r->status)) co_return fail(refused("put", path.str(), *r, replies::json_error(r->body)));
    auto o = replies::gcs_object(r->body);
    if (!o) co_return fail(o.error().context(fmt::format("put {}", path.str())));
    co_return ObjectMeta{path, o->size, o->etag, o->modified};
  }

  Task<Result<std::unique_ptr<PartSink>>> start_parts(Path path) override;
  Task<Result<std::unique_ptr<PartSink>>> resume_parts(Path path, std::string token) override;
  // A resumable session takes any number of chunks.
  std::uint64_t max_parts() const override { return UINT64_MAX; }

  Task<Result<ListPage>> list_page(Path prefix, bool delimited, std::optional<std::string> token) override {
    // A configured page size of 0 is raised to 1, so a page can always make progress.
    Pairs q = {{"maxResults", std::to_string(std::max<std::uint32_t>(cfg_.page_size, 1))}};
    // The slash keeps the match to whole path segments: "logs" is sent as "logs/", which matches
    // "logs/a" but not "logs-old/a". The root sends no prefix, as object names do not begin with a
    // slash.
    if (!prefix.is_root()) q.emplace_back("prefix", prefix.str() + "/");
    if (delimited) q.emplace_back("delimiter", "/");
    // Absent for the first page; afterwards it is the token that came with the page before.
    if (token) q.emplace_back("pageToken", *token);
    std::string subject = prefix.is_root() ? "/" : prefix.str();
    auto r = co_await send("GET", objects_url(q), {}, {}, true);
    if (!r) co_return fail(r.error().context(fmt::format("list {}", subject)));
    if (!detail::ok_status(r->status)) co_return fail(refused("list", subject, *r, replies::json_error(r->body)));
    auto raw = replies::gcs_list(r->body);
    if (!raw) co_return fail(raw.error().context(fmt::format("list {}", subject)));
    co_return detail::list_page(std::move(*raw));
  }

  Task<Result<void>> remove(Path path) override {
    auto r = co_await send("DELETE", object_url(path), {}, {}, true);
    if (!r) co_return fail(r.error().context(fmt::format("delete {}", path.str())));
    // A missing object counts as removed. This also makes the retry sound: if the first attempt
    // deleted the object but its reply was lost, the second one gets 404 and still succeeds.
    if (r->status == 404 || detail::ok_status(r->status)) co_return Result<void>{};
    co_return fail(refused("delete", path.str(), *r, replies::json_error(r->body)));
  }

  // The service copies within the bucket, so no object data passes through here. The body is
  // empty, and the JSON type is given because send() would otherwise label the request as binary.
  Task<Result<void>> copy(Path from, Path to) override {
    std::string url = fmt::format("{}{}/storage/v1/b/{}/o/{}/copyTo/b/{}/o/{}", origin(), base_.path, cfg_.bucket, enc(from.str()),
                                  cfg_.bucket, enc(to.str()));
    std::string subject = fmt::format("{} to {}", from.str(), to.str());
    auto r = co_await send("POST", url, {}, detail::kv("Content-Type", "application/json"), true);
    if (!r) co_return fail(r.error().context("copy " + subject));
    if (!detail::ok_status(r->status)) co_return fail(refused("copy", subject, *r, replies::json_error(r->body)));
    co_return Result<void>{};
  }

  // The order of these members matters: client_ and tokens_ are initialised from cfg_, so cfg_ has
  // to stay declared before them.
  GcsConfig cfg_;
  detail::UrlParts base_;
  std::optional<ServiceAccount> sa_;
  http::Client client_;
  AccessTokenCache tokens_{cfg_.retry.clock};
};

// A resumable upload session: parts go in order, each a multiple of 256 KiB but the last.
class GcsParts final : public PartSink {
 public:
  GcsParts(std::shared_ptr<GcsStore> s, Path p, std::string session) : store_(std::move(s)), path_(std::move(p)), session_(std::move(session)) {}
  // One part at a time, because a session accepts bytes only from where it has got to.
  std::size_t max_parallel() const override { return 1; }

  Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t offset, std::string data, BodyProgress) override {
    // Only the final chunk may have a length that is not a multiple of 256 KiB, and it must
    // carry the total: such a part waits for complete().
    if (data.size() % kChunkUnit != 0) {
      if (tail_) co_return fail("upload part {} of {}: a part after the last", index + 1, path_.str());
      tail_ = std::make_pair(offset, std::move(data));
      co_return std::to_string(index + 1);
    }
    std::string range = resumable::chunk_range(offset, data.size(), std::nullopt);
    auto r = co_await store_->send("PUT", session_, std::move(data), detail::kv("Content-Range", range), true);
    std::string what = fmt::format("upload part {} of {}", index + 1, path_.str());
    if (!r) co_return fail(r.error().context(what));
    // 308 is the service's answer for a session that is still open. Other statuses are refusals
    // here, even 200, because a chunk sent without a total must not finish the object.
    if (r->status != 308) co_return fail(refused("upload part of", path_.str(), *r, replies::json_error(r->body)));
    co_return std::to_string(index + 1);
  }

  // The part ids are ignored, since the session orders its bytes by offset. Without a tail, an
  // empty request that states the total closes the session. With one, the tail is the last chunk:
  // for a total of 600000 after 524288 sent bytes, it starts at 524288 and holds 75712.
  Task<Result<ObjectMeta>> complete(std::vector<std::string>, std::uint64_t total) override {
    std::string range = resumable::status_range(total);
    std::string body;
    if (tail_) {
      range = resumable::chunk_range(tail_->first, tail_->second.size(), total);
      body = std::move(tail_->second);
      tail_.reset();
    }
    auto r = co_await store_->send("PUT", session_, std::move(body), detail::kv("Content-Range", range), true);
    std::string what = fmt::format("complete upload of {}", path_.str());
    if (!r) co_return fail(r.error().context(what));
    if (!detail::ok_status(r->status)) co_return fail(refused("complete upload of", path_.str(), *r, replies::json_error(r->body)));
    auto o = replies::gcs_object(r->body);
    if (!o) co_return fail(o.error().context(what));
    // The size the service reports is compared with the caller's total before done_ is set, so a
    // mismatch is an error and not a finished upload.
    if (o->size != total) co_return fail("{}: the store holds {} bytes of {}", what, o->size, total);
    done_ = true;
    co_return ObjectMeta{path_, o->size, o->etag, o->modified};
  }

  // Once complete() has succeeded there is nothing to cancel. Otherwise the session is deleted on
  // a best-effort basis: the outcome is dropped and the caller gets success.
  Task<Result<void>> abort() override {
    if (done_) co_return Result<void>{};
    (void)co_await store_->send("DELETE", session_, {}, {}, false);
    co_return Result<void>{};
  }

  // The session URL itself is the token, so another process can carry on with nothing else but the
  // object path. A part waiting in tail_ is not covered by it, as it lives only in this object's
  // memory.
  std::string resume_token() const override { return session_; }

  // The session's status: the bytes it has persisted, as whole parts from the start.
  Task<Result<std::vector<HeldPart>>> held_parts(std::uint64_t part_size) override {
    std::string what = fmt::format("upload status of {}", path_.str());
    // An empty PUT without a total asks for the state and changes nothing. The Range header of the
    // 308 reply tells how far the session has got; the header may be absent, and that case is
    // passed on to resumable::held_parts() too.
    auto r = co_await store_->send("PUT", session_, {}, detail::kv("Content-Range", resumable::status_range(std::nullopt)), true);
    if (!r) co_return fail(r.error().context(what));
    if (r->status != 308) co_return fail(refused("upload status of", path_.str(), *r, replies::json_error(r->body)));
    auto held = resumable::held_parts(r->header("range"), part_size);
    if (!held) co_return fail(held.error().context(what));
    co_return std::move(*held);
  }

 private:
  static constexpr std::size_t kChunkUnit = 256 * 1024;
  std::shared_ptr<GcsStore> store_;
  Path path_;
  std::string session_;
  // The last part's offset and bytes, held back by upload_part() until complete() knows the total.
  // At most one can wait.
  std::optional<std::pair<std::uint64_t, std::string>> tail_;
  bool done_ = false;
};

// Defined down here because it creates a GcsParts, which has to be a complete type. The request
// only opens the session and carries no object bytes, so the object's own type goes in
// X-Upload-Content-Type. It is not marked repeatable, since a second attempt could open a second
// session.
Task<Result<std::unique_ptr<PartSink>>> GcsStore::start_parts(Path path) {
  if (path.is_root()) co_return fail("put: an object needs a name");
  auto r = co_await send("POST", upload_url(detail::kv("uploadType", "resumable", "name", path.str())), {},
                         detail::kv("Content-Type", "application/json", "X-Upload-Content-Type", "application/octet-stream"), false);
  std::string what = fmt::format("start upload of {}", path.str());
  if (!r) co_return fail(r.error().context(what));
  if (!detail::ok_status(r->status)) co_return fail(refused("start upload of", path.str(), *r, replies::json_error(r->body)));
  auto loc = std::string(r->header("location").value_or(""));
  // The parts go only where the store itself lives.
  if (!resumable::session_on_host(loc, origin(), cfg_.allow_http)) co_return fail("{}: the store named an upload session elsewhere ({})", what, loc);
  auto self = std::static_pointer_cast<GcsStore>(shared_from_this());
  co_return std::unique_ptr<PartSink>(std::make_unique<GcsParts>(self, path, loc));
}

// Makes no request of its own: whether the session still exists shows at the first call on the
// returned sink, such as held_parts().
Task<Result<std::unique_ptr<PartSink>>> GcsStore::resume_parts(Path path, std::string token) {
  // Parts go only to a session of the store itself.
  if (!resumable::session_on_host(token, origin(), cfg_.allow_http)) co_return fail("resume upload of {}: not a session of this store", path.str());
  auto self = std::static_pointer_cast<GcsStore>(shared_from_this());
  co_return std::unique_ptr<PartSink>(std::make_unique<GcsParts>(self, path, std::move(token)));
}

}  // namespace

Result<StorePtr> make_gcs(GcsConfig cfg) {
  std::string url = cfg.url ? std::string(runtime::trim(*cfg.url)) : "";
  if (url.starts_with("gs://")) {
    auto b = url.substr(5);
    while (b.ends_with('/')) b.pop_back();
    cfg.bucket = b;
    url.clear();
  }
  if (url.empty()) url = "https://storage.googleapis.com";
  auto& b = cfg.bucket;
  bool ok = b.size() >= 3 && b.size() <= 63 && std::isalnum(static_cast<unsigned char>(b.front())) &&
            std::isalnum(static_cast<unsigned char>(b.back())) &&
            std::all_of(b.begin(), b.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'; });
  if (!ok) return fail("bucket: \"{}\" is not a valid bucket name (3 to 63 of a-z, 0-9, \".\", \"-\" and \"_\")", b);
  auto base = detail::parse_url(url);
  if (!base) return fail(base.error().context("store URL"));
  if (base->scheme != "https" && base->scheme != "http") return fail("store URL: {} is not an http(s) URL", url);
  // Plain http is accepted without allow_http only for a loopback host, where the traffic stays on
  // the machine.
  bool http_ok = cfg.allow_http || detail::is_loopback_host(base->host);
  if (base->scheme == "http" && !http_ok) return fail("store URL: {} uses plain http, which is not allowed", url);
  std::optional<ServiceAccount> sa;
  // A blank key is treated like no key, and the store then sends its requests without a token.
  // Text that is present but not a JSON object is an error, so a damaged key does not turn into
  // anonymous access.
  if (cfg.service_account_json && !runtime::trim(*cfg.service_account_json).empty()) {
    auto j = nlohmann::json::parse(*cfg.service_account_json, nullptr, false);
    if (!j.is_object()) return fail("service-account key: not a JSON object");
    ServiceAccount a;
    a.email = j.value("client_email", std::string());
    a.private_key_pem = j.value("private_key", std::string());
    a.token_uri = j.value("token_uri", std::string("https://oauth2.googleapis.com/token"));
    if (a.email.empty() || a.private_key_pem.empty()) return fail("service-account key: client_email or private_key is missing");
    auto t = detail::parse_url(a.token_uri);
    // The token URI follows the same rule as the store URL, because the signed assertion is posted
    // there.
    if (!t || (t->scheme != "https" && !(t->scheme == "http" && (cfg.allow_http || detail::is_loopback_host(t->host)))))
      return fail("service-account key: token_uri {} is not an https URL", a.token_uri);
    sa = std::move(a);
  }
  // The store has to be owned by a shared_ptr: start_parts() and resume_parts() call
  // shared_from_this() to keep it alive in their sinks.
  return StorePtr(std::make_shared<GcsStore>(std::move(cfg), std::move(*base), std::move(sa)));
}

}  // namespace kavri::objstore
