// Bucket creation: one signed CreateBucket request of the system's own, or the folder of a
// local-folder integration.
#include "kavri/s3/bucket.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "kavri/http/http.hpp"
#include "kavri/objstore/replies.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/s3/sigv4.hpp"

namespace kavri::s3 {

// The region lands inside element text, so it is escaped; a stray & or < cannot break the
// document.
std::string create_bucket_body(std::string_view region) {
  return fmt::format("<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
                     objstore::replies::xml_escape(region));
}

// Every success path returns the profile's id, not the bucket's name. The secret is read before
// the provider's kind is looked at, so a failed read stops a local folder too.
runtime::Task<Result<std::string>> create_bucket_task(Profile profile, SecretReader read_secret,
                                                      std::function<std::string(const std::string&)> secret_failed) {
  auto secret = read_secret(profile.id);
  if (!secret) co_return fail("{}", secret_failed(secret.error().message));
  std::string bucket(runtime::trim(profile.bucket));
  if (bucket.empty()) co_return fail("bucket name is empty");
  const ProviderPreset* row = provider_by_id(profile.provider_id);
  // A provider id with no preset row counts as S3, so such a profile goes on to the signed
  // request.
  BackendKind kind = row ? row->kind : BackendKind::S3;
  if (kind == BackendKind::LocalMount) {
    std::error_code ec;
    // A folder that already exists sets no error, so asking for the same one twice succeeds.
    std::filesystem::create_directories(bucket, ec);
    if (ec) co_return fail("create folder: {}", ec.message());
    co_return profile.id;
  }
  if (kind != BackendKind::S3)
    co_return fail("creating a {} container/bucket isn't supported here — create it in the provider's console, then connect", kind_name(kind));
  // Must come before object_url, which writes the bucket into the host or path that gets signed.
  if (auto ok = check_profile_names(profile); !ok) co_return fail(ok.error());
  auto region = region_or_default(profile.region);
  auto ep = resolve_endpoint(profile);
  if (!ep) co_return fail(ep.error());
  auto u = object_url(profile, *ep, std::nullopt);
  // AWS takes us-east-1 as its default and wants no location for it; a custom endpoint gets no
  // body either. With a blank endpoint, eu-west-1 sends the document and us-east-1 an empty body.
  std::string body = !runtime::trim(profile.endpoint).empty() || region == "us-east-1" ? std::string() : create_bucket_body(region);
  // The hash covers the exact bytes sent, so the body must not change between here and its move
  // into the request.
  auto hash = payload_hash_hex(body);
  auto d = amz_dates();
  auto auth = sigv4_authorization(runtime::trim(profile.access_key), *secret, region, "PUT", u.host, u.canonical_uri, "", hash,
                                  d.amz_date, d.date_stamp);
  http::Request req;
  req.method = "PUT";
  req.url = u.url;
  // The content type added below is not among the signed headers, so adding it after signing
  // leaves the signature valid.
  req.headers = {{"x-amz-date", d.amz_date}, {"x-amz-content-sha256", hash}, {"authorization", auth}};
  // Typed, so the location document is never taken for a form (the HTTP library's default).
  if (!body.empty()) req.headers.emplace_back("content-type", "application/xml");
  req.body = std::move(body);
  auto r = co_await http::Client().send(std::move(req));
  if (!r) co_return fail("create-bucket request failed: {}", r.error().message);
  if (r->status >= 200 && r->status <= 299) co_return profile.id;
  std::string text(runtime::trim(r->body));
  if (r->status == 409) {
    // Only a bucket this account already owns is the bucket asked for; one owned by another
    // account is not.
    auto e = objstore::replies::xml_error(r->body);
    if (e && e->code == "BucketAlreadyOwnedByYou") co_return profile.id;
    if (e && e->code == "BucketAlreadyExists")
      co_return fail("create bucket failed: the name {} is taken by another account (BucketAlreadyExists)", bucket);
  }
  co_return fail("create bucket failed: {} {} {}", r->status, objstore::reason_phrase(r->status), text);
}

}  // namespace kavri::s3
