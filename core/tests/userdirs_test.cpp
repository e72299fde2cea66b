// Per-user directories against a temporary configuration root.
#include <kavri/core/userdirs.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <kavri/test/temp_dir.hpp>

namespace kavri::core {
namespace {

namespace fs = std::filesystem;

// A global because count_hook is registered as a plain function pointer and has no object to keep
// a count in. The value outlives a test, so a test that counts sets it to 0 first.
int g_hook_calls = 0;
void count_hook() { ++g_hook_calls; }

// Returns 0 when stat fails, so a missing path shows up as a mode mismatch against 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Environment, working directory, current account and change hook belong to the whole process, so
// SetUp and TearDown reset them around each test.
class UserDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"KAVRI_CONFIG_ROOT", "XDG_CONFIG_HOME", "HOME", "USERPROFILE"}) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. Variables that were not set are not recorded.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    set_current_user(std::nullopt);
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Members are destroyed after TearDown, so the process leaves the temporary tree while dir_
    // still exists.
    fs::current_path(cwd_);
    set_current_user(std::nullopt);
    detail::set_account_change_hook(nullptr);
    // Clearing all four before restoring also removes a variable that a test set but that was
    // absent at the start.
    for (const char* v : {"KAVRI_CONFIG_ROOT", "XDG_CONFIG_HOME", "HOME", "USERPROFILE"}) unsetenv(v);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  // Must stay declared above tmp_, whose initializer reads dir_.path; members are initialized in
  // declaration order.
  kavri::test::TempDir dir_{"userdirs"};
  fs::path tmp_ = dir_.path;
  fs::path cwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(UserDirs, ConfigRootFollowsEnvironmentRules) {
  const fs::path home = tmp_ / "home";
  // HOME only: <home>/.config/kavri, created.
  auto r = config_root();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, home / ".config" / "kavri");
  EXPECT_TRUE(fs::is_directory(*r));

  // An empty KAVRI_CONFIG_ROOT and a relative or empty XDG_CONFIG_HOME are ignored.
  setenv("KAVRI_CONFIG_ROOT", "", 1);
  for (const char* xdg : {"", "relative/xdg"}) {
    setenv("XDG_CONFIG_HOME", xdg, 1);
    EXPECT_EQ(config_root().value(), home / ".config" / "kavri") << xdg;
  }
  setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
  EXPECT_EQ(config_root().value(), tmp_ / "xdg" / "kavri");

  // An empty HOME falls back to the user database; XDG still decides the base.
  setenv("HOME", "", 1);
  EXPECT_EQ(config_root().value(), tmp_ / "xdg" / "kavri");

  // KAVRI_CONFIG_ROOT wins and is used unchanged, also relative to the working directory.
  fs::current_path(tmp_);
  setenv("KAVRI_CONFIG_ROOT", "rel/root", 1);
  // The result stays relative, so it names tmp_/rel/root only while the working directory is tmp_.
  EXPECT_EQ(config_root().value(), fs::path("rel/root"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "rel" / "root"));
}

TEST_F(UserDirs, CreatedFoldersArePrivate) {
  // With no umask bits, 0700 has to come from the creating code; an inherited umask of 077 would
  // turn even a 0777 request into 0700.
  const mode_t old = umask(0);
  setenv("KAVRI_CONFIG_ROOT", (tmp_ / "a" / "b").c_str(), 1);
  set_current_user("alice");
  auto dir = user_state_dir();
  // Restored before the ASSERT, which returns on failure and would leave the process with a umask
  // of 0.
  umask(old);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(*dir, tmp_ / "a" / "b" / "users" / "alice");
  for (const fs::path& p : {tmp_ / "a", tmp_ / "a" / "b", tmp_ / "a" / "b" / "users", *dir}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

TEST_F(UserDirs, ConfigRootOverAFileFails) {
  // A path component that is a regular file makes directory creation fail even for root, which a
  // permission-based setup would not.
  std::ofstream(tmp_ / "file") << "x";
  setenv("KAVRI_CONFIG_ROOT", (tmp_ / "file" / "root").c_str(), 1);
  auto r = config_root();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::StartsWith("create config dir: "));
  EXPECT_FALSE(sealed_marker_path().has_value());
  // The bool result cannot carry an error, so a root that cannot be created reads as not sealed.
  EXPECT_FALSE(profile_is_sealed());
}

TEST_F(UserDirs, UserDirName) {
  const std::string hashed_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(user_dir_name("alice"), "alice");
  EXPECT_EQ(user_dir_name("A.b_c-9"), "A.b_c-9");
  EXPECT_EQ(user_dir_name("a..b"), "a..b");
  // 64 characters is the longest name kept as it is; the 65-character id below gets a digest name.
  EXPECT_EQ(user_dir_name(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(user_dir_name(""), hashed_empty);
  // Each id breaks a different condition: leading dot, length, slash, space, non-ASCII bytes, and
  // the parent directory name. Dots inside a name, as in "a..b", are accepted.
  for (const std::string& id : {std::string(".hidden"), std::string(65, 'x'), std::string("a/b"), std::string("a b"),
                               std::string("caf\xc3\xa9"), std::string("..")}) {
    const std::string name = user_dir_name(id);
    EXPECT_EQ(name.size(), 64u) << id;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_EQ(user_dir_name("a/b"), user_dir_name("a/b"));
  // Replacing bad characters with a filler would give both ids the same folder; they must stay
  // apart.
  EXPECT_NE(user_dir_name("a/b"), user_dir_name("a b"));
}

TEST_F(UserDirs, CurrentUserIsTrimmedAndChangesDropTheKeyOnce) {
  g_hook_calls = 0;
  detail::set_account_change_hook(&count_hook);
  set_current_user("  alice\u3000\n");
  EXPECT_EQ(current_user_id(), std::optional<std::string>("alice"));
  EXPECT_EQ(g_hook_calls, 1);
  set_current_user("alice");
  EXPECT_EQ(g_hook_calls, 1) << "the same account again leaves the key alone";
  set_current_user("bob");
  EXPECT_EQ(g_hook_calls, 2);
  // Whitespace alone trims to nothing and counts as signing out, so leaving bob raises the count
  // from 2 to 3. The nullopt that follows changes nothing.
  set_current_user(" \t\u00a0");
  EXPECT_EQ(current_user_id(), std::nullopt);
  EXPECT_EQ(g_hook_calls, 3);
  set_current_user(std::nullopt);
  EXPECT_EQ(g_hook_calls, 3);
}

TEST_F(UserDirs, StateDirAndSealedMarker) {
  setenv("KAVRI_CONFIG_ROOT", (tmp_ / "root").c_str(), 1);
  EXPECT_EQ(user_state_dir().value(), tmp_ / "root");
  EXPECT_EQ(sealed_marker_path().value(), tmp_ / "root" / ".sealed");
  set_current_user("user@example.com");
  const fs::path dir = tmp_ / "root" / "users" / user_dir_name("user@example.com");
  // This call also creates the folder, which create_directory below needs as an existing parent.
  EXPECT_EQ(user_state_dir().value(), dir);
  EXPECT_FALSE(profile_is_sealed());
  fs::create_directory(dir / ".sealed");  // any kind of entry counts
  EXPECT_TRUE(profile_is_sealed());
  // The marker sits in the account's folder, so without an account the lookup moves to the root,
  // which has none.
  set_current_user(std::nullopt);
  EXPECT_FALSE(profile_is_sealed());
}

TEST_F(UserDirs, DefaultDownloadDir) {
  const fs::path home = tmp_ / "home";
  EXPECT_EQ(default_download_dir(), (home / "Downloads").string());
  EXPECT_TRUE(fs::is_directory(home / "Downloads"));
  setenv("USERPROFILE", "", 1);
  EXPECT_EQ(default_download_dir(), "") << "an empty USERPROFILE is chosen and gives no folder";
  setenv("USERPROFILE", (tmp_ / "profile").c_str(), 1);
  EXPECT_EQ(default_download_dir(), (tmp_ / "profile" / "Downloads").string());
  unsetenv("USERPROFILE");
  unsetenv("HOME");
  // Unlike config_root, there is no fallback to the user database here.
  EXPECT_EQ(default_download_dir(), "");
}

TEST_F(UserDirs, AdoptMove) {
  std::ofstream(tmp_ / "src") << "legacy";
  std::ofstream(tmp_ / "dst") << "kept";
  ::testing::internal::CaptureStderr();
  // An existing destination is never overwritten and a missing source is not an error; both calls
  // stay silent.
  adopt_move(tmp_ / "src", tmp_ / "dst");
  adopt_move(tmp_ / "missing", tmp_ / "other");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(tmp_ / "src"));
  std::string kept;
  std::ifstream(tmp_ / "dst") >> kept;
  EXPECT_EQ(kept, "kept");

  adopt_move(tmp_ / "src", tmp_ / "moved");
  EXPECT_FALSE(fs::exists(tmp_ / "src"));
  EXPECT_TRUE(fs::exists(tmp_ / "moved"));

  // A rename the system refuses is reported with the quoted source path.
  fs::create_directory(tmp_ / "dir");
  ::testing::internal::CaptureStderr();
  // A directory cannot be renamed into itself, so the failure does not depend on permissions.
  adopt_move(tmp_ / "dir", tmp_ / "dir" / "inside");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("kavri: adopt: move \"" + (tmp_ / "dir").string() + "\": "));
  EXPECT_THAT(err, ::testing::EndsWith("\n"));
}

TEST(TextHelpers, TrimUtf8AndQuote) {
  EXPECT_EQ(trim_unicode_space(" \t\u2003x y\u00a0\r\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\u200b"), "\u200b") << "zero-width space is not White_Space";
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");

  EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
  // The literal is split because "\xffb" would be read as a single, too large hex escape.
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\uFFFD") << "a truncated sequence is one replacement";
  // After ED only 80 to 9F may follow, so ED fails alone and A0 and 80 are then stray bytes: three
  // replacements. E2 82 above is a valid beginning, hence one.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD") << "surrogates are invalid byte by byte";
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");

  EXPECT_EQ(quoted_path("/a \"b\"\\c\n\x01\xfe"), "\"/a \\\"b\\\"\\\\c\\n\\u{1}\\xFE\"");
}

TEST(Sha256, KnownDigest) {
  const auto d = sha256(std::string_view("abc"));
  // Checking the first and last of the 32 bytes also catches a digest written in reversed order.
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

}  // namespace
}  // namespace kavri::core
