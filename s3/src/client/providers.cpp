/*
 * Holds the fixed list of storage providers and answers lookups on it. Each entry ties an id to a
 * backend kind and, for some providers, an endpoint template with a region placeholder. A caller
 * finds an entry by its id or walks the whole list, then passes the entry's template and a region
 * to the expansion to get an address. The table is constant, so these calls share no changing
 * state and need no order.
 */
#include "kavri/s3/providers.hpp"

#include <array>

namespace kavri::s3 {

namespace {

using K = BackendKind;

// Endpoint templates from each provider's published S3 endpoint naming.
constexpr std::array<ProviderPreset, 16> kTable{{
    {std::nullopt, "amazon-s3", "Amazon S3", "#ff9900", K::S3, true, false, false, true},
    {std::nullopt, "minio", "MinIO", "#c72e49", K::S3, true, true, true, false},
    {"https://s3.{region}.wasabisys.com", "wasabi", "Wasabi", "#01cd3e", K::S3, true, false, false, true},
    {"https://{region}.digitaloceanspaces.com", "digitalocean-spaces", "DigitalOcean Spaces", "#0080ff", K::S3, true, false, false, true},
    {"https://gateway.storjshare.io", "storj", "Storj", "#2683ff", K::S3, true, true, false, false},
    {"https://s3.{region}.lyvecloud.seagate.com", "lyve-cloud", "Lyve Cloud", "#00b2a9", K::S3, true, false, true, true},
    {"https://s3.{region}.cloud-object-storage.appdomain.cloud", "ibm-cos", "IBM Cloud Object Storage", "#0f62fe", K::S3, true, false, true, true},
    {std::nullopt, "qumulo-s3", "Qumulo S3", "#1f3a93", K::S3, true, true, true, false},
    {std::nullopt, "other-s3", "Other S3-compatible", "#6b7280", K::S3, true, true, true, false},
    {std::nullopt, "azure-blob", "Azure Blob Storage", "#0078d4", K::AzureBlob, true, false, false, false},
    {std::nullopt, "google-cloud", "Google Cloud Storage", "#4285f4", K::Gcs, true, false, false, false},
    {std::nullopt, "local-mount", "Desktop / mounted storage (NAS)", "#64748b", K::LocalMount, true, true, false, false},
    {std::nullopt, "google-drive", "Google Drive", "#1fa463", K::GoogleDrive, true, false, false, false},
    {std::nullopt, "dropbox", "Dropbox", "#0061ff", K::Other, false, false, false, false},
    {std::nullopt, "onedrive", "OneDrive / SharePoint", "#0364b8", K::Other, false, false, false, false},
    {std::nullopt, "box", "Box", "#0061d5", K::Other, false, false, false, false},
}};

}  // namespace

std::string_view kind_name(BackendKind k) {
  switch (k) {
    case K::S3: return "S3";
    case K::AzureBlob: return "AzureBlob";
    case K::Gcs: return "Gcs";
    case K::LocalMount: return "LocalMount";
    case K::GoogleDrive: return "GoogleDrive";
    case K::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default case, a compiler can still warn when a new kind is left out of the switch.
  return "Other";
}

std::span<const ProviderPreset> providers() { return kTable; }

// Scans the table for an exact, case-sensitive match. The pointer refers to static storage, so it
// stays valid and must not be freed; an unknown id gives null.
const ProviderPreset* provider_by_id(std::string_view id) {
  for (const auto& p : kTable)
    if (p.id == id) return &p;
  return nullptr;
}

std::string expand_endpoint_template(std::optional<std::string_view> tmpl, std::string_view region) {
  if (!tmpl) return {};
  std::string out(*tmpl);
  constexpr std::string_view kPh = "{region}";
  for (auto p = out.find(kPh); p != std::string::npos; p = out.find(kPh, p + region.size())) out.replace(p, kPh.size(), region);
  return out;
}

}  // namespace kavri::s3
