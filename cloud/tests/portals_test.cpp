// Portal and package records: the ordered bodies byte for byte, the decoders' defaults and
// refusals, and which package folders a deletion may touch.
#include <gtest/gtest.h>

#include <kavri/cloud/portals.hpp>
#include <kavri/core/strict_json.hpp>

namespace kavri::cloud {
namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
// used in a function that returns one. On unreadable text the test is already marked failed and a
// null Json goes back, so a later EXPECT_FALSE on a decoder can't hide a typo in the sample.
Json parse(std::string_view text) {
  auto v = core::parse_strict_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(PortalBodies, DeclaredOrderNoNulls) {
  // Whole strings are compared, so member order, spacing and left-out members all count. The unset
  // fields must be absent, not written as null.
  EXPECT_EQ(new_portal_body(NewPortal{.name = "Team", .require_email = true}), R"({"name":"Team","requireEmail":true})");
  // Zero and false are set values here, so maxDailyBytes and requireEmail must still be written.
  // The quotes and the newline must come out escaped, while é stays as its raw UTF-8 bytes c3 a9.
  NewPortal all{.name = "A \"q\"",
                .dest_path = "Requests/A",
                .message = "hé\n",
                .require_email = false,
                .password = "pw",
                .max_package_bytes = 1610612736,
                .max_daily_bytes = 0,
                .notify_emails = "a@x, b@y",
                .expires_secs = 604800};
  // A hex escape takes in every hex digit after it. The backslash behind \xa9 ends it here; a
  // letter such as a or b in that place would be swallowed.
  EXPECT_EQ(new_portal_body(all),
            "{\"name\":\"A \\\"q\\\"\",\"destPath\":\"Requests/A\",\"message\":\"h\xc3\xa9\\n\",\"requireEmail\":false,"
            "\"password\":\"pw\",\"maxPackageBytes\":1610612736,\"maxDailyBytes\":0,\"notifyEmails\":\"a@x, b@y\","
            "\"expiresSecs\":604800}");

  EXPECT_EQ(portal_patch_body(PortalPatch{}), "{}");
  // Whether a field is set decides if it is written, not whether its value is truthy: expiresSecs
  // 0 stays in the body.
  EXPECT_EQ(portal_patch_body(PortalPatch{.name = "Team", .expires_secs = 0}), R"({"name":"Team","expiresSecs":0})");
  EXPECT_EQ(portal_patch_body(PortalPatch{.enabled = false}), R"({"enabled":false})");
  EXPECT_EQ(portal_patch_body(PortalPatch{.dest_path = "x", .password = "", .max_daily_bytes = 0, .enabled = true}),
            R"({"destPath":"x","password":"","maxDailyBytes":0,"enabled":true})");
  EXPECT_TRUE(PortalPatch{}.empty());
  // empty() asks whether any field is set, so a message set to an empty string still makes a patch
  // worth sending.
  EXPECT_FALSE(PortalPatch{.message = ""}.empty());
}

TEST(PortalDecode, DefaultsAndRefusals) {
  // Beyond the four text members only a null expiresAt is given, so the checks below read the
  // defaults. require_email and enabled start as true, which a zero-initialised struct would get
  // wrong.
  auto p = decode_portal(parse(R"({"token":"t","url":"https://u","name":"n","destPath":"d","expiresAt":null})"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->require_email);
  EXPECT_TRUE(p->enabled);
  EXPECT_FALSE(p->revoked);
  EXPECT_FALSE(p->has_password);
  EXPECT_EQ(p->message, "");
  EXPECT_EQ(p->notify_emails, "");
  EXPECT_FALSE(p->expires_at);

  // Types are not coerced: 3.0 is refused as a count although it is whole, 1 is no boolean and "5"
  // is no number.
  const char* bad[] = {
      R"({"url":"u","name":"n","destPath":"d"})",                          // no token
      R"({"token":"t","name":"n","destPath":"d"})",                        // no url
      R"({"token":"t","url":"u","name":"n","destPath":"d","message":null})",  // null only for expiresAt
      R"({"token":"t","url":"u","name":"n","destPath":"d","packages":3.0})",
      R"({"token":"t","url":"u","name":"n","destPath":"d","bytes":-1})",
      R"({"token":"t","url":"u","name":"n","destPath":"d","enabled":1})",
      R"({"token":"t","url":"u","name":"n","destPath":"d","createdAt":"5"})",
  };
  for (const char* b : bad) EXPECT_FALSE(decode_portal(parse(b))) << b;
  // A member named twice is refused by the reader itself.
  EXPECT_FALSE(core::parse_strict_json(R"({"token":"t","token":"u"})"));
  // The array form gives the members by position.
  auto arr = decode_portal(parse(R"(["t","https://u","n","m","d",false])"));
  // In the array, message is fourth and destPath fifth, the reverse of the request bodies. The
  // sixth value, false, overrides the default of true, and members after it may be left out.
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->message, "m");
  EXPECT_FALSE(arr->require_email);

  // The second element lacks url, name and destPath, and that refuses the list instead of
  // shortening it.
  auto list = decode_portals(parse(R"({"portals":[{"token":"a","url":"u","name":"n","destPath":""},{"token":"b"}]})"));
  EXPECT_FALSE(list);
}

TEST(PackageDecode, StatusAndPoll) {
  // Status text is matched exactly, case included. Text that matches nothing, even an empty
  // string, decodes to Unknown instead of failing the package.
  const struct {
    const char* status;
    PackageStatus want;
  } cases[] = {{"uploading", PackageStatus::Uploading}, {"complete", PackageStatus::Complete},
               {"abandoned", PackageStatus::Abandoned}, {"paused", PackageStatus::Unknown},
               {"Complete", PackageStatus::Unknown},   {"", PackageStatus::Unknown}};
  for (const auto& c : cases) {
    Json v = {{"id", "k"}, {"portalToken", "p"}, {"status", c.status}};
    auto p = decode_package(v);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->status, c.want) << c.status;
    EXPECT_EQ(p->files, 0u);
    EXPECT_FALSE(p->completed_at);
    EXPECT_FALSE(p->sender_name);
  }
  // A missing or null status is refused, unlike unfamiliar text, which gives Unknown.
  EXPECT_FALSE(decode_package(parse(R"({"id":"k","portalToken":"p"})")));
  EXPECT_FALSE(decode_package(parse(R"({"id":"k","portalToken":"p","status":null})")));
  EXPECT_FALSE(decode_package(parse(R"({"id":"k","portalToken":"p","status":"complete","files":2.5})")));
  // Null is accepted for senderName, though not for status.
  EXPECT_TRUE(decode_package(parse(R"({"id":"k","portalToken":"p","status":"complete","senderName":null})")));

  // A now of 0 is a real value and must not be taken for a missing one; both members are required,
  // even when there are no packages.
  auto empty = decode_packages_since(parse(R"({"packages":[],"now":0})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->packages.empty());
  EXPECT_EQ(empty->now, 0);
  EXPECT_FALSE(decode_packages_since(parse(R"({"packages":[]})")));
  EXPECT_FALSE(decode_packages_since(parse(R"({"now":5})")));
  // One bad element fails the whole poll.
  EXPECT_FALSE(decode_packages_since(
      parse(R"({"packages":[{"id":"a","portalToken":"p","status":"complete"},{"id":"b","portalToken":"p"}],"now":1})")));

  EXPECT_FALSE(decode_portal_created(parse(R"({"token":"t"})")));
  // Members the decoder doesn't know are ignored.
  auto ok = decode_portal_created(parse(R"({"token":"t","url":"u","extra":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "u");
}

TEST(PackageFolder, OnlyStrictlyBelowTheDestination) {
  const struct {
    const char* path;
    const char* dest;
    // The expected text is the cleaned path, without outer or doubled slashes; nullopt means the
    // folder must not be deleted. Dot components refuse the pair in either argument instead of
    // being resolved, so even Requests/Team/./x is turned down.
    std::optional<std::string> want;
  } cases[] = {
      {"Requests/Team/pkg-1", "Requests/Team", "Requests/Team/pkg-1"},
      {"/Requests/Team/pkg-1/", "Requests/Team/", "Requests/Team/pkg-1"},
      {"Requests//Team/a/b", "/Requests/Team", "Requests/Team/a/b"},
      {"Requests/Team", "Requests/Team", std::nullopt},      // the destination itself
      {"Requests/Team/", "Requests/Team", std::nullopt},
      {"Requests/Teamwork/x", "Requests/Team", std::nullopt},  // a sibling that shares the prefix
      {"Requests", "Requests/Team", std::nullopt},           // above it
      {"Other/x", "Requests/Team", std::nullopt},
      {"/", "Requests/Team", std::nullopt},
      {"/", "", std::nullopt},                               // the storage root
      {"", "", std::nullopt},
      {"..", "", std::nullopt},
      {"Requests/Team/../../etc", "Requests/Team", std::nullopt},
      {"Requests/Team/./x", "Requests/Team", std::nullopt},
      {"x/y", "", "x/y"},                                    // a destination at the root
      {"x", "/", "x"},
      {"Requests/Team/x", "Requests/../Team", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deletable_package_folder(c.path, c.dest), c.want) << c.path << " in " << c.dest;
}

}  // namespace
}  // namespace kavri::cloud
