// Settings load: the user's file, the defaults file and their fall-backs, against a private
// configuration root and the real sealed profile store.
#include <gtest/gtest.h>

#include <array>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <vector>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>

#include "settings/settings_load.hpp"
#include "settings/settings_state.hpp"
#include "settings/settings_save.hpp"
#include "settings_root.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using test::spit;

class SettingsLoad : public test_settings::SettingsRootTest {
 protected:
  SettingsLoad() : SettingsRootTest("settings-load") {}

  AppSettings load() { return load_gui_settings(sources_); }
};

AppSettings only_rev(std::uint32_t rev) {
  AppSettings s;
  s.settings_rev = rev;
  return s;
}

TEST_F(SettingsLoad, NothingAnywhereGivesTheEmptyRecordAtRevisionOne) {
  EXPECT_EQ(load(), only_rev(1));
  EXPECT_FALSE(fs::exists(dir_ / "gui_settings.json"));
}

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
  for (const char* damaged : {"{\"language\": \"de\"", "", "\xEF\xBB\xBF{}", R"({"relay": 1, "language": "de"})"}) {
    spit(dir_ / "gui_settings.json", damaged);
    EXPECT_EQ(load(), only_rev(1)) << damaged;
  }
}

// A user file that exists but cannot be read or parsed is moved aside whole (the user keeps
// it), the load says so, the defaults file stays unread, and the next save starts a new file
// instead of writing over the user's. A link, a FIFO or an oversized file is refused at once.
TEST_F(SettingsLoad, AnUnreadableUserFileIsKeptAsideAndReported) {
  spit(etc_ / "defaults.json", R"({"security_profile": "standard"})");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;  // what the load reports; empty: the content is damaged
    bool same_bytes;    // the kept file holds what the user's file held
  };
  const std::string big = std::string(kSettingsFileMaxBytes, ' ') + "{}";
  std::vector<Case> cases = {
      {"garbage", [](const fs::path& p) { spit(p, "not json at all"); }, "", true},
      {"cut short", [](const fs::path& p) { spit(p, R"({"language": "de", "relay": tr)"); }, "", true},
      {"member twice", [](const fs::path& p) { spit(p, R"({"language": "de", "language": "fr"})"); }, "", true},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file", false},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file", false},
      {"oversized", [&](const fs::path& p) { spit(p, big); }, "larger than 1048576 bytes", true},
  };
  if (::geteuid() != 0) {  // the superuser reads a file of mode 000 all the same
    cases.push_back({"mode 000", [](const fs::path& p) {
                       spit(p, R"({"language": "de"})");
                       fs::permissions(p, fs::perms::none);
                     },
                     "Permission denied", true});
  }
  const fs::path file = dir_ / "gui_settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(file);
    const std::string before = fs::is_regular_file(fs::symlink_status(file)) && c.same_bytes ? test::slurp(file) : "";
    auto loaded = load_gui_settings_reporting(sources_);
    EXPECT_EQ(loaded.record.security_profile, std::nullopt) << "the defaults file is not read";
    ASSERT_TRUE(loaded.trouble.has_value());
    EXPECT_EQ(loaded.trouble->error, c.error);
    ASSERT_TRUE(loaded.trouble->kept_at.has_value());
    EXPECT_EQ(loaded.trouble->kept_at->parent_path(), dir_);
    EXPECT_TRUE(loaded.trouble->kept_at->filename().string().starts_with("gui_settings.json.damaged-"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the user's file was moved, not left to be written over";
    if (c.same_bytes) {
      fs::permissions(*loaded.trouble->kept_at, fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(test::slurp(*loaded.trouble->kept_at), before);
    }
    // The notice names where the file went.
    const std::string notice = settings_trouble_notice(*loaded.trouble);
    EXPECT_NE(notice.find(loaded.trouble->kept_at->string()), std::string::npos) << notice;
    if (!c.error.empty()) {
      EXPECT_NE(notice.find(c.error), std::string::npos) << notice;
    }
    // A later save writes a file of its own; the kept one stays as it was.
    ASSERT_EQ(write_settings_text(R"({"settings_rev":1,"language":"sv"})"), SaveOutcome::Written);
    EXPECT_EQ(load(), [] {
      AppSettings s;
      s.settings_rev = 1;
      s.language = "sv";
      return s;
    }());
    fs::remove(file);
    fs::remove(*loaded.trouble->kept_at);
  }
}

// A sealed file while the profile is locked is not damaged: it stays where it is, unreported.
TEST_F(SettingsLoad, ALockedFileIsNeitherMovedNorReported) {
  std::array<std::uint8_t, 32> k{};
  k.fill(9);
  core::unlock_profile("alice", k, 2);
  ASSERT_TRUE(core::write_profile_file(dir_ / "gui_settings.json", R"({"language": "sv"})").has_value());
  core::clear_profile_key();
  auto loaded = load_gui_settings_reporting(sources_);
  EXPECT_FALSE(loaded.trouble.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "gui_settings.json"));
}

TEST_F(SettingsLoad, DefaultsSeedAUserWithoutAFile) {
  spit(etc_ / "defaults.json", R"({"security_profile": "standard", "cloud_http_mode": "auto"})");
  AppSettings want;
  want.settings_rev = 1;
  want.security_profile = "standard";  // the revision-0 fix-up drops the "auto" lane
  EXPECT_EQ(load(), want);
  // Once the user has a file of their own the defaults are no longer read.
  spit(dir_ / "gui_settings.json", "{}");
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
  ASSERT_EQ(test::slurp(dir_ / "gui_settings.json").substr(0, 4), "KVP1");
  spit(etc_ / "defaults.json", R"({"language": "fr"})");

  core::clear_profile_key();
  EXPECT_EQ(load(), AppSettings{});  // unreadable: no revision, no defaults

  core::unlock_profile("alice", k, 3);
  AppSettings want;
  want.settings_rev = 1;
  want.language = "sv";
  EXPECT_EQ(load(), want);
}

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
    auto r = parse_app_settings(c.in).value();
    fixup_loaded_settings(r);
    EXPECT_EQ(canonical_app_settings(r), c.out) << c.in;
  }
}

TEST(ProgramFiles, NormalisedComparison) {
  EXPECT_EQ(normalise_windows_dir("C:/Program Files/Kavri//"), "c:\\program files\\kavri");
  EXPECT_EQ(normalise_windows_dir("D:\\\xc3\x84pps\\"), "d:\\\xc3\x84pps");  // only ASCII letters fold

  std::map<std::string, std::string> env;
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
  env["ProgramFiles"] = "";
  EXPECT_FALSE(in_program_files("C:/Program Files/Kavri", lookup));
  env["ProgramFiles(x86)"] = "C:/Program Files (x86)";
  EXPECT_TRUE(in_program_files("c:\\program files (x86)\\kavri", lookup));
}

}  // namespace
}  // namespace kavri::gui
