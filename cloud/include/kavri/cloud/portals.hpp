// File-request portals and the packages received through them: the records the service
// lists, the two bodies the client sends (members in their declared order, an absent member
// left out, never null), the eight calls, and the package deletion that also removes the
// package's folder when that is safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/request.hpp>

namespace kavri::cloud {

struct Portal {
  std::string token{};
  std::string url{};
  std::string name{};
  std::string message{};  // empty when missing
  std::string dest_path{};
  bool require_email = true;  // true when missing
  bool has_password = false;
  std::uint64_t max_package_bytes = 0;  // 0: the service's default
  std::uint64_t max_daily_bytes = 0;
  std::string notify_emails{};  // one comma-separated text
  std::optional<std::int64_t> expires_at{};
  bool enabled = true;  // true when missing
  bool revoked = false;
  std::int64_t created_at = 0;
  std::uint64_t packages = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Portal&) const = default;
};

// Read from the `status` text byte for byte; any other text is Unknown.
enum class PackageStatus : std::uint8_t { Uploading = 0, Complete = 1, Abandoned = 2, Unknown = 3 };
PackageStatus package_status_of(std::string_view text);

struct Package {
  std::string id{};
  std::string portal_token{};
  std::string portal_name{};
  std::optional<std::string> sender_name{};
  std::optional<std::string> sender_email{};
  std::optional<std::string> package_name{};
  std::optional<std::string> message{};
  std::optional<std::string> tag{};
  std::optional<std::string> folder{};
  std::optional<std::string> path{};
  PackageStatus status = PackageStatus::Unknown;
  std::optional<std::string> error{};
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t declared_files = 0;
  std::uint64_t declared_bytes = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at{};
  bool operator==(const Package&) const = default;
};

struct PackagesSince {
  std::vector<Package> packages{};
  std::int64_t now = 0;
  bool operator==(const PackagesSince&) const = default;
};

struct PortalCreated {
  std::string token{};
  std::string url{};
  bool operator==(const PortalCreated&) const = default;
};

// The body of a create.
struct NewPortal {
  std::string name;
  std::optional<std::string> dest_path{};
  std::optional<std::string> message{};
  std::optional<bool> require_email{};
  std::optional<std::string> password{};
  std::optional<std::uint64_t> max_package_bytes{};
  std::optional<std::uint64_t> max_daily_bytes{};
  std::optional<std::string> notify_emails{};
  std::optional<std::uint64_t> expires_secs{};  // lifetime from the request
  bool operator==(const NewPortal&) const = default;
};

// The body of a change: the same members, every one optional, then `enabled`. An empty
// password removes it, expiresSecs 0 removes the expiry, a limit of 0 returns to the default.
struct PortalPatch {
  std::optional<std::string> name{};
  std::optional<std::string> dest_path{};
  std::optional<std::string> message{};
  std::optional<bool> require_email{};
  std::optional<std::string> password{};
  std::optional<std::uint64_t> max_package_bytes{};
  std::optional<std::uint64_t> max_daily_bytes{};
  std::optional<std::string> notify_emails{};
  std::optional<std::uint64_t> expires_secs{};
  std::optional<bool> enabled{};
  bool empty() const { return *this == PortalPatch{}; }
  bool operator==(const PortalPatch&) const = default;
};

// Compact JSON, members in the declared order, only those present.
std::string new_portal_body(const NewPortal& p);
std::string portal_patch_body(const PortalPatch& p);

// Decoders (the text is the reader's; callers add "bad response: ").
Result<Portal> decode_portal(const Json& v);
Result<std::vector<Portal>> decode_portals(const Json& v);  // {"portals":[...]}
Result<Package> decode_package(const Json& v);
Result<PackagesSince> decode_packages_since(const Json& v);
Result<PortalCreated> decode_portal_created(const Json& v);

// GET {base}/portals.
runtime::Task<CloudResult<std::vector<Portal>>> list_portals(const CloudClient& client);
// POST {base}/portals.
runtime::Task<CloudResult<PortalCreated>> create_portal(const CloudClient& client, NewPortal portal);
// PATCH {base}/portals/{id}; the id fills one path segment ("/" becomes %2F).
runtime::Task<CloudResult<void>> update_portal(const CloudClient& client, std::string id, PortalPatch patch);
// PATCH with {"enabled":true} or {"enabled":false}.
runtime::Task<CloudResult<void>> set_portal_enabled(const CloudClient& client, std::string id, bool enabled);
// DELETE {base}/portals/{id}.
runtime::Task<CloudResult<void>> delete_portal(const CloudClient& client, std::string id);
// POST {base}/portals/{id}/duplicate.
runtime::Task<CloudResult<PortalCreated>> duplicate_portal(const CloudClient& client, std::string id);
// GET {base}/portals/packages?since={since}.
runtime::Task<CloudResult<PackagesSince>> packages_since(const CloudClient& client, std::int64_t since);
// DELETE {base}/portals/packages/{id}.
runtime::Task<CloudResult<void>> delete_package(const CloudClient& client, std::string id);

// A cloud folder path with its "/" separators, without empty segments and without a leading
// or trailing "/"; none when a segment is "." or "..".
std::optional<std::string> normalized_cloud_folder(std::string_view path);
// The package folder that a deletion may remove with its contents: `path` normalised, when
// it lies strictly below the normalised destination folder (and so is never the storage
// root nor the destination itself); none otherwise.
std::optional<std::string> deletable_package_folder(std::string_view path, std::string_view dest_path);

// How a package deletion ended.
struct PackageRemoved {};  // the record is gone (with its folder when it had one)
struct PackageKept {       // nothing deleted: the package claims files but none are at `path`
  std::string path;
};
struct PackageFolderKept {  // the record is gone, its folder was left in place
  std::string path;
  bool outside = true;  // true: not below the destination; false: it still holds entries
};
using PackageDeleteOutcome = std::variant<PackageRemoved, PackageKept, PackageFolderKept>;

struct PackageDeleteInput {
  std::string id;
  std::optional<std::string> path;
  std::uint64_t files = 0;
  // The owning portal's destination folder; none when the portal is not known.
  std::optional<std::string> dest_path;
};
// The deletion: a package without a folder loses its record only. A folder that is not
// strictly below the destination is never touched (record only, the folder reported kept).
// With files announced, the folder is listed first: entries → folder then record deleted;
// none or 404 → nothing deleted, the path reported. With no files, the folder is listed too
// and deleted only when the listing shows it empty (404: record only); a folder with
// entries is kept. A failing step ends it with that error.
runtime::Task<CloudResult<PackageDeleteOutcome>> delete_package_with_folder(const CloudClient& client,
                                                                            PackageDeleteInput input);

}  // namespace kavri::cloud
