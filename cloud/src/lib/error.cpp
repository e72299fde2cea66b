// CloudError texts and the shared response checks.
#include "kavri/cloud/error.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

#include <kavri/core/strict_json.hpp>
#include <kavri/runtime/text.hpp>

#include "records.hpp"

namespace kavri::cloud {

namespace {

// An unsigned decimal with an optional leading "+", nothing else; none on overflow.
std::optional<std::uint64_t> plus_decimal(std::string_view s) {
  // The sign comes off once, so "+7" reads as 7, while "++7", "-7" and a lone "+" all give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiply because a wrapped unsigned value would look valid. With v
    // at 1844674407370955161, a next digit of 5 still fits and gives UINT64_MAX, but a 6 lowers
    // the bound to 1844674407370955160 and the result is none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two escapes. The loop variable must stay
// unsigned, or bytes above 127 would give a negative index into kHex. "%" is escaped as well, so
// callers must pass raw text exactly once: "%20" would come out as "%2520".
std::string encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || (keep_slash && c == '/');
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string CloudError::text() const { return cloud_error_fmt(*this); }

// The visitor has no catch-all, so a new alternative that none of these overloads accepts stops
// the build here.
std::string cloud_error_fmt(const CloudError& e) {
  struct V {
    std::string operator()(const NotSignedIn& v) const { return fmt::format("not signed in: {}", v.text); }
    std::string operator()(const StorageQuota& v) const {
      return fmt::format("storage quota exceeded ({} of {} used)", cloud_size_text(v.used), cloud_size_text(v.limit));
    }
    std::string operator()(const MonthlyLimit& v) const {
      return fmt::format("monthly {} limit exceeded ({} of {})", v.kind, cloud_size_text(v.used), cloud_size_text(v.limit));
    }
    std::string operator()(const Other& v) const { return v.text; }
  };
  return std::visit(V{}, e.value);
}

// Units step by 1024 despite the KB and MB labels: 1536 gives "1.5 KB". The unit is chosen from
// the exact count before rounding, so 1048575 prints as "1024.0 KB".
std::string cloud_size_text(std::uint64_t n) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10, kTiB = kGiB << 10;
  auto d = static_cast<double>(n);
  if (n < kKiB) return fmt::format("{} B", n);
  if (n < kMiB) return fmt::format("{:.1f} KB", d / static_cast<double>(kKiB));
  if (n < kGiB) return fmt::format("{:.1f} MB", d / static_cast<double>(kMiB));
  if (n < kTiB) return fmt::format("{:.1f} GB", d / static_cast<double>(kGiB));
  return fmt::format("{:.1f} TB", d / static_cast<double>(kTiB));
}

// The status is recovered from the message itself: "503: busy" gives 503, while text with no colon
// or with words before the first one gives none. Whoever builds an Other text must keep that
// prefix for this to work. The 100 to 599 range also makes the narrowing to 16 bits lossless.
std::optional<std::uint16_t> cloud_error_http_status(const CloudError& e) {
  const auto* o = e.get<Other>();
  if (!o) return std::nullopt;
  auto colon = o->text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto v = plus_decimal(runtime::trim(std::string_view(o->text).substr(0, colon)));
  if (!v || *v < 100 || *v > 599) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// Keeps "/" as a separator, so "a/b c" becomes "a/b%20c".
std::string cloud_path_encode(std::string_view text) { return encode(text, true); }
// Escapes "/" too, so the value cannot split into two URL segments: "a/b" becomes "a%2Fb".
std::string cloud_segment_encode(std::string_view text) { return encode(text, false); }

// A missing, non-UTF-8, malformed or overflowing value falls back to 120. An explicit "0" parses
// and stays 0.
std::uint64_t busy_retry_window_from(std::optional<std::string_view> value) {
  if (!value || !runtime::valid_utf8(*value)) return 120;
  return plus_decimal(runtime::trim(*value)).value_or(120);
}

// getenv returns null for an unset variable, and a string_view must not be built from null, hence
// the switch to nullopt.
std::uint64_t busy_retry_window() {
  const char* v = std::getenv("KAVRI_CLOUD_BUSY_RETRY_SECS");
  return busy_retry_window_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

// The first header with a matching name decides: if its value is bad the call fails at once,
// without trying a later duplicate. A missing header gives the same error.
CloudResult<std::uint64_t> zip_total_length(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!runtime::equals_ignoring_ascii_case(name, "x-kavri-total")) continue;
    // This looks at the raw value before trimming, so a stray control character at either end is
    // rejected instead of being trimmed away.
    for (unsigned char c : value)
      if (c != '\t' && (c < 32 || c > 126)) return cloud_fail_other(kNoZipTotal);
    auto v = plus_decimal(runtime::trim(value));
    if (!v) return cloud_fail_other(kNoZipTotal);
    return *v;
  }
  return cloud_fail_other(kNoZipTotal);
}

// The suffix is added to the whole name, so "out/a.zip" becomes "out/a.zip.partial". A destination
// without a usable file name is treated as a directory: "out/" gives "out/archive.zip.partial".
std::filesystem::path partial_download_path(const std::filesystem::path& destination) {
  auto name = destination.filename();
  bool plain = !name.empty() && name != "." && name != "..";
  std::string file = (plain ? name.string() : std::string("archive.zip")) + ".partial";
  if (plain) return destination.parent_path() / file;
  return destination / file;
}

Result<UploadPlan> decode_upload_plan(const nlohmann::json& value) {
  auto obj = KAVRI_TRY(detail::record_object(value, {"uploadId", "partSize", "partCount", "have"}));
  UploadPlan p;
  p.upload_id = KAVRI_TRY(core::req_string(obj, "uploadId"));
  p.part_size = KAVRI_TRY(core::req_u64(obj, "partSize"));
  auto count = KAVRI_TRY(core::req_u64(obj, "partCount"));
  // Checked before the cast, which would turn 4294967296 into 0.
  if (count > UINT32_MAX) return fail("invalid value for field `partCount`: out of range for a 32-bit count");
  p.part_count = static_cast<std::uint32_t>(count);
  // A missing `have` leaves the list empty, but a null one is present and fails the array test.
  if (auto it = obj.find("have"); it != obj.end()) {
    if (!it->is_array()) return fail("invalid type for field `have`: expected a sequence");
    for (const auto& h : *it) {
      auto n = KAVRI_TRY(core::as_u64(h, "an element of `have`"));
      if (n > UINT32_MAX) return fail("invalid value for an element of `have`: out of range for a 32-bit count");
      p.have.push_back(static_cast<std::uint32_t>(n));
    }
  }
  return p;
}

Result<void> check_upload_plan(const UploadPlan& plan, std::uint64_t size) {
  if (plan.part_size < kMinPartSize || plan.part_size > kMaxPartSize)
    return fail("bad upload plan: part size {} outside {}..={}", plan.part_size, kMinPartSize, kMaxPartSize);
  // Rounds up without adding to size first, which could overflow. 25 bytes in parts of 10 need 3
  // parts, and 20 bytes need 2. A size of 0 expects 0 parts and is refused even if the plan
  // agrees.
  std::uint64_t expected = size / plan.part_size + (size % plan.part_size ? 1 : 0);
  if (expected == 0 || plan.part_count != expected)
    return fail("bad upload plan: {} parts of {} B do not tile {} B (expected {})", plan.part_count, plan.part_size, size,
                expected);
  return {};
}

PositionalFile::~PositionalFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Makes one successful read, which may return fewer bytes than asked, and 0 at end of file, so
// callers needing a full buffer must loop. pread leaves the descriptor's own position alone, so
// concurrent calls do not disturb each other.
Result<std::size_t> PositionalFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  while (true) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("{}", std::strerror(errno));
  }
}

// Continues after short writes: if 60 of 100 bytes go out, the next call sends 40 at offset + 60.
// On failure the bytes already written stay in the file.
Result<void> PositionalFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) const {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", std::strerror(errno));
    }
    // Without this a zero return would leave data unchanged and loop forever.
    if (n == 0) return fail("write returned 0 bytes");
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// A shorter length cuts the file, and a longer one extends it with zero bytes.
Result<void> PositionalFile::set_len(std::uint64_t length) const {
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail("{}", std::strerror(errno));
  }
  return {};
}

Result<void> PositionalFile::sync_all() const {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail("{}", std::strerror(errno));
  }
  return {};
}

Result<void> PositionalFile::sync_data() const {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return fail("{}", std::strerror(errno));
  }
  return {};
}

// Takes over fd: the PositionalFile destructor closes it when the last shared owner goes, so the
// caller must not close it.
SharedFile shared_file_new(int fd, std::string path_text) {
  return SharedFile{std::make_shared<PositionalFile>(fd), std::make_shared<const std::string>(std::move(path_text))};
}

// The four listed kinds keep their plain message, so a failed connection does not read as a lost
// sign-in. The default covers every other kind, including any added later.
CloudError token_error(const Error& e) {
  switch (e.kind) {
    case ErrorKind::kUnreachable:
    case ErrorKind::kClosed:
    case ErrorKind::kNoAnswer:
    case ErrorKind::kTimedOut:
      return CloudError::other(e.message);
    default:
      return CloudError::not_signed_in(e.message);
  }
}

}  // namespace kavri::cloud
