// The editor's form check per kind of storage, and the conversion to and from a Profile.
#include <gtest/gtest.h>

#include "s3_tab/integration_form.hpp"

namespace kavri::gui {
namespace {

// Checks the editor's form rules and its conversion to and from a Profile. The helper here fills
// in a form that is complete for an S3 provider, and the tests change just the fields they are
// about. Validation answers with an empty optional or one message to show. The last two tests turn
// a form into a Profile and a Profile into a form, with editing_id carrying the identity between
// them.
IntegrationForm form(const char* provider) {
  IntegrationForm f;
  f.name = "Backups";
  f.provider_id = provider;
  f.bucket = "b";
  f.access_key = "AK";
  f.secret = "s";
  f.secret_edited = true;
  return f;
}

TEST(IntegrationForm, ValidateInOrderPerKind) {
  // An empty optional stands for a form without complaint.
  const std::optional<std::string> ok;
  struct Case {
    const char* what;
    IntegrationForm f;
    std::optional<std::string> want;
  };
  // Takes the form by value and returns the changed copy. The change parameter is generic because
  // each lambda has a type of its own.
  auto with = [](IntegrationForm f, auto change) {
    change(f);
    return f;
  };
  // A row starts from the complete form, so its message can be traced to the fields it changes. A
  // name of two blanks counts as missing, as does a bucket of one.
  const Case cases[] = {
      {"complete S3", form("amazon-s3"), ok},
      {"blank name", with(form("amazon-s3"), [](auto& f) { f.name = "  "; }), "Give the integration a name."},
      {"unknown provider", form("nope"), "Pick a provider."},
      {"no bucket", with(form("amazon-s3"), [](auto& f) { f.bucket = " "; }), "A bucket name is required."},
      {"MinIO without endpoint", form("minio"), "This provider needs an endpoint URL."},
      {"http without opt-in", with(form("minio"), [](auto& f) { f.endpoint = " http://127.0.0.1:9000"; }),
       "Enable “Allow http://” to use an unencrypted endpoint."},
      {"http with opt-in", with(form("minio"), [](auto& f) {
         f.endpoint = "http://127.0.0.1:9000";
         f.allow_http = true;
       }),
       ok},
      {"S3 without access key", with(form("amazon-s3"), [](auto& f) { f.access_key = ""; }),
       "An access key is required for this provider."},
      {"Azure without account", with(form("azure-blob"), [](auto& f) { f.access_key = ""; }),
       "An access key is required for this provider."},
      {"S3 without secret", with(form("amazon-s3"), [](auto& f) { f.secret = ""; }),
       "A secret or credential is required for this provider."},
      {"typed and deleted secret", with(form("amazon-s3"), [](auto& f) { f.secret.clear(); }),
       "A secret or credential is required for this provider."},
      {"edited S3 keeps its secret", with(form("amazon-s3"), [](auto& f) {
         // A blank secret passes here because it was not edited and editing_id names an existing
         // integration. The row above leaves secret_edited true and sets no id, and is refused.
         f.secret.clear();
         f.secret_edited = false;
         f.editing_id = "s3-1-0";
       }),
       ok},
      {"GCS needs no access key", with(form("google-cloud"), [](auto& f) { f.access_key = ""; }), ok},
      {"GCS without JSON", with(form("google-cloud"), [](auto& f) { f.secret_edited = false; }),
       "A secret or credential is required for this provider."},
      {"local folder needs no secret", with(form("local-mount"), [](auto& f) {
         // A local folder needs neither key nor secret, but the next row shows that its bucket
         // field is still required.
         f.secret.clear();
         f.access_key.clear();
       }),
       ok},
      {"local folder without path", with(form("local-mount"), [](auto& f) { f.bucket.clear(); }),
       "A bucket name is required."},
      {"Drive without sign-in", with(form("google-drive"), [](auto& f) {
         // The bucket is blank too, yet the message is about signing in: Drive asks for no bucket,
         // as the next row confirms.
         f.secret.clear();
         f.bucket.clear();
       }),
       "Sign in with Google to create this integration."},
      {"Drive signed in, no bucket", with(form("google-drive"), [](auto& f) { f.bucket.clear(); }), ok},
      {"Drive edited", with(form("google-drive"), [](auto& f) {
         // The secret text is still "s" here, but text without the edited flag is not enough for a
         // new form, as "GCS without JSON" shows. It is the editing_id that lets this one pass.
         f.secret_edited = false;
         f.editing_id = "x";
       }),
       ok},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_integration_form(c.f), c.want) << c.what;
}

TEST(IntegrationForm, ProfileFromFormTrimsBlanksThenSlashes) {
  IntegrationForm f = form("minio");
  f.name = "  Backups ";
  f.endpoint = " https://s3.local:9000 ";
  f.region = " eu-1 ";
  f.bucket = " photos ";
  f.access_key = " AK ";
  // Blanks go first, giving "//team/a/b//", then the outer slashes, giving "team/a/b"; the inner
  // ones stay. In the other order the blanks would shield the slashes.
  f.prefix = "  //team/a/b// ";
  // allow_http stays off, so the check below would notice the flags being mixed up.
  f.path_style = f.checksum = true;
  Profile p = profile_from_form(f);
  EXPECT_TRUE(p.id.starts_with("s3-"));
  EXPECT_EQ(p.name, "Backups");
  EXPECT_EQ(p.endpoint, "https://s3.local:9000");
  EXPECT_EQ(p.region, "eu-1");
  EXPECT_EQ(p.bucket, "photos");
  EXPECT_EQ(p.access_key, "AK");
  EXPECT_EQ(p.prefix, "team/a/b");
  EXPECT_TRUE(p.path_style && p.checksum && !p.allow_http);
  // Trimming leaves "///", and stripping that leaves an empty prefix.
  f.prefix = " /// ";
  EXPECT_EQ(profile_from_form(f).prefix, "");

  // Saving an edited integration twice keeps its id; a new one gets a fresh id each time.
  EXPECT_NE(profile_from_form(f).id, profile_from_form(f).id);
  f.editing_id = "s3-5-5";
  EXPECT_EQ(profile_from_form(f).id, "s3-5-5");
  EXPECT_EQ(profile_from_form(f).id, "s3-5-5");

  IntegrationForm d = form("google-drive");
  // A typed bucket is ignored for Drive and a fixed label takes its place, while access_key is
  // carried over.
  d.bucket = "whatever";
  d.access_key = "me@example.com";
  EXPECT_EQ(profile_from_form(d).bucket, "Google Drive");
  EXPECT_EQ(profile_from_form(d).access_key, "me@example.com");
}

TEST(IntegrationForm, FormFromProfileStartsWithoutTheSecret) {
  Profile p = new_profile("N", "azure-blob");
  p.endpoint = "e";
  p.region = "r";
  p.bucket = "c";
  p.access_key = "acct";
  p.prefix = "x";
  p.allow_http = true;
  IntegrationForm f = form_from_profile(p);
  EXPECT_EQ(f.editing_id, p.id);
  EXPECT_EQ(f.name, "N");
  EXPECT_EQ(f.bucket, "c");
  EXPECT_EQ(f.access_key, "acct");
  // The secret starts blank and unedited. Together with the filled editing_id this is the state
  // that validation accepts as keeping the stored secret.
  EXPECT_TRUE(f.secret.empty());
  EXPECT_FALSE(f.secret_edited || f.dirty || f.probe_busy || f.signin_busy);
  EXPECT_TRUE(f.focus_name);
  EXPECT_EQ(f.probe_status, 2);
  EXPECT_TRUE(f.allow_http);
  // The way back gives the same id because the form carries it in editing_id; a form without one
  // would get a fresh id.
  Profile back = profile_from_form(f);
  EXPECT_EQ(back.id, p.id);
  EXPECT_EQ(back.prefix, "x");
}

}  // namespace
}  // namespace kavri::gui
