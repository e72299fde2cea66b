// Branding calls and tasks; see branding.hpp.
#include "kavri/cloud/branding.hpp"

#include <fmt/format.h>

#include <kavri/cloud/request.hpp>
#include <kavri/core/strict_json.hpp>
#include <kavri/runtime/text.hpp>

namespace kavri::cloud {

namespace {

// Only an empty result from opt_bool becomes false; its error is passed on, so a badly typed flag
// fails the whole record.
Result<bool> bool_or_false(const Json& obj, const char* key) {
  return KAVRI_TRY(core::opt_bool(obj, key)).value_or(false);
}

// Puts a decoding error under "bad response: ", so callers handle one error type whether the
// request or the record's shape failed.
CloudResult<Branding> branding_of(const Json& v) {
  auto b = decode_branding(v);
  if (!b) return cloud_fail_other(fmt::format("bad response: {}", b.error().message));
  return std::move(*b);
}

// Takes a request's result as it comes: its error passes through unchanged, and only a JSON value
// reaches the decoder.
CloudResult<Branding> branding_of(CloudResult<Json> v) {
  if (!v) return cloud_fail(std::move(v.error()));
  return branding_of(*v);
}

// Offers the message without waiting, so a task's last step cannot suspend on a full channel.
template <class M>
void post(BrandingSender& tx, M msg) {
  (void)tx.try_send(BrandingMsg(std::move(msg)));  // a closed channel drops it
}

}  // namespace

// The first bad field ends decoding with its error; a half-filled record is never returned.
Result<Branding> decode_branding(const Json& v) {
  if (!v.is_object()) return fail("invalid type: expected a branding record (an object)");
  Branding b;
  b.allowed = KAVRI_TRY(bool_or_false(v, "allowed"));
  b.name = KAVRI_TRY(core::opt_string(v, "name")).value_or("");
  b.has_logo = KAVRI_TRY(bool_or_false(v, "hasLogo"));
  b.logo_mime = KAVRI_TRY(core::nullable_string(v, "logoMime"));
  // A missing key and an explicit null both leave the field at its default; anything else must
  // convert, or the record fails.
  if (auto it = v.find("logoBytes"); it != v.end() && !it->is_null())
    b.logo_bytes = KAVRI_TRY(core::as_u64(*it, "field `logoBytes`"));
  // Without this stamp fetch_branding cannot match the caller's logo and fetches it again.
  if (auto it = v.find("updatedAt"); it != v.end() && !it->is_null())
    b.updated_at = KAVRI_TRY(core::as_i64(*it, "field `updatedAt`"));
  return b;
}

// An exact match, case and parameters included: "image/PNG" is refused. Outer spaces are the
// caller's to strip.
bool logo_type_allowed(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp";
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // Unsigned matters: as a signed char, a byte from 0x80 up would be negative and fall under the
  // 0x20 test below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// An empty result means the logo may be sent. The type is tested first, so it is what gets
// reported when both are wrong; a size equal to the limit passes.
std::optional<CloudError> check_logo(std::string_view mime, std::uint64_t size) {
  if (!logo_type_allowed(mime))
    return CloudError::other(fmt::format("unsupported image type {} (use PNG, JPEG or WebP)", quoted_text(mime)));
  if (size > kMaxLogoBytes)
    return CloudError::other(
        fmt::format("logo too large ({}; max {})", cloud_size_text(size), cloud_size_text(kMaxLogoBytes)));
  return std::nullopt;
}

runtime::Task<CloudResult<Branding>> get_branding(const CloudClient& client) {
  CloudRequest req;
  req.url = client.base_url + "/branding";
  auto v = co_await send_authorized(client, std::move(req));
  co_return branding_of(std::move(v));
}

// Any failure gives an empty result, not an error; an empty 2xx body still gives a string.
runtime::Task<std::optional<std::string>> download_brand_logo(const CloudClient& client) {
  CloudRequest spec;
  spec.url = client.base_url + "/branding/logo";
  http::Request req = build_http_request(client, spec);
  // The service never stores more than an upload may carry; a longer body is refused unread.
  req.max_body = kMaxLogoBytes;
  // The raw call is used because the body is image bytes, not JSON; the status therefore has to be
  // tested here.
  auto reply = co_await send_authorized_raw(client, std::move(req));
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  co_return std::move(reply->body);
}

runtime::Task<CloudResult<Branding>> put_brand_name(const CloudClient& client, std::string name) {
  CloudRequest req;
  req.method = "PUT";
  req.url = client.base_url + "/branding";
  // Building the body through Json escapes quotes and backslashes in the name.
  req.json_body = Json{{"name", std::move(name)}}.dump();
  auto v = co_await send_authorized(client, std::move(req));
  co_return branding_of(std::move(v));
}

runtime::Task<CloudResult<Branding>> put_brand_logo(const CloudClient& client, const std::string& bytes,
                                                    std::string mime) {
  // One trimmed copy serves both the check and the header, so " image/png " is accepted and sent
  // as "image/png".
  const std::string trimmed(runtime::trim_unicode_space(mime));
  if (auto refused = check_logo(trimmed, bytes.size())) co_return cloud_fail(std::move(*refused));
  CloudRequest spec;
  spec.method = "PUT";
  spec.url = client.base_url + "/branding/logo";
  http::Request req = build_http_request(client, spec);
  req.body = bytes;
  req.headers.emplace_back("Content-Type", trimmed);
  set_size_header(req, bytes.size());
  auto reply = co_await send_authorized_raw(client, std::move(req));
  if (!reply) co_return cloud_fail(std::move(reply.error()));
  // The refusal is read before any parsing, so its own error is reported and not a "bad response".
  if (reply->status < 200 || reply->status > 299) co_return cloud_fail(error_from_response(*reply));
  auto v = parse_reply_json(reply->body);
  if (!v) co_return cloud_fail_other(fmt::format("bad response: {}", v.error().message));
  co_return branding_of(*v);
}

runtime::Task<CloudResult<Branding>> delete_brand_logo(const CloudClient& client) {
  CloudRequest req;
  req.method = "DELETE";
  req.url = client.base_url + "/branding/logo";
  // The answer to the removal must itself be a branding record; a JSON value that is not an object
  // is an error.
  auto v = co_await send_authorized(client, std::move(req));
  co_return branding_of(std::move(v));
}

// An empty logo in the message can mean that there is none, that the caller's copy is current, or
// that its download failed; the branding record beside it tells the first case apart.
runtime::Task<void> fetch_branding(CloudClient client, std::optional<std::int64_t> logo_stamp, BrandingSender tx) {
  auto branding = co_await get_branding(client);
  std::optional<std::string> logo;
  // Both stamps must exist and be equal. Two missing stamps do not count as a match, so the logo
  // is then fetched.
  const bool current = branding && logo_stamp && branding->updated_at && *logo_stamp == *branding->updated_at;
  if (branding && branding->has_logo && !current) logo = co_await download_brand_logo(client);
  post(tx, BrandingLoaded{std::move(logo), std::move(branding)});
}

runtime::Task<void> save_brand_name(CloudClient client, std::string name, BrandingSender tx) {
  auto branding = co_await put_brand_name(client, std::move(name));
  post(tx, BrandingNameSaved{std::move(branding)});
}

runtime::Task<void> upload_brand_logo(CloudClient client, std::string bytes, std::string mime, BrandingSender tx) {
  auto branding = co_await put_brand_logo(client, bytes, std::move(mime));
  // The bytes are moved only now, after the upload that read them by reference has ended. They go
  // along on failure too, beside the error.
  post(tx, BrandingLogoSaved{std::move(bytes), std::move(branding)});
}

runtime::Task<void> remove_brand_logo(CloudClient client, BrandingSender tx) {
  auto branding = co_await delete_brand_logo(client);
  post(tx, BrandingLogoRemoved{std::move(branding)});
}

}  // namespace kavri::cloud
