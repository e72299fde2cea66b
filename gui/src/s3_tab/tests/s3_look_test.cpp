// What the page's widgets show as plain values: brand colours, provider looks, the editor's rows
// per kind of storage, the summary rows and the path bar's crumbs.
#include <gtest/gtest.h>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "s3_tab/s3_look.hpp"

namespace kavri::gui {
namespace {

TEST(S3Look, BrandColourTexts) {
  struct Case {
    const char* text;
    BrandRgb want;
  } cases[] = {
      {"#ff9900", {255, 153, 0}},   {"FF9900", {255, 153, 0}},     {"#0078D4ee", {0, 120, 212}},
      {"#0078d", kUnknownBrand},    {"#zz0000", kUnknownBrand},    {"", kUnknownBrand},
      {"##ff9900", kUnknownBrand},  {"#12 456", kUnknownBrand},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_brand_colour(c.text), c.want) << c.text;
}

TEST(S3Look, UnknownProvidersLookLikeAnS3Bucket) {
  const ProviderLook u = provider_look("no-such");
  EXPECT_EQ(u.label, "S3");
  EXPECT_EQ(u.colour, kUnknownBrand);
  EXPECT_EQ(u.kind, s3::BackendKind::S3);
  const ProviderLook a = provider_look("azure-blob");
  EXPECT_EQ(a.label, "Azure Blob Storage");
  EXPECT_EQ(a.colour, (BrandRgb{0, 0x78, 0xd4}));
  EXPECT_EQ(bucket_label(a.kind), "Container");
  EXPECT_EQ(bucket_label(s3::BackendKind::GoogleDrive), "Drive");
  EXPECT_EQ(bucket_label(s3::BackendKind::LocalMount), "Folder path");
  EXPECT_EQ(kind_icon(s3::BackendKind::Other).size(), kind_icon(s3::BackendKind::GoogleDrive).size());
}

std::vector<std::string> labels(const IntegrationForm& f) {
  std::vector<std::string> out;
  for (const auto& r : editor_rows(f)) out.push_back(r.label);
  return out;
}

TEST(S3Look, EditorRowsPerKind) {
  resolve_ui_language("en");
  using V = std::vector<std::string>;
  IntegrationForm f;
  f.provider_id = "amazon-s3";
  EXPECT_EQ(labels(f), (V{"Name *", "Provider *", "Endpoint", "Region", "Bucket *", "Prefix", "Access key *",
                          "Secret key *", "Options"}));
  f.provider_id = "minio";  // requires an endpoint, uses no region
  EXPECT_EQ(labels(f), (V{"Name *", "Provider *", "Endpoint *", "Bucket *", "Prefix", "Access key *", "Secret key *",
                          "Options"}));
  f.editing_id = "s3-1-1";  // an edited one keeps its secret: not required
  EXPECT_EQ(labels(f).at(6), "Secret key");
  f.editing_id.reset();
  f.provider_id = "azure-blob";
  EXPECT_EQ(labels(f), (V{"Name *", "Provider *", "Endpoint", "Container *", "Prefix", "Account name *",
                          "Account key *", "Options"}));
  f.provider_id = "google-cloud";
  EXPECT_EQ(labels(f), (V{"Name *", "Provider *", "Endpoint", "Bucket *", "Prefix", "Service account JSON *", "Options"}));
  f.provider_id = "local-mount";
  // A local folder has no endpoint to give.
  EXPECT_EQ(labels(f), (V{"Name *", "Provider *", "Folder path *", "Prefix"}));
  f.provider_id = "google-drive";
  EXPECT_EQ(labels(f), (V{"Name *", "Provider *", "Google account *", "Prefix"}));
  f.editing_id = "s3-1-1";
  EXPECT_EQ(labels(f), (V{"Name *", "Provider *", "Google account", "Prefix"}));
  f.provider_id = "no-such";  // unknown: endpoint required, region, credentials with a key
  f.editing_id.reset();
  EXPECT_EQ(labels(f), (V{"Name *", "Provider *", "Endpoint *", "Region", "Bucket *", "Prefix", "Access key *",
                          "Secret key *", "Options"}));
}

// With "Allow http://" an Azure integration uses the local emulator's own address and account:
// the endpoint and credential rows are shown unused (not required, with the reason), and the
// form needs nothing in them.
TEST(S3Look, TheAzureEmulatorShowsItsUnusedRowsAndNeedsNothingInThem) {
  resolve_ui_language("en");
  IntegrationForm f;
  f.name = "Local";
  f.provider_id = "azure-blob";
  f.bucket = "box";
  f.allow_http = true;
  std::vector<std::string> unused;
  for (const auto& r : editor_rows(f)) {
    if (r.unused_reason) unused.push_back(r.label);
  }
  EXPECT_EQ(unused, (std::vector<std::string>{"Endpoint", "Account name", "Account key"}));
  EXPECT_EQ(validate_integration_form(f), std::nullopt);
  f.allow_http = false;
  for (const auto& r : editor_rows(f)) EXPECT_FALSE(r.unused_reason) << r.label;
  EXPECT_TRUE(validate_integration_form(f).has_value());
  // S3 with http:// allowed is a real endpoint: nothing is unused.
  f.provider_id = "minio";
  f.allow_http = true;
  for (const auto& r : editor_rows(f)) EXPECT_FALSE(r.unused_reason) << r.label;
}

// The editor's labels and the storage-kind provider rows are words of the user's language;
// brand names stay.
TEST(S3Look, LabelsAndKindProviderNamesAreInTheUsersLanguage) {
  struct Case {
    const char* lang;
    const char* access;
    const char* secret;
    const char* other;
  };
  for (const Case& c : {Case{"de", "Zugriffsschlüssel *", "Geheimer Schlüssel *", "Anderer S3-kompatibler Dienst"},
                        Case{"pl", "Klucz dostępu *", "Klucz tajny *", "Inna usługa zgodna z S3"}}) {
    resolve_ui_language(c.lang);
    IntegrationForm f;
    f.provider_id = "amazon-s3";
    const auto l = labels(f);
    EXPECT_NE(std::find(l.begin(), l.end(), c.access), l.end()) << c.lang;
    EXPECT_NE(std::find(l.begin(), l.end(), c.secret), l.end()) << c.lang;
    EXPECT_EQ(provider_look("other-s3").label, c.other);
    EXPECT_EQ(provider_look("amazon-s3").label, "Amazon S3");
  }
  resolve_ui_language("en");
}

TEST(S3Look, SummaryRowsSkipBlankValues) {
  resolve_ui_language("en");
  Profile p = new_profile("Drive", "google-drive");
  p.bucket = "Google Drive";
  p.region = "  \t";
  auto rows = connection_summary_rows(p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Drive", "Google Drive"}));
  Profile q = new_profile("Box", "other-s3");
  q.endpoint = " https://s3.local:9000 ";
  q.prefix = "a/b";
  rows = connection_summary_rows(q);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, "https://s3.local:9000");
  EXPECT_EQ(rows[1].first, "Prefix");
  EXPECT_TRUE(connection_summary_rows(new_profile("x", "amazon-s3")).empty());
}

TEST(S3Look, PathCrumbs) {
  EXPECT_TRUE(path_crumbs("").empty());
  EXPECT_TRUE(path_crumbs("///").empty());
  auto c = path_crumbs("a//b/");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "a");
  EXPECT_EQ(c[0].target, "a/");
  EXPECT_EQ(c[1].name, "b");
  EXPECT_FALSE(c[1].target);
  c = path_crumbs("a/b/c");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].target, "a/b/");
}

TEST(S3Look, DriveAccountCountsAsConnected) {
  IntegrationForm f;
  EXPECT_FALSE(drive_account_connected(f));
  f.secret_edited = true;
  EXPECT_FALSE(drive_account_connected(f));  // edited to nothing
  f.secret = "token";
  EXPECT_TRUE(drive_account_connected(f));
  IntegrationForm g;
  g.editing_id = "s3-1-1";
  EXPECT_TRUE(drive_account_connected(g));
}

}  // namespace
}  // namespace kavri::gui
