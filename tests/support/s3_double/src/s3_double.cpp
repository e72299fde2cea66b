/*
 * Answers S3 requests from maps in memory and bends chosen answers on demand. The test server
 * passes each request to handle(), which records it, applies a pending 503, splits the target into
 * key and query, and then tries listing, multipart and plain object operations in that order. One
 * mutex guards the objects, uploads, fault switches and request log, so a test can change faults
 * or take copies while requests are running. Uploaded parts stay apart from the objects until a
 * completion joins them.
 */
#include "kavri/test_s3/s3_double.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace kavri::test_s3 {

namespace {

using testing::reply;
using testing::SeenRequest;

// Turns "%2F" into 2 * 16 + 15 = 47, a slash. An incomplete or non-hex escape is copied through as
// it stands, and a plus sign stays a plus sign.
std::string pct_decode(std::string_view s) {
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
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" inside a value does not break it apart. A bare
// name such as "uploads" is kept with an empty value, which is why callers test with contains(). A
// repeated name keeps its last value.
std::map<std::string, std::string> query_of(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto kv = q.substr(0, amp);
    auto eq = kv.find('=');
    out[pct_decode(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : pct_decode(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

// Gives 32 lowercase digits for MD5's 16 bytes; the width of 2 keeps leading zeros, so byte 10
// becomes "0a".
std::string md5_hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string xml(std::string_view body) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + std::string(body); }

std::string error(int status, std::string_view code, std::string_view msg) {
  return reply(status, xml(fmt::format("<Error><Code>{}</Code><Message>{}</Message></Error>", code, msg)), "Content-Type: application/xml\r\n");
}

}  // namespace

S3Double::S3Double(runtime::Runtime& rt, std::string bucket) : bucket_(std::move(bucket)) {
  // Created in the body, once the members that handle() uses exist. As the last member declared,
  // server_ is also destroyed first, before the maps its callback reaches through this.
  server_ = std::make_unique<testing::TestServer>(rt, [this](const SeenRequest& r) { return handle(r); });
}
S3Double::~S3Double() = default;

std::string S3Double::endpoint() const { return server_->url(""); }

// Replaces the whole set, including the counters fail_next and fail_part, so a switch left out of
// f returns to its default.
void S3Double::set_faults(Faults f) {
  std::lock_guard lk(m_);
  faults_ = f;
}

// Returns a copy taken under the lock, so the caller's map does not change with later requests.
std::map<std::string, std::string> S3Double::objects() const {
  std::lock_guard lk(m_);
  return objects_;
}

std::size_t S3Double::open_uploads() const {
  std::lock_guard lk(m_);
  return uploads_.size();
}

std::vector<std::string> S3Double::seen() const {
  std::lock_guard lk(m_);
  return seen_;
}

std::vector<std::string> S3Double::seen_from() const {
  std::lock_guard lk(m_);
  std::vector<std::string> out;
  // handle() appends to both lists under one lock, so equal indexes belong to the same request.
  for (std::size_t i = 0; i < seen_.size(); ++i) out.push_back(peers_[i] + " " + seen_[i]);
  return out;
}

std::optional<std::string> S3Double::handle(const SeenRequest& r) {
  ++requests_;
  std::lock_guard lk(m_);
  // Recorded before any fault is applied, so requests answered with 503 count and show up in
  // seen() too.
  seen_.push_back(r.method + " " + r.target);
  peers_.push_back(r.peer);
  // Comes before the target is looked at, so it hits whatever request arrives next, of any kind.
  if (faults_.fail_next > 0) {
    --faults_.fail_next;
    return error(503, "SlowDown", "Please reduce your request rate.");
  }
  // The query is cut off before the path is decoded, so a key that holds an encoded question mark
  // stays whole.
  auto qpos = r.target.find('?');
  std::string path = pct_decode(r.target.substr(0, qpos));
  auto q = query_of(qpos == std::string::npos ? "" : std::string_view(r.target).substr(qpos + 1));
  std::string root = "/" + bucket_;
  if (path != root && !path.starts_with(root + "/")) return error(404, "NoSuchBucket", "The specified bucket does not exist");
  // For bucket "b", "/b/dir/x" gives the key "dir/x", while "/b" and "/b/" both give an empty key,
  // meaning the bucket itself.
  std::string key = path.size() > root.size() + 1 ? path.substr(root.size() + 1) : "";

  if (key.empty() && r.method == "GET" && q.contains("list-type")) {
    // The continuation token is simply the last key of the previous page. That works because the
    // map iterates in key order, so the next page skips everything up to and including it.
    std::string prefix = q["prefix"], after = q["continuation-token"];
    std::size_t max = q.contains("max-keys") ? std::stoul(q["max-keys"]) : 1000;
    std::string items;
    std::size_t n = 0;
    std::string last;
    bool more = false;
    for (auto& [k, v] : objects_) {
      if (!k.starts_with(prefix) || (!after.empty() && k <= after)) continue;
      // Reached only when a further matching key exists, so a last page that is exactly full is
      // not marked as truncated. With keys a, b, c and max-keys 2, the first page gives a and b
      // with token b, and the second gives c.
      if (n == max) {
        more = true;
        break;
      }
      items += fmt::format("<Contents><Key>{}</Key><Size>{}</Size><ETag>&quot;{}&quot;</ETag></Contents>", k, v.size(), md5_hex(v));
      last = k;
      ++n;
    }
    std::string tail = more ? fmt::format("<IsTruncated>true</IsTruncated><NextContinuationToken>{}</NextContinuationToken>", last)
                            : "<IsTruncated>false</IsTruncated>";
    return reply(200, xml("<ListBucketResult>" + items + tail + "</ListBucketResult>"));
  }
  if (key.empty()) return error(400, "InvalidRequest", "unsupported");

  if (r.method == "POST" && q.contains("uploads")) {
    // The counter only goes up, so the id of a finished or aborted upload is not handed out again.
    std::string id = fmt::format("up{}", next_upload_++);
    uploads_[id] = Upload{key, {}};
    return reply(200, xml(fmt::format("<InitiateMultipartUploadResult><Bucket>{}</Bucket><Key>{}</Key><UploadId>{}</UploadId></InitiateMultipartUploadResult>",
                                      bucket_, key, id)));
  }
  if (q.contains("uploadId")) {
    auto it = uploads_.find(q["uploadId"]);
    if (it == uploads_.end()) return error(404, "NoSuchUpload", "The specified upload does not exist.");
    auto& up = it->second;
    if (r.method == "PUT") {
      int n = std::stoi(q["partNumber"]);
      // Fires once: the switch is cleared and the part is not stored, so a retry of the same part
      // succeeds. Its default of 0 lies below S3's part numbers, which start at 1.
      if (n == faults_.fail_part) {
        faults_.fail_part = 0;
        return error(500, "InternalError", "We encountered an internal error. Please try again.");
      }
      // Sending the same part number again replaces the earlier bytes.
      up.parts[n] = r.body;
      return reply(200, "", faults_.part_without_etag ? "" : fmt::format("ETag: \"{}\"\r\n", md5_hex(r.body)));
    }
    if (r.method == "GET") {
      // Pages like the object listing, with part numbers in place of keys: parts 1 to 3 at two per
      // page give 1 and 2 with marker 2, then 3.
      int marker = q.contains("part-number-marker") ? std::stoi(q["part-number-marker"]) : 0;
      std::string items;
      std::size_t n = 0;
      int last = 0;
      bool more = false;
      for (auto& [num, bytes] : up.parts) {
        if (num <= marker) continue;
        if (n == faults_.list_parts_page) {
          more = true;
          break;
        }
        items += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>&quot;{}&quot;</ETag><Size>{}</Size></Part>", num, md5_hex(bytes),
                             bytes.size() - (faults_.listed_parts_short ? 1 : 0));
        last = num;
        ++n;
      }
      std::string tail = more ? fmt::format("<IsTruncated>true</IsTruncated><NextPartNumberMarker>{}</NextPartNumberMarker>", last)
                              : "<IsTruncated>false</IsTruncated>";
      return reply(200, xml("<ListPartsResult>" + items + tail + "</ListPartsResult>"));
    }
    if (r.method == "DELETE") {
      uploads_.erase(it);
      return reply(204, "");
    }
    if (r.method == "POST") {
      // Returns before anything changes: no object appears and the upload stays open, so it can
      // still be completed or aborted.
      if (faults_.error_in_completion)
        return reply(200, xml("<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try again.</Message></Error>"));
      std::string all;
      // Joins the parts held, in ascending number order whatever order they arrived in. The part
      // list in the request body is not read.
      for (auto& [num, bytes] : up.parts) all += bytes;
      objects_[up.key] = all;
      // up refers into this map entry, so its key and parts must be used before the erase.
      uploads_.erase(it);
      return reply(200, xml(fmt::format("<CompleteMultipartUploadResult><Key>{}</Key><ETag>&quot;{}-x&quot;</ETag></CompleteMultipartUploadResult>", key, md5_hex(all))));
    }
  }
  if (r.method == "PUT") {
    if (r.headers.contains("x-amz-copy-source")) {
      auto src = pct_decode(r.headers.at("x-amz-copy-source"));
      // Expects the source as "/bucket/key" and drops the bucket with both slashes, so for bucket
      // "b", "/b/k" gives "k".
      auto k = src.substr(root.size() + 1);
      if (!objects_.contains(k)) return error(404, "NoSuchKey", "The specified key does not exist.");
      objects_[key] = objects_[k];
      return reply(200, xml("<CopyObjectResult><ETag>&quot;x&quot;</ETag></CopyObjectResult>"));
    }
    objects_[key] = r.body;
    return reply(200, "", fmt::format("ETag: \"{}\"\r\n", md5_hex(r.body)));
  }
  auto it = objects_.find(key);
  if (r.method == "DELETE") {
    // Deleting a key that does not exist also answers 204, as S3 does.
    if (it != objects_.end()) objects_.erase(it);
    return reply(204, "");
  }
  // A HEAD response must not carry a body, so the error document is left out for it.
  if (it == objects_.end()) return r.method == "HEAD" ? reply(404, "") : error(404, "NoSuchKey", "The specified key does not exist.");
  const std::string& bytes = it->second;
  std::string etag = fmt::format("ETag: \"{}\"\r\n", md5_hex(bytes));
  if (r.method == "HEAD") {
    // The HEAD replies are written by hand, because Content-Length has to give the object's size,
    // or be absent, while no body follows.
    if (faults_.head_without_length) return fmt::format("HTTP/1.1 200 OK\r\n{}Connection: close\r\n\r\n", etag);
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n", bytes.size(), etag);
  }
  if (r.method == "GET") {
    auto range = r.headers.find("range");
    // Ignoring the range means a plain 200 with the whole object, which a client has to tell apart
    // from a 206.
    if (range == r.headers.end() || faults_.ignore_range) return reply(200, bytes, etag);
    // Skips the 6 characters of "bytes=" and reads both ends, which are inclusive.
    auto spec = range->second.substr(6);
    auto dash = spec.find('-');
    std::uint64_t first = std::stoull(spec.substr(0, dash)), last = std::stoull(spec.substr(dash + 1));
    // An end past the object is pulled back to its last byte: "bytes=4-99" on 10 bytes gives 4 to
    // 9, so len is 6.
    last = std::min<std::uint64_t>(last, bytes.size() - 1);
    // The faults change the body alone; Content-Range still names the true range. For 4 to 9,
    // short_range sends 5 bytes. long_range sends a seventh only if the object goes on, as substr
    // stops at its end.
    std::size_t len = last - first + 1 - (faults_.short_range ? 1 : 0) + (faults_.long_range ? 1 : 0);
    return reply(206, std::string_view(bytes).substr(first, len),
                 etag + fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, last, bytes.size()));
  }
  return error(400, "InvalidRequest", "unsupported");
}

}  // namespace kavri::test_s3
