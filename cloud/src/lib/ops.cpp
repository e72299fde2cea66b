// Folder, file, status, share and rename calls, with their strict record decoders.
#include "kavri/cloud/ops.hpp"

#include <fmt/format.h>

#include <kavri/core/strict_json.hpp>

#include "records.hpp"

namespace kavri::cloud {

namespace detail {

// Takes a record in either of two shapes. An object comes back as it is, unknown members included,
// while an array is matched to names by position: for an entry, ["a.txt", 5] becomes name "a.txt"
// and size 5. The order of each caller's member list is therefore part of the wire format, and
// inserting a name in the middle shifts all those after it.
Result<Json> record_object(const Json& v, std::initializer_list<const char*> members) {
  if (v.is_object()) return v;
  if (!v.is_array()) return fail("invalid type: expected a record (an object or an array)");
  if (v.size() > members.size())
    return fail("invalid length {}: expected a record of at most {} members", v.size(), members.size());
  Json obj = Json::object();
  std::size_t i = 0;
  for (const char* m : members) {
    // A short array leaves the remaining names absent, not null, so the field readers decide
    // whether that is an error.
    if (i >= v.size()) break;
    obj[m] = v[i++];
  }
  return obj;
}

}  // namespace detail

namespace {

using detail::record_object;

// Missing and null both read as none, but a value of the wrong type is still an error.
Result<std::optional<std::int64_t>> nullable_i64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(KAVRI_TRY(core::as_i64(*it, fmt::format("field `{}`", key))));
}

// An unsigned member that reads as 0 when missing (null is not missing).
Result<std::uint64_t> u64_or_zero(const Json& obj, const char* key) {
  return KAVRI_TRY(core::opt_u64(obj, key)).value_or(0);
}

// The pointer refers into obj, so obj must outlive it. A null member counts as present, and
// rejecting it is left to the caller's next check.
Result<const Json*> req_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `{}`", key);
  return &*it;
}

Result<Entry> decode_entry(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"name", "size", "isDir", "modified"}));
  Entry e;
  e.name = KAVRI_TRY(core::req_string(o, "name"));
  e.size = KAVRI_TRY(u64_or_zero(o, "size"));
  // Tells a listed size of 0 from a size that was left out, since both give e.size 0.
  e.size_listed = o.find("size") != o.end();
  e.is_dir = KAVRI_TRY(core::req_bool(o, "isDir"));
  e.modified = KAVRI_TRY(nullable_i64(o, "modified"));
  return e;
}

// All or nothing: the first bad item fails the whole list. Each earlier item added exactly one
// element, so out.size() is the index of the failing one, and a bad third entry reports
// "entries[2]: ...". An empty array is valid and gives an empty vector.
template <class T, class F>
Result<std::vector<T>> decode_list(const Json& obj, const char* key, F decode_one) {
  const Json* arr = KAVRI_TRY(req_member(obj, key));
  if (!arr->is_array()) return fail("invalid type for field `{}`: expected a sequence", key);
  std::vector<T> out;
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    auto one = decode_one(item);
    if (!one) return fail("{}[{}]: {}", key, out.size(), one.error().message);
    out.push_back(std::move(*one));
  }
  return out;
}

Result<ShareInfo> decode_share(const Json& v) {
  // The names run in positional order for array replies, with the nullable members last, so a new
  // member belongs at the end.
  auto o = KAVRI_TRY(record_object(v, {"token", "url", "path", "isDir", "hasPassword", "downloads", "createdAt",
                                       "revoked", "name", "message", "maxDownloads", "expiresAt"}));
  ShareInfo s;
  s.token = KAVRI_TRY(core::req_string(o, "token"));
  s.url = KAVRI_TRY(core::req_string(o, "url"));
  s.path = KAVRI_TRY(core::req_string(o, "path"));
  s.is_dir = KAVRI_TRY(core::req_bool(o, "isDir"));
  s.has_password = KAVRI_TRY(core::req_bool(o, "hasPassword"));
  s.downloads = KAVRI_TRY(core::req_i64(o, "downloads"));
  s.created_at = KAVRI_TRY(core::req_i64(o, "createdAt"));
  s.revoked = KAVRI_TRY(core::req_bool(o, "revoked"));
  s.name = KAVRI_TRY(core::nullable_string(o, "name"));
  s.message = KAVRI_TRY(core::nullable_string(o, "message"));
  s.max_downloads = KAVRI_TRY(nullable_i64(o, "maxDownloads"));
  s.expires_at = KAVRI_TRY(nullable_i64(o, "expiresAt"));
  return s;
}

// Turns a decoder failure into a cloud error. The text before its first colon is "bad response",
// which is not a number, so cloud_error_http_status finds no status in it.
template <class T>
CloudResult<T> decoded(Result<T> r) {
  if (!r) return cloud_fail_other(fmt::format("bad response: {}", r.error().message));
  return std::move(*r);
}

// The body, when given, is already serialized JSON. The GET and DELETE calls below leave it unset.
CloudRequest request(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
  CloudRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.json_body = std::move(body);
  return r;
}

// Sends and keeps nothing of a reply that must still be JSON.
runtime::Task<CloudResult<void>> send_discarding(const CloudClient& client, CloudRequest req) {
  // The client is held by reference across the suspension, so it must outlive the task. The
  // request is moved in and belongs to the coroutine.
  auto v = co_await send_authorized(client, std::move(req));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return CloudResult<void>{};
}

}  // namespace

// Both levels accept the array shape, so [[["a", 1, false]]] decodes to a single file "a" of size
// 1.
Result<std::vector<Entry>> decode_listing(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"entries"}));
  return decode_list<Entry>(o, "entries", decode_entry);
}

// All three nested records are required, and each may itself be an object or an array: limits
// given as [10, 20, 30] sets storage 10, ingress 20 and egress 30. A null one passes req_member
// and is then refused by record_object.
Result<CloudStatus> decode_status(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"plan", "limits", "usage", "traffic"}));
  CloudStatus s;
  s.plan = KAVRI_TRY(core::req_string(o, "plan"));
  {
    auto l = KAVRI_TRY(record_object(*KAVRI_TRY(req_member(o, "limits")), {"storageBytes", "ingressBytes", "egressBytes"}));
    s.limits.storage_bytes = KAVRI_TRY(core::req_u64(l, "storageBytes"));
    s.limits.ingress_bytes = KAVRI_TRY(core::req_u64(l, "ingressBytes"));
    s.limits.egress_bytes = KAVRI_TRY(core::req_u64(l, "egressBytes"));
  }
  {
    auto u = KAVRI_TRY(record_object(*KAVRI_TRY(req_member(o, "usage")), {"bytes", "objects"}));
    s.usage.bytes = KAVRI_TRY(core::req_u64(u, "bytes"));
    s.usage.objects = KAVRI_TRY(core::req_u64(u, "objects"));
  }
  {
    auto t = KAVRI_TRY(record_object(*KAVRI_TRY(req_member(o, "traffic")), {"month", "ingress", "egress"}));
    s.traffic.month = KAVRI_TRY(core::req_string(t, "month"));
    s.traffic.ingress = KAVRI_TRY(core::req_u64(t, "ingress"));
    s.traffic.egress = KAVRI_TRY(core::req_u64(t, "egress"));
  }
  return s;
}

// Both members may be missing, so an empty object or array is a valid reply that reads as 0 and 0.
Result<OpResult> decode_op_result(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"count", "bytes"}));
  return OpResult{KAVRI_TRY(u64_or_zero(o, "count")), KAVRI_TRY(u64_or_zero(o, "bytes"))};
}

// Nothing is filtered out: a share with revoked set is returned like any other.
Result<std::vector<ShareInfo>> decode_shares(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"shares"}));
  return decode_list<ShareInfo>(o, "shares", decode_share);
}

// Both members are required. They are read left to right, so when both are missing the error names
// `token`.
Result<ShareCreated> decode_share_created(const Json& v) {
  auto o = KAVRI_TRY(record_object(v, {"token", "url"}));
  return ShareCreated{KAVRI_TRY(core::req_string(o, "token")), KAVRI_TRY(core::req_string(o, "url"))};
}

// nlohmann's object keeps its members sorted by name, which is the byte order the bodies
// need; dump() writes compact JSON with standard escaping.
std::string new_share_body(const NewShare& s) {
  // Unset options are sent as explicit nulls, so all seven members are in every body, unlike
  // share_changes_body, which leaves them out. Strings must be valid UTF-8, because dump() throws
  // on anything else by default.
  Json o = Json::object();
  o["dir"] = s.dir;
  o["expiresSecs"] = s.expires_secs ? Json(*s.expires_secs) : Json(nullptr);
  o["maxDownloads"] = s.max_downloads ? Json(*s.max_downloads) : Json(nullptr);
  o["message"] = s.message ? Json(*s.message) : Json(nullptr);
  o["name"] = s.name ? Json(*s.name) : Json(nullptr);
  o["password"] = s.password ? Json(*s.password) : Json(nullptr);
  o["path"] = s.path;
  return o.dump();
}

// Only the fields that are set appear, so an unset one is absent from the request, not null. A
// limit of 5 and the name "x" give {"maxDownloads":5,"name":"x"}, and no changes at all give {}.
std::string share_changes_body(const ShareChanges& c) {
  // A fixed order that is not the byte order: written member by member.
  std::string out = "{";
  auto add = [&](const char* key, const Json& v) {
    // The opening brace is the first character, so a size above 1 means a member has already been
    // written and needs a comma after it.
    if (out.size() > 1) out.push_back(',');
    out += Json(key).dump();
    out.push_back(':');
    out += v.dump();
  };
  if (c.expires_secs) add("expiresSecs", *c.expires_secs);
  if (c.max_downloads) add("maxDownloads", *c.max_downloads);
  if (c.password) add("password", *c.password);
  if (c.name) add("name", *c.name);
  if (c.message) add("message", *c.message);
  out.push_back('}');
  return out;
}

// The doubled braces are fmt's escape for literal ones. Each value goes through dump(), which adds
// the quotes and escapes any quote or backslash in the path. Pasting the raw text in would break
// the JSON.
std::string rename_body(std::string_view from, std::string_view to) {
  return fmt::format("{{\"from\":{},\"to\":{}}}", Json(std::string(from)).dump(), Json(std::string(to)).dump());
}

// The nested braces make nlohmann build an object from one name and value pair: "a/b" gives
// {"path":"a/b"}.
std::string mkdir_body(std::string_view path) { return Json{{"path", std::string(path)}}.dump(); }

// Both flags are sent even when false, as in {"dir":false,"from":"a","overwrite":true,"to":"b"}.
std::string move_copy_body(std::string_view from, std::string_view to, bool dir, bool overwrite) {
  Json o = Json::object();
  o["dir"] = dir;
  o["from"] = std::string(from);
  o["overwrite"] = overwrite;
  o["to"] = std::string(to);
  return o.dump();
}

// The path is taken by value so the coroutine owns it while suspended, but client is a reference
// and must stay alive until the task ends. A failed send passes its error on unchanged, and only a
// reply that does not decode becomes "bad response".
runtime::Task<CloudResult<std::vector<Entry>>> list_folder(const CloudClient& client, std::string path) {
  auto v = co_await send_authorized(client, request("GET", client.base_url + "/list?path=" + cloud_path_encode(path)));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_listing(*v));
}

runtime::Task<CloudResult<void>> make_folder(const CloudClient& client, std::string path) {
  co_return co_await send_discarding(client, request("POST", client.base_url + "/mkdir", mkdir_body(path)));
}

runtime::Task<CloudResult<void>> delete_path(const CloudClient& client, std::string path, bool dir) {
  // The flag is left out for a file, not sent as 0. "&" and "=" inside the path are
  // percent-encoded, so a file named "x&dir=1" is sent as "x%26dir%3D1" and cannot be mistaken for
  // the flag.
  std::string url = client.base_url + "/file?path=" + cloud_path_encode(path) + (dir ? "&dir=1" : "");
  co_return co_await send_discarding(client, request("DELETE", std::move(url)));
}

// op is the only thing that separates a move from a copy here. It goes into the URL unencoded, so
// callers must pass a ready path segment.
runtime::Task<CloudResult<OpResult>> move_or_copy(const CloudClient& client, std::string op, std::string from,
                                                  std::string to, bool dir, bool overwrite) {
  auto v = co_await send_authorized(
      client, request("POST", client.base_url + "/" + op, move_copy_body(from, to, dir, overwrite)));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_op_result(*v));
}

runtime::Task<CloudResult<CloudStatus>> fetch_status(const CloudClient& client) {
  auto v = co_await send_authorized(client, request("GET", client.base_url + "/status"));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_status(*v));
}

runtime::Task<CloudResult<std::vector<ShareInfo>>> list_shares(const CloudClient& client) {
  auto v = co_await send_authorized(client, request("GET", client.base_url + "/share"));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_shares(*v));
}

// Posts to the same /share address that list_shares reads, and the method tells the two apart.
runtime::Task<CloudResult<ShareCreated>> create_share(const CloudClient& client, NewShare share) {
  auto v = co_await send_authorized(client, request("POST", client.base_url + "/share", new_share_body(share)));
  if (!v) co_return cloud_fail(std::move(v.error()));
  co_return decoded(decode_share_created(*v));
}

// The token is one URL segment, so a "/" in it is escaped. An empty set of changes still sends a
// PATCH, with {} as its body.
runtime::Task<CloudResult<void>> update_share(const CloudClient& client, std::string token, ShareChanges changes) {
  co_return co_await send_discarding(
      client, request("PATCH", client.base_url + "/share/" + cloud_segment_encode(token), share_changes_body(changes)));
}

runtime::Task<CloudResult<void>> revoke_share(const CloudClient& client, std::string token) {
  co_return co_await send_discarding(client, request("DELETE", client.base_url + "/share/" + cloud_segment_encode(token)));
}

// Both paths travel in the JSON body, so they get JSON escaping only. Percent-encoding them as
// well would change the names that are sent.
runtime::Task<CloudResult<void>> rename_path(const CloudClient& client, std::string from, std::string to) {
  co_return co_await send_discarding(client, request("POST", client.base_url + "/rename", rename_body(from, to)));
}

}  // namespace kavri::cloud
