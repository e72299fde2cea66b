// The Drive and OAuth double: one io_context thread serving HTTP/1.1 on 127.0.0.1 with
// keep-alive, one mutex over the tree, the sessions and the fault list.
#include "kavri/test/gdrive_double.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavri::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Completions come back as a tuple whose first element is the error code instead of throwing. A
// peer that hangs up thus shows as a plain value, and the coroutine can end with co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kFolderMime = "application/vnd.google-apps.folder";

// The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
// char values. serve() uses this for header names, so lookups can use lower-case keys.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign not followed by two hex digits is copied as it stands, so malformed input is kept
// rather than rejected. For example "a%2Fb+c" becomes "a/b c", while "50%" stays "50%".
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Query or form pairs in order.
std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  // Splitting happens on the raw text and decoding afterwards, so an encoded "%26" or "%3D" inside
  // a value does not break the pair apart. Empty pieces are skipped and a key without "=" gets an
  // empty value: "a=1&&b" gives (a, 1) and (b, "").
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view p = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (p.empty()) continue;
    auto eq = p.find('=');
    out.emplace_back(form_decode(p.substr(0, eq)), eq == std::string_view::npos ? "" : form_decode(p.substr(eq + 1)));
  }
  return out;
}

// Base64 in the URL alphabet without "=" padding, the form a PKCE challenge has. A 32-byte digest
// gives ten full groups (40 characters) and two bytes left over (3 characters), 43 in all.
std::string b64url(const unsigned char* d, std::size_t n) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
    out += kA[(v >> 6) & 63];
    out += kA[v & 63];
  }
  // One leftover byte fills two characters and two leftover bytes fill three; the missing low bits
  // are zero.
  if (n - i == 1) {
    unsigned v = d[i] << 16;
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (d[i] << 16) | (d[i + 1] << 8);
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
    out += kA[(v >> 6) & 63];
  }
  return out;
}

std::string md5_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The S256 transform of PKCE: the verifier's raw SHA-256 digest, not its hex form, is encoded.
// token() compares the result with the challenge stored by approve().
std::string s256(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return b64url(md, sizeof md);
}

const char* phrase(int s) {
  switch (s) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 308: return "Resume Incomplete";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// One resumable session. It outlives the connections that feed it, so a client can go on with it
// after a cut. `data` is shared: serve() appends to it while a body arrives, and finish_upload()
// hands the same string to the item without copying it.
struct Upload {
  std::optional<std::string> existing;  // overwrite this file
  std::string name;
  std::string parent;
  std::optional<std::uint64_t> total;  // named at the start, or by a later Content-Range
  std::shared_ptr<std::string> data = std::make_shared<std::string>();
  // Set once the file exists. Later requests on the session then answer with that item instead of
  // making another.
  std::optional<std::string> done_id;
};

// One parsed request. `path` is the target up to the "?" and still percent-encoded; the query
// pairs are decoded already. Header names are in lower case, and a repeated header keeps its last
// value.
struct Req {
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;
  std::string body;
  // The last value wins when a key is repeated.
  std::optional<std::string> q(const std::string& k) const {
    std::optional<std::string> v;
    for (const auto& [a, b] : query)
      if (a == k) v = b;
    return v;
  }
};

// An answer holds either a `body` or a `media` range. Media shares the content string rather than
// copying it, so serve() can go on sending after the lock is released, even if the file is given a
// new string meanwhile.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Media: the bytes [from, to) of this content.
  std::shared_ptr<std::string> media;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool json = true;
};

// An empty `body` is replaced by a JSON error object with the code and its phrase. A caller that
// wants no body at all has to clear it afterwards, as serve() does for a 308.
Reply status_reply(int status, std::string body = "") {
  Reply r;
  r.status = status;
  r.body = body.empty() ? Json{{"error", {{"code", status}, {"message", phrase(status)}}}}.dump() : std::move(body);
  return r;
}

Reply json_reply(const Json& j, int status = 200) {
  Reply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

}  // namespace

// Shared by the test's thread and the io thread. The non-static methods take no lock themselves:
// serve() and the public DriveDouble methods lock m before calling them. m is not recursive, so
// code in here must not call back into a public method that locks.
struct DriveDouble::State {
  // Connection tasks hold the state; the context goes first at the end, which ends them.
  std::unique_ptr<asio::io_context> ctx = std::make_unique<asio::io_context>();
  // Port 0 lets the system choose a free port, so several doubles can run side by side. The member
  // must stay below ctx, which it is built from, and it is optional so that the destructor can
  // drop it before the context.
  std::optional<tcp::acceptor> acceptor{std::in_place, *ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex m;
  // Map order is the order of listings and pages. Ids are zero-padded to six digits, so for fewer
  // than a million ids it is also the order of creation.
  std::map<std::string, DriveItem> items;
  // One counter serves items, tokens, codes and upload sessions alike. After "rt-000001" the next
  // file is "id-000002", so item numbers may have gaps.
  std::uint64_t next_id = 1;
  std::vector<std::string> refresh_tokens;
  std::vector<std::string> access_tokens;
  std::uint64_t token_requests = 0;
  // Only announced to the client: access tokens do not run out by themselves here, they stop
  // working through revoke_access_tokens(). With nullopt the answer has no expires_in field.
  std::optional<std::uint64_t> expires_in = 3599;
  bool give_refresh = true;
  struct Code {
    std::string client_id, redirect, challenge;
  };
  std::map<std::string, Code> codes;
  std::map<std::string, Upload> uploads;
  std::deque<DriveFault> faults;
  std::vector<SeenDriveRequest> seen;
  std::string client_id, client_secret, email;
  // Being set matters even when the queue is empty: list() then accepts page tokens it does not
  // know and replaces its own nextPageToken on larger pages.
  std::optional<std::deque<std::string>> page_script;
  bool page_script_endless = false;
  std::uint64_t fresh_tokens = 0;

  std::string make_id(std::string_view prefix) { return fmt::format("{}{:06}", prefix, next_id++); }

  // Finds the first fault whose `match` is a prefix of "METHOD target" and removes it, so each
  // fault acts once.
  std::optional<DriveFault> take_fault(const std::string& line) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (line.starts_with(it->match)) {
        // A skipped request ends the search, so faults further back do not act on it. With two
        // faults on the same prefix, the first with skip 1, request 1 passes, request 2 takes the
        // first fault and request 3 the second.
        if (it->skip > 0) {
          --it->skip;
          return std::nullopt;
        }
        DriveFault f = std::move(*it);
        faults.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  // Each content's checksum once: a large file's metadata is asked for again and again.
  // Every new content of an item is a new revision of it.
  mutable std::map<std::tuple<std::string, std::uint64_t, std::size_t>, std::string> md5s;
  std::string md5_of(const DriveItem& it) const {
    // Missing content counts as zero bytes, in line with the size "0" that meta() reports for it.
    if (!it.content) return md5_hex(std::string());
    // The revision in the key keeps an old checksum from being returned after a content change.
    // Code that gives an item new content therefore has to raise `revision` as well.
    auto key = std::make_tuple(it.id, it.revision, it.content->size());
    auto found = md5s.find(key);
    if (found != md5s.end()) return found->second;
    return md5s[key] = md5_hex(*it.content);
  }

  // modifiedTime is derived from the revision, not from a clock, so runs are repeatable: revision
  // 1 gives second 01. The seconds wrap after 60 revisions, while headRevisionId goes on counting.
  Json meta(const DriveItem& it) const {
    Json j = {{"id", it.id},
              {"name", it.name},
              {"mimeType", it.mime_type},
              {"modifiedTime", fmt::format("2026-01-02T03:04:{:02}.000Z", it.revision % 60)},
              {"createdTime", created_time(it.id)}};
    // Folders and native documents have no size, checksum or head revision. The size is sent as a
    // string, which is how Drive writes 64-bit integers in JSON.
    if (it.mime_type != kFolderMime && !it.native) {
      j["size"] = std::to_string(it.content ? it.content->size() : 0);
      j["md5Checksum"] = md5_of(it);
      j["headRevisionId"] = fmt::format("rev-{}", it.revision);
    }
    return j;
  }

  // Ids count up as items are made: the number of an id is its item's place in time.
  static std::string created_time(const std::string& id) {
    // The digits of the id are read as milliseconds after midnight: "id-001500" gives n = 1500 and
    // so 00:00:01.500. Items made later thus get later times, up to the wrap after 24 hours.
    std::uint64_t n = 0;
    for (char c : id)
      if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return fmt::format("2026-01-01T{:02}:{:02}:{:02}.{:03}Z", n / 3'600'000 % 24, n / 60'000 % 60, n / 1000 % 60, n % 1000);
  }

  // Checks that the token is among those issued and not revoked; its age plays no part.
  bool authorised(const Req& r) const {
    auto it = r.headers.find("authorization");
    if (it == r.headers.end() || !it->second.starts_with("Bearer ")) return false;
    std::string tok = it->second.substr(7);
    return std::find(access_tokens.begin(), access_tokens.end(), tok) != access_tokens.end();
  }

  void remove_tree(const std::string& id) {
    // The ids of the children are collected first because the recursive calls erase from `items`,
    // which must not happen while the loop is iterating over it. An item that lists this id among
    // several parents is removed too.
    std::vector<std::string> kids;
    for (const auto& [k, v] : items)
      if (std::find(v.parents.begin(), v.parents.end(), id) != v.parents.end()) kids.push_back(k);
    for (const auto& k : kids) remove_tree(k);
    items.erase(id);
  }

  // The two documented q forms this client sends, with the literals unescaped.
  struct Query {
    std::optional<std::string> name;
    std::string parent;
    int mime = 0;  // 1: folders only, -1: no folders
    bool ok = false;
  };
  // Accepts one fixed order of clauses: an optional name, the parent, then an optional mimeType
  // test. "name = 'it\'s' and 'root' in parents and trashed = false" gives name "it's", parent
  // "root" and mime 0. Every early return leaves `ok` false, which list() answers with 400.
  static Query parse_q(std::string_view q) {
    Query out;
    std::size_t i = 0;
    // Reads a quoted literal and appends its text to v. A backslash makes the next character
    // literal, so an escaped quote does not end it. A missing opening or closing quote fails.
    auto literal = [&](std::string& v) {
      if (i >= q.size() || q[i] != '\'') return false;
      ++i;
      while (i < q.size() && q[i] != '\'') {
        if (q[i] == '\\' && i + 1 < q.size()) ++i;
        v.push_back(q[i++]);
      }
      if (i >= q.size()) return false;
      ++i;
      return true;
    };
    // Moves i only when the whole text matches, so a failed attempt leaves the position unchanged
    // for the next alternative. The "=" and "!=" tests below rely on that.
    auto word = [&](std::string_view w) {
      if (q.substr(i, w.size()) != w) return false;
      i += w.size();
      return true;
    };
    if (word("name = ")) {
      std::string n;
      if (!literal(n) || !word(" and ")) return out;
      out.name = n;
    }
    if (!literal(out.parent) || !word(" in parents and trashed = false")) return out;
    if (word(" and mimeType = ")) {
      std::string m;
      if (!literal(m) || m != kFolderMime) return out;
      out.mime = 1;
    } else if (word(" and mimeType != ")) {
      std::string m;
      if (!literal(m) || m != kFolderMime) return out;
      out.mime = -1;
    }
    // Text left over after the last known clause makes the query invalid instead of being ignored.
    out.ok = i == q.size();
    return out;
  }

  // Client credentials are checked before the grant, against the copies in State. A field missing
  // from the form reads as an empty string through operator[], so it fails the comparisons like
  // any wrong value.
  Reply token(const Req& r) {
    ++token_requests;
    std::map<std::string, std::string> f;
    for (auto& [k, v] : pairs_of(r.body)) f[k] = v;
    if (f["client_id"] != client_id || f["client_secret"] != client_secret)
      return json_reply({{"error", "invalid_client"}}, 401);
    Json ans;
    if (f["grant_type"] == "authorization_code") {
      auto it = codes.find(f["code"]);
      if (it == codes.end()) return json_reply({{"error", "invalid_grant"}}, 400);
      // Copied out before the erase, which destroys the map's entry. Erasing before the checks
      // spends the code even when the verifier or redirect does not match, so a second try with
      // the same code gets invalid_grant.
      Code c = it->second;
      codes.erase(it);
      if (c.redirect != f["redirect_uri"] || c.client_id != f["client_id"] || s256(f["code_verifier"]) != c.challenge)
        return json_reply({{"error", "invalid_grant"}, {"error_description", "Code verifier mismatch"}}, 400);
      // A new refresh token comes with a code exchange alone. The refresh_token grant leaves the
      // old one valid and returns just an access token.
      if (give_refresh) {
        std::string rt = make_id("rt-");
        refresh_tokens.push_back(rt);
        ans["refresh_token"] = rt;
      }
    } else if (f["grant_type"] == "refresh_token") {
      if (std::find(refresh_tokens.begin(), refresh_tokens.end(), f["refresh_token"]) == refresh_tokens.end())
        return json_reply({{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}}, 400);
    } else {
      return json_reply({{"error", "unsupported_grant_type"}}, 400);
    }
    std::string at = make_id("at-");
    access_tokens.push_back(at);
    ans["access_token"] = at;
    ans["token_type"] = "Bearer";
    if (expires_in) ans["expires_in"] = *expires_in;
    return json_reply(ans);
  }

  // Pages are offsets into the filtered hits, worked out afresh for every request. With 5 hits and
  // pageSize 2 the answers carry "page-2", then "page-4", then no token.
  Reply list(const Req& r) {
    auto qt = r.q("q");
    if (!qt) return status_reply(400);
    Query q = parse_q(*qt);
    if (!q.ok) return status_reply(400, Json{{"error", {{"code", 400}, {"message", "Invalid Value"}}}}.dump());
    std::size_t page = std::stoul(r.q("pageSize").value_or("100"));
    std::size_t from = 0;
    if (auto t = r.q("pageToken")) {
      // A token of another form is refused with 400 unless page tokens are scripted; then `from`
      // stays 0 and the listing starts over.
      if (t->starts_with("page-")) {
        from = std::stoul(t->substr(5));
      } else if (!page_script) {
        return status_reply(400);
      }
    }
    // Pointers into `items` hold because m is held and nothing here changes the map.
    std::vector<const DriveItem*> hits;
    for (const auto& [id, it] : items) {
      if (std::find(it.parents.begin(), it.parents.end(), q.parent) == it.parents.end()) continue;
      if (q.name && it.name != *q.name) continue;
      bool folder = it.mime_type == kFolderMime;
      if (q.mime == 1 && !folder) continue;
      if (q.mime == -1 && folder) continue;
      hits.push_back(&it);
    }
    Json files = Json::array();
    for (std::size_t i = from; i < hits.size() && i < from + page; ++i) files.push_back(meta(*hits[i]));
    Json ans = {{"files", files}};
    if (from + page < hits.size()) ans["nextPageToken"] = fmt::format("page-{}", from + page);
    // The ordinary token is erased first. Once the script is used up and not endless, the answer
    // has no token, even if more hits remain. Requests with a pageSize of 1 or 2 keep the normal
    // paging.
    if (page_script && page > 2) {
      ans.erase("nextPageToken");
      if (!page_script->empty()) {
        ans["nextPageToken"] = page_script->front();
        page_script->pop_front();
      } else if (page_script_endless) {
        ans["nextPageToken"] = fmt::format("fresh-{}", fresh_tokens++);
      }
    }
    return json_reply(ans);
  }

  Reply create(const Req& r) {
    // With exceptions turned off, malformed JSON yields a discarded value. That is not an object,
    // so the next check turns it into a 400.
    Json j = Json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("name") || !j.contains("parents")) return status_reply(400);
    std::string parent = j["parents"].at(0).get<std::string>();
    if (parent != "root" && !items.count(parent)) return status_reply(404);
    DriveItem it;
    it.id = make_id("id-");
    it.name = j["name"].get<std::string>();
    it.mime_type = j.value("mimeType", std::string("application/octet-stream"));
    it.parents = {parent};
    // A file starts with an empty string rather than a null pointer, because media() refuses items
    // without content. An empty file can thus be downloaded as zero bytes.
    if (it.mime_type != kFolderMime) it.content = std::make_shared<std::string>();
    items[it.id] = it;
    return json_reply({{"id", it.id}});
  }

  // files.copy: a new file of the same bytes, named and placed as the body says.
  Reply copy(const Req& r, const std::string& id) {
    auto src = items.find(id);
    if (src == items.end()) return status_reply(404);
    if (src->second.mime_type == kFolderMime) return status_reply(403);
    Json j = Json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    if (!j.is_object()) return status_reply(400);
    // The copy starts with the source's type, name and parents; the request body may replace the
    // last two.
    DriveItem it = src->second;
    it.id = make_id("id-");
    if (j.contains("name")) it.name = j["name"].get<std::string>();
    if (j.contains("parents")) {
      std::string parent = j["parents"].at(0).get<std::string>();
      if (parent != "root" && !items.count(parent)) return status_reply(404);
      it.parents = {parent};
    }
    // Copying a DriveItem copies just the pointer. Cloning the bytes here gives the new file a
    // string of its own.
    if (it.content) it.content = std::make_shared<std::string>(*it.content);
    it.revision = 1;
    items[it.id] = it;
    return json_reply(meta(it));
  }

  // The name of the item a request is about: the file of a files.get or a session's upload,
  // the folder of a listing.
  std::optional<std::string> name_in(std::string_view target) const {
    auto qm = target.find('?');
    std::string path = form_decode(target.substr(0, qm));
    auto query = qm == std::string_view::npos ? decltype(pairs_of("")){} : pairs_of(target.substr(qm + 1));
    auto value = [&](std::string_view k) -> std::optional<std::string> {
      for (auto& [a, b] : query)
        if (a == k) return b;
      return std::nullopt;
    };
    auto named = [&](const std::string& id) -> std::optional<std::string> {
      auto it = items.find(id);
      if (it == items.end()) return std::nullopt;
      return it->second.name;
    };
    // An upload session is looked up before the path. For an overwrite the name is the existing
    // item's current one; for a new file it comes from the session, as no item exists yet.
    if (auto sid = value("upload_id")) {
      auto u = uploads.find(*sid);
      if (u == uploads.end()) return std::nullopt;
      return u->second.existing ? named(*u->second.existing) : std::optional<std::string>(u->second.name);
    }
    // 16 is the length of "/drive/v3/files/". The id ends at the next slash, so
    // "/drive/v3/files/id-000004/copy" gives "id-000004". Without a slash the count is huge and
    // substr stops at the end of the path.
    if (path.starts_with("/drive/v3/files/")) return named(path.substr(16, path.find('/', 16) - 16));
    if (path == "/drive/v3/files")
      if (auto q = value("q")) {
        // A listing of "root" yields nullopt, since no item stands for the root folder.
        Query parsed = parse_q(*q);
        if (parsed.ok) return named(parsed.parent);
      }
    return std::nullopt;
  }

  // A rename and a move can come in one request. The revision stays as it is, because the content
  // does not change.
  Reply update(const Req& r, const std::string& id) {
    auto it = items.find(id);
    if (it == items.end()) return status_reply(404);
    Json j = Json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    if (!j.is_object()) return status_reply(400);
    if (j.contains("name")) it->second.name = j["name"].get<std::string>();
    auto add = r.q("addParents");
    auto rem = r.q("removeParents");
    // Each parameter is taken as one whole id. The parent to remove has to be a current one,
    // otherwise the answer is 400; removal comes before the addition, so a move ends with the new
    // parent at the back.
    if (rem) {
      auto& ps = it->second.parents;
      if (std::find(ps.begin(), ps.end(), *rem) == ps.end()) return status_reply(400);
      std::erase(ps, *rem);
    }
    if (add) {
      if (*add != "root" && !items.count(*add)) return status_reply(404);
      it->second.parents.push_back(*add);
    }
    return json_reply({{"id", id}});
  }

  Reply start_upload(const Req& r, std::optional<std::string> existing) {
    if (existing && !items.count(*existing)) return status_reply(404);
    Upload u;
    u.existing = existing;
    // The length may stay unknown until the last chunk names it.
    if (auto len = r.headers.find("x-upload-content-length"); len != r.headers.end()) u.total = std::stoull(len->second);
    Json j = Json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    if (!j.is_object()) return status_reply(400);
    // An overwrite keeps the file's own name and place, so these fields are required just for a
    // new file.
    if (!existing) {
      if (!j.contains("name") || !j.contains("parents")) return status_reply(400);
      u.name = j["name"].get<std::string>();
      u.parent = j["parents"].at(0).get<std::string>();
    }
    std::string sid = make_id("up-");
    uploads[sid] = u;
    Reply rep;
    rep.status = 200;
    // On the host the client asked (a proxy in front of the double stays in the path).
    auto host = r.headers.find("host");
    std::string authority = host != r.headers.end() ? host->second : fmt::format("127.0.0.1:{}", port);
    // The client sends the bytes to this address. The upload_id in it is what handle() accepts in
    // place of a bearer token on the PUT requests that follow.
    rep.headers.emplace_back("Location", fmt::format("http://{}/upload/drive/v3/files?uploadType=resumable&upload_id={}", authority, sid));
    return rep;
  }

  // The session holds all its bytes: the file is made or overwritten.
  Reply finish_upload(Upload& u) {
    // Makes completion repeatable. If the answer to the last chunk was lost and the client asks
    // again, it gets the same item's metadata, with no second file and no further revision.
    if (!u.done_id) {
      if (u.existing) {
        items[*u.existing].content = u.data;
        ++items[*u.existing].revision;
        u.done_id = *u.existing;
      } else {
        DriveItem it;
        it.id = make_id("id-");
        it.name = u.name;
        it.mime_type = "application/octet-stream";
        it.parents = {u.parent};
        it.content = u.data;
        items[it.id] = it;
        u.done_id = it.id;
      }
    }
    return json_reply(meta(items[*u.done_id]));
  }

  // Gives the answer both to a status probe and to a chunk whose bytes are already stored. While
  // the length is unknown the session stays open; a named length of 0 completes it with no bytes
  // at all.
  Reply probe(Upload& u) {
    if (u.total && u.data->size() == *u.total) return finish_upload(u);
    Reply rep;
    rep.status = 308;
    rep.body.clear();
    // The end of the range is inclusive: 262144 stored bytes are reported as "bytes=0-262143".
    // With nothing stored there is no such byte to name, so the header is left out.
    if (!u.data->empty()) rep.headers.emplace_back("Range", fmt::format("bytes=0-{}", u.data->size() - 1));
    return rep;
  }

  Reply media(const Req& r, const DriveItem& it, const std::optional<DriveFault>& fault) {
    if (it.native || !it.content) return status_reply(403, Json{{"error", {{"code", 403}, {"message", "Only files with binary content can be downloaded."}}}}.dump());
    Reply rep;
    rep.json = false;
    rep.media = it.content;
    rep.from = 0;
    rep.to = it.content->size();
    auto range = r.headers.find("range");
    bool ignore = fault && fault->kind == DriveFault::Kind::kIgnoreRange;
    if (range != r.headers.end() && !ignore) {
      std::string v = range->second;
      if (!v.starts_with("bytes=")) return status_reply(400);
      auto dash = v.find('-');
      // 6 is the length of "bytes=". Both ends are inclusive, while Reply uses a half-open range,
      // hence the b + 1 below. For 1000 bytes, "bytes=900-1999" gives from 900, to 1000 and "bytes
      // 900-999/1000".
      std::uint64_t a = std::stoull(v.substr(6, dash - 6));
      std::uint64_t b = std::stoull(v.substr(dash + 1));
      if (fault && fault->kind == DriveFault::Kind::kWrongRange) {
        // Both ends move by the same amount: asked for 0-99 with `bytes` 10, the double sends
        // 10-109 and says so in Content-Range. The shift comes before the bounds check, so it can
        // also lead to a 416.
        a += fault->bytes;
        b += fault->bytes;
      }
      if (a >= rep.to) return status_reply(416);
      rep.from = a;
      rep.to = std::min<std::uint64_t>(b + 1, rep.to);
      rep.status = 206;
      rep.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", a, rep.to - 1, it.content->size()));
    }
    return rep;
  }

  // Answers one request whose body has been read whole. Called with m held.
  Reply handle(Req& r, const std::optional<DriveFault>& fault) {
    // Comes before the bearer check because this is where a client obtains its access token. The
    // order of the branches below matters too: "/copy" has to be tested before the general branch,
    // which would take "id/copy" as an id.
    if (r.method == "POST" && r.path == "/token") return token(r);
    // The session id in the URL stands for the authorisation, so these requests work without a
    // bearer token, even after the access tokens have been revoked.
    bool session_put = r.method == "PUT" && r.q("upload_id");
    if (!session_put && (r.path.starts_with("/drive/v3") || r.path.starts_with("/upload/"))) {
      if (!authorised(r)) return status_reply(401);
    }
    if (r.method == "GET" && r.path == "/drive/v3/about") return json_reply({{"user", {{"emailAddress", email}}}});
    if (r.method == "GET" && r.path == "/drive/v3/files") return list(r);
    if (r.method == "POST" && r.path == "/drive/v3/files") return create(r);
    if (r.method == "POST" && r.path.starts_with("/drive/v3/files/") && r.path.ends_with("/copy"))
      return copy(r, form_decode(r.path.substr(16, r.path.size() - 16 - 5)));
    if (r.path.starts_with("/drive/v3/files/")) {
      std::string id = form_decode(r.path.substr(16));
      if (r.method == "DELETE") {
        if (!items.count(id)) return status_reply(404);
        remove_tree(id);
        Reply rep;
        rep.status = 204;
        return rep;
      }
      if (r.method == "PATCH") return update(r, id);
      if (r.method == "GET") {
        auto it = items.find(id);
        if (it == items.end()) return status_reply(404);
        if (r.q("alt") == "media") return media(r, it->second, fault);
        return json_reply(meta(it->second));
      }
    }
    if (r.path == "/upload/drive/v3/files" && r.method == "POST" && r.q("uploadType") == "resumable")
      return start_upload(r, std::nullopt);
    if (r.path.starts_with("/upload/drive/v3/files/") && r.method == "PATCH") {
      // 23 is the length of "/upload/drive/v3/files/".
      std::string id = form_decode(r.path.substr(23));
      if (r.q("uploadType") == "resumable") return start_upload(r, id);
      // The simple upload: the whole content is in the request body, so the new revision appears
      // at once without a session.
      if (r.q("uploadType") == "media") {
        auto it = items.find(id);
        if (it == items.end()) return status_reply(404);
        it->second.content = std::make_shared<std::string>(r.body);
        ++it->second.revision;
        return json_reply({{"id", id}});
      }
    }
    if (session_put) {
      auto u = uploads.find(*r.q("upload_id"));
      if (u == uploads.end()) return status_reply(404);
      auto cr = r.headers["content-range"];
      auto slash = cr.rfind('/');
      if (slash != std::string::npos && slash + 1 < cr.size() && cr.substr(slash + 1) != "*")
        u->second.total = std::stoull(cr.substr(slash + 1));
      return probe(u->second);  // the body (if any) has been taken in already
    }
    return status_reply(404);
  }
};

namespace {

// Keeps a connection open and silent. The caller's frame still owns the socket while this waits,
// other connections go on being served, and tearing down the context destroys the waiting
// coroutine.
asio::awaitable<void> hold_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  (void)co_await t.async_wait(kTuple);
}

// Serves one connection, request after request. The mutex is taken in short blocks and not held
// across a co_await: other coroutines run on the same thread and would block on it. The shared_ptr
// keeps State alive as long as the connection lasts.
asio::awaitable<void> serve(tcp::socket sock, std::shared_ptr<DriveDouble::State> st) {
  std::string in;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(in), "\r\n\r\n", kTuple);
    if (ec) co_return;
    std::string head = in.substr(0, n);
    // async_read_until may read past the blank line. What remains in `in` is the beginning of the
    // body, or of the next request, and is used up before the socket is read again.
    in.erase(0, n);
    Req r;
    {
      auto eol = head.find("\r\n");
      std::string line = head.substr(0, eol);
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 + 1);
      r.method = line.substr(0, sp1);
      r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = eol + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == pos || e == std::string::npos) break;
        std::string h = head.substr(pos, e - pos);
        auto c = h.find(':');
        if (c != std::string::npos) {
          std::string v = h.substr(c + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          r.headers[lower(h.substr(0, c))] = v;
        }
        pos = e + 2;
      }
      auto qm = r.target.find('?');
      r.path = r.target.substr(0, qm);
      if (qm != std::string::npos) r.query = pairs_of(std::string_view(r.target).substr(qm + 1));
    }
    std::uint64_t length = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoull(it->second);
    std::optional<DriveFault> fault;
    std::size_t seen_index;
    {
      std::lock_guard lk(st->m);
      // Taken before the body is read, because cuts and stalls act while it arrives. The match
      // text is the raw target including its query.
      fault = st->take_fault(r.method + " " + r.target);
      // An index is kept, not a reference, since other connections may append to the vector and
      // move its elements while this one waits.
      seen_index = st->seen.size();
      st->seen.push_back(SeenDriveRequest{r.method, r.target, r.headers, 0, {}});
    }
    using K = DriveFault::Kind;
    bool session_put = r.method == "PUT" && r.target.find("upload_id=") != std::string::npos;
    // An upload's body is taken in piece by piece into its session.
    std::shared_ptr<std::string> sink;
    // Writing straight into the session means that bytes received before a cut stay there for a
    // later probe to report.
    if (session_put && length > 0) {
      std::lock_guard lk(st->m);
      std::string sid;
      for (auto& [k, v] : r.query)
        if (k == "upload_id") sid = v;
      auto u = st->uploads.find(sid);
      auto cr = r.headers["content-range"];
      if (u != st->uploads.end() && cr.starts_with("bytes ")) {
        // stoull stops at the dash, so "bytes 262144-524287/1000000" gives the offset 262144.
        std::uint64_t a = std::stoull(cr.substr(6));
        // An offset beyond the stored bytes would leave a gap, so the session is left unchanged.
        // The body is still read off the connection, and the answer tells the client how much is
        // really there.
        if (a <= u->second.data->size()) {
          // Drops what was stored from the offset on, so a chunk sent again replaces its bytes
          // instead of doubling them. With 300 bytes stored and a PUT from 200, the session
          // shrinks to 200 before the new bytes are appended.
          u->second.data->resize(a);
          sink = u->second.data;
        }
      }
    }
    std::uint64_t got = 0;
    bool cut = false;
    while (got < length) {
      if (fault && (fault->kind == K::kCutBody || fault->kind == K::kStall) && got >= fault->bytes) {
        cut = true;
        break;
      }
      if (in.empty()) {
        std::size_t want = 64 * 1024;
        // The socket is not read beyond the fault's limit. The check at the top of the loop
        // ensures that got is below fault->bytes, so at least one byte is asked for.
        if (fault && (fault->kind == K::kCutBody || fault->kind == K::kStall))
          want = std::min<std::uint64_t>(want, fault->bytes - got);
        std::string piece(want, '\0');
        auto [rec, m] = co_await sock.async_read_some(asio::buffer(piece), kTuple);
        if (rec) co_return;
        in.append(piece, 0, m);
      }
      // Bounded by the rest of this body, so that bytes of a following request stay in `in`.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), length - got));
      // The limit is applied again because `in` may already hold more than fault->bytes from the
      // read of the head.
      if (fault && (fault->kind == K::kCutBody || fault->kind == K::kStall))
        take = static_cast<std::size_t>(std::min<std::uint64_t>(take, fault->bytes - got));
      {
        std::lock_guard lk(st->m);
        if (sink) {
          sink->append(in, 0, take);
        } else if (r.body.size() < 1024 * 1024) {
          // Bodies past about 1 MiB are still read and counted in body_bytes, but no longer kept.
          // The size is tested before the append, so the last piece may go over the mark.
          r.body.append(in, 0, take);
        }
        st->seen[seen_index].body_bytes += take;
      }
      in.erase(0, take);
      got += take;
    }
    // Covers a limit equal to the body's length, where the loop ends before its own check can
    // fire. With length 100 and `bytes` 100 this is a cut; with `bytes` 150 the limit is not
    // reached and the request goes through.
    if (fault && (fault->kind == K::kCutBody || fault->kind == K::kStall) && got >= fault->bytes) cut = true;
    // The request ends before handle() runs, so even a complete body does not finish the upload
    // now; a later request on the session has to. For a media GET the same fault kinds act further
    // down, while sending.
    if (cut && session_put) {
      if (fault->kind == K::kStall) co_await hold_forever();
      co_return;  // the connection is cut; the session keeps what came
    }
    Reply rep;
    {
      std::lock_guard lk(st->m);
      if (r.body.size() <= 64 * 1024) st->seen[seen_index].body = r.body;
      // Runs before handle(), so this same request already sees the new bytes and the raised
      // revision.
      if (fault && fault->kind == K::kReplace) {
        // Another program's upload lands first: the file the request names gets new bytes.
        std::string id = r.path.starts_with("/drive/v3/files/") ? form_decode(r.path.substr(16)) : std::string();
        if (auto it = st->items.find(id); it != st->items.end()) {
          it->second.content = std::make_shared<std::string>(fault->body);
          ++it->second.revision;
        }
      }
      if (fault && fault->kind == K::kStatus) {
        rep = status_reply(fault->status, fault->body);
        for (auto& [k, v] : fault->headers) rep.headers.emplace_back(k, v);
        // A scripted 308 goes out without a body, like the one from probe(); status_reply() would
        // otherwise have put a JSON error in it.
        if (fault->status == 308) rep.body.clear();
      } else {
        rep = st->handle(r, fault);
      }
    }
    // The header promises ten bytes more than the body has, and a single one follows. For a body
    // of 40 bytes the client is told 50 and gets 1, so it cannot mistake the answer for a complete
    // one.
    if (fault && fault->kind == K::kLoseAnswer) {
      // The work is done; the answer breaks off after its first bytes.
      std::string part = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n\r\n{{", rep.status, phrase(rep.status),
                                     rep.body.size() + 10);
      (void)co_await asio::async_write(sock, asio::buffer(part), kTuple);
      co_return;
    }
    std::uint64_t media_len = rep.media ? rep.to - rep.from : 0;
    std::uint64_t announce = rep.media ? media_len : rep.body.size();
    std::uint64_t send_media = media_len;
    // The Content-Length shrinks together with the data, so the answer is complete as HTTP and
    // just shorter than what was asked for. A cut or stall below keeps the full length announced
    // and sends less.
    if (rep.media && fault && fault->kind == K::kShortBody) {
      announce = std::min(announce, fault->bytes);
      send_media = announce;
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", rep.status, phrase(rep.status), announce);
    if (rep.json && !rep.body.empty()) out += "Content-Type: application/json; charset=UTF-8\r\n";
    for (auto& [k, v] : rep.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += "\r\n";
    if (!rep.media) out += rep.body;
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(out), kTuple);
    if (wec) co_return;
    if (rep.media) {
      std::uint64_t limit = send_media;
      bool stall = fault && fault->kind == K::kStall;
      bool cut_media = fault && fault->kind == K::kCutBody;
      // After this many bytes a cut closes the connection, while a stall leaves it open and
      // silent. A client needs a timeout to notice the second.
      if (stall || cut_media) limit = std::min(limit, fault->bytes);
      std::uint64_t pos = 0;
      while (pos < limit) {
        // Sent in pieces of up to 256 KiB, straight from the shared content and without the lock.
        // async_write completes with the whole piece or an error, so pos can advance by n2.
        std::size_t n2 = static_cast<std::size_t>(std::min<std::uint64_t>(limit - pos, 256 * 1024));
        auto [e2, w2] = co_await asio::async_write(sock, asio::buffer(rep.media->data() + rep.from + pos, n2), kTuple);
        if (e2) co_return;
        pos += n2;
      }
      if (stall) {
        co_await hold_forever();
        co_return;
      }
      if (cut_media) co_return;
    }
    (void)wn;
  }
}

// Each connection gets its own coroutine on the same context, so a stalled one does not keep
// others from being accepted. An accept error ends the loop.
asio::awaitable<void> accept_loop(std::shared_ptr<DriveDouble::State> st) {
  while (true) {
    auto [ec, sock] = co_await st->acceptor->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(*st->ctx, serve(std::move(sock), st), asio::detached);
  }
}

}  // namespace

DriveDouble::DriveDouble() : st_(std::make_shared<State>()) {
  // No lock is needed here: the io thread does not exist yet.
  st_->port = st_->acceptor->local_endpoint().port();
  st_->client_id = client_id;
  st_->client_secret = client_secret;
  st_->email = email;
  // Spawned before the thread starts, because run() returns at once on a context without work. The
  // pending accept then keeps it running.
  asio::co_spawn(*st_->ctx, accept_loop(st_), asio::detached);
  st_->thread = std::thread([ctx = st_->ctx.get()] { ctx->run(); });
}

DriveDouble::~DriveDouble() {
  // stop() makes run() return, and the join ensures that no coroutine is still executing when the
  // context and its suspended frames are destroyed below.
  st_->ctx->stop();
  st_->thread.join();
  // Destroying the context destroys the connection tasks it still holds, and their shares
  // of the state with them.
  st_->acceptor.reset();
  // State owns the context and the suspended coroutines own State. Without this reset that cycle
  // would keep all of them alive after st_ is released.
  st_->ctx.reset();
}

std::string DriveDouble::base() const { return fmt::format("http://127.0.0.1:{}", st_->port); }

std::string DriveDouble::issue_refresh_token() {
  std::lock_guard lk(st_->m);
  // The public fields are plain members that the io thread does not read. A test's changes to them
  // take effect when this method or approve() copies them into State under the lock.
  st_->client_id = client_id;
  st_->client_secret = client_secret;
  st_->email = email;
  std::string rt = st_->make_id("rt-");
  st_->refresh_tokens.push_back(rt);
  return rt;
}

void DriveDouble::set_expires_in(std::optional<std::uint64_t> seconds) {
  std::lock_guard lk(st_->m);
  st_->expires_in = seconds;
}

void DriveDouble::set_give_refresh_token(bool give) {
  std::lock_guard lk(st_->m);
  st_->give_refresh = give;
}

// Refresh tokens remain valid, so a client that gets the 401 can obtain a new access token and
// repeat its request.
void DriveDouble::revoke_access_tokens() {
  std::lock_guard lk(st_->m);
  st_->access_tokens.clear();
}

// Counted from the request log, so requests answered by a fault are included and clear_requests()
// starts the count again at zero.
std::uint64_t DriveDouble::token_requests() const { return count("POST /token"); }

std::string DriveDouble::approve(const std::string& cid, const std::string& redirect, const std::string& challenge) {
  std::lock_guard lk(st_->m);
  st_->client_id = client_id;
  st_->client_secret = client_secret;
  st_->email = email;
  // The slash in the prefix makes a code change when it is percent-encoded, so a client has to
  // decode it from the redirect and encode it again in its form: "code%2F000003" stands for
  // "code/000003".
  std::string code = st_->make_id("code/");
  // Stored as given; client id, redirect URI and challenge are compared when the code is exchanged
  // in token().
  st_->codes[code] = State::Code{cid, redirect, challenge};
  return code;
}

std::string DriveDouble::add_folder(const std::string& parent, const std::string& name) {
  std::lock_guard lk(st_->m);
  // The parent is stored without a lookup: pass "root" or an id returned earlier. `revision` is
  // left to its default of 1.
  DriveItem it{st_->make_id("id-"), name, std::string(kFolderMime), {parent}, nullptr, false};
  st_->items[it.id] = it;
  return it.id;
}

std::string DriveDouble::add_file(const std::string& parent, const std::string& name, std::string content,
                                  std::string mime) {
  std::lock_guard lk(st_->m);
  DriveItem it{st_->make_id("id-"), name, std::move(mime), {parent}, std::make_shared<std::string>(std::move(content)),
               false};
  st_->items[it.id] = it;
  return it.id;
}

std::string DriveDouble::add_native(const std::string& parent, const std::string& name) {
  std::lock_guard lk(st_->m);
  // Null content together with the native flag makes media() answer 403 and meta() leave out the
  // size.
  DriveItem it{st_->make_id("id-"), name, "application/vnd.google-apps.document", {parent}, nullptr, true};
  st_->items[it.id] = it;
  return it.id;
}

// Returns a copy whose content pointer is shared with the tree. replace_content() installs a new
// string, so a copy taken earlier goes on showing the old bytes.
std::optional<DriveItem> DriveDouble::item(const std::string& id) const {
  std::lock_guard lk(st_->m);
  auto it = st_->items.find(id);
  if (it == st_->items.end()) return std::nullopt;
  return it->second;
}

std::vector<DriveItem> DriveDouble::children(const std::string& parent) const {
  std::lock_guard lk(st_->m);
  std::vector<DriveItem> out;
  for (const auto& [id, it] : st_->items)
    if (std::find(it.parents.begin(), it.parents.end(), parent) != it.parents.end()) out.push_back(it);
  return out;
}

std::optional<DriveItem> DriveDouble::at_path(const std::string& path) const {
  // Takes no lock itself, because children() locks at each step and m is not recursive. The tree
  // may therefore change between two steps of the walk.
  std::string parent = "root";
  std::optional<DriveItem> found;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    i = j + 1;
    // Empty segments are skipped, so "/a//b" means the same as "a/b". An empty path names no item
    // and gives nullopt.
    if (seg.empty()) continue;
    std::vector<DriveItem> hits;
    for (auto& c : children(parent))
      if (c.name == seg) hits.push_back(c);
    if (hits.size() != 1) return std::nullopt;
    found = hits[0];
    parent = found->id;
  }
  return found;
}

void DriveDouble::replace_content(const std::string& id, std::string content) {
  std::lock_guard lk(st_->m);
  auto& it = st_->items.at(id);
  // A new string is put in place instead of editing the old one, so a download in progress goes on
  // with the bytes it began with. An unknown id makes at() throw.
  it.content = std::make_shared<std::string>(std::move(content));
  ++it.revision;
}

void DriveDouble::move_item(const std::string& id, const std::string& new_parent, const std::string& new_name) {
  std::lock_guard lk(st_->m);
  auto& it = st_->items.at(id);
  // Replaces the whole list of parents, so an item that had several ends up with this one. The
  // revision stays, as the content is the same.
  it.parents = {new_parent};
  it.name = new_name;
}

std::size_t DriveDouble::item_count() const {
  std::lock_guard lk(st_->m);
  return st_->items.size();
}

void DriveDouble::script_page_tokens(std::vector<std::string> tokens, bool endless) {
  std::lock_guard lk(st_->m);
  // An empty list still switches scripting on: with `endless` the first larger listing already
  // gets a fresh token, without it those listings carry none.
  st_->page_script.emplace(tokens.begin(), tokens.end());
  st_->page_script_endless = endless;
}

std::optional<std::string> DriveDouble::name_in(std::string_view target) const {
  std::lock_guard lk(st_->m);
  return st_->name_in(target);
}

void DriveDouble::add_fault(DriveFault f) {
  std::lock_guard lk(st_->m);
  st_->faults.push_back(std::move(f));
}

// Faults still counting down their skips are included. Zero means that each programmed fault has
// been taken by a request, though its effect may still be under way.
std::size_t DriveDouble::faults_left() const {
  std::lock_guard lk(st_->m);
  return st_->faults.size();
}

std::vector<SeenDriveRequest> DriveDouble::requests() const {
  std::lock_guard lk(st_->m);
  return st_->seen;
}

// Matches a prefix of the whole request line start, so "GET /drive/v3/files" counts listings as
// well as downloads such as "GET /drive/v3/files/id-000002?alt=media". End the prefix with "?" to
// count just the listings.
std::size_t DriveDouble::count(std::string_view prefix) const {
  std::lock_guard lk(st_->m);
  std::size_t n = 0;
  for (const auto& r : st_->seen)
    if ((r.method + " " + r.target).starts_with(prefix)) ++n;
  return n;
}

void DriveDouble::clear_requests() {
  std::lock_guard lk(st_->m);
  st_->seen.clear();
}

}  // namespace kavri::testing
