// The folder, file, status, share and rename calls of the service. Each builds one request,
// sends it with send_authorized and decodes the reply strictly: a member given twice, a number
// with a fraction or exponent where an integer belongs, a null where none is allowed, or a
// missing required member make the whole reply "bad response: …"; unknown members are
// ignored; a record may also come as an array giving its members by position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/request.hpp>

namespace kavri::cloud {

// One child of a listed folder.
struct Entry {
  std::string name;
  std::uint64_t size = 0;  // 0 when missing
  bool is_dir = false;
  std::optional<std::int64_t> modified;  // Unix seconds; null or missing: none
  // Whether the listing gave the size: a download of the file checks its length against it.
  bool size_listed = true;
  bool operator==(const Entry&) const = default;
};

struct CloudLimits {
  std::uint64_t storage_bytes = 0;
  std::uint64_t ingress_bytes = 0;
  std::uint64_t egress_bytes = 0;
  bool operator==(const CloudLimits&) const = default;
};
struct Usage {
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
  bool operator==(const Usage&) const = default;
};
struct Traffic {
  std::string month;
  std::uint64_t ingress = 0;
  std::uint64_t egress = 0;
  bool operator==(const Traffic&) const = default;
};
struct CloudStatus {
  std::string plan;
  CloudLimits limits;
  Usage usage;
  Traffic traffic;
  bool operator==(const CloudStatus&) const = default;
};

struct OpResult {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const OpResult&) const = default;
};

struct ShareInfo {
  std::string token;
  std::string url;
  std::string path;
  bool is_dir = false;
  bool has_password = false;
  std::int64_t downloads = 0;
  std::int64_t created_at = 0;
  bool revoked = false;
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::optional<std::int64_t> max_downloads;
  std::optional<std::int64_t> expires_at;
  bool operator==(const ShareInfo&) const = default;
};

// A new share link: all seven members always sent, unset ones as null, in the byte order of
// their names.
struct NewShare {
  std::string path;
  bool dir = false;
  std::optional<std::string> password{};
  std::optional<std::uint64_t> expires_secs{};
  std::optional<std::uint64_t> max_downloads{};
  std::optional<std::string> name{};
  std::optional<std::string> message{};
};
// Changes to a link: only the members set, in this order: expiresSecs, maxDownloads,
// password, name, message ("{}" when none is set).
struct ShareChanges {
  std::optional<std::uint64_t> expires_secs{};   // 0: never expires
  std::optional<std::uint64_t> max_downloads{};  // 0: unlimited
  std::optional<std::string> password{};         // "": remove the password
  std::optional<std::string> name{};             // "": clear
  std::optional<std::string> message{};          // "": clear
};
struct ShareCreated {
  std::string token;
  std::string url;
  bool operator==(const ShareCreated&) const = default;
};

// The request bodies, compact JSON.
std::string new_share_body(const NewShare& s);
std::string share_changes_body(const ShareChanges& c);
std::string rename_body(std::string_view from, std::string_view to);
std::string mkdir_body(std::string_view path);
std::string move_copy_body(std::string_view from, std::string_view to, bool dir, bool overwrite);

// Decoders of the replies (the text is the reader's description; callers add "bad response").
Result<std::vector<Entry>> decode_listing(const Json& v);
Result<CloudStatus> decode_status(const Json& v);
Result<OpResult> decode_op_result(const Json& v);
Result<std::vector<ShareInfo>> decode_shares(const Json& v);
Result<ShareCreated> decode_share_created(const Json& v);

// GET {base}/list?path={encoded}.
runtime::Task<CloudResult<std::vector<Entry>>> list_folder(const CloudClient& client, std::string path);
// POST {base}/mkdir {"path"}.
runtime::Task<CloudResult<void>> make_folder(const CloudClient& client, std::string path);
// DELETE {base}/file?path={encoded}[&dir=1].
runtime::Task<CloudResult<void>> delete_path(const CloudClient& client, std::string path, bool dir);
// POST {base}/move or {base}/copy {"dir","from","overwrite","to"}; `op` is "move" or "copy".
runtime::Task<CloudResult<OpResult>> move_or_copy(const CloudClient& client, std::string op, std::string from,
                                                  std::string to, bool dir, bool overwrite);
// GET {base}/status.
runtime::Task<CloudResult<CloudStatus>> fetch_status(const CloudClient& client);
// GET {base}/share.
runtime::Task<CloudResult<std::vector<ShareInfo>>> list_shares(const CloudClient& client);
// POST {base}/share.
runtime::Task<CloudResult<ShareCreated>> create_share(const CloudClient& client, NewShare share);
// PATCH {base}/share/{token}; the token fills one path segment ("/" becomes %2F).
runtime::Task<CloudResult<void>> update_share(const CloudClient& client, std::string token, ShareChanges changes);
// DELETE {base}/share/{token}.
runtime::Task<CloudResult<void>> revoke_share(const CloudClient& client, std::string token);
// POST {base}/rename {"from","to"}.
runtime::Task<CloudResult<void>> rename_path(const CloudClient& client, std::string from, std::string to);

}  // namespace kavri::cloud
