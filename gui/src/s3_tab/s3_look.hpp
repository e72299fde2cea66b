// What the storage page's widgets show, as plain values: the provider's label, brand colour and
// icon, the bucket label of a kind, the rows of the connection summary, the editor's rows per
// kind of storage and the path bar's crumbs. The draw code only draws these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavri/s3/providers.hpp>

#include "s3_tab/integration_form.hpp"
#include "s3_tab/profiles.hpp"

namespace kavri::gui {

struct BrandRgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const BrandRgb&) const = default;
};
inline constexpr BrandRgb kUnknownBrand{107, 114, 128};

// "#rrggbb" (one leading "#" skipped, either letter case; more than six digits use the first
// six); anything else is the unknown provider's grey.
BrandRgb parse_brand_colour(std::string_view text);

struct ProviderLook {
  std::string label;  // "S3" for an unknown id
  BrandRgb colour;
  s3::BackendKind kind = s3::BackendKind::S3;  // an unknown id is drawn as S3-compatible
};
ProviderLook provider_look(std::string_view provider_id);
// A provider row's name in the user's language: brand names as they are, the rows that name a
// kind of storage ("Other S3-compatible", the local folder) in words.
std::string provider_label(const s3::ProviderPreset& p);

// "Bucket", "Container", "Folder path" or "Drive", in the user's language.
std::string bucket_label(s3::BackendKind kind);

// The kind icon of a provider badge: points relative to the badge centre, in points.
struct IconShape {
  enum class Type { Polyline, ClosedPolyline, Line, Circle, RoundedRect } type = Type::Polyline;
  std::vector<std::pair<float, float>> points;  // Circle: the centre; RoundedRect: two corners
  float radius = 0;                              // Circle's radius, RoundedRect's rounding
};
std::vector<IconShape> kind_icon(s3::BackendKind kind);

// push_info_row: the value trimmed; an empty one adds nothing.
using InfoRows = std::vector<std::pair<std::string, std::string>>;
void push_info_row(InfoRows& rows, std::string_view label, std::string_view value);
// The "Not connected" card's rows: endpoint, bucket (by its kind's label), region, prefix.
InfoRows connection_summary_rows(const Profile& p);

// Flags of the editor derived from the chosen provider (an unknown id takes the "unknown"
// values: endpoint required, region used, credentials with an access key).
struct EditorFlags {
  bool known = false;
  s3::BackendKind kind = s3::BackendKind::S3;
  bool is_drive = false;
  bool endpoint_required = true;
  bool region_used = true;
  bool has_credentials = true;
  bool has_access_key = true;
};
EditorFlags editor_flags(std::string_view provider_id);

enum class EditorRow : std::uint8_t { Name, Provider, Endpoint, Region, DriveAccount, Bucket, Prefix, AccessKey, Secret, Options };
struct EditorRowSpec {
  EditorRow row;
  std::string label;  // with " *" when required
  bool required = false;
  // Set when the row's value is not used with the other settings of the form (the Azure
  // emulator ignores the endpoint and credentials): the row is drawn disabled with this reason.
  std::optional<std::string> unused_reason;
};
// The form's rows for its provider, in order, with their labels.
std::vector<EditorRowSpec> editor_rows(const IntegrationForm& form);
// The labels of a kind's access-key and secret rows, in the user's language.
std::string access_key_label(s3::BackendKind kind);
std::string secret_label(s3::BackendKind kind);
// Whether the form is an Azure integration on the local emulator ("Allow http://" on): the
// emulator's own address and account are used, not the endpoint and credentials typed.
bool uses_azure_emulator(const IntegrationForm& form);

// The path bar's folder levels of a prefix: each level's name and, for all but the last, the
// folder it opens (the levels up to it, each followed by "/").
struct Crumb {
  std::string name;
  std::optional<std::string> target;
};
std::vector<Crumb> path_crumbs(std::string_view prefix);

// Whether a Google account counts as connected in the editor.
bool drive_account_connected(const IntegrationForm& form);

}  // namespace kavri::gui
