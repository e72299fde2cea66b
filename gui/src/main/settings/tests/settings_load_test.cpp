// Settings load: the user's file, the defaults file and their fall-backs, against a private
// configuration root and the real sealed profile store.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>

#include "main/settings/settings_load.hpp"
#include "main/settings/settings_state.hpp"
#include "settings_root.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test::spit;

// Each test lays files out under dir_ (the user's folder) and etc_ (the system defaults), adjusts
// sources_ or env_ where needed, and then calls load(), so every expectation goes through
// load_gui_settings itself.
class SettingsLoad : public test_settings::SettingsRootTest {
 protected:
  SettingsLoad() : SettingsRootTest("settings-load") {}

  AppSettings load() { return load_gui_settings(sources_); }
};

// The tests compare whole records, so a single stray field taken from the wrong file makes them
// fail.
AppSettings only_rev(std::uint32_t rev) {
  AppSettings s;
  s.settings_rev = rev;
  return s;
}

TEST_F(SettingsLoad, NothingAnywhereGivesTheEmptyRecordAtRevisionOne) {
  EXPECT_EQ(load(), only_rev(1));
  // Loading is read-only: finding nothing must not create the user's file.
  EXPECT_FALSE(fs::exists(dir_ / "gui_settings.json"));
}

// The two files are not merged: relay is set only in the defaults and must stay unset in the
// result.
TEST_F(SettingsLoad, UserFileWinsOverDefaults) {
  spit(dir_ / "gui_settings.json", R"({"settings_rev": 7, "language": "de"})");
  spit(etc_ / "defaults.json", R"({"language": "fr", "relay": true})");
  AppSettings want;
  want.settings_rev = 7;
  want.language = "de";
  EXPECT_EQ(load(), want);
}

TEST_F(SettingsLoad, DamagedUserFileGivesNoDefaults) {
  spit(etc_ / "defaults.json", R"({"security_profile": "standard"})");
  // In order: a truncated object, an empty file, a byte order mark before valid JSON, and a number
  // where relay needs a boolean. The last shows that one bad field rejects the whole record, since
  // the valid language is dropped with it.
  for (const char* damaged : {"{\"language\": \"de\"", "", "\xEF\xBB\xBF{}", R"({"relay": 1, "language": "de"})"}) {
    spit(dir_ / "gui_settings.json", damaged);
    EXPECT_EQ(load(), only_rev(1)) << damaged;
  }
}

TEST_F(SettingsLoad, DefaultsSeedAUserWithoutAFile) {
  spit(etc_ / "defaults.json", R"({"security_profile": "standard", "cloud_http_mode": "auto"})");
  AppSettings want;
  want.settings_rev = 1;
  want.security_profile = "standard";  // the revision-0 fix-up drops the "auto" lane
  EXPECT_EQ(load(), want);
  // Once the user has a file of their own the defaults are no longer read.
  spit(dir_ / "gui_settings.json", "{}");
  // Even an empty object counts as the user's own file, so the "standard" profile from the
  // defaults disappears.
  EXPECT_EQ(load(), only_rev(1));
}

TEST_F(SettingsLoad, DefaultsBesideTheExecutableOnlyInsideProgramFiles) {
  spit(etc_ / "defaults.json", "not json");  // an invalid system file counts as missing
  const fs::path exe_dir = root_ / "Program Files" / "Kavri";
  spit(exe_dir / "defaults.json", R"({"theme": "light"})");
  sources_.executable = exe_dir / "kavri.exe";
  AppSettings want;
  want.settings_rev = 1;
  want.theme = "light";

  // The file beside the executable exists already, but without a variable naming a Program Files
  // folder it is ignored.
  EXPECT_EQ(load(), only_rev(1));  // none of the variables set
  env_["ProgramFiles(x86)"] = "\xff\xfe";  // not UTF-8: skipped
  EXPECT_EQ(load(), only_rev(1));
  env_["ProgramW6432"] = (root_ / "program files").string() + "/";  // case and slash differ
  EXPECT_EQ(load(), want);
}

TEST_F(SettingsLoad, SealedFileWhileLockedGivesTheEmptyRecordUntilTheKeyArrives) {
  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  core::unlock_profile("alice", k, 3);
  ASSERT_TRUE(core::active_profile_key().has_value());
  ASSERT_TRUE(core::write_profile_file(dir_ / "gui_settings.json", R"({"language": "sv"})").has_value());
  // Proves that the write was sealed. Were the file plain text, the locked load below could read
  // it and the test would show nothing about keys.
  ASSERT_EQ(test::slurp(dir_ / "gui_settings.json").substr(0, 4), "KVP1");
  spit(etc_ / "defaults.json", R"({"language": "fr"})");

  core::clear_profile_key();
  // A locked file differs from a damaged one: settings_rev stays unset here, while damage gives
  // revision 1.
  EXPECT_EQ(load(), AppSettings{});  // unreadable: no revision, no defaults

  core::unlock_profile("alice", k, 3);
  AppSettings want;
  want.settings_rev = 1;
  want.language = "sv";
  EXPECT_EQ(load(), want);
}

// A missing or zero revision becomes 1 and loses a cloud_http_mode of exactly "auto"; from
// revision 1 on that value is kept. The signal address is replaced at any revision, but only on an
// exact match, so the one with a trailing slash stays.
TEST(SettingsFixup, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"{}", R"({"settings_rev":1})"},
      {R"({"settings_rev":0})", R"({"settings_rev":1})"},
      {R"({"settings_rev":7})", R"({"settings_rev":7})"},
      {R"({"cloud_http_mode":"auto"})", R"({"settings_rev":1})"},
      {R"({"settings_rev":1,"cloud_http_mode":"auto"})", R"({"settings_rev":1,"cloud_http_mode":"auto"})"},
      {R"({"cloud_http_mode":"Auto"})", R"({"settings_rev":1,"cloud_http_mode":"Auto"})"},
      {R"({"cloud_http_mode":"http1"})", R"({"settings_rev":1,"cloud_http_mode":"http1"})"},
      {R"({"signal":"wss://signal2.kavri.app/ws"})", R"({"settings_rev":1,"signal":"wss://signal.kavri.app/ws"})"},
      {R"({"settings_rev":5,"signal":"wss://signal2.kavri.app/ws"})",
       R"({"settings_rev":5,"signal":"wss://signal.kavri.app/ws"})"},
      {R"({"signal":"wss://signal2.kavri.app/ws/"})", R"({"settings_rev":1,"signal":"wss://signal2.kavri.app/ws/"})"},
  };
  for (const auto& c : cases) {
    // value() throws when an input does not parse, which fails the test instead of comparing an
    // empty record.
    auto r = parse_app_settings(c.in).value();
    fixup_loaded_settings(r);
    EXPECT_EQ(canonical_app_settings(r), c.out) << c.in;
  }
}

TEST(ProgramFiles, NormalisedComparison) {
  // Slashes become backslashes, trailing ones go, and ASCII capitals are lowered.
  EXPECT_EQ(normalise_windows_dir("C:/Program Files/Kavri//"), "c:\\program files\\kavri");
  EXPECT_EQ(normalise_windows_dir("D:\\\xc3\x84pps\\"), "d:\\\xc3\x84pps");  // only ASCII letters fold

  std::map<std::string, std::string> env;
  // Captures env by reference, so entries changed further down are seen by the same lookup.
  auto lookup = [&](const char* n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  struct Case {
    const char* folder;
    bool inside;
  };
  env["ProgramFiles"] = "c:\\program files\\";
  const Case cases[] = {
      {"C:/Program Files/Kavri", true},
      {"C:/PROGRAM FILES/Kavri/bin", true},
      {"C:/Program Files", false},         // directly in the folder
      {"C:/Program Files/", false},
      {"C:/Program Files2/Kavri", false},  // a sibling whose name only begins alike
      {"D:/Program Files/Kavri", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_program_files(c.folder, lookup), c.inside) << c.folder;
  // An empty variable must count as unset; taken as a prefix it would match every folder.
  env["ProgramFiles"] = "";
  EXPECT_FALSE(in_program_files("C:/Program Files/Kavri", lookup));
  env["ProgramFiles(x86)"] = "C:/Program Files (x86)";
  EXPECT_TRUE(in_program_files("c:\\program files (x86)\\kavri", lookup));
}

}  // namespace
}  // namespace kavri::gui
