// A Google Drive v3 and Google OAuth double on 127.0.0.1, written from the documented
// requests: the token endpoint (authorization_code with its PKCE check, refresh_token),
// about.get, an in-memory tree answering files.list with the name and parent `q` forms and
// their mimeType clauses (pageSize/pageToken paging), files.get with alt=media and Range,
// folder and empty-file creates, files.copy, files.update with addParents/removeParents, files.delete,
// and resumable upload sessions (Location, PUT with Content-Range, 308 status probes with
// and without Range, 404/410 for a gone session; the length named at the start or by the
// last chunk). Faults are programmed per request: a
// status script, an answer lost after the work was done, a connection cut after N body
// bytes, a stall, Range ignored, a short body.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::testing {

struct DriveItem {
  std::string id;
  std::string name;
  std::string mime_type;  // the folder type, a Google-native type, or a file's
  std::vector<std::string> parents;
  std::shared_ptr<std::string> content;  // files only
  bool native = false;                   // no size, no binary content
  std::uint64_t revision = 1;            // grows with every new content (headRevisionId, modifiedTime)
};

// One programmed answer: requests whose "METHOD target" starts with `match` (e.g.
// "PUT /upload", "POST /drive/v3/files") take the next fault in order.
struct DriveFault {
  enum class Kind {
    kStatus,       // answer `status` with `body` without doing the work
    kLoseAnswer,   // do the work, then close the connection without answering
    kCutBody,      // (upload PUT, media GET) close the connection after `bytes` body bytes
    kStall,        // (upload PUT) stop reading after `bytes` body bytes; (media GET) stop sending after them
    kShortBody,    // (media GET) send only `bytes` bytes, with a Content-Length that says so
    kIgnoreRange,  // (media GET) answer 200 with the whole file whatever the Range
    kWrongRange,   // (media GET with Range) answer 206 with the bytes `bytes` further on, named so in Content-Range
    kReplace,      // (any request on a file) the file's content becomes `body` first, a new revision
  };
  std::string match;
  Kind kind = Kind::kStatus;
  int status = 500;
  std::string body;
  std::uint64_t bytes = 0;
  std::map<std::string, std::string> headers;  // extra answer headers (kStatus)
  std::uint64_t skip = 0;                      // matching requests that pass untouched first
};

struct SeenDriveRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::uint64_t body_bytes = 0;                // bytes of the body the double read
  std::string body;                            // small bodies only (not uploads)
};

class DriveDouble {
 public:
  DriveDouble();
  ~DriveDouble();
  DriveDouble(const DriveDouble&) = delete;
  DriveDouble& operator=(const DriveDouble&) = delete;

  std::string base() const;  // "http://127.0.0.1:{port}"
  std::string api_base() const { return base() + "/drive/v3"; }
  std::string upload_base() const { return base() + "/upload/drive/v3/files"; }
  std::string token_url() const { return base() + "/token"; }
  std::string auth_url() const { return base() + "/o/oauth2/v2/auth"; }

  // OAuth client and account.
  std::string client_id = "test-client.apps";
  std::string client_secret = "test-secret";
  std::string email = "drive.user@example.com";
  // The refresh tokens the token endpoint accepts; issue_refresh_token() adds one.
  std::string issue_refresh_token();
  // What the token endpoint puts in its answers.
  void set_expires_in(std::optional<std::uint64_t> seconds);
  void set_give_refresh_token(bool give);
  // Every access token issued so far stops working (401).
  void revoke_access_tokens();
  std::uint64_t token_requests() const;

  // The consent step of the browser: for a client, redirect URI and S256 challenge, a code
  // that the token endpoint exchanges once, only with the matching verifier.
  std::string approve(const std::string& client_id, const std::string& redirect_uri, const std::string& challenge);

  // The tree. Ids are made up; "root" is the root folder's name in queries.
  std::string add_folder(const std::string& parent, const std::string& name);
  std::string add_file(const std::string& parent, const std::string& name, std::string content,
                       std::string mime = "application/octet-stream");
  std::string add_native(const std::string& parent, const std::string& name);
  std::optional<DriveItem> item(const std::string& id) const;
  std::vector<DriveItem> children(const std::string& parent) const;
  // The item at "a/b/c" (names from the root), when exactly one name matches at each step.
  std::optional<DriveItem> at_path(const std::string& path) const;
  // Gives a file new content as another program would (a new revision).
  void replace_content(const std::string& id, std::string content);
  // Moves an item as another program would.
  void move_item(const std::string& id, const std::string& new_parent, const std::string& new_name);
  std::size_t item_count() const;

  // Listings that never end, as a hostile server's: every folder listing (pageSize above 2)
  // answers with the next of `tokens` as its nextPageToken and, once they are used up, with a
  // fresh token each time when `endless` (else none). A token the double did not make lists
  // from the first page again.
  void script_page_tokens(std::vector<std::string> tokens, bool endless);

  // The name of the item a request ("/path?query" as sent) is about: the file of a files.get,
  // files.update or files.copy, the file of an upload session, the folder of a listing.
  std::optional<std::string> name_in(std::string_view target) const;

  // Faults, taken in order by the requests they match.
  void add_fault(DriveFault f);
  std::size_t faults_left() const;
  // Requests seen, in arrival order.
  std::vector<SeenDriveRequest> requests() const;
  std::size_t count(std::string_view method_and_target_prefix) const;
  void clear_requests();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kavri::testing
