// The web-seed mirror over the storage client.
#include "kavri/s3/webseed_mirror.hpp"

#include <cctype>

#include "kavri/runtime/text.hpp"
#include "kavri/s3/storage_ops.hpp"
#include "kavri/s3/sigv4.hpp"

namespace kavri::s3 {

namespace {

// Folds case for ASCII letters alone; a byte from 0x80 up must match exactly, so "É" and "é" in
// UTF-8 stay different names.
bool same_name_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x < 0x80 && y < 0x80 ? std::tolower(x) != std::tolower(y) : x != y) return false;
  }
  return true;
}

}  // namespace

// The first match in list order wins, by folded name or by exact id, so an earlier profile hides a
// later one of the same name.
Result<Profile> pick_integration(const std::vector<Profile>& profiles, std::string_view selector) {
  for (const auto& p : profiles)
    if (same_name_folded(p.name, selector) || p.id == selector) return p;
  return fail("no S3 integration named '{}'", selector);
}

runtime::Task<Result<std::map<std::string, std::string>>> mirror_web_seeds(
    MirrorSources sources, std::string selector, std::vector<std::pair<std::string, std::string>> files) {
  std::map<std::string, std::string> seeds;
  // With nothing to mirror, no profile or secret is read and the empty map is a success.
  if (selector.empty() || files.empty()) co_return seeds;
  const std::string wanted(runtime::trim_unicode_space(selector));
  // The job carries its own copy of the sources, since it runs apart from this task.
  auto load = [src = sources]() { return src.load_profiles(); };
  auto profiles = co_await runtime::spawn_blocking(std::move(load));
  if (!profiles) co_return std::unexpected(profiles.error());
  auto picked = pick_integration(*profiles, wanted);
  if (!picked) co_return std::unexpected(picked.error());
  auto read = [src = sources, id = picked->id]() { return src.read_secret(id); };
  auto secret = co_await runtime::spawn_blocking(std::move(read));
  if (!secret) co_return fail("could not read the saved secret: {}", secret.error().message);
  auto opening = open_backend(*picked, std::move(*secret));
  auto backend = co_await std::move(opening);
  if (!backend) co_return std::unexpected(backend.error());
  if (backend->kind != BackendKind::S3) co_return fail("web-seed mirroring needs an S3 backend (presigned URLs)");
  const std::string prefix(runtime::trim(picked->prefix));
  for (const auto& [name, path] : files) {
    // `name` is the file's path in the catalog: "a/readme" and "b/readme" stay apart.
    const std::string key = join_key3(prefix, "", name);
    // Files go one after another. The first failure returns its error without the links made so
    // far, though the objects already uploaded stay in the bucket.
    auto up = upload_file(*backend, path, key, [](std::uint64_t, std::uint64_t) {});
    auto done = co_await std::move(up);
    if (!done) co_return std::unexpected(done.error());
    // Signed after the upload, so the transfer's time is not taken from the link's life.
    auto url = presign_get_url(*backend, key, kWebSeedUrlExpiry);
    if (!url) co_return std::unexpected(url.error());
    seeds[name] = std::move(*url);
  }
  co_return seeds;
}

}  // namespace kavri::s3
