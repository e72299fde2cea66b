// The error of every cloud call, its display texts, and the small checks that every call
// shares: byte-count texts, the status at the head of an error text, URL encoding of paths
// and path segments, the busy-retry window, the declared length of an archive download, the
// temporary name of a download, the multipart upload plan, and the positioned file handle
// that parallel part tasks share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <kavri/http/http.hpp>
#include <kavri/runtime/result.hpp>

namespace kavri::cloud {

struct NotSignedIn {
  std::string text;
  bool operator==(const NotSignedIn&) const = default;
};
struct StorageQuota {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  bool operator==(const StorageQuota&) const = default;
};
struct MonthlyLimit {
  std::string kind;
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  bool operator==(const MonthlyLimit&) const = default;
};
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};

// Four variants, in this order. Users see its display text (cloud_error_fmt).
struct CloudError {
  std::variant<NotSignedIn, StorageQuota, MonthlyLimit, Other> value;

  static CloudError not_signed_in(std::string text) { return {NotSignedIn{std::move(text)}}; }
  static CloudError storage_quota(std::uint64_t used, std::uint64_t limit) { return {StorageQuota{used, limit}}; }
  static CloudError monthly_limit(std::string kind, std::uint64_t used, std::uint64_t limit) {
    return {MonthlyLimit{std::move(kind), used, limit}};
  }
  static CloudError other(std::string text) { return {Other{std::move(text)}}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  std::string text() const;  // the display text
  bool operator==(const CloudError&) const = default;
};

template <class T = void>
using CloudResult = std::expected<T, CloudError>;

[[nodiscard]] inline std::unexpected<CloudError> cloud_fail(CloudError e) { return std::unexpected(std::move(e)); }
[[nodiscard]] inline std::unexpected<CloudError> cloud_fail_other(std::string text) {
  return std::unexpected(CloudError::other(std::move(text)));
}

// Why no token could be had, as the cloud calls report it: a sign-in refresh that failed
// because the identity provider (or the network on the way) could not be reached is an Other
// with the refresh's text, to be tried again; anything else (no stored sign-in, a refresh
// token the provider refused) is NotSignedIn.
CloudError token_error(const Error& e);

// "not signed in: {}", "storage quota exceeded ({} of {} used)", "monthly {} limit exceeded
// ({} of {})", or an Other's text alone.
std::string cloud_error_fmt(const CloudError& e);

// 1023 B, 1.5 KB, 5.0 GB: steps of 1024, one decimal.
std::string cloud_size_text(std::uint64_t bytes);

// The HTTP status at the head of an Other error's text ("409: exists" gives 409), when it
// lies in 100..599; none for the other variants and for texts without one.
std::optional<std::uint16_t> cloud_error_http_status(const CloudError& e);

// A cloud path for a "path=" query value: ASCII letters, digits and - . / _ ~ stay, every
// other byte becomes %XX (upper-case hex); the "/" separators stay visible.
std::string cloud_path_encode(std::string_view text);
// An id or token that fills one URL path segment: the same, except that "/" becomes %2F too,
// so a service-supplied value can never reach another endpoint.
std::string cloud_segment_encode(std::string_view text);

// KAVRI_CLOUD_BUSY_RETRY_SECS as whole seconds (an optional leading "+"; 0 allowed); 120 when
// unset, not UTF-8, empty or not a number.
std::uint64_t busy_retry_window();
// The same rule on a given value (none: the variable is unset).
std::uint64_t busy_retry_window_from(std::optional<std::string_view> value);

// The declared length of an archive reply: its "x-kavri-total" header.
CloudResult<std::uint64_t> zip_total_length(const http::Headers& headers);
inline constexpr const char* kNoZipTotal = "download zip: the server sent no X-Kavri-Total";

// The temporary file a download writes before it is moved into place: the destination's
// name (or "archive.zip" when it has no plain name) with ".partial" appended.
std::filesystem::path partial_download_path(const std::filesystem::path& destination);

// The plan that "/upload/init" and "/upload/status" return for a multipart upload.
struct UploadPlan {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  std::vector<std::uint32_t> have;
  bool operator==(const UploadPlan&) const = default;
};
inline constexpr std::uint64_t kMinPartSize = 1'048'576;
inline constexpr std::uint64_t kMaxPartSize = 67'108'864;
// Reads a plan from a decoded reply (object or positional array form); the text names the
// missing or mistyped member.
Result<UploadPlan> decode_upload_plan(const nlohmann::json& value);
// The plan's part size within 1 MiB..64 MiB, and its parts tiling a file of `size` bytes.
Result<void> check_upload_plan(const UploadPlan& plan, std::uint64_t size);

// One open local file shared by the part tasks of a transfer: every operation names its own
// offset, so no file position is shared and no lock is needed. The descriptor closes with
// the last holder.
class PositionalFile {
 public:
  explicit PositionalFile(int fd) : fd_(fd) {}
  ~PositionalFile();
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;

  int fd() const { return fd_; }
  // Reads up to out.size() bytes at `offset`; 0 at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Writes all of `data` at `offset`.
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) const;
  Result<void> set_len(std::uint64_t length) const;
  Result<void> sync_all() const;
  Result<void> sync_data() const;

 private:
  int fd_;
};

struct SharedFile {
  std::shared_ptr<PositionalFile> file;
  std::shared_ptr<const std::string> path;
};
// Takes ownership of `fd`.
SharedFile shared_file_new(int fd, std::string path_text);

}  // namespace kavri::cloud
