// The fixed table of storage providers: how each is reached and how the integration form
// treats it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavri::s3 {

enum class BackendKind : std::uint8_t { S3 = 0, AzureBlob = 1, Gcs = 2, LocalMount = 3, GoogleDrive = 4, Other = 5 };

// "S3", "AzureBlob", "Gcs", "LocalMount", "GoogleDrive", "Other".
std::string_view kind_name(BackendKind k);

struct ProviderPreset {
  std::optional<std::string_view> endpoint_template;  // may hold "{region}"
  std::string_view id;
  std::string_view label;
  std::string_view color;
  BackendKind kind;
  bool offered;
  bool path_style_default;
  bool endpoint_required;
  bool region_used;
};

// The sixteen rows, in picker order.
std::span<const ProviderPreset> providers();
const ProviderPreset* provider_by_id(std::string_view id);
std::string expand_endpoint_template(std::optional<std::string_view> tmpl, std::string_view region);

}  // namespace kavri::s3
