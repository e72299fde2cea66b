// Portal and package calls, their strict record decoders, the ordered bodies and the package
// deletion with its folder.
#include "kavri/cloud/portals.hpp"

#include <fmt/format.h>

#include <kavri/cloud/ops.hpp>
#include <kavri/core/strict_json.hpp>

#include "records.hpp"

namespace kavri::cloud {

namespace {

using detail::record_object;

// A member that may be missing but, when present, must be of its type (null refused).
Result<std::string> string_or_empty(const Json& o, const char* key) {
  // The empty string stands in only when the lookup succeeds without a value; an error leaves
  // through KAVRI_TRY before value_or is reached.
  return KAVRI_TRY(core::opt_string(o, key)).value_or(std::string());
}
Result<bool> bool_or(const Json& o, const char* key, bool dflt) { return KAVRI_TRY(core::opt_bool(o, key)).value_or(dflt); }
Result<std::uint64_t> u64_or_zero(const Json& o, const char* key) { return KAVRI_TRY(core::opt_u64(o, key)).value_or(0); }
Result<std::int64_t> i64_or_zero(const Json& o, const char* key) { return KAVRI_TRY(core::opt_i64(o, key)).value_or(0); }
// A missing member and an explicit null both give an empty optional, unlike the helpers above. Any
// other value must pass as_i64, whose error then carries the field's name.
Result<std::optional<std::int64_t>> nullable_i64(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(KAVRI_TRY(core::as_i64(*it, fmt::format("field `{}`", key))));
}

// The key is required: a missing member or a non-array is an error, while an empty array gives an
// empty vector. One bad element fails the whole array, so callers never get a partial list.
template <class T, class F>
Result<std::vector<T>> decode_array(const Json& obj, const char* key, F decode_one) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `{}`", key);
  if (!it->is_array()) return fail("invalid type for field `{}`: expected a sequence", key);
  std::vector<T> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    auto one = decode_one(item);
    // Earlier items have all been pushed, so out.size() is the index of the item being decoded: a
    // bad third package is reported as "packages[2]: ...".
    if (!one) return fail("{}[{}]: {}", key, out.size(), one.error().message);
    out.push_back(std::move(*one));
  }
  return out;
}

// Bridges the decoders' Result to the CloudResult of the calls. The "bad response: " prefix marks
// a reply that arrived but did not decode; callers pass on a failed send before they get here.
template <class T>
CloudResult<T> decoded(Result<T> r) {
  if (!r) return cloud_fail_other(fmt::format("bad response: {}", r.error().message));
  return std::move(*r);
}

CloudRequest request(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
  CloudRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.json_body = std::move(body);
  return r;
}

// For calls where only success or failure matters: the reply's value is dropped without decoding,
// so its shape cannot fail an update or a deletion here.
runtime::Task<CloudResult<void>> send_discarding(const CloudClient& client, CloudRequest req) {
  auto v = co_await send_authorized(client, std::move(req));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return CloudResult<void>{};
}

// Members written one by one in the order they are added.
class OrderedBody {
 public:
  template <class V>
  void add(const char* key, const std::optional<V>& v) {
    // An empty optional writes no key at all, not a null. A value that is set is written even when
    // it is false, zero or an empty string.
    if (v) add_value(key, Json(*v));
  }
  void add_value(const char* key, const Json& v) {
    // out_ starts as "{", so a size of 1 means no member has been written and no comma is due.
    // Adding name and then enabled gives {"name":"a","enabled":true once finish closes it with the
    // brace.
    if (out_.size() > 1) out_.push_back(',');
    out_ += Json(key).dump();
    out_.push_back(':');
    out_ += v.dump();
  }
  // Callable only on an rvalue because it moves the text out, which leaves the builder spent. With
  // no members added the result is "{}".
  std::string finish() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  std::string out_ = "{";
};

// Only the id goes through cloud_segment_encode; a suffix such as "/duplicate" is appended
// afterwards by the caller, so its slash stays a separator.
std::string portal_base(const CloudClient& c, std::string_view id) { return c.base_url + "/portals/" + cloud_segment_encode(id); }

}  // namespace

// The match is exact and case-sensitive. Text outside these three becomes Unknown and not an
// error, so one unfamiliar status does not make decode_package, and with it a whole package list,
// fail.
PackageStatus package_status_of(std::string_view text) {
  if (text == "uploading") return PackageStatus::Uploading;
  if (text == "complete") return PackageStatus::Complete;
  if (text == "abandoned") return PackageStatus::Abandoned;
  return PackageStatus::Unknown;
}

std::string new_portal_body(const NewPortal& p) {
  OrderedBody b;
  // The name is written unconditionally; the members below appear only when their optional is set.
  b.add_value("name", Json(p.name));
  b.add("destPath", p.dest_path);
  b.add("message", p.message);
  b.add("requireEmail", p.require_email);
  b.add("password", p.password);
  b.add("maxPackageBytes", p.max_package_bytes);
  b.add("maxDailyBytes", p.max_daily_bytes);
  b.add("notifyEmails", p.notify_emails);
  b.add("expiresSecs", p.expires_secs);
  return std::move(b).finish();
}

// Here the name is optional too, and enabled can be sent. A patch with nothing set gives "{}".
std::string portal_patch_body(const PortalPatch& p) {
  OrderedBody b;
  b.add("name", p.name);
  b.add("destPath", p.dest_path);
  b.add("message", p.message);
  b.add("requireEmail", p.require_email);
  b.add("password", p.password);
  b.add("maxPackageBytes", p.max_package_bytes);
  b.add("maxDailyBytes", p.max_daily_bytes);
  b.add("notifyEmails", p.notify_emails);
  b.add("expiresSecs", p.expires_secs);
  b.add("enabled", p.enabled);
  return std::move(b).finish();
}

Result<Portal> decode_portal(const Json& v) {
  // These names are the same ones read below; keep the list and the reads in step when a field is
  // added or removed.
  auto o = KAVRI_TRY(record_object(v, {"token", "url", "name", "message", "destPath", "requireEmail", "hasPassword",
                                       "maxPackageBytes", "maxDailyBytes", "notifyEmails", "expiresAt", "enabled",
                                       "revoked", "createdAt", "packages", "bytes"}));
  Portal p;
  p.token = KAVRI_TRY(core::req_string(o, "token"));
  p.url = KAVRI_TRY(core::req_string(o, "url"));
  p.name = KAVRI_TRY(core::req_string(o, "name"));
  p.message = KAVRI_TRY(string_or_empty(o, "message"));
  p.dest_path = KAVRI_TRY(core::req_string(o, "destPath"));
  // The defaults differ by field: a record with just token, url, name and destPath decodes as an
  // enabled, unrevoked portal that requires an email and has no password.
  p.require_email = KAVRI_TRY(bool_or(o, "requireEmail", true));
  p.has_password = KAVRI_TRY(bool_or(o, "hasPassword", false));
  p.max_package_bytes = KAVRI_TRY(u64_or_zero(o, "maxPackageBytes"));
  p.max_daily_bytes = KAVRI_TRY(u64_or_zero(o, "maxDailyBytes"));
  p.notify_emails = KAVRI_TRY(string_or_empty(o, "notifyEmails"));
  // Missing limits and counters become 0, but a missing expiry stays empty, so it cannot be
  // mistaken for the timestamp 0.
  p.expires_at = KAVRI_TRY(nullable_i64(o, "expiresAt"));
  p.enabled = KAVRI_TRY(bool_or(o, "enabled", true));
  p.revoked = KAVRI_TRY(bool_or(o, "revoked", false));
  p.created_at = KAVRI_TRY(i64_or_zero(o, "createdAt"));
  p.packages = KAVRI_TRY(u64_or_zero(o, "packages"));
  p.bytes = KAVRI_TRY(u64_or_zero(o, "bytes"));
  return p;
}

Result<std::vector<Portal>> decode_portals(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"portals"}));
  return decode_array<Portal>(o, "portals", decode_portal);
}

Result<Package> decode_package(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"id", "portalToken", "portalName", "senderName", "senderEmail", "packageName",
                                       "message", "tag", "folder", "path", "status", "error", "files", "bytes",
                                       "declaredFiles", "declaredBytes", "createdAt", "completedAt"}));
  Package p;
  p.id = KAVRI_TRY(core::req_string(o, "id"));
  p.portal_token = KAVRI_TRY(core::req_string(o, "portalToken"));
  p.portal_name = KAVRI_TRY(string_or_empty(o, "portalName"));
  p.sender_name = KAVRI_TRY(core::nullable_string(o, "senderName"));
  p.sender_email = KAVRI_TRY(core::nullable_string(o, "senderEmail"));
  p.package_name = KAVRI_TRY(core::nullable_string(o, "packageName"));
  p.message = KAVRI_TRY(core::nullable_string(o, "message"));
  p.tag = KAVRI_TRY(core::nullable_string(o, "tag"));
  p.folder = KAVRI_TRY(core::nullable_string(o, "folder"));
  p.path = KAVRI_TRY(core::nullable_string(o, "path"));
  // The status member must be present and a string, though its text may be unfamiliar: absence
  // fails the record, while an unrecognised word gives Unknown.
  p.status = package_status_of(KAVRI_TRY(core::req_string(o, "status")));
  p.error = KAVRI_TRY(core::nullable_string(o, "error"));
  p.files = KAVRI_TRY(u64_or_zero(o, "files"));
  p.bytes = KAVRI_TRY(u64_or_zero(o, "bytes"));
  p.declared_files = KAVRI_TRY(u64_or_zero(o, "declaredFiles"));
  p.declared_bytes = KAVRI_TRY(u64_or_zero(o, "declaredBytes"));
  p.created_at = KAVRI_TRY(i64_or_zero(o, "createdAt"));
  p.completed_at = KAVRI_TRY(nullable_i64(o, "completedAt"));
  return p;
}

Result<PackagesSince> decode_packages_since(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"packages", "now"}));
  PackagesSince out;
  out.packages = KAVRI_TRY(decode_array<Package>(o, "packages", decode_package));
  // Unlike the timestamps inside a package, this one has no default: a reply without it fails even
  // when its packages decoded.
  out.now = KAVRI_TRY(core::req_i64(o, "now"));
  return out;
}

Result<PortalCreated> decode_portal_created(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"token", "url"}));
  // Braced initialisers are evaluated left to right, so a reply lacking both members reports the
  // token first.
  return PortalCreated{KAVRI_TRY(core::req_string(o, "token")), KAVRI_TRY(core::req_string(o, "url"))};
}

runtime::Task<CloudResult<std::vector<Portal>>> list_portals(const CloudClient& client) {
  auto v = co_await send_authorized(client, request("GET", client.base_url + "/portals"));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_portals(*v));
}

// The coroutine frame owns the portal, taken by value, but holds the client by reference, so the
// client must outlive the task. The same holds for the other calls here.
runtime::Task<CloudResult<PortalCreated>> create_portal(const CloudClient& client, NewPortal portal) {
  auto v = co_await send_authorized(client, request("POST", client.base_url + "/portals", new_portal_body(portal)));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_portal_created(*v));
}

runtime::Task<CloudResult<void>> update_portal(const CloudClient& client, std::string id, PortalPatch patch) {
  co_return co_await send_discarding(client, request("PATCH", portal_base(client, id), portal_patch_body(patch)));
}

// Sends a patch with the one member, for example {"enabled":false}, so the portal's other settings
// are not mentioned in the request.
runtime::Task<CloudResult<void>> set_portal_enabled(const CloudClient& client, std::string id, bool enabled) {
  PortalPatch p;
  p.enabled = enabled;
  co_return co_await update_portal(client, std::move(id), std::move(p));
}

runtime::Task<CloudResult<void>> delete_portal(const CloudClient& client, std::string id) {
  co_return co_await send_discarding(client, request("DELETE", portal_base(client, id)));
}

runtime::Task<CloudResult<PortalCreated>> duplicate_portal(const CloudClient& client, std::string id) {
  // The request carries no body; the reply is decoded in the same token and url form as that of
  // create_portal.
  auto v = co_await send_authorized(client, request("POST", portal_base(client, id) + "/duplicate"));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_portal_created(*v));
}

runtime::Task<CloudResult<PackagesSince>> packages_since(const CloudClient& client, std::int64_t since) {
  auto v = co_await send_authorized(client, request("GET", fmt::format("{}/portals/packages?since={}", client.base_url, since)));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_packages_since(*v));
}

runtime::Task<CloudResult<void>> delete_package(const CloudClient& client, std::string id) {
  co_return co_await send_discarding(
      client, request("DELETE", client.base_url + "/portals/packages/" + cloud_segment_encode(id)));
}

// Drops empty segments, so "/a//b/" becomes "a/b", and both "" and "/" become an empty string,
// meaning the root. A "." or ".." segment gives nullopt instead of being resolved, since the
// prefix test in deletable_package_folder compares plain text.
std::optional<std::string> normalized_cloud_folder(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  // The bound is inclusive so that an empty path or a trailing slash still yields a last, empty
  // segment. After the final segment i becomes size + 1, which ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return std::nullopt;
    if (!seg.empty()) {
      if (!out.empty()) out.push_back('/');
      out.append(seg);
    }
    i = j + 1;
  }
  return out;
}

// Returns the normalized path only if it lies strictly below the destination. With "in/box" as
// destination, "/in/box/a/" gives "in/box/a", while "in/box" itself and "in/boxes/a" are refused.
std::optional<std::string> deletable_package_folder(std::string_view path, std::string_view dest_path) {
  auto p = normalized_cloud_folder(path);
  auto d = normalized_cloud_folder(dest_path);
  // An empty normalized path is the storage root, which must not be deleted whatever the
  // destination is.
  if (!p || !d || p->empty()) return std::nullopt;
  if (d->empty()) return p;  // every folder lies below the storage root
  // The size test comes first because it keeps the index d->size() in range and demands at least
  // one character after the slash. The slash test is what tells "in/box/a" from the sibling
  // "in/boxes/a".
  if (p->size() <= d->size() + 1 || p->compare(0, d->size(), *d) != 0 || (*p)[d->size()] != '/') return std::nullopt;
  return p;
}

runtime::Task<CloudResult<PackageDeleteOutcome>> delete_package_with_folder(const CloudClient& client,
                                                                            PackageDeleteInput input) {
  const std::string given = input.path.value_or("");
  if (given.empty()) {
    auto r = co_await delete_package(client, input.id);
    if (!r) co_return cloud_fail(std::move(r.error()));
    co_return PackageDeleteOutcome{PackageRemoved{}};
  }
  std::optional<std::string> folder;
  // Without a destination there is nothing to check the path against, so folder stays empty and
  // the folder is kept, just as for a path that fails the check.
  if (input.dest_path) folder = deletable_package_folder(given, *input.dest_path);
  if (!folder) {
    auto r = co_await delete_package(client, input.id);
    if (!r) co_return cloud_fail(std::move(r.error()));
    co_return PackageDeleteOutcome{PackageFolderKept{given, true}};
  }
  auto listing = co_await list_folder(client, *folder);
  // Only a 404 counts as a missing folder. Any other listing failure ends the call before anything
  // is deleted, because the folder's content is then unknown.
  const bool missing = !listing && cloud_error_http_status(listing.error()) == std::optional<std::uint16_t>(404);
  if (!listing && !missing) co_return cloud_fail(std::move(listing.error()));
  const bool has_entries = listing && !listing->empty();
  if (input.files > 0) {
    // The package counts files but its folder is missing or empty, so they are not where the path
    // says: nothing is deleted, the package included.
    if (!has_entries) co_return PackageDeleteOutcome{PackageKept{given}};
  } else if (missing) {
    auto r = co_await delete_package(client, input.id);
    if (!r) co_return cloud_fail(std::move(r.error()));
    co_return PackageDeleteOutcome{PackageRemoved{}};
  } else if (has_entries) {
    // The package counts no files, yet the folder holds something. Only the package goes; the
    // false flag tells this outcome from the true one given above for a folder that did not pass
    // the path check.
    auto r = co_await delete_package(client, input.id);
    if (!r) co_return cloud_fail(std::move(r.error()));
    co_return PackageDeleteOutcome{PackageFolderKept{given, false}};
  }
  // Reached with a filled folder when files are counted, or an existing empty one when none are.
  // The folder goes first: if its deletion fails, the package still exists and the call can be
  // repeated.
  auto gone = co_await delete_path(client, *folder, true);
  if (!gone) co_return cloud_fail(std::move(gone.error()));
  auto r = co_await delete_package(client, input.id);
  if (!r) co_return cloud_fail(std::move(r.error()));
  co_return PackageDeleteOutcome{PackageRemoved{}};
}

}  // namespace kavri::cloud
