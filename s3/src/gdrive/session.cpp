// The Drive session: client credentials from the environment, the HTTP client, the access
// token cache (one refresh at a time per session), the authorised request with its repeat
// rules, and the answer checks with their labelled texts.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "internal.hpp"
#include "kavri/core/strict_json.hpp"
#include "kavri/dbus/open_link.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/s3/gdrive_client.hpp"
#include "kavri/s3/gdrive_endpoints.hpp"

namespace kavri::s3::gdrive {

namespace {

constexpr std::string_view kSetupDoc = "docs/google-drive.md";

// Of a token endpoint's error answer only its OAuth error code is shown (a short word such
// as invalid_grant): the body itself may carry tokens and is never echoed.
std::string oauth_error_code(std::string_view body) {
  // The body is parsed here without being shown. When it does not parse, is not an object or has
  // no string `error`, the result is empty, and google_token_request then prints the status alone.
  auto j = core::parse_strict_json(body);
  if (!j || !j->is_object()) return {};
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return {};
  std::string code = it->get<std::string>();
  // A code is kept whole or dropped whole. At most 40 characters of a-z, 0-9 and underscore pass,
  // so invalid_grant is shown, while a sentence with spaces or capitals gives an empty result.
  if (code.empty() || code.size() > 40) return {};
  for (char c : code)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  return code;
}

// A variable that is unset, is not valid UTF-8 or holds nothing but white space counts as missing.
// The null test must stay first, since building a string_view from a null pointer is undefined.
bool counts_as_missing(const char* v) {
  if (!v) return true;
  std::string_view s(v);
  if (!runtime::valid_utf8(s)) return true;
  return runtime::trim_unicode_space(s).empty();
}

}  // namespace

// ---- the folder-id cache ----

std::optional<FolderEntry> FolderIdCache::get(const std::string& path) const {
  // Returns a copy made under the lock, so the caller's entry stays usable when another thread
  // replaces or erases the path right afterwards. An unknown path gives nullopt.
  std::lock_guard lk(m_);
  auto it = map_.find(path);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// An entry already held for the path is replaced. The key is compared as plain text, so callers
// must pass a path in one spelling, as drive_rename does by trimming slashes first.
void FolderIdCache::put(const std::string& path, FolderEntry e) {
  std::lock_guard lk(m_);
  map_[path] = std::move(e);
}

// Drops the path and all that lies beneath it. The slash added to the prefix keeps siblings:
// erasing "docs" removes "docs" and "docs/a" but leaves "docs2".
void FolderIdCache::erase_tree(const std::string& path) {
  std::string prefix = path + "/";
  std::lock_guard lk(m_);
  std::erase_if(map_, [&](const auto& kv) { return kv.first == path || kv.first.starts_with(prefix); });
}

std::size_t FolderIdCache::size() const {
  std::lock_guard lk(m_);
  return map_.size();
}

// ---- helpers ----

namespace detail {

// Common starting point for Drive and token requests. Redirects are not followed, so a 3xx comes
// back as a plain answer and fails the 2xx checks. The overall timeout starts as kNoLimit; a
// caller that wants a bound must call set_limit afterwards.
http::Request base_request(const DriveHttp& http, std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.follow_redirects = false;
  r.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(http.connect_timeout);
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNoLimit);
  // 64 MiB, which is 67108864 bytes.
  r.max_body = 64 * 1024 * 1024;
  return r;
}

namespace {

// The largest delay is set to the first wait doubled once for each wait after the first. With 3
// attempts there are 2 waits, so the shift is 3 - 2 = 1 and the cap is twice first_wait. The clamp
// keeps the shift between 0 and 20, so one attempt does not shift by a negative count.
http::RetryConfig budget_config(int attempts, Duration first_wait) {
  using std::chrono::milliseconds;
  http::RetryConfig c;
  c.max_attempts = attempts;
  c.base_delay = std::chrono::duration_cast<milliseconds>(first_wait);
  // No cap below the budget's own last wait.
  c.max_delay = c.base_delay * (1 << std::clamp(attempts - 2, 0, 20));
  return c;
}

}  // namespace

RetryBudget::RetryBudget(const DriveSession& s, int attempts, Duration first_wait)
    : policy_(budget_config(attempts, first_wait), s.options->clock, s.options->jitter), attempts_(attempts) {}

// `attempt` counts from 0. With 3 attempts, 0 and 1 wait and return true, and 2 returns false at
// once without sleeping. The delay is numbered by waits_, not by `attempt`, so a round that was
// repeated without waiting does not lengthen the next wait. A null `last` is replaced by a fixed
// failure, because the policy takes a result by reference.
Task<bool> RetryBudget::wait_before_next(int attempt, const Result<http::Response>* last) {
  if (attempt + 1 >= attempts_) co_return false;
  static const Result<http::Response> kNoAnswer = fail("no answer");
  auto wait = policy_.delay(++waits_, last ? *last : kNoAnswer);
  co_await policy_.clock().sleep_for(wait);
  co_return true;
}

RetryBudget request_retries(const DriveSession& s) { return RetryBudget(s, 3, s.options->timings.retry_wait); }

// No limit means kNoLimit. The connect timeout is lowered to the overall one when it is longer, so
// with a 5 s limit a 10 s connect timeout becomes 5 s. It is never raised again here, so a reused
// request needs its connect timeout set anew first.
void set_limit(http::Request& r, std::optional<Duration> limit) {
  r.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit ? *limit : kNoLimit);
  if (r.connect_timeout && *r.connect_timeout > r.timeout) r.connect_timeout = r.timeout;
}

// Encodes byte by byte in the form style, where a space becomes "+": "a b/ü" gives "a+b%2F%C3%BC".
// This suits query strings and form bodies, not path segments, where "+" is a literal plus; those
// go through path_segment.
std::string form_encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // The loop variable is unsigned so that both table indexes stay within 0 to 15. For "/"
      // (0x2F) they are 2 and 15, giving "%2F"; a negative char would index outside the table.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keeps the order of the fields and any repeated keys, and puts no leading "?" or "&", so the
// caller adds the joint itself, as drive_rename does with "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += form_encode_component(k);
    out.push_back('=');
    out += form_encode_component(v);
  }
  return out;
}

std::string path_segment(std::string_view s) { return http::url_encode(s); }

std::string http_error(std::string_view label, const http::Response& r) {
  return fmt::format("{}: HTTP {} {} {}", label, r.status, reason_phrase(r.status), clip_body(body_text(r)));
}

// One character outside tab and 0x20 to 0x7e discards the whole value rather than being replaced,
// so the caller sees the same nullopt as for an absent header.
std::optional<std::string> printable_header(const http::Response& r, std::string_view name) {
  auto v = r.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  return std::string(*v);
}

// "a/b/c" gives {"a/b", "c"}, and "c" gives {"", "c"}, where the empty parent stands for the root.
// The path must come without a trailing slash, or the name would be empty.
std::pair<std::string, std::string> split_last(const std::string& t) {
  auto slash = t.rfind('/');
  if (slash == std::string::npos) return {std::string(), t};
  return {t.substr(0, slash), t.substr(slash + 1)};
}

}  // namespace detail

// The object-store client's table, so that both name a status alike.
std::string_view reason_phrase(long status) { return objstore::reason_phrase(status); }

// Gives the body as valid UTF-8, which the JSON parser and the error texts then work on. Valid
// sequences are copied unchanged and each broken stretch becomes one U+FFFD.
std::string body_text(const http::Response& r) {
  const std::string& b = r.body;
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    char32_t cp = 0;
    std::size_t valid_prefix = 0;
    std::size_t n = runtime::decode_utf8(b, i, cp, valid_prefix);
    if (n > 0) {
      out.append(b, i, n);
      i += n;
    } else {
      runtime::append_utf8(out, U'\uFFFD');
      // A broken sequence is skipped by the length of its valid beginning, but by at least one
      // byte. Without that minimum a stray byte with a zero prefix would keep the loop on the same
      // place.
      i += std::max<std::size_t>(1, valid_prefix);
    }
  }
  return out;
}

// Counts characters, not bytes, so the cut never falls inside a valid sequence. Text of exactly
// 600 characters is returned whole, because the loop ends before the test sees a 601st. An
// undecodable byte counts as one character.
std::string clip_body(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (count == 600) return std::string(text.substr(0, i));
    char32_t cp = 0;
    std::size_t n = runtime::decode_utf8(text, i, cp);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return std::string(text);
}

namespace {

// The shared path of the answer checks: status, then JSON, then object, then the caller's `read`.
// Each failure carries the label and the clipped body. `read` must return a Result, whose type is
// spelled out in the signature because the early returns yield `fail` values of another type. Do
// not use it for token answers, since it echoes the body.
template <class F>
auto read_record(std::string_view label, const http::Response& r, F&& read)
    -> std::invoke_result_t<F, const core::Json&> {
  std::string text = body_text(r);
  if (r.status < 200 || r.status > 299) return fail("{}", detail::http_error(label, r));
  auto j = core::parse_strict_json(text);
  if (!j) return fail("{} parse: {} {}", label, j.error().message, clip_body(text));
  if (!j->is_object()) return fail("{} parse: invalid type: expected an object {}", label, clip_body(text));
  auto rec = read(*j);
  if (!rec) return fail("{} parse: {} {}", label, rec.error().message, clip_body(text));
  return rec;
}

// Only id and name are required; the rest may be absent or null. KAVRI_TRY leaves with the first
// error. The size stays text, as Drive sends 64-bit numbers as JSON strings.
Result<FileMeta> meta_from(const core::Json& j) {
  FileMeta m;
  m.id = KAVRI_TRY(core::req_string(j, "id"));
  m.name = KAVRI_TRY(core::req_string(j, "name"));
  m.mime_type = KAVRI_TRY(core::nullable_string(j, "mimeType"));
  m.size = KAVRI_TRY(core::nullable_string(j, "size"));
  m.modified_time = KAVRI_TRY(core::nullable_string(j, "modifiedTime"));
  m.md5_checksum = KAVRI_TRY(core::nullable_string(j, "md5Checksum"));
  m.head_revision_id = KAVRI_TRY(core::nullable_string(j, "headRevisionId"));
  m.created_time = KAVRI_TRY(core::nullable_string(j, "createdTime"));
  return m;
}

}  // namespace

Result<std::string> drive_json_id(std::string_view label, const http::Response& r) {
  return read_record(label, r, [](const core::Json& j) { return core::req_string(j, "id"); });
}

Result<FileMeta> drive_json_meta(std::string_view label, const http::Response& r) {
  return read_record(label, r, [](const core::Json& j) { return meta_from(j); });
}

namespace detail {
// One bad entry fails the whole page instead of being left out, so a caller does not take a
// partial list for a full one.
Result<std::vector<FileMeta>> read_file_list(std::string_view label, const http::Response& r,
                                             std::optional<std::string>& next_page) {
  return read_record(label, r, [&](const core::Json& j) -> Result<std::vector<FileMeta>> {
    std::vector<FileMeta> files;
    // Assigned before the entries are read, so a failure further down can leave a new token
    // behind. The caller must look at the result first. A page without a token resets the value,
    // which ends a paging loop.
    next_page = KAVRI_TRY(core::nullable_string(j, "nextPageToken"));
    auto it = j.find("files");
    // An absent or null `files` is an empty page, not an error, and next_page may still be set.
    if (it != j.end() && !it->is_null()) {
      if (!it->is_array()) return fail("invalid type for field `files`: expected a sequence");
      for (const auto& f : *it) {
        if (!f.is_object()) return fail("invalid type: expected struct FileMeta");
        files.push_back(KAVRI_TRY(meta_from(f)));
      }
    }
    return files;
  });
}

}  // namespace detail

// ---- options, credentials, sessions ----

std::optional<DriveEndpoints> drive_endpoints_under(std::string_view base) {
  base = runtime::trim(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  // The character after the host must be the end, ":" or "/". Without that test a longer host that
  // merely begins with the same text would match.
  auto host_is = [&](std::string_view scheme, std::string_view host) {
    const std::string prefix = std::string(scheme) + std::string(host);
    return base.starts_with(prefix) && (base.size() == prefix.size() || base[prefix.size()] == ':' || base[prefix.size()] == '/');
  };
  const bool https = base.starts_with("https://") && base.size() > 8;
  // Plain http only to a literal loopback address (a name may resolve anywhere).
  bool loopback = host_is("http://", "[::1]");
  if (!loopback && base.starts_with("http://127.")) {
    // A literal 127.0.0.0/8 address: digits and dots up to the port or path.
    const std::string_view host = base.substr(7, base.find_first_of(":/", 7) - 7);
    loopback = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos &&
               std::count(host.begin(), host.end(), '.') == 3;
  }
  if (!https && !loopback) return std::nullopt;
  // The paths below are appended as plain text, so a "?" or "#" in the base would turn them into
  // part of a query or fragment.
  if (base.find_first_of("?# \t") != std::string_view::npos) return std::nullopt;
  const std::string b(base);
  DriveEndpoints e;
  e.api_base = b + "/drive/v3";
  e.upload_base = b + "/upload/drive/v3/files";
  e.token_url = b + "/token";
  e.auth_url = b + "/o/oauth2/v2/auth";
  return e;
}

DriveOptionsPtr default_drive_options() {
  // Built once, on the first call, and shared from then on, so a later change of the environment
  // variable has no effect. A refused address leaves the default endpoints in place.
  static const DriveOptionsPtr opts = [] {
    auto o = std::make_shared<DriveOptions>();
    // A service of the same API in place of Google's (set by whoever starts the program).
    if (const char* base = std::getenv("KAVRI_GDRIVE_URL"); base && *base) {
      if (auto e = drive_endpoints_under(base))
        o->endpoints = std::move(*e);
      else
        fmt::print(stderr, "[gdrive] KAVRI_GDRIVE_URL ignored: not https, nor plain http to a loopback address\n");
    }
    o->open_browser = [](std::string_view url) { return dbus::open_link(url); };
    o->show_url = [](std::string_view url) {
      fmt::print(stderr, "[gdrive] the browser could not be opened; open this address to sign in: {}\n", url);
    };
    return o;
  }();
  return opts;
}

// Read from the environment on each call. Trimming serves only the test for missing values: the
// strings are returned as they were set.
Result<std::pair<std::string, std::string>> drive_client_credentials() {
  const char* id = std::getenv("KAVRI_GDRIVE_CLIENT_ID");
  const char* secret = std::getenv("KAVRI_GDRIVE_CLIENT_SECRET");
  if (counts_as_missing(id) || counts_as_missing(secret))
    return fail(
        "Google Drive is not configured in this build: set KAVRI_GDRIVE_CLIENT_ID and KAVRI_GDRIVE_CLIENT_SECRET "
        "(a Google OAuth \"Desktop app\" client — see {}) and restart.",
        kSetupDoc);
  return std::pair<std::string, std::string>(id, secret);
}

Result<std::shared_ptr<DriveHttp>> drive_http_client(const DriveOptions& options) {
  auto h = std::make_shared<DriveHttp>();
  h->connect_timeout = options.timings.connect_timeout;
  return h;
}

// Makes the session without any network traffic, so a revoked sign-in shows up only at the first
// request. The build's credentials are checked before the stored secret, which lets an
// unconfigured program say so first.
Result<DriveSession> open_drive_session(std::string_view stored_secret, DriveOptionsPtr options) {
  if (!options) options = default_drive_options();
  auto creds = KAVRI_TRY(drive_client_credentials());
  std::string_view token = runtime::trim_unicode_space(stored_secret);
  if (token.empty()) return fail("This integration has no Google sign-in yet — edit it and sign in");
  DriveSession s;
  s.http = KAVRI_TRY(drive_http_client(*options));
  s.client_id = std::move(creds.first);
  s.client_secret = std::move(creds.second);
  s.refresh_token = std::string(token);
  s.token_cache = std::make_shared<objstore::AccessTokenCache>(options->clock);
  s.folder_ids = std::make_shared<FolderIdCache>();
  s.folder_lock = std::make_shared<AsyncMutex>();
  // Moved last, because the HTTP client and the token cache above still read from `options`.
  s.options = std::move(options);
  return s;
}

// A plain copy shares the token cache, folder ids and folder lock through their shared pointers,
// so a token refreshed or a folder remembered through one copy is seen by the others.
DriveSession clone_drive_session(const DriveSession& s) { return s; }

// ---- tokens ----

Duration token_cache_lifetime(std::optional<std::uint64_t> expires_in) {
  using std::chrono::seconds;
  // With no lifetime given, an hour less the same 120 s margin is assumed: 3600 - 120 = 3480.
  if (!expires_in) return seconds(3480);
  // The margin retires a token two minutes early, so that it does not run out during a request.
  // The comparison comes first because the value is unsigned: 100 - 120 would wrap to a huge
  // number.
  std::uint64_t left = *expires_in >= 120 ? *expires_in - 120 : 0;
  // At least a minute, or a short-lived token would be refreshed for nearly every request: 150
  // leaves 30 and becomes 60, while 3600 leaves 3480 and stays.
  left = std::max<std::uint64_t>(left, 60);
  left = std::min<std::uint64_t>(left, 100ull * 365 * 24 * 3600);  // no overflow of the clock
  return seconds(static_cast<std::int64_t>(left));
}

// Posts one form to the token endpoint, without repeats, for both the refresh and the sign-in
// exchange. The label begins each error text. The refresh token and lifetime in the answer are
// optional here; drive_connect insists on the refresh token itself.
Task<Result<DriveTokenResponse>> google_token_request(const DriveHttp& http, const DriveOptions& options,
                                                      std::vector<std::pair<std::string, std::string>> fields,
                                                      std::string label) {
  http::Request r = detail::base_request(http, "POST", options.endpoints.token_url);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.body = detail::form_encode(fields);
  detail::set_limit(r, options.timings.request_limit);
  auto resp = co_await http.client.send(std::move(r));
  // The error's kind is passed on along with the text, so a caller can still tell what sort of
  // transport failure it was.
  if (!resp) co_return fail(resp.error().kind, "{}: {}", label, resp.error().message);
  if (resp->status < 200 || resp->status > 299) {
    std::string code = oauth_error_code(resp->body);
    co_return fail("{}: HTTP {} {}{}", label, resp->status, reason_phrase(resp->status),
                   code.empty() ? "" : " " + code);
  }
  // The answer holds tokens: a parse failure names the parser's error only.
  auto j = core::parse_strict_json(body_text(*resp));
  if (!j) co_return fail("{} parse: {}", label, j.error().message);
  if (!j->is_object()) co_return fail("{} parse: invalid type: expected struct DriveTokenResponse", label);
  DriveTokenResponse out;
  auto at = core::req_string(*j, "access_token");
  if (!at) co_return fail("{} parse: {}", label, at.error().message);
  out.access_token = std::move(*at);
  auto rt = core::nullable_string(*j, "refresh_token");
  if (!rt) co_return fail("{} parse: {}", label, rt.error().message);
  out.refresh_token = std::move(*rt);
  auto it = j->find("expires_in");
  if (it != j->end() && !it->is_null()) {
    auto v = core::as_u64(*it, "expires_in");
    if (!v) co_return fail("{} parse: {}", label, v.error().message);
    out.expires_in = *v;
  }
  co_return out;
}

namespace {

// A fresh access token for the session's refresh token.
Task<Result<objstore::IssuedToken>> refresh_access_token(const DriveSession& s) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("grant_type", "refresh_token");
  fields.emplace_back("refresh_token", s.refresh_token);
  fields.emplace_back("client_id", s.client_id);
  fields.emplace_back("client_secret", s.client_secret);
  auto tok = co_await google_token_request(*s.http, *s.options, std::move(fields), "Google token refresh");
  if (!tok) co_return fail("{}\nIf the grant was revoked, edit the integration and sign in again.", tok.error().message);
  co_return objstore::IssuedToken{tok->access_token, token_cache_lifetime(tok->expires_in)};
}

}  // namespace

// `force` asks the cache for a new token even if it holds one, as is needed after a 401. The
// refresh refers to the session by reference, so the session must outlive the awaited call.
Task<Result<std::string>> drive_access_token(const DriveSession& s, bool force) {
  objstore::AccessTokenCache::Refresh refresh = [&s] { return refresh_access_token(s); };
  co_return co_await s.token_cache->get(std::move(refresh), force);
}

// `build` runs anew for each attempt, because sending consumes the request. It must therefore
// leave its captured data intact, as drive_rename does by copying its body. An answer of whatever
// status comes back as a success, so the caller checks the status.
Task<Result<http::Response>> drive_authorized_request(const DriveSession& s, std::string label,
                                                      std::optional<Duration> limit, BuildRequest build,
                                                      Repeat repeat) {
  int n = 0;
  bool unauthorised = false;
  auto retry = detail::request_retries(s);
  while (true) {
    int a = n++;
    // Once a 401 has been seen, each later round forces a refresh, since the cached token was
    // turned down.
    auto token = co_await drive_access_token(s, a > 0 && unauthorised);
    if (!token) co_return fail(token.error());
    http::Request r = build();
    r.follow_redirects = false;
    // Set again before set_limit, which may only lower it to the request's own limit.
    r.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.http->connect_timeout);
    detail::set_limit(r, limit);
    r.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
    auto resp = co_await s.http->client.send(std::move(r));
    if (!resp) {
      // Transport errors are repeated only if the caller allows it, because the server may have
      // carried out a request whose answer was lost.
      if (repeat == Repeat::kYes && http::retryable_error(resp.error()) && co_await retry.wait_before_next(a, &resp)) continue;
      co_return fail(resp.error().kind, "{}: {}", label, resp.error().message);
    }
    long st = resp->status;
    if (http::retryable_status(st)) {
      if (repeat == Repeat::kYes && co_await retry.wait_before_next(a, &resp)) continue;
      // With the repeats used up or not allowed, the last answer itself is returned, so the caller
      // can report its status and body.
      co_return std::move(*resp);
    }
    // One 401 is answered with a new token at once, without a wait and whatever `repeat` says. A
    // second 401 is returned. The round still counts as an attempt: 401, 503, 503 waits once and
    // then returns the last 503.
    if (st == 401 && !unauthorised) {
      unauthorised = true;
      continue;
    }
    co_return std::move(*resp);
  }
}

Task<Result<std::string>> drive_about(const DriveSession& s) {
  std::string url = s.options->endpoints.api_base + "/about?fields=user(emailAddress)";
  // The lambda holds references to `s` and `url`, which live in this coroutine's frame or its
  // caller's until the request is done.
  BuildRequest build = [&] { return detail::base_request(*s.http, "GET", url); };
  auto resp = co_await drive_authorized_request(s, "about.get", s.options->timings.request_limit, build);
  if (!resp) co_return fail(resp.error());
  co_return read_record("about.get", *resp, [](const core::Json& j) -> Result<std::string> {
    auto it = j.find("user");
    if (it == j.end()) return fail("missing field `user`");
    if (!it->is_object()) return fail("invalid type for field `user`: expected struct AboutUser");
    return core::req_string(*it, "emailAddress");
  });
}

}  // namespace kavri::s3::gdrive
