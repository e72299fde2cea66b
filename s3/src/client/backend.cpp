/*
 * Turns a stored profile and its secret into a StorageBackend that is ready for use, and supplies
 * the small helpers for keys, sizes, tokens and byte counts that go with it. The profile's
 * provider id selects a row of the provider table, and that row's kind decides which client is
 * built and how the profile's fields are read. The backend keeps the profile and secret beside the
 * client, so that further S3 stores bound to other local addresses can be made from the same
 * settings later. Lane counters are shared between the caller and the backend's stats record.
 */
#include "kavri/s3/backend.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "kavri/runtime/local_names.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/s3/gdrive_store.hpp"

namespace kavri::s3 {

// A Drive session is wrapped in a new store on each call, with the default options, so its keys
// start at Drive's root; other kinds hand out the store they hold. Null when the backend holds
// neither, so check before use.
objstore::StorePtr StorageBackend::object_store() const {
  if (const auto* s = store()) return *s;
  if (const auto* d = drive()) return gdrive::make_drive_store(*d);
  return nullptr;
}

namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Unpadded, so the length varies with n: 16 bytes give five full groups (20 characters) and one
// byte left over (2 more), 22 in all.
std::string base64url(const unsigned char* p, std::size_t n) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < n because n - 2 would wrap around for n below 2.
  for (; i + 2 < n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63]};
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63]};
  }
  return out;
}

}  // namespace

std::string region_or_default(std::string_view region) {
  auto r = runtime::trim(region);
  return r.empty() ? std::string("us-east-1") : std::string(r);
}

// Only `name` is cleaned; `base` is used as it stands. "photos" with " /2024/ " gives
// "photos/2024", and an empty side adds no slash.
std::string join_key(std::string_view base, std::string_view name) {
  auto n = trim_slashes(runtime::trim(name));
  if (!base.empty() && !n.empty()) return fmt::format("{}/{}", base, n);
  if (!base.empty()) return std::string(base);
  return std::string(n);
}

// `c` goes in untouched, so slashes or spaces that belong to an object's name survive, unlike in
// `b`.
std::string join_key3(std::string_view a, std::string_view b, std::string_view c) {
  auto s = join_key(a, b);
  return s.empty() ? std::string(c) : fmt::format("{}/{}", s, c);
}

// Empty pieces vanish wherever they occur: {"a//b", "", "/c/"} gives "a/b/c". Nothing else is
// trimmed or checked.
std::string join_path_parts(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    std::size_t start = 0;
    while (start <= p.size()) {
      auto slash = p.find('/', start);
      auto piece = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!piece.empty()) {
        if (!out.empty()) out.push_back('/');
        out += piece;
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  return out;
}

// Trailing slashes go first, so a folder key "a/b/" yields "b"; a key of slashes alone yields an
// empty string.
std::string key_basename(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  auto s = key.rfind('/');
  return std::string(s == std::string_view::npos ? key : key.substr(s + 1));
}

std::string sanitize_local_name(std::string_view remote) { return runtime::local_file_name(remote); }

// At most one slash is dropped at each end before parsing. A key the parser refuses is not an
// error here: it is split at every slash and built from its pieces.
objstore::Path store_path(std::string_view key) {
  std::string_view k = key;
  if (k.starts_with('/')) k.remove_prefix(1);
  if (k.ends_with('/')) k.remove_suffix(1);
  if (auto p = objstore::Path::parse(k)) return *p;
  // The split starts from the whole `key`, not the shortened `k`, so "/a" yields an empty piece
  // and then "a".
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto slash = key.find('/', start);
    pieces.push_back(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return objstore::Path::from_pieces(pieces);
}

// Matches on the error's wording in lower case, so both the code "NoSuchBucket" and a sentence
// saying the bucket does not exist are recognised.
bool is_missing_bucket_error(std::string_view text) {
  auto l = runtime::ascii_lower(text);
  return l.find("nosuchbucket") != std::string::npos || l.find("bucket does not exist") != std::string::npos;
}

std::optional<std::uint64_t> parse_size_field(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view t = *text;
  // from_chars takes no plus sign, so one is removed by hand; "+5" reads as 5, while "+" alone and
  // "++5" give none.
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The digits are already checked, so this catches overflow: 18446744073709551616 is one too many
  // for 64 bits and gives none rather than a wrapped value.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// `n` counts random bytes, not characters; the text is about a third longer.
Result<std::string> random_token(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail("csprng: {}", buf);
  }
  return base64url(b.data(), n);
}

// The returned counters and those in the record are the same objects, so bytes added by a transfer
// show up in the stats. Counter i belongs to addrs[i]. A new call replaces the record, and a
// transfer still holding older counters no longer affects it.
std::vector<Counter> reset_lane_counters(LaneStats& stats, const std::vector<std::string>& addrs) {
  std::vector<Counter> counters;
  for (std::size_t i = 0; i < addrs.size(); ++i) counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
  LaneRecord rec{addrs, counters, std::chrono::steady_clock::now()};
  std::lock_guard lk(stats.m);
  stats.record = std::move(rec);
  return counters;
}

// `t` is a running total, of which only the growth is added. When it falls back, as from 100 to
// 40, nothing is subtracted and counting goes on from 40, so a following 70 adds 30.
void add_progress_bytes(ProgressState& st, std::uint64_t t) {
  if (t >= st.last) st.total->fetch_add(t - st.last);
  st.last = t;
}

// Each chunk is moved out, so the stream can be read once only. Bytes count when a chunk is handed
// over, not when it has been sent.
std::optional<std::string> CountingChunkStream::next() {
  if (at_ >= chunks_.size()) return std::nullopt;
  std::string c = std::move(chunks_[at_++]);
  counter_->fetch_add(c.size());
  return c;
}

objstore::S3Config s3_config(const Profile& profile, const std::string& secret, std::optional<std::string> local_address) {
  auto trimmed = [](const std::string& s) { return std::string(runtime::trim(s)); };
  objstore::S3Config c;
  c.bucket = profile.bucket;
  c.region = region_or_default(profile.region);
  c.virtual_hosted = !profile.path_style;
  c.allow_http = profile.allow_http;
  // Without an access key no credentials are set at all, even if there is a secret. The secret is
  // passed on untrimmed.
  if (auto ak = trimmed(profile.access_key); !ak.empty()) c.credentials = objstore::S3Credentials{ak, secret};
  if (auto ep = trimmed(profile.endpoint); !ep.empty()) c.endpoint = ep;
  c.sha256_checksums = profile.checksum;
  c.local_address = std::move(local_address);
  return c;
}

// Built from the backend's own profile and secret, so a lane differs from the main store only in
// its local address.
Result<objstore::StorePtr> lane_store(const StorageBackend& backend, std::optional<std::string> local_address) {
  if (backend.kind != BackendKind::S3) return fail("lanes are for S3-compatible stores only");
  return objstore::make_s3(s3_config(backend.profile, backend.secret, std::move(local_address)));
}

runtime::Task<Result<StorageBackend>> open_backend(Profile profile, std::string secret) {
  const ProviderPreset* row = provider_by_id(profile.provider_id);
  if (!row) co_return fail("unknown provider '{}'", profile.provider_id);
  StorageBackend b;
  b.kind = row->kind;
  auto trimmed = [](const std::string& s) { return std::string(runtime::trim(s)); };
  switch (row->kind) {
    case BackendKind::S3: {
      auto s = objstore::make_s3(s3_config(profile, secret, std::nullopt));
      if (!s) co_return fail(s.error());
      b.client = std::move(*s);
      break;
    }
    case BackendKind::AzureBlob: {
      objstore::AzureConfig c;
      c.container = trimmed(profile.bucket);
      // With allow_http the emulator is used, and the profile's account, key and endpoint are not
      // read.
      if (profile.allow_http) {
        c.emulator = true;
        c.allow_http = true;
      } else {
        c.account = trimmed(profile.access_key);
        c.account_key = secret;
        if (auto ep = trimmed(profile.endpoint); !ep.empty()) c.endpoint = ep;
      }
      auto s = objstore::make_azure(std::move(c));
      if (!s) co_return fail(s.error());
      b.client = std::move(*s);
      break;
    }
    case BackendKind::Gcs: {
      objstore::GcsConfig c;
      c.bucket = trimmed(profile.bucket);
      // Here the secret is the service account's JSON; a blank one leaves the field unset.
      if (!trimmed(secret).empty()) c.service_account_json = secret;
      if (auto ep = trimmed(profile.endpoint); !ep.empty()) c.url = ep;
      auto s = objstore::make_gcs(std::move(c));
      if (!s) co_return fail(s.error());
      b.client = std::move(*s);
      break;
    }
    case BackendKind::LocalMount: {
      // For this kind the bucket field holds the folder's path, which is created with its missing
      // parents if need be.
      auto folder = trimmed(profile.bucket);
      if (folder.empty()) co_return fail("set a folder path");
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      if (ec) co_return fail("create folder {}: {}", folder, ec.message());
      auto s = objstore::make_local({folder});
      if (!s) co_return fail(s.error());
      b.client = std::move(*s);
      break;
    }
    case BackendKind::GoogleDrive: {
      // The client credentials first: an unconfigured Drive client says so even for an
      // integration that has no sign-in yet.
      if (auto creds = gdrive::drive_client_credentials(); !creds) co_return fail(creds.error());
      if (runtime::trim(secret).empty()) co_return fail("this integration has no Google sign-in yet — edit it and sign in");
      auto d = gdrive::open_drive_session(secret);
      if (!d) co_return fail(d.error());
      b.client = std::move(*d);
      break;
    }
    case BackendKind::Other:
      co_return fail("the {} backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or local/mounted provider",
                     kind_name(row->kind));
  }
  // `pre` is a view into profile.prefix, so the prefix must be copied out before the profile is
  // moved below.
  std::string_view pre = runtime::trim(profile.prefix);
  b.prefix = std::string(trim_slashes(pre));
  b.profile = std::move(profile);
  b.secret = std::move(secret);
  // Held by shared pointer, so copies of the backend passed to tasks report into one record.
  b.lane_stats = std::make_shared<LaneStats>();
  b.parallelism = 8;
  co_return b;
}

}  // namespace kavri::s3
