#include "kavri/s3/providers.hpp"

#include <gtest/gtest.h>

namespace kavri::s3 {
namespace {

TEST(Providers, LookupIsExact) {
  ASSERT_NE(provider_by_id("amazon-s3"), nullptr);
  EXPECT_EQ(provider_by_id("amazon-s3")->label, "Amazon S3");
  for (auto id : {"Amazon-S3", " amazon-s3", "amazon-s3 ", "amazon", ""}) EXPECT_EQ(provider_by_id(id), nullptr) << id;
}

TEST(Providers, TableShape) {
  auto rows = providers();
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows[0].id, "amazon-s3");
  EXPECT_EQ(rows[15].id, "box");
  int offered = 0;
  for (auto& r : rows) {
    offered += r.offered;
    EXPECT_EQ(r.kind == BackendKind::Other, !r.offered) << r.id;
    EXPECT_EQ(r.color.size(), 7u);
    if (r.endpoint_template) {
      EXPECT_TRUE(r.endpoint_template->starts_with("https://")) << r.id;
    }
  }
  EXPECT_EQ(offered, 13);
  EXPECT_EQ(provider_by_id("google-drive")->kind, BackendKind::GoogleDrive);
  EXPECT_TRUE(provider_by_id("minio")->path_style_default);
  EXPECT_TRUE(provider_by_id("minio")->endpoint_required);
}

TEST(Providers, TemplatesTakeTheRegion) {
  auto w = expand_endpoint_template(provider_by_id("wasabi")->endpoint_template, "eu-central-1");
  EXPECT_EQ(w, "https://s3.eu-central-1.wasabisys.com");
  auto storj = provider_by_id("storj")->endpoint_template;
  EXPECT_EQ(expand_endpoint_template(storj, "x"), expand_endpoint_template(storj, "y"));
  EXPECT_EQ(expand_endpoint_template(provider_by_id("minio")->endpoint_template, "x"), "");
  EXPECT_EQ(expand_endpoint_template(std::string_view("https://{region}.a/{region}"), ""), "https://.a/");
  EXPECT_EQ(kind_name(BackendKind::AzureBlob), "AzureBlob");
}

}  // namespace
}  // namespace kavri::s3
