// The account's branding on the service (the brand name and logo that share-link and
// file-request pages show): its record, the calls behind it, and the four tasks that run
// them and report on the branding result channel, which the branding section drains on the
// GUI thread. Each task takes its own client copy and a sender, posts exactly one message
// and ends; a closed channel drops the message silently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::cloud {

// Every member may be missing and then takes the default below; others are ignored.
struct Branding {
  std::optional<std::uint64_t> logo_bytes;  // `logoBytes`, integer or null
  std::optional<std::int64_t> updated_at;   // `updatedAt`, integer or null: compared for equality only
  std::string name;                         // `name`, string (null refused)
  std::optional<std::string> logo_mime;     // `logoMime`, string or null
  bool allowed = false;                     // `allowed`, boolean (null refused)
  bool has_logo = false;                    // `hasLogo`, boolean (null refused)
  bool operator==(const Branding&) const = default;
};

// The record from a decoded reply; the text is the reader's (callers add "bad response: ").
Result<Branding> decode_branding(const nlohmann::json& value);

// Logo uploads: exactly these types (after trimming white space, case-sensitive), at most
// this many bytes.
inline constexpr std::uint64_t kMaxLogoBytes = 524'288;
bool logo_type_allowed(std::string_view trimmed_mime);
// A text written as a quoted string with escapes: image/gif gives "image/gif" in quotes.
std::string quoted_text(std::string_view text);
// The refusal of a logo before anything is sent, or none when it may go.
std::optional<CloudError> check_logo(std::string_view trimmed_mime, std::uint64_t size);

// The result channel's messages, one per finished task, in this order.
struct BrandingLoaded {
  std::optional<std::string> logo;  // the downloaded image, as received
  CloudResult<Branding> branding;
};
struct BrandingNameSaved {
  CloudResult<Branding> branding;
};
struct BrandingLogoSaved {
  std::string bytes;  // the caller's bytes, always given back
  CloudResult<Branding> branding;
};
struct BrandingLogoRemoved {
  CloudResult<Branding> branding;
};
using BrandingMsg = std::variant<BrandingLoaded, BrandingNameSaved, BrandingLogoSaved, BrandingLogoRemoved>;
using BrandingSender = runtime::Sender<BrandingMsg>;

// GET {base}/branding; then, unless the record has no logo or both the stamp and its
// `updatedAt` are present and equal, GET {base}/branding/logo (read with the 512 KiB cap).
// Any failure of the logo download gives no logo and no error. Posts BrandingLoaded.
runtime::Task<void> fetch_branding(CloudClient client, std::optional<std::int64_t> logo_stamp, BrandingSender tx);
// PUT {base}/branding {"name": name}. Posts BrandingNameSaved.
runtime::Task<void> save_brand_name(CloudClient client, std::string name, BrandingSender tx);
// The type and size checks first (no token, no traffic for a refused logo), then PUT
// {base}/branding/logo with the bytes, Content-Type and "x-kavri-size". Posts BrandingLogoSaved.
runtime::Task<void> upload_brand_logo(CloudClient client, std::string bytes, std::string mime, BrandingSender tx);
// DELETE {base}/branding/logo. Posts BrandingLogoRemoved.
runtime::Task<void> remove_brand_logo(CloudClient client, BrandingSender tx);

// The calls alone, for the tasks above.
runtime::Task<CloudResult<Branding>> get_branding(const CloudClient& client);
// The logo's bytes, or none (404, a refusal, a failure, or a body above the cap).
runtime::Task<std::optional<std::string>> download_brand_logo(const CloudClient& client);
runtime::Task<CloudResult<Branding>> put_brand_name(const CloudClient& client, std::string name);
runtime::Task<CloudResult<Branding>> put_brand_logo(const CloudClient& client, const std::string& bytes,
                                                    std::string mime);
runtime::Task<CloudResult<Branding>> delete_brand_logo(const CloudClient& client);

}  // namespace kavri::cloud
