/*
 * Answers the storage requests of a client under test from maps in memory. A client first posts a
 * signed JWT to the token endpoint, which checks it against the one trusted key and issues a
 * bearer token; every other request must carry such a token. `handle` then tells uploads,
 * listings, copies and object requests apart by path, method and query, and holds one mutex while
 * it does so. Uploads and copies end in the same store step, which gives the object a new
 * generation, and reads can be pinned to that generation.
 */
#include "kavri/test_gcs/gcs_double.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavri::test_gcs {

namespace {

using testing::reply;
using testing::SeenRequest;

// Decodes "a%2Fb" to "a/b" and keeps a percent sign that two hex digits do not follow.
// `plus_space` is for queries and forms, where "+" means a space; in a path it is a literal plus.
std::string pct_decode(std::string_view s, bool plus_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_space && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Used for both query strings and form bodies. A key without "=" gets an empty value, and the last
// of several equal keys wins.
std::map<std::string, std::string> query_of(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto kv = q.substr(0, amp);
    auto eq = kv.find('=');
    out[pct_decode(kv.substr(0, eq), true)] = eq == std::string_view::npos ? "" : pct_decode(kv.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

std::optional<std::string> b64url_decode(std::string_view in) {
  std::string s(in);
  // Swaps the URL alphabet for the standard one, then restores the padding that JWTs leave out, as
  // the decoder takes only whole groups of four.
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  for (auto it = s.rbegin(); it != s.rend() && *it == '='; ++it) ++pad;
  // The decoder counts padding as decoded zero bytes: "QQ" is padded to "QQ==", gives 3, and loses
  // 2 to leave one byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// An unreadable key counts as a failed check, and so does a call before `trust` has set one.
// Verification can return 0 or a negative number on failure, so only 1 is accepted.
bool verify_rs256(const std::string& pem, std::string_view data, std::string_view sig) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The `reason` lets a client tell apart errors that share a status.
std::string json_error(int code, std::string reason, std::string message) {
  nlohmann::json j = {{"error", {{"code", code}, {"message", message}, {"errors", {{{"reason", reason}, {"message", message}}}}}}};
  return reply(code, j.dump(), "Content-Type: application/json\r\n");
}

}  // namespace

// The private half goes into the key file for the client; the public half is returned for `trust`.
// Each call makes a new pair, so keys from two calls cannot stand in for each other.
ServiceAccountKey make_key(std::string email, std::string token_uri) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read without a passphrase.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  auto text = [](BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The pointer refers to memory the BIO owns, so the text is copied before the BIO is freed.
    return std::string(p, static_cast<std::size_t>(n));
  };
  ServiceAccountKey k;
  k.email = email;
  k.public_pem = text(pub);
  nlohmann::json j = {{"type", "service_account"},    {"project_id", "kavri-test"}, {"private_key_id", "1"},
                      {"private_key", text(priv)},     {"client_email", email},      {"client_id", "1"},
                      {"token_uri", std::move(token_uri)}};
  k.json = j.dump(2);
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return k;
}

GcsDouble::GcsDouble(runtime::Runtime& rt, std::string bucket) : bucket_(std::move(bucket)) {
  // The handler uses `this`. `server_` is the last member declared, so it is destroyed first,
  // before the maps and the mutex the handler works with.
  server_ = std::make_unique<testing::TestServer>(rt, [this](const SeenRequest& r) { return handle(r); });
}

GcsDouble::~GcsDouble() = default;

std::string GcsDouble::url() const { return server_->url(""); }
std::string GcsDouble::token_uri() const { return server_->url("/token"); }

// Holds one account at a time; a second call replaces the first.
void GcsDouble::trust(std::string email, std::string public_pem) {
  std::lock_guard lk(m_);
  email_ = std::move(email);
  public_pem_ = std::move(public_pem);
}

std::map<std::string, std::string> GcsDouble::objects() const {
  std::lock_guard lk(m_);
  return objects_;
}

// Takes `m_` itself, so it must be called without it. The signature is checked before the header
// and claims are parsed.
std::optional<std::string> GcsDouble::token(const SeenRequest& r) {
  auto form = query_of(r.body);
  if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer")
    return reply(400, R"({"error":"unsupported_grant_type"})", "Content-Type: application/json\r\n");
  std::string jwt = form["assertion"];
  auto d1 = jwt.find('.'), d2 = jwt.rfind('.');
  // A JWT has three parts, so the first and last dots must exist and differ.
  if (d1 == std::string::npos || d1 == d2) return reply(400, R"({"error":"invalid_grant","error_description":"malformed"})");
  auto head = b64url_decode(std::string_view(jwt).substr(0, d1));
  auto claims = b64url_decode(std::string_view(jwt).substr(d1 + 1, d2 - d1 - 1));
  auto sig = b64url_decode(std::string_view(jwt).substr(d2 + 1));
  std::lock_guard lk(m_);
  // The signature covers the first two parts as sent, still encoded and with the dot between them,
  // which is everything before `d2`.
  if (!head || !claims || !sig || !verify_rs256(public_pem_, std::string_view(jwt).substr(0, d2), *sig))
    return reply(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})", "Content-Type: application/json\r\n");
  auto h = nlohmann::json::parse(*head, nullptr, false);
  auto c = nlohmann::json::parse(*claims, nullptr, false);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The audience must equal `token_uri()` exactly, so the key file has to be made with that URL.
  // An issue time up to 60 seconds ahead is accepted, which allows for a client clock that runs a
  // little fast.
  bool ok = h.is_object() && h.value("alg", "") == "RS256" && c.is_object() && c.value("iss", "") == email_ &&
            c.value("aud", "") == token_uri() && c.value("scope", "").find("devstorage") != std::string::npos &&
            c.value("exp", 0LL) > now && c.value("iat", 0LL) <= now + 60;
  if (!ok) return reply(400, R"({"error":"invalid_grant","error_description":"Invalid JWT claims."})", "Content-Type: application/json\r\n");
  ++exchanges_;
  // The count also makes each token distinct: tok-1, then tok-2. Tokens stay in the set; the
  // lifetime is only told to the client and is not enforced by `handle`.
  std::string tok = fmt::format("tok-{}", exchanges_.load());
  tokens_.insert(tok);
  nlohmann::json out = {{"access_token", tok}, {"expires_in", lifetime_.load()}, {"token_type", "Bearer"}};
  return reply(200, out.dump(), "Content-Type: application/json\r\n");
}

// The order of the branches matters: the token exchange comes before the bearer check because the
// client has no token yet, and the exact upload and listing paths come before those that name an
// object.
std::optional<std::string> GcsDouble::handle(const SeenRequest& r) {
  auto qpos = r.target.find('?');
  std::string path = r.target.substr(0, qpos);
  auto q = query_of(qpos == std::string::npos ? "" : std::string_view(r.target).substr(qpos + 1));
  // Must return before the lock below, since `token` locks the same mutex, which is not recursive.
  if (path == "/token" && r.method == "POST") return token(r);

  std::lock_guard lk(m_);
  auto auth = r.headers.find("authorization");
  if (auth == r.headers.end() || !auth->second.starts_with("Bearer ") || !tokens_.contains(auth->second.substr(7)))
    return json_error(401, "required", "Anonymous caller does not have storage.objects access.");

  // The name must already be stored: indexing the maps with an unknown one would create an empty
  // object. Size and generation are strings, as the JSON API writes 64-bit numbers.
  auto meta = [&](const std::string& name) {
    nlohmann::json j = {{"kind", "storage#object"},
                        {"name", name},
                        {"bucket", bucket_},
                        {"size", std::to_string(objects_[name].size())},
                        {"generation", std::to_string(generation_[name])},
                        {"etag", "CJ" + std::to_string(generation_[name])},
                        {"updated", "2024-05-01T10:00:00.000Z"}};
    return j;
  };
  auto store = [&](const std::string& name, std::string bytes) {
    objects_[name] = std::move(bytes);
    // One counter serves all objects, so an object that is overwritten, or deleted and created
    // again, never gets an earlier generation back.
    generation_[name] = next_gen_++;
    return reply(200, meta(name).dump(), "Content-Type: application/json\r\n");
  };

  std::string objects_root = "/storage/v1/b/" + bucket_ + "/o";
  std::string upload_root = "/upload/storage/v1/b/" + bucket_ + "/o";
  if (!path.starts_with(objects_root) && !path.starts_with(upload_root))
    return json_error(404, "notFound", "The specified bucket does not exist.");

  if (path == upload_root && r.method == "POST" && q["uploadType"] == "media") return store(q["name"], r.body);
  if (path == upload_root && r.method == "POST" && q["uploadType"] == "resumable") {
    std::string id = std::to_string(next_session_++);
    // The name is fixed when the session opens; the object appears in `objects_` only once the
    // last chunk is in.
    sessions_[id] = {q["name"], ""};
    return reply(200, "", fmt::format("Location: {}{}?uploadType=resumable&upload_id={}\r\n", url(), upload_root, id));
  }
  // Tested with `contains`, as indexing `q` would add the key.
  if (path == upload_root && q.contains("upload_id")) {
    auto it = sessions_.find(q["upload_id"]);
    if (it == sessions_.end()) return json_error(404, "notFound", "No such upload session.");
    if (r.method == "DELETE") {
      sessions_.erase(it);
      // 499 is how the service confirms a cancelled upload.
      return reply(499, "");
    }
    // Content-Range: bytes a-b/* | bytes a-b/total | bytes */total
    std::string cr = r.headers.count("content-range") ? r.headers.at("content-range") : "";
    auto slash = cr.find('/');
    if (!cr.starts_with("bytes ") || slash == std::string::npos) return json_error(400, "invalid", "Bad Content-Range.");
    // "bytes 0-99/100" gives the span "0-99" and the total "100". A span of "*" carries no data
    // and only asks for the state or finishes the upload.
    std::string span = cr.substr(6, slash - 6), total = cr.substr(slash + 1);
    auto& [name, bytes] = it->second;
    if (span != "*") {
      auto dash = span.find('-');
      std::uint64_t first = std::stoull(span.substr(0, dash)), last = std::stoull(span.substr(dash + 1));
      // A chunk must start where the received bytes end and be as long as its range says: with
      // 262144 bytes held, the next one starts at 262144.
      if (first != bytes.size() || last + 1 - first != r.body.size()) return json_error(400, "invalid", "Chunk out of place.");
      // As the service: a chunk that is not the last is a multiple of 256 KiB.
      if (total == "*" && r.body.size() % (256 * 1024) != 0)
        return json_error(400, "invalid", "Invalid request. The chunk size must be a multiple of 256 KiB.");
      bytes += r.body;
    }
    // A known total means the upload is to finish now, so it must equal the bytes received.
    if (total != "*") {
      if (std::stoull(total) != bytes.size()) return json_error(400, "invalid", "Size mismatch.");
      // `name` and `bytes` refer into the session, so both are taken out before it is erased.
      std::string n = name, b = std::move(bytes);
      sessions_.erase(it);
      return store(n, std::move(b));
    }
    // Tells the client where to go on: 262144 bytes held are reported as "bytes=0-262143". With
    // none held the header is left out, as a range cannot express zero bytes.
    return reply(308, "", bytes.empty() ? "" : fmt::format("Range: bytes=0-{}\r\n", bytes.size() - 1));
  }
  if (path == objects_root && r.method == "GET") {
    std::string prefix = q["prefix"], delim = q["delimiter"], after = q["pageToken"];
    std::size_t max = q.contains("maxResults") ? std::stoul(q["maxResults"]) : 1000;
    nlohmann::json items = nlohmann::json::array();
    std::set<std::string> prefixes;
    std::string last;
    bool more = false;
    std::size_t n = 0;
    // The map's sorted order makes paging work: a page token is the last entry returned, and the
    // next page skips every name up to it.
    for (auto& [name, bytes] : objects_) {
      if (!name.starts_with(prefix) || (!after.empty() && name <= after)) continue;
      std::string entry = name;
      if (!delim.empty()) {
        auto d = name.find(delim, prefix.size());
        // With prefix "a/" and delimiter "/", the name "a/b/c" is listed as the folder "a/b/".
        if (d != std::string::npos) entry = name.substr(0, d + delim.size());
      }
      // More names in a folder already listed do not count towards the page size.
      if (entry != name && prefixes.contains(entry)) continue;
      // Checked only when another entry is at hand, so a listing that exactly fills its last page
      // promises no further one.
      if (n == max) {
        more = true;
        break;
      }
      if (entry != name) prefixes.insert(entry);
      else items.push_back(meta(name));
      // The added byte sorts after the names inside the folder, so the next page skips the rest of
      // them and does not list the folder again.
      last = entry == name ? name : entry + "\xff";
      ++n;
    }
    nlohmann::json out = {{"kind", "storage#objects"}, {"items", items}};
    if (!prefixes.empty()) out["prefixes"] = prefixes;
    if (more) out["nextPageToken"] = last;
    // A page token past a folder ends in a byte that is not UTF-8: replaced, it still sorts after the folder.
    return reply(200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "Content-Type: application/json\r\n");
  }
  if (path.starts_with(objects_root + "/")) {
    std::string rest = path.substr(objects_root.size() + 1);
    // Slashes within object names arrive as %2F, so the plain ones in this marker separate the
    // source from the destination. The destination's bucket is not looked at: the copy goes into
    // this one.
    if (auto c = rest.find("/copyTo/b/"); c != std::string::npos && r.method == "POST") {
      std::string src = pct_decode(rest.substr(0, c), false);
      auto o = rest.find("/o/", c);
      std::string dst = pct_decode(rest.substr(o + 3), false);
      if (!objects_.contains(src)) return json_error(404, "notFound", "No such object: " + bucket_ + "/" + src);
      // `store` moves its argument into place, so it gets a copy and the source keeps its bytes.
      std::string copy = objects_[src];
      return store(dst, std::move(copy));
    }
    std::string name = pct_decode(rest, false);
    // Everything below indexes the maps by this name, which would create a missing object.
    if (!objects_.contains(name)) return json_error(404, "notFound", "No such object: " + bucket_ + "/" + name);
    if (r.method == "DELETE") {
      objects_.erase(name);
      generation_.erase(name);
      return reply(204, "");
    }
    if (r.method == "GET" && q["alt"] == "media") {
      // Lets a reader pin a generation: if the object was overwritten since, the read fails and
      // does not mix bytes of two versions.
      if (q.contains("ifGenerationMatch") && q["ifGenerationMatch"] != std::to_string(generation_[name]))
        return json_error(412, "conditionNotMet", "At least one of the pre-conditions you specified did not hold.");
      const auto& bytes = objects_[name];
      auto range = r.headers.find("range");
      if (range == r.headers.end() || ignore_range_) return reply(200, bytes);
      // Skips the six characters of "bytes="; both ends of the range are expected.
      auto spec = range->second.substr(6);
      auto dash = spec.find('-');
      std::uint64_t first = std::stoull(spec.substr(0, dash)), last = std::stoull(spec.substr(dash + 1));
      if (first >= bytes.size()) return json_error(416, "requestedRangeNotSatisfiable", "The requested range cannot be satisfied.");
      // An end past the object is cut back: for 100 bytes, "bytes=90-199" returns 10 bytes as
      // "bytes 90-99/100".
      last = std::min<std::uint64_t>(last, bytes.size() - 1);
      return reply(206, std::string_view(bytes).substr(first, last - first + 1),
                   fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, last, bytes.size()));
    }
    if (r.method == "GET") return reply(200, meta(name).dump(), "Content-Type: application/json\r\n");
  }
  // The answer names the request, so a call the double does not support shows up plainly in a
  // test.
  return json_error(400, "invalid", "Unsupported request " + r.method + " " + r.target);
}

}  // namespace kavri::test_gcs
