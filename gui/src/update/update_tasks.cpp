/*
 * Runs the two network steps of an update: asking the site for its manifest and fetching the
 * installer. The check turns the manifest into Available, UpToDate or Failed. The download streams
 * the installer into a staging file while hashing it, and keeps the file only when the digest
 * equals the published one. Each task ends in a single store into the shared state, which replaces
 * the Checking or Downloading set before it was spawned. Both accept a 2xx reply only and treat a
 * redirect as a failure.
 */
#include "update/update_tasks.hpp"

#include <memory>

#include <kavri/http/http.hpp>
#include <kavri/runtime/text.hpp>

#include "update/staging.hpp"

namespace kavri::gui::update {

namespace {

constexpr std::string_view kPlatform = "linux-amd64";
constexpr std::string_view kInstallerKind = "installer";

// Sets just what both requests share; the caller adds its own total time, stall limit and body
// cap.
http::Request base_request(const UpdateSite& site, std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.connect_timeout = site.connect_timeout;
  r.roots_pem = site.roots_pem;
  return r;
}

// An address from the site as the window may show it: characters that are not UTF-8 or are
// control characters replaced, at most 160 characters.
std::string shown_address(std::string_view url) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < url.size();) {
    // Tested while input remains, so an address of exactly 160 characters stays whole and a longer
    // one gets the ellipsis. The limit counts characters, not bytes.
    if (chars == 160) {
      out += "…";
      break;
    }
    char32_t cp = 0;
    std::size_t n = runtime::decode_utf8(url, i, cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
      out += "\uFFFD";
      // An undecodable byte gives a length of 0; stepping over one byte keeps the loop moving and
      // lets decoding resume at the next.
      i += n == 0 ? 1 : n;
    } else {
      out.append(url.substr(i, n));
      i += n;
    }
    ++chars;
  }
  return out;
}

// Anything but a 2xx reply is a failure: the client follows no redirect, so a 3xx carries
// no manifest and no installer.
bool http_failed(const Result<http::Response>& got) { return !got || got->status < 200 || got->status > 299; }

Failed http_failure(const Result<http::Response>& got) {
  if (!got) return Failed{got.error().message};
  const long st = got->status;
  // The five usual redirect codes count even without a Location header; another 3xx, such as 304,
  // counts only with one and is otherwise reported as a plain HTTP status.
  if (st == 301 || st == 302 || st == 303 || st == 307 || st == 308 || (st >= 300 && st <= 399 && got->header("location"))) {
    std::string target = shown_address(got->header("location").value_or(""));
    if (target.empty()) target = "—";
    std::string status = std::to_string(got->status);
    return Failed{fmt::format("the server answered with a redirect (HTTP {}) to {}; redirects are not followed", status,
                              target),
                  "update.redirect",
                  {{"status", status}, {"target", target}}};
  }
  return Failed{fmt::format("HTTP status {}", got->status)};
}

// A newer release whose installer for this platform sits at an address off the official
// site: the check says so instead of reporting the latest version.
std::optional<Failed> refused_installer(const Manifest& m, const UpdateSite& site) {
  // Reached only when choose_installer found nothing. With version 0.28.1 running, a 0.29.0
  // installer at an http address yields the refusal, while a 0.28.1 one at the same address is
  // passed over, since there is nothing new to announce.
  for (const Asset& a : m.assets) {
    if (a.platform != kPlatform || a.kind != kInstallerKind || on_official_site(a.url, site)) continue;
    const std::string& candidate = a.version.empty() ? m.version : a.version;
    if (candidate.empty() || !is_valid_version(candidate) || !is_newer_version(candidate, site.app_version)) continue;
    std::string url = shown_address(a.url);
    return Failed{fmt::format("Kavri {} is announced, but its installer address was refused: {} (only addresses "
                              "beginning with {} are accepted)",
                              candidate, url, site.official_prefix),
                  "update.installer_refused",
                  {{"version", candidate}, {"url", url}, {"site", site.official_prefix}}};
  }
  return std::nullopt;
}

}  // namespace

// Returns the index of the first asset that meets all four conditions. Versions are not compared
// here, so the order in the manifest decides between several matches.
std::optional<std::size_t> choose_installer(const Manifest& m, const UpdateSite& site) {
  for (std::size_t i = 0; i < m.assets.size(); ++i) {
    const Asset& a = m.assets[i];
    if (a.platform == kPlatform && a.kind == kInstallerKind && is_sha256_text(a.sha256) && on_official_site(a.url, site))
      return i;
  }
  return std::nullopt;
}

UpdateState check_outcome(const Manifest& m, const UpdateSite& site) {
  auto chosen = choose_installer(m, site);
  if (!chosen) {
    if (auto refused = refused_installer(m, site)) return std::move(*refused);
    return UpToDate{};
  }
  const Asset& a = m.assets[*chosen];
  // An asset's own version takes precedence over the manifest's.
  const std::string& candidate = a.version.empty() ? m.version : a.version;
  // The version must also be usable as a name, because the download later hands it to the staging
  // file.
  if (candidate.empty() || !is_valid_version(candidate) || !is_newer_version(candidate, site.app_version))
    return UpToDate{};
  // A notes address off the official site is dropped but does not hold back the release; the
  // install row then shows no link.
  return Available{candidate, on_official_site(m.notes_url, site) ? m.notes_url : std::string(), clone_asset(a)};
}

// The handle and the site are held by value, as the coroutine runs on after its caller has
// returned.
runtime::Task<void> update_check_task(UpdateHandle state, UpdateSite site) {
  http::Request r = base_request(site, site.endpoint);
  r.timeout = site.check_timeout;
  r.stall_timeout = site.check_stall;
  r.max_body = site.manifest_cap;
  auto got = co_await http::Client().send(std::move(r));
  UpdateState outcome;
  if (http_failed(got)) {
    outcome = http_failure(got);
  } else if (auto m = read_manifest(got->body); !m) {
    outcome = Failed{fmt::format("bad manifest: {}", m.error().message)};
  } else {
    outcome = check_outcome(*m, site);
  }
  store(*state, std::move(outcome));
}

namespace {

template <class... A>
std::unexpected<Failed> failed(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected(Failed{fmt::format(f, std::forward<A>(a)...)});
}
// Takes the message as it is, so braces in it are not read as format fields.
std::unexpected<Failed> failed(const std::string& message) { return std::unexpected(Failed{message}); }
std::unexpected<Failed> failed(const Error& e) { return std::unexpected(Failed{e.message}); }

// The download itself; the error side is what Failed shows.
runtime::Task<std::expected<Ready, Failed>> download(Asset asset, std::string version, UpdateSite site) {
  // is_sha256_text tolerates whitespace around the digits but the comparison at the end does not,
  // so the text is trimmed first.
  std::string published(runtime::trim(asset.sha256));
  if (!is_sha256_text(published)) co_return failed("no checksum published for this release");
  // Checked again although choose_installer did so, so the task does not depend on where its asset
  // came from. These tests come before any file or request is made.
  if (!on_official_site(asset.url, site)) co_return failed("release asset is not hosted on the official site");
  if (!is_valid_version(version)) co_return failed("release manifest has an unusable version");

  std::string base = site.staging_base;
  if (base.empty()) {
    auto cache = user_cache_folder();
    if (!cache) co_return failed(cache.error());
    base = *cache;
  }
  // The file is made before any byte arrives; folder work runs on the blocking pool.
  // Named, not temporaries inside the co_await (g++ 12 destroys those twice).
  auto make_job = [base, version]() -> Result<std::shared_ptr<StagingFile>> {
    auto f = StagingFile::create(base, version);
    if (!f) return fail(f.error());
    return std::make_shared<StagingFile>(std::move(*f));
  };
  auto made = co_await runtime::spawn_blocking(std::move(make_job));
  if (!made) co_return failed(made.error());
  std::shared_ptr<StagingFile> file = *made;
  auto hash = std::make_shared<Sha256Stream>();
  // The sink can only answer false to stop the transfer, so the reason for a failed write is
  // passed out here.
  auto write_error = std::make_shared<std::optional<std::string>>();

  http::Request r = base_request(site, asset.url);
  r.timeout = site.download_timeout;
  r.stall_timeout = site.download_stall;
  r.max_body = site.installer_cap;
  // The client may keep the request (and this sink) a while after send() returns: the sink
  // holds the file only weakly, so a failed download's file is removed when this task ends.
  r.body_sink = [weak = std::weak_ptr<StagingFile>(file), hash, write_error](std::string_view piece) {
    // Once the task has ended the file is gone, and returning false refuses the rest of the body.
    auto file = weak.lock();
    if (!file) return false;
    hash->add(piece);
    if (auto w = file->write(piece); !w) {
      *write_error = w.error().message;
      return false;
    }
    return true;
  };
  auto got = co_await http::Client().send(std::move(r));
  // Looked at before the reply, because a failed write also makes the sink stop the transfer and
  // the client's error would hide the real cause.
  if (*write_error) co_return failed("{}", **write_error);
  if (http_failed(got)) co_return std::unexpected(http_failure(got));
  std::string digest = hash->hex();
  // Compared before keep(), so an installer with the wrong digest is not kept and goes away with
  // the last owner of the file.
  if (!equal_ignoring_case(digest, published)) co_return failed("checksum mismatch: expected {}, got {}", published, digest);
  auto keep_job = [file] { return file->keep(); };
  auto kept = co_await runtime::spawn_blocking(std::move(keep_job));
  if (!kept) co_return failed(kept.error());
  // Recorded after keep() succeeded and before Ready is returned, so the record exists by the time
  // the window offers the install. The digest is the one computed from the received bytes.
  set_staged_installer(StagedInstaller{file->path(), digest});
  co_return Ready{version, file->path()};
}

}  // namespace

// Both outcomes of download() are alternatives of UpdateState, so either is stored as it is and
// Downloading is replaced in each case.
runtime::Task<void> update_download_task(Asset asset, std::string version, UpdateHandle state, UpdateSite site) {
  auto got = co_await download(std::move(asset), std::move(version), std::move(site));
  if (got) {
    store(*state, std::move(*got));
  } else {
    store(*state, std::move(got.error()));
  }
}

}  // namespace kavri::gui::update
