// The cloud service double for the cloud client's tests: one HTTPS server on 127.0.0.1 that
// speaks HTTP/2 and HTTP/1.1 (chosen by ALPN) with a certificate of its own that the tests
// trust (root_pem()), or plain HTTP/1.1 when asked. It is a Node program (cloud_service.mjs,
// Node's own modules only) that the test starts and stops through this class.
//
// What it serves, below base_url() ("https://127.0.0.1:PORT/storage"), for requests that carry
// "Authorization: Bearer {token}" (else 401 {"error":"invalid token"}):
//   GET /list?path=        {"entries":[{name,size,isDir,modified}]} of an in-memory tree
//   POST /mkdir            {"path"}, parents made as needed
//   DELETE /file?path=[&dir=1], GET /file?path= (the bytes), PUT /file?path= (stores the body)
//   POST /move, /copy      {from,to,dir,overwrite} → {count,bytes}; 409 {"error":"exists"}
//   POST /rename           {from,to}
//   GET /status            plan, limits, usage of the tree, traffic (or set_status's body)
//   GET/POST /share, PATCH/DELETE /share/{token}: share links (revoked links stay listed)
//   PUT /file checks "x-kavri-size" against the body it got
//   POST /upload/init {path,size[,maxPartSize]} → {uploadId,partSize,partCount} (16 MiB parts
//     at most, or set_part_size's), GET /upload/status?id= (with `have`), PUT /upload/part?id=&n=
//     (the part's exact length and "x-kavri-size"), POST /upload/complete and /upload/abort
//   GET /zip?path= a stored ZIP of the folder with "x-kavri-total"
//   GET/PUT /branding ({allowed,name,hasLogo,logoMime,logoBytes,updatedAt}; PUT {"name"}),
//     GET/PUT/DELETE /branding/logo (PUT: an allowed Content-Type, "x-kavri-size" equal to the
//     body, at most 512 KiB); every change moves updatedAt on by one. Commands "branding"
//     ({branding, logo_base64}) and "set_branding" ({allowed, name, updatedAt, logo_base64,
//     logoMime}) through command().
// Later endpoints (uploads, /zip, portals, packages, branding, /quic-info) go into the same
// program's `service` function; their state goes beside the tree.
//
// Scripting: script(rule) makes the next `times` requests that match the rule's method and
// path (relative to the service root; a trailing prefix flag matches below it) get the rule's
// reply instead of the service's answer: any status, headers (such as "x-kavri-busy" and
// "retry-after"), body, a declared length, a body cut after some bytes (the connection or
// HTTP/2 stream is then reset), a body that stops after some bytes with the connection left
// open, a body sent at a set rate, or a reply held until the test releases it by name. Rules
// are tried in the order they were added; a used-up rule is dropped. Scripted replies skip the
// token check.
//
// Identity provider: below /idp (outside the service root, no bearer token) the double is also
// an OpenID Connect provider for the sign-in refresh: GET /idp/.well-known/openid-configuration
// names issuer() and its token endpoint; POST /idp/token takes the refresh_token grant of the
// refresh token set with set_idp_refresh_token and answers {access_token: token(), expires_in:
// 300}, any other grant 400 {"error":"invalid_grant"}. Scripts match "/idp/..." paths too, so a
// rule with `drop` makes a refresh fail with a connection error.
//
// Recording: every request (scripted or not) is recorded in arrival order with its method,
// target, path, query, HTTP version ("1.1", "2.0"), headers (lower-case names, in order) and
// body (the first record_limit bytes, and its full size).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <kavri/runtime/result.hpp>

namespace kavri::test {

struct CloudReply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  int status = 200;
  Headers headers{};
  std::string body{};
  // The Content-Length to announce; the body's own length when unset (unless chunked).
  std::optional<std::uint64_t> declared_length{};
  // HTTP/1.1 without Content-Length (chunked).
  bool chunked = false;
  // HTTP/1.1 without Content-Length and without chunks: the body ends where the server closes
  // the connection, so a short body looks complete (HTTP/2: a stream without content-length).
  bool close_delimited = false;
  // Only this many body bytes are sent, then the connection (HTTP/2: the stream) is reset.
  std::optional<std::uint64_t> cut_after{};
  // The body goes out at about this many bytes per second.
  std::optional<std::uint64_t> rate{};
  // Only this many body bytes are sent, then nothing more while the connection stays open.
  std::optional<std::uint64_t> stall_after{};
  // The reply waits until release(name) (at once when that came earlier).
  std::optional<std::string> hold{};
  // Instead of the fields above, the service's own answer, worked out when `hold` is released
  // (a completion call the service takes long over: the request is done only then).
  bool own = false;
  // No reply: the connection (HTTP/2: the stream) is closed as soon as the request is in.
  bool drop = false;

  // A JSON reply.
  static CloudReply json(int status, const nlohmann::json& body);
};

struct CloudRule {
  std::string method{};  // empty: any
  std::string path{};    // below the service root, e.g. "/share" or "/share/" with prefix
  bool prefix = false;
  std::string query{};   // a text the query must contain; empty: any
  unsigned times = 1;  // 0: every matching request, for as long as the rule stays
  CloudReply reply{};
};

struct CloudRecord {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::string http_version;  // "1.1" or "2.0"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t body_size = 0;

  std::optional<std::string> header(std::string_view name) const;
};

class CloudService {
 public:
  struct Options {
    bool plain_http = false;
    std::string token = "test-token";  // "*": any bearer token (a window's own sign-in)
    std::uint64_t record_limit = 1 << 20;
    // For benchmarks: file and part bodies are counted, not kept; they read back as zeros.
    bool sink = false;
  };
  // Why the double cannot run here (no node), or none.
  static std::optional<std::string> missing();
  static Result<std::unique_ptr<CloudService>> start(Options options);
  static Result<std::unique_ptr<CloudService>> start() { return start(Options{}); }
  ~CloudService();
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT/storage" ("http://" when plain).
  std::string base_url() const;
  // The root that signs the server's certificate (empty when plain).
  const std::string& root_pem() const { return root_pem_; }
  const std::string& token() const { return token_; }

  void script(CloudRule rule);
  void clear_scripts();
  // Lets the held replies of that name go (and any later ones).
  void release(std::string_view name);
  std::vector<CloudRecord> requests();
  void clear_requests();
  // Bodies of later requests are recorded up to this many bytes (their full size always).
  void set_record_limit(std::uint64_t bytes);
  // "*": any bearer token is taken (for a window signed in at a real identity provider).
  void set_token(std::string token);
  // The identity provider's issuer ("http://127.0.0.1:PORT/idp") and the one refresh token its
  // token endpoint takes.
  std::string issuer() const;
  void set_idp_refresh_token(std::string refresh_token);
  // The tree: a file (folders above made as needed), a folder, and what is at a path.
  void put_file(std::string_view path, std::string_view bytes);
  // A file of `size` zero bytes that is never held in memory (streamed when read).
  void put_zeros(std::string_view path, std::uint64_t size);
  void make_folder(std::string_view path);
  struct Node {
    bool dir = false;
    std::string bytes;  // empty for a file of zeros or a sink's file
    std::uint64_t size = 0;
  };
  std::optional<Node> stat(std::string_view path);
  // The share links as the double holds them (with their passwords).
  nlohmann::json shares();
  // A /status body to serve instead of the computed one (null: computed again).
  void set_status(nlohmann::json body);
  // The multipart uploads under way: [{id, path, size, partSize, partCount, have}].
  nlohmann::json uploads();
  // The part size that /upload/init answers with (none: its own choice).
  void set_part_size(std::optional<std::uint64_t> bytes);

  // One command of the control protocol; the answer's object. Later doubles' commands use it.
  Result<nlohmann::json> command(nlohmann::json c);

 private:
  CloudService() = default;
  std::mutex m_;
  pid_t pid_ = -1;
  int in_ = -1;   // the program's stdin
  int out_ = -1;  // its stdout
  std::string buf_;
  std::uint64_t next_id_ = 1;
  std::uint16_t port_ = 0;
  bool plain_ = false;
  std::string root_pem_;
  std::string token_;
};

}  // namespace kavri::test
