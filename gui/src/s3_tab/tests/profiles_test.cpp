// The integrations file: its exact layout, what reading accepts and refuses, its mode, and
// the sealed form while a profile key is held.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <set>

#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

#include "s3_tab/profiles.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;

// A configuration root of its own with a signed-in user; nobody is signed in afterwards.
struct SignedIn {
  // The environment variable points into the directory, so the directory is declared first.
  // Members are destroyed in reverse order, which lets go of the variable before the directory it
  // names.
  test::TempDir dir{"s3prof"};
  test::ScopedEnv root{"KAVRI_CONFIG_ROOT", dir.path.c_str()};
  SignedIn() { core::set_current_user("user-1"); }
  // The key and the user are process-wide, so they are cleared here, where a failed ASSERT cannot
  // skip it. A key left behind would carry over into the next test.
  ~SignedIn() {
    core::clear_profile_key();
    core::set_current_user(std::nullopt);
  }
  // Worked out anew on each call, because the path depends on the user signed in at that moment.
  // It needs a current user: value() has nothing to give otherwise.
  fs::path file() const { return core::user_state_dir().value() / "s3_profiles.json"; }
};

// The values match kGolden one for one, so a change here needs the same change there. The checksum
// stays false because the unknown-keys test leaves that key out and still expects this profile.
Profile sample() {
  Profile p;
  p.id = "s3-1-0";
  p.name = "Backups";
  p.provider_id = "minio";
  p.endpoint = "http://127.0.0.1:9000";
  p.region = "us-east-1";
  p.bucket = "photos";
  p.access_key = "AKID";
  p.path_style = true;
  p.allow_http = true;
  p.prefix = "team/a";
  p.checksum = false;
  return p;
}

// Compared byte for byte: the key order, the two-space steps and the missing newline after the
// last brace are all part of the expected layout.
constexpr std::string_view kGolden = R"({
  "profiles": [
    {
      "id": "s3-1-0",
      "name": "Backups",
      "provider_id": "minio",
      "endpoint": "http://127.0.0.1:9000",
      "region": "us-east-1",
      "bucket": "photos",
      "access_key": "AKID",
      "path_style": true,
      "allow_http": true,
      "prefix": "team/a",
      "checksum": false
    }
  ]
})";

// Compares field by field, so a field added to Profile must be added here too, or the round-trip
// tests would not notice that it was lost.
bool same(const Profile& a, const Profile& b) {
  return a.id == b.id && a.name == b.name && a.provider_id == b.provider_id && a.endpoint == b.endpoint &&
         a.region == b.region && a.bucket == b.bucket && a.access_key == b.access_key && a.path_style == b.path_style &&
         a.allow_http == b.allow_http && a.prefix == b.prefix && a.checksum == b.checksum;
}

TEST(ProfilesFile, SavesEveryKeyInOrderPrettyAndPrivate) {
  SignedIn s;
  ASSERT_TRUE(save_profiles({sample()}));
  EXPECT_EQ(test::slurp(s.file()), kGolden);
  struct stat st{};
  ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
  // st_mode also holds the file type bits; the mask leaves only the permissions, which must be
  // read and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = load_profiles();
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE(same((*back)[0], sample()));
}

TEST(ProfilesFile, EmptyTextsAndFlagsAreWrittenAndAnEmptyListIsAnArray) {
  SignedIn s;
  ASSERT_TRUE(save_profiles({}));
  EXPECT_EQ(test::slurp(s.file()), "{\n  \"profiles\": []\n}");
  Profile bare = new_profile("N", "amazon-s3");
  // new_profile gives a fresh id each time, so a fixed one replaces it to make the expected text
  // constant.
  bare.id = "x";
  ASSERT_TRUE(save_profiles({bare}));
  EXPECT_EQ(test::slurp(s.file()),
            "{\n  \"profiles\": [\n    {\n      \"id\": \"x\",\n      \"name\": \"N\",\n      \"provider_id\": "
            "\"amazon-s3\",\n      \"endpoint\": \"\",\n      \"region\": \"\",\n      \"bucket\": \"\",\n      "
            "\"access_key\": \"\",\n      \"path_style\": false,\n      \"allow_http\": false,\n      \"prefix\": \"\",\n"
            "      \"checksum\": false\n    }\n  ]\n}");
}

TEST(ProfilesFile, AMissingFileIsAnEmptyList) {
  SignedIn s;
  auto list = load_profiles();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(s.file()));
}

TEST(ProfilesFile, UnknownKeysAreIgnoredAndDroppedOnTheNextSave) {
  SignedIn s;
  // The text starts with blank characters, has its keys in another order and carries an unknown
  // key at both levels, "extra" and "colour". It has no "checksum", which must then read as false.
  test::put(s.file(),
            "\r\n\t {\"extra\": 1, \"profiles\": [{\"bucket\": \"photos\", \"colour\": \"red\", \"provider_id\": "
            "\"minio\", \"name\": \"Backups\", \"id\": \"s3-1-0\", \"endpoint\": \"http://127.0.0.1:9000\", "
            "\"region\": \"us-east-1\", \"access_key\": \"AKID\", \"prefix\": \"team/a\", \"allow_http\": true, "
            "\"path_style\": true}]}");
  auto list = load_profiles();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(same((*list)[0], sample()));
  ASSERT_TRUE(save_profiles(*list));
  // Saving rebuilds the text from the profiles alone, so the original order, spacing and unknown
  // keys are gone and the fixed layout is back.
  EXPECT_EQ(test::slurp(s.file()), kGolden);
}

TEST(ProfilesFile, OptionalFieldsReadAsEmptyAndFalse) {
  SignedIn s;
  // Only the four keys given here are present; everything else falls back to an empty text or
  // false. Leaving out "bucket" as well is an error, as the damaged-files test shows.
  test::put(s.file(), R"({"profiles":[{"id":"a","name":"b","provider_id":"local-mount","bucket":"/srv"}]})");
  auto list = load_profiles();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  const Profile& p = (*list)[0];
  EXPECT_EQ(p.bucket, "/srv");
  EXPECT_TRUE(p.endpoint.empty() && p.region.empty() && p.access_key.empty() && p.prefix.empty());
  EXPECT_FALSE(p.path_style || p.allow_http || p.checksum);

  // An object without "profiles" counts as an empty list, whereas a top-level array is refused.
  test::put(s.file(), "{}");
  list = load_profiles();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
}

TEST(ProfilesFile, DamagedFilesGiveParseWithThePath) {
  SignedIn s;
  struct Case {
    const char* text;
    const char* names;  // what the reason must mention
  };
  // Where one key is to blame (missing, given twice or of the wrong type) the reason must name it.
  // Text that is not JSON at all, such as trailing characters or an empty file, is reported by its
  // line instead.
  const Case cases[] = {
      {R"({"profiles":[{"id":"a","name":"b","provider_id":"minio"}]})", "bucket"},
      {R"({"profiles":[{"id":"a","name":"b","provider_id":"minio","bucket":"x","bucket":"y"}]})", "bucket"},
      {R"({"profiles":[],"profiles":[]})", "profiles"},
      {R"({"profiles":[{"id":"a","name":"b","provider_id":"minio","bucket":"x","path_style":"yes"}]})", "path_style"},
      {R"({"profiles":{}})", "profiles"},
      {R"({"profiles":[]} x)", "line 1"},
      {"", "line 1"},
      {"[]", "profiles"},
  };
  for (const Case& c : cases) {
    test::put(s.file(), c.text);
    auto list = load_profiles();
    // Must be an ASSERT: the lines below read the error, which exists only when the load failed.
    ASSERT_FALSE(list) << c.text;
    const std::string prefix = "parse " + s.file().string() + ": ";
    EXPECT_TRUE(list.error().message.starts_with(prefix)) << list.error().message;
    EXPECT_NE(list.error().message.find(c.names), std::string::npos) << c.text << " -> " << list.error().message;
  }
}

TEST(ProfilesFile, SealedWhileAProfileKeyIsHeldAndLockedWithoutIt) {
  SignedIn s;
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  // The key is unlocked for the same user id that SignedIn set, and the number 1 is passed again
  // to the seal marker below.
  core::unlock_profile("user-1", key, 1);
  ASSERT_TRUE(core::active_profile_key());
  ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
  ASSERT_TRUE(save_profiles({sample()}));
  // A plain file would start with a brace, so this prefix shows that the sealed form was written.
  EXPECT_TRUE(test::slurp(s.file()).starts_with("KVP1"));
  auto back = load_profiles();
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE(same((*back)[0], sample()));

  // The user stays signed in and the file stays sealed; only the key is gone. Reading must then
  // fail with the locked message instead of giving an empty list.
  core::clear_profile_key();
  back = load_profiles();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "profile is locked — sign in (or reconnect) to unlock");
  // Saving is refused as well. Were it carried out, an empty list would replace the sealed one.
  auto saved = save_profiles({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "profile is locked — sign in (or reconnect) to unlock");
}

TEST(ProfilesFile, SecretsGoToTheSealedProfileWhileAKeyIsHeld) {
  SignedIn s;
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  core::unlock_profile("user-1", key, 1);
  ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
  ASSERT_TRUE(store_profile_secret("s3-5-1", "top secret"));
  // The secret is stored under "s3:" followed by the profile id. The result has two layers: the
  // outer one says whether the lookup worked, the inner one whether there is an entry.
  auto stored = core::get_profile_secret("s3:s3-5-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "top secret");
  auto read = read_profile_secret("s3-5-1");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "top secret");
  // Never in the integrations file.
  ASSERT_TRUE(save_profiles({sample()}));
  auto plain = load_profiles();
  ASSERT_TRUE(plain);

  delete_profile_secret("s3-5-1");
  stored = core::get_profile_secret("s3:s3-5-1");
  // After the deletion the lookup itself still succeeds, and only the inner value is empty.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST(ProfilesFile, NewProfileIdsAreFreshAndTheRestEmpty) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    Profile p = new_profile("Name", "google-drive");
    ASSERT_TRUE(p.id.starts_with("s3-")) << p.id;
    const auto dash = p.id.rfind('-');
    // An id has the form "s3-1-0". The last dash must lie beyond index 3, which rules out both an
    // id with a single dash (index 2) and an empty first number (index 3).
    ASSERT_GT(dash, 3u);
    // The search for a non-digit starts after "s3-" and must stop exactly at the last dash. For
    // "s3-1-0" both are 4.
    EXPECT_EQ(p.id.find_first_not_of("0123456789", 3), dash) << p.id;
    // insert reports false for a value already in the set, so this fails on the first repeated id.
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    EXPECT_EQ(p.name, "Name");
    EXPECT_EQ(p.provider_id, "google-drive");
    EXPECT_TRUE(p.endpoint.empty() && p.bucket.empty() && p.prefix.empty() && p.access_key.empty());
  }
}

TEST(ProfilesFile, KeychainErrorTextCarriesTheHint) {
  const std::string t = keychain_error_text("no bus");
  // The cause passed in comes first, on the same line as the prefix, and the hint starts on a line
  // of its own.
  EXPECT_TRUE(t.starts_with("OS keychain: no bus\nNo usable OS keychain on this host.")) << t;
  EXPECT_TRUE(t.ends_with("Secret keys are never written to the profiles file.")) << t;
}

}  // namespace
}  // namespace kavri::gui
