// The Azure Blob store: the Blob service REST API with Shared Key authorisation, block blobs
// (Put Block and Put Block List) for large objects, and the local emulator's path-style
// addresses.
#include <algorithm>

#include <fmt/format.h>

#include "common.hpp"
#include "kavri/objstore/azure.hpp"
#include "kavri/objstore/sigv4.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::objstore {

namespace {

using detail::refused;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The layout of the text signed in build follows the service's rules for this version, so the two
// have to change together.
constexpr std::string_view kVersion = "2021-08-06";

std::string query_of(const Pairs& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    out += out.empty() ? "?" : "&";
    out += sigv4::uri_encode(k, false) + "=" + sigv4::uri_encode(v, false);
  }
  return out;
}

// Most requests go one way: req fills a Sent, send shares it between attempts, build dates and
// signs each attempt, and the caller turns the reply into a value or a refused error. read_range
// hands build to detail::send_range instead. The object has to be owned by a shared_ptr, because
// the upload sinks take a share of it.
class AzureStoreImpl final : public AzureStore {
 public:
  AzureStoreImpl(AzureConfig cfg, std::string key, detail::UrlParts base)
      : cfg_(std::move(cfg)), key_(std::move(key)), base_(std::move(base)), client_(detail::client_for(cfg_.local_address)) {
    while (base_.path.ends_with('/')) base_.path.pop_back();
  }
  std::string_view kind() const override { return "azure"; }
  ListLimits list_limits() const override { return cfg_.list_limits; }

  struct Sent {
    std::string method;
    std::string path;  // encoded, from the service root
    Pairs query;
    std::string body;
    http::Headers headers;
  };

  static Sent req(std::string method, std::string path, Pairs query, std::string body, http::Headers headers) {
    return Sent{std::move(method), std::move(path), std::move(query), std::move(body), std::move(headers)};
  }

  // The result is already encoded, and build signs the same string that url_of sends; encoding it
  // in only one of those places would break the signature. A null path names the container itself.
  std::string blob_path(const Path* p) const {
    std::string s = base_.path + "/" + cfg_.container;
    if (p) s += "/" + sigv4::uri_encode(p->str(), true);
    return s;
  }
  // The port shows only when parse_url kept one, which it does not for 80 on http or 443 on https.
  std::string url_of(const std::string& path, const Pairs& q = {}) const {
    std::string port = base_.port ? fmt::format(":{}", *base_.port) : "";
    return fmt::format("{}://{}{}{}{}", base_.scheme, base_.host, port, path, query_of(q));
  }

  // Joins the method, the standard headers, the x-ms- headers and the resource into one text and
  // sends its HMAC in Authorization. An x-ms- header has to be in place before they are collected
  // below, or the signature will not cover it.
  Result<http::Request> build(const Sent& s) const {
    http::Request req;
    req.method = s.method;
    req.url = url_of(s.path, s.query);
    req.headers = s.headers;
    // Dated anew for each attempt: the service refuses a request whose date is too old, so a late
    // retry could not reuse the first one.
    req.headers.emplace_back("x-ms-date", detail::http_date_now());
    req.headers.emplace_back("x-ms-version", std::string(kVersion));
    bool has_body = s.method == "PUT" || s.method == "POST";
    std::string content_type;
    for (auto& [n, v] : req.headers)
      if (runtime::ascii_lower(n) == "content-type") content_type = v;
    // The content type is part of the signed text, so a default is fixed here and not left to the
    // HTTP client.
    if (has_body && content_type.empty()) {
      content_type = "application/octet-stream";
      req.headers.emplace_back("Content-Type", content_type);
    }
    // The name has to be given in lower case, as only the header's side is lowered. A missing
    // header gives an empty string, which leaves its line in the signed text blank.
    auto header = [&](std::string_view name) -> std::string {
      for (auto& [n, v] : req.headers)
        if (runtime::ascii_lower(n) == name) return v;
      return {};
    };
    std::vector<std::pair<std::string, std::string>> ms;
    for (auto& [n, v] : req.headers) {
      auto l = runtime::ascii_lower(n);
      if (l.starts_with("x-ms-")) ms.emplace_back(l, std::string(runtime::trim(v)));
    }
    std::sort(ms.begin(), ms.end());
    std::string canon_headers;
    for (auto& [n, v] : ms) canon_headers += n + ":" + v + "\n";
    // The path begins with the base path, so with a path-style endpoint the account occurs twice:
    // account acct and container box give /acct/acct/box.
    std::string resource = "/" + signing_account() + s.path;
    std::vector<std::pair<std::string, std::string>> qs;
    // Values are signed as they are, not URL-encoded, and sorted by name whatever their order in
    // the URL.
    for (auto& [k, v] : s.query) qs.emplace_back(runtime::ascii_lower(k), v);
    std::sort(qs.begin(), qs.end());
    for (auto& [k, v] : qs) resource += "\n" + k + ":" + v;
    // An empty body is signed as a blank length, not as 0.
    std::string length = s.body.empty() ? "" : std::to_string(s.body.size());
    // Each header has a fixed line, blank when unused: encoding, language, length, MD5, type,
    // date, If-Modified-Since, If-Match, If-None-Match, If-Unmodified-Since, Range. The date is
    // blank because x-ms-date is signed instead, and Range because reads use x-ms-range. A request
    // that sets one of the blank headers needs its value put here too.
    std::string sts = fmt::format("{}\n\n\n{}\n\n{}\n\n\n{}\n\n\n\n{}{}", s.method, length, has_body ? content_type : header("content-type"),
                                  header("if-match"), canon_headers, resource);
    auto mac = sigv4::hmac_sha256(key_, sts);
    std::string sig = detail::base64_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    req.headers.emplace_back("Authorization", fmt::format("SharedKey {}:{}", signing_account(), sig));
    return req;
  }

  // The reply is capped at max_body, and arrived, when given, counts its bytes as they come.
  // build_one holds a bare this, so the store has to outlive the task.
  Task<Result<http::Response>> send(Sent s, bool idempotent, std::size_t max_body = 16 * 1024 * 1024,
                                    std::shared_ptr<std::atomic<std::uint64_t>> arrived = {}) {
    auto shared = std::make_shared<Sent>(std::move(s));
    auto build_one = [this, shared, max_body]() -> Result<http::Request> {
      auto r = build(*shared);
      if (!r) return r;
      r->max_body = max_body;
      // Every attempt sends the one body held here, never a copy of it (a block is 16 MiB).
      if (!shared->body.empty()) r->shared_body = std::shared_ptr<const std::string>(shared, &shared->body);
      return r;
    };
    co_return co_await detail::send(client_, cfg_.retry, idempotent, build_one, std::move(arrived));
  }

  // The XML body goes first because it can carry a message too; the header covers replies without
  // a body, such as those to HEAD.
  std::optional<replies::StoreError> store_error(const http::Response& r) const {
    if (auto e = replies::xml_error(r.body)) return e;
    if (auto c = r.header("x-ms-error-code")) return replies::StoreError{std::string(*c), ""};
    return std::nullopt;
  }

  Task<Result<ObjectMeta>> head(Path path) override {
    auto r = co_await send(req("HEAD", blob_path(&path), {}, {}, {}), true);
    if (!r) co_return fail(r.error().context(fmt::format("head {}", path.str())));
    if (!detail::ok_status(r->status)) co_return fail(refused("head", path.str(), *r, store_error(*r)));
    auto len = detail::header_u64(*r, "content-length");
    // The size has no other source, so a missing length is an error and not an object of 0 bytes.
    if (!len) co_return fail("head {}: the store sent no valid Content-Length", path.str());
    ObjectMeta m{path, *len, detail::unquote(r->header("etag").value_or("")), std::nullopt};
    if (auto lm = r->header("last-modified")) m.modified = replies::parse_http_date(*lm);
    co_return m;
  }

  Task<Result<std::string>> get_range(Path path, GetRange range, std::optional<std::string> if_match) override {
    // An empty range cannot be written as a byte span: its last byte would come before its first.
    if (range.length == 0) co_return std::string();
    // Both ends are inclusive: offset 100 and length 50 ask for bytes=100-149.
    http::Headers h = {{"x-ms-range", fmt::format("bytes={}-{}", range.offset, range.offset + range.length - 1)}};
    if (if_match) h.emplace_back("If-Match", fmt::format("\"{}\"", *if_match));
    // The extra 4096 bytes leave room for an error reply when the range itself is small.
    auto r = co_await send(req("GET", blob_path(&path), {}, {}, std::move(h)), true, range.length + 4096, range.arrived);
    std::string what = fmt::format("get {} bytes {}-{}", path.str(), range.offset, range.offset + range.length - 1);
    if (!r) co_return fail(r.error().context(what));
    // Checked on success as well, so bytes of another version are not returned even if If-Match
    // had no effect.
    if (r->status == 200 || r->status == 206) KAVRI_CO_TRY(detail::same_version(what, if_match, r->header("etag")));
    if (r->status != 200 && r->status != 206) co_return fail(refused("get", path.str(), *r, store_error(*r)));
    co_return detail::ranged_body(what, std::move(*r), range);
  }

  // Streams the range to write, whose offsets count from the start of the range and not of the
  // blob.
  Task<Result<std::uint64_t>> read_range(Path path, GetRange range, std::optional<std::string> if_match,
                                         RangeWriter write) override {
    if (range.length == 0) co_return 0;
    http::Headers h = {{"x-ms-range", fmt::format("bytes={}-{}", range.offset, range.offset + range.length - 1)}};
    if (if_match) h.emplace_back("If-Match", fmt::format("\"{}\"", *if_match));
    std::string what = fmt::format("get {} bytes {}-{}", path.str(), range.offset, range.offset + range.length - 1);
    auto shared = std::make_shared<Sent>(req("GET", blob_path(&path), {}, {}, std::move(h)));
    detail::BuildRequest build = [this, shared]() { return this->build(*shared); };
    detail::StreamedRange read{what, range, std::move(if_match), std::move(write)};
    auto r = co_await detail::send_range(client_, cfg_.retry, std::move(build), std::move(read));
    // range_attempt has already named the read in its errors, so no context is added.
    if (!r) co_return fail(r.error());
    if (r->refusal) co_return fail(refused("get", path.str(), *r->refusal, store_error(*r->refusal)));
    co_return r->written;
  }

  Task<Result<ObjectMeta>> put(Path path, std::string body) override {
    // Read before the body is moved into the request.
    std::uint64_t size = body.size();
    auto r = co_await send(req("PUT", blob_path(&path), {}, std::move(body), detail::kv("x-ms-blob-type", "BlockBlob")), true);
    if (!r) co_return fail(r.error().context(fmt::format("put {}", path.str())));
    if (!detail::ok_status(r->status)) co_return fail(refused("put", path.str(), *r, store_error(*r)));
    co_return ObjectMeta{path, size, detail::unquote(r->header("etag").value_or("")), std::nullopt};
  }

  Task<Result<std::unique_ptr<PartSink>>> start_parts(Path path) override;
  Task<Result<std::unique_ptr<PartSink>>> resume_parts(Path path, std::string token) override;
  std::uint64_t max_parts() const override { return kAzureMaxBlocks; }

  Task<Result<ListPage>> list_page(Path prefix, bool delimited, std::optional<std::string> token) override {
    Pairs q = {{"restype", "container"}, {"comp", "list"}, {"maxresults", std::to_string(std::max<std::uint32_t>(cfg_.page_size, 1))}};
    // The slash keeps the match inside the folder: prefix a/b lists a/b/c but not a/bc.
    if (!prefix.is_root()) q.emplace_back("prefix", prefix.str() + "/");
    if (delimited) q.emplace_back("delimiter", "/");
    if (token) q.emplace_back("marker", *token);
    auto r = co_await send(req("GET", blob_path(nullptr), std::move(q), {}, {}), true);
    std::string subject = prefix.is_root() ? "/" : prefix.str();
    if (!r) co_return fail(r.error().context(fmt::format("list {}", subject)));
    if (!detail::ok_status(r->status)) co_return fail(refused("list", subject, *r, store_error(*r)));
    auto raw = replies::azure_list(r->body);
    if (!raw) co_return fail(raw.error().context(fmt::format("list {}", subject)));
    co_return detail::list_page(std::move(*raw));
  }

  Task<Result<void>> remove(Path path) override {
    auto r = co_await send(req("DELETE", blob_path(&path), {}, {}, {}), true);
    if (!r) co_return fail(r.error().context(fmt::format("delete {}", path.str())));
    // A blob already gone counts as removed, so a retry succeeds when the first try did the work
    // but its reply was lost.
    if (r->status == 404 || detail::ok_status(r->status)) co_return Result<void>{};
    co_return fail(refused("delete", path.str(), *r, store_error(*r)));
  }

  // The service fetches the source by its URL, so no blob data passes through this process.
  Task<Result<void>> copy(Path from, Path to) override {
    std::string subject = fmt::format("{} to {}", from.str(), to.str());
    auto r = co_await send(req("PUT", blob_path(&to), {}, {}, detail::kv("x-ms-copy-source", url_of(blob_path(&from)))), true);
    if (!r) co_return fail(r.error().context("copy " + subject));
    if (!detail::ok_status(r->status)) co_return fail(refused("copy", subject, *r, store_error(*r)));
    // A copy may go on in the service after the reply: wait for its end.
    auto status = std::string(r->header("x-ms-copy-status").value_or("success"));
    // 1200 waits of 500 ms give the copy about ten minutes, plus the time of the requests. One
    // still pending after that is reported as an error below.
    for (int i = 0; status == "pending" && i < 1200; ++i) {
      co_await runtime::sleep(std::chrono::milliseconds(500));
      auto h = co_await send(req("HEAD", blob_path(&to), {}, {}, {}), true);
      if (!h) co_return fail(h.error().context("copy " + subject));
      if (!detail::ok_status(h->status)) co_return fail(refused("copy", subject, *h, store_error(*h)));
      status = std::string(h->header("x-ms-copy-status").value_or("success"));
    }
    if (status != "success") co_return fail("copy {}: the copy ended {}", subject, status);
    co_return Result<void>{};
  }

  Task<Result<void>> create_container() override {
    auto r = co_await send(req("PUT", blob_path(nullptr), detail::kv("restype", "container"), {}, {}), true);
    if (!r) co_return fail(r.error().context("create container " + cfg_.container));
    // The service answers 409 for a container that already exists, so creating it again succeeds.
    if (r->status == 409 || detail::ok_status(r->status)) co_return Result<void>{};
    co_return fail(refused("create container", cfg_.container, *r, store_error(*r)));
  }

  std::string signing_account() const { return account_; }
  // Has to be set before the first request is signed. make_azure_store fills it after
  // construction, since the emulator's account may not be the one in cfg_.
  std::string account_;

 private:
  AzureConfig cfg_;
  std::string key_;
  detail::UrlParts base_;
  http::Client client_;
};

// Uploads one blob as blocks: upload_part stages each under an id made from its index, and
// complete lists the ids to turn them into the blob. The staged blocks are not part of the blob's
// content before that. held_parts asks the service what is staged, so a resumed upload needs no
// state from the earlier sink.
class AzureParts final : public PartSink {
 public:
  AzureParts(std::shared_ptr<AzureStoreImpl> s, Path p) : store_(std::move(s)), path_(std::move(p)) {}

  // Padded because the service wants all block ids of a blob to be equally long. Index 7 gives
  // kavri-00000007, which is 14 bytes or 20 characters of base64.
  static std::string block_id(std::size_t index) { return detail::base64_encode(fmt::format("kavri-{:08}", index)); }

  // The id returned is the token complete expects. Sending an index again replaces its block, so a
  // retry leaves no second one.
  Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t, std::string data, BodyProgress) override {
    std::string id = block_id(index);
    auto r = co_await store_->send(AzureStoreImpl::req("PUT", store_->blob_path(&path_), detail::kv("comp", "block", "blockid", id), std::move(data), {}), true);
    std::string what = fmt::format("put block {} of {}", index + 1, path_.str());
    if (!r) co_return fail(r.error().context(what));
    if (!detail::ok_status(r->status)) co_return fail(refused("put block of", path_.str(), *r, store_->store_error(*r)));
    co_return id;
  }

  // The content follows the order of tokens, not the order of upload. Latest makes the service
  // look among uncommitted blocks first and then committed ones, so a repeat after a commit whose
  // reply was lost still finds them.
  Task<Result<ObjectMeta>> complete(std::vector<std::string> tokens, std::uint64_t total) override {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    for (auto& t : tokens) body += "<Latest>" + t + "</Latest>";
    body += "</BlockList>";
    auto r = co_await store_->send(AzureStoreImpl::req("PUT", store_->blob_path(&path_), detail::kv("comp", "blocklist"), std::move(body), detail::kv("Content-Type", "application/xml")), true);
    if (!r) co_return fail(r.error().context(fmt::format("put block list of {}", path_.str())));
    if (!detail::ok_status(r->status)) {
      // A refusal the service gave (a block it does not hold); a 5xx may still commit.
      refused_ = r->status >= 400 && r->status < 500;
      co_return fail(refused("put block list of", path_.str(), *r, store_->store_error(*r)));
    }
    co_return ObjectMeta{path_, total, detail::unquote(r->header("etag").value_or("")), std::nullopt};
  }

  // Blocks never committed are dropped by the service on its own (after a week).
  Task<Result<void>> abort() override { co_return Result<void>{}; }

  // The blocks live under the blob's own name until they are committed.
  std::string resume_token() const override { return "blocks"; }
  bool completion_refused() const override { return refused_; }

  Task<Result<std::vector<HeldPart>>> held_parts(std::uint64_t) override {
    std::string what = fmt::format("list blocks of {}", path_.str());
    auto r = co_await store_->send(AzureStoreImpl::req("GET", store_->blob_path(&path_),
                                                       detail::kv("comp", "blocklist", "blocklisttype", "uncommitted"), {}, {}),
                                   true);
    if (!r) co_return fail(r.error().context(what));
    // A blob that is not there yet holds no blocks.
    if (r->status == 404) co_return std::vector<HeldPart>{};
    if (!detail::ok_status(r->status)) co_return fail(refused("list blocks of", path_.str(), *r, store_->store_error(*r)));
    auto doc = replies::parse_xml(r->body);
    if (!doc) co_return fail(doc.error().context(what));
    std::vector<HeldPart> out;
    const auto* list = doc->child("UncommittedBlocks");
    if (!list) co_return out;
    for (const auto& b : list->children) {
      if (b.name != "Block") continue;
      std::string name = b.child_text("Name");
      auto raw = detail::base64_decode(name);
      // Passes over blocks that block_id did not name: the prefix is 6 bytes and the number 8, so
      // 14 in all.
      if (!raw || raw->size() != 14 || !raw->starts_with("kavri-")) continue;
      std::size_t index = 0;
      bool digits = true;
      // Undoes the padding of block_id: 00000012 gives 12. A character that is no digit, here or
      // in the size, drops the block.
      for (char c : raw->substr(6)) {
        if (c < '0' || c > '9') digits = false;
        else index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      std::string size_text = b.child_text("Size");
      std::uint64_t size = 0;
      for (char c : size_text) {
        if (c < '0' || c > '9') digits = false;
        else size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (!digits || size_text.empty()) continue;
      // The name goes back in base64 as it came, because it serves as the token in complete.
      out.push_back({index, size, name});
    }
    co_return out;
  }

 private:
  std::shared_ptr<AzureStoreImpl> store_;
  Path path_;
  bool refused_ = false;
};

Task<Result<std::unique_ptr<PartSink>>> AzureStoreImpl::start_parts(Path path) {
  // The sink gets a share of the store, so an unfinished upload keeps it alive.
  auto self = std::static_pointer_cast<AzureStoreImpl>(shared_from_this());
  co_return std::unique_ptr<PartSink>(std::make_unique<AzureParts>(self, path));
}

Task<Result<std::unique_ptr<PartSink>>> AzureStoreImpl::resume_parts(Path path, std::string token) {
  // The token only tells that the upload is of this kind; the blocks themselves are found by path.
  if (token != "blocks") co_return fail("resume upload of {}: not an upload of this store", path.str());
  auto self = std::static_pointer_cast<AzureStoreImpl>(shared_from_this());
  co_return std::unique_ptr<PartSink>(std::make_unique<AzureParts>(self, path));
}

}  // namespace

Result<std::shared_ptr<AzureStore>> make_azure_store(AzureConfig cfg) {
  // Refers into cfg, so its last use has to come before cfg is moved into the store.
  auto& c = cfg.container;
  bool ok = c.size() >= 3 && c.size() <= 63 && c.front() != '-' && c.back() != '-' && c.find("--") == std::string::npos &&
            std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'; });
  if (!ok) return fail("container: \"{}\" is not a valid container name (3 to 63 of a-z, 0-9 and single \"-\")", c);
  // The emulator's account and key only fill gaps, each on its own: a value given in cfg wins in
  // emulator mode too.
  std::string account = cfg.emulator && cfg.account.empty() ? cfg.emulator_account : cfg.account;
  std::string key_text = cfg.emulator && cfg.account_key.empty() ? cfg.emulator_key : cfg.account_key;
  bool account_ok = account.size() >= 3 && account.size() <= 24 &&
                    std::all_of(account.begin(), account.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); });
  if (!account_ok) return fail("account: \"{}\" is not a valid storage account name (3 to 24 of a-z and 0-9)", account);
  auto key = detail::base64_decode(std::string(runtime::trim(key_text)));
  // The decoder accepts an empty text and gives an empty key, so that case needs its own check.
  if (!key || key->empty()) return fail("account key: not a base64 key");
  // An endpoint that is not blank wins. The emulator's default carries the account in its path,
  // the public one in its host name.
  std::string endpoint = cfg.endpoint && !runtime::trim(*cfg.endpoint).empty() ? std::string(runtime::trim(*cfg.endpoint))
                         : cfg.emulator ? fmt::format("http://127.0.0.1:10000/{}", account)
                                        : fmt::format("https://{}.blob.core.windows.net", account);
  auto base = detail::parse_url(endpoint);
  if (!base) return fail(base.error().context("endpoint"));
  if (base->scheme != "https" && base->scheme != "http") return fail("endpoint: {} is not an http(s) URL", endpoint);
  // The emulator's default address is plain http, so emulator mode needs no allow_http.
  if (base->scheme == "http" && !cfg.allow_http && !cfg.emulator) return fail("endpoint: {} uses plain http, which is not allowed", endpoint);
  if (base->host.empty()) return fail("endpoint: {} has no host", endpoint);
  auto store = std::make_shared<AzureStoreImpl>(std::move(cfg), std::move(*key), std::move(*base));
  store->account_ = account;
  return std::shared_ptr<AzureStore>(std::move(store));
}

Result<StorePtr> make_azure(AzureConfig cfg) {
  auto s = make_azure_store(std::move(cfg));
  if (!s) return fail(s.error());
  return StorePtr(std::move(*s));
}

}  // namespace kavri::objstore
