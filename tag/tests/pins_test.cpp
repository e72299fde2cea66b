/*
 * Exercises the file that remembers which public key was verified for each tag, from its exact
 * bytes to its behaviour under damage, locking and concurrent updates. The fixture points the
 * configuration root at a temporary folder, so tests write through save_tag_pins or
 * mark_tag_key_verified and then read back through load_tag_pins or the raw bytes. Loading tells
 * three outcomes apart: pins, a damaged file reported beside the result, and an error for a locked
 * or unreadable one. Where an update is refused, the tests also compare the stored bytes to show
 * that nothing was overwritten.
 */
#include "kavri/tag/pins.hpp"

#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/temp_dir.hpp>

namespace kavri::tag {
namespace {

namespace fs = std::filesystem;

using test::put;
using test::slurp;

class PinsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
    ::unsetenv("KAVRI_TAG_PINS_PATH");
    // The path contains the user name, so the user has to be set before the path is asked for.
    core::set_current_user("user-1");
    path = tag_pins_path().value();
  }
  void TearDown() override {
    core::set_current_user(std::nullopt);
    ::unsetenv("KAVRI_CONFIG_ROOT");
    ::unsetenv("KAVRI_TAG_PINS_PATH");
    // The error_code overload keeps a failed permission change from throwing out of the teardown.
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);  // so that the folder can be removed
  }
  test::TempDir tmp{"pins-test"};
  // Copied from tmp, which must therefore be declared first: members are initialised in
  // declaration order.
  fs::path root = tmp.path;
  fs::path path;
};

TEST_F(PinsFile, LivesInThePrivateUserFolder) {
  EXPECT_EQ(path, root / "users" / "user-1" / "tag_pins.json");
  ASSERT_TRUE(mark_tag_key_verified("@Ann", "KEY-A"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports in the same field, leaving the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PinsFile, ByteExactText) {
  PinFile f;
  EXPECT_EQ(encode_pins(f), "{\n  \"version\": 1,\n  \"pins\": {}\n}");
  f.version = 2;
  // Inserted before "Ann" on purpose: the expected text lists the pins in key order, not in order
  // of insertion.
  f.pins["zed"] = Pin{"Zk==", false, 5, 6};
  f.pins["Ann"] = Pin{"A\"k", true, 1700000000, 1700000100};
  const char* want =
      "{\n"
      "  \"version\": 2,\n"
      "  \"pins\": {\n"
      "    \"Ann\": {\n"
      "      \"pubkey\": \"A\\\"k\",\n"
      "      \"verified\": true,\n"
      "      \"first_seen\": 1700000000,\n"
      "      \"last_verified\": 1700000100\n"
      "    },\n"
      "    \"zed\": {\n"
      "      \"pubkey\": \"Zk==\",\n"
      "      \"verified\": false,\n"
      "      \"first_seen\": 5,\n"
      "      \"last_verified\": 6\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(encode_pins(f), want);
  ASSERT_TRUE(save_tag_pins(f));
  EXPECT_EQ(slurp(path), want);
  auto back = load_tag_pins();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->damaged);
  EXPECT_EQ(back->file, f) << "version 2 is kept as read";
}

TEST_F(PinsFile, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t pins;
  };
  // Unknown members are ignored and "pins" may be absent, but "version" is required and so are all
  // four members of a pin. Wrong types, negative numbers and a repeated "version" fail the whole
  // text instead of being skipped.
  const Case cases[] = {
      {R"({"version":1})", true, 0},
      {R"({"version":1,"pins":{},"extra":1})", true, 0},
      {R"({"version":1,"pins":{"a":{"pubkey":"k","verified":true,"first_seen":1,"last_verified":2,"x":0}}})", true, 1},
      {R"({"pins":{}})", false, 0},
      {R"({"version":1,"pins":{"a":{"pubkey":"k","verified":true,"first_seen":1}}})", false, 0},
      {R"({"version":1,"pins":{"a":{"pubkey":"k","verified":"yes","first_seen":1,"last_verified":2}}})", false, 0},
      {R"({"version":1,"pins":{"a":{"pubkey":"k","verified":true,"first_seen":-1,"last_verified":2}}})", false, 0},
      {R"({"version":-1})", false, 0},
      {R"({"version":1,"version":1})", false, 0},
      {"[1]", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    auto r = decode_pins(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->pins.size(), c.pins) << c.text;
    }
  }
}

// Blanks are trimmed, leading @ signs are stripped and letters are lowered, so "  @@Bob " goes
// through "@@Bob" and "Bob" to "bob". Dashes and underscores stay.
TEST_F(PinsFile, PinKeys) {
  struct Case {
    const char* tag;
    const char* key;
  };
  for (const Case& c : {Case{"@Alice", "alice"}, Case{"  @@Bob ", "bob"}, Case{"Ann-Marie", "ann-marie"},
                        Case{"carol_9", "carol_9"}}) {
    EXPECT_EQ(pin_key(c.tag), c.key) << c.tag;
  }
}

TEST_F(PinsFile, MarkKeepsFirstSeenForTheSameKeyAndReplacesAChangedOne) {
  auto none = load_tag_pins();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->file, PinFile{});
  ASSERT_TRUE(mark_tag_key_verified("@Ann", "KEY-A"));
  auto first = load_tag_pins().value().file.pins.at("ann");
  EXPECT_TRUE(first.verified);
  EXPECT_EQ(first.first_seen, first.last_verified);

  // Same key again, one second on: first_seen stays.
  PinFile f = load_tag_pins().value().file;
  // Moving the stored times back by 100 seconds replaces a wait. If marking the same key reset
  // first_seen, the check below would find a current time instead of the original minus 100.
  f.pins["ann"].first_seen -= 100;
  f.pins["ann"].last_verified -= 100;
  f.pins["ann"].verified = false;
  ASSERT_TRUE(save_tag_pins(f));
  ASSERT_TRUE(mark_tag_key_verified("ann", "KEY-A"));
  auto again = load_tag_pins().value().file.pins.at("ann");
  EXPECT_EQ(again.first_seen, first.first_seen - 100);
  EXPECT_GE(again.last_verified, first.last_verified);
  EXPECT_TRUE(again.verified);

  // The different case must reach the same "ann" entry, where the new key replaces the old one.
  ASSERT_TRUE(mark_tag_key_verified("ANN", "KEY-B"));
  auto changed = load_tag_pins().value().file.pins.at("ann");
  EXPECT_EQ(changed.pubkey, "KEY-B");
  // Both marks can fall within the same second, so equal times have to be accepted.
  EXPECT_GE(changed.first_seen, first.first_seen);
}

TEST_F(PinsFile, DamagedFileIsKeptAsideAndReported) {
  const std::string damaged = R"({"version":1,"pins":{"bob":{"pubkey":"K"}}})";
  // This is valid JSON whose pin lacks members, so it is the decoding of the record that fails,
  // not the parsing.
  put(path, damaged);
  auto loaded = load_tag_pins();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->damaged);
  EXPECT_NE(loaded->damaged->find("missing field"), std::string::npos);
  auto r = mark_tag_key_verified("ann", "KEY-A");
  // Marking still succeeds on a damaged file: the old bytes are moved or copied aside in the same
  // folder and the new file starts with this one pin.
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->damaged_kept_at);
  EXPECT_EQ(slurp(*r->damaged_kept_at), damaged);
  EXPECT_EQ(r->damaged_kept_at->parent_path(), path.parent_path());
  auto now = load_tag_pins().value();
  EXPECT_FALSE(now.damaged);
  EXPECT_EQ(now.file.pins.size(), 1u);
}

TEST_F(PinsFile, UpdatesFromManyThreadsAtOnceAreAllKept) {
  // Each thread pins tags of its own: a read-change-write that raced another would write the
  // file back without the other's pin.
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) (void)mark_tag_key_verified(fmt::format("user_{}_{}", t, i), "KEY");
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = load_tag_pins();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->damaged);
  // Six threads with eight tags each make 48 pins. The threads discard their results, so a failed
  // or lost update shows up here as a smaller count.
  EXPECT_EQ(loaded->file.pins.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(PinsFile, LockedProfileIsReportedNotTakenForNoPins) {
  ASSERT_TRUE(mark_tag_key_verified("ann", "KEY-A"));
  const std::string before = slurp(path);
  // With this marker beside the pins and no profile key held, even a plain readable file must be
  // reported as locked. Taking it for an empty set would let the next mark replace the existing
  // pins.
  put(path.parent_path() / ".sealed", R"({"gen":1,"v":1})");
  auto loaded = load_tag_pins();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, PinsError::Kind::Locked);
  auto r = mark_tag_key_verified("ann", "KEY-B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PinsError::Kind::Locked);
  EXPECT_FALSE(pins_error_text(r.error()).empty());
  EXPECT_EQ(slurp(path), before);
}

TEST_F(PinsFile, SealedWhileTheProfileKeyIsHeldLockedWithoutIt) {
  std::array<std::uint8_t, 32> account_key{};
  account_key.fill(7);
  // The key has to be held before the marker is written, otherwise the marking below would meet a
  // locked profile.
  core::unlock_profile("user-1", account_key, 1);
  ASSERT_TRUE(core::active_profile_key());
  ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
  ASSERT_TRUE(mark_tag_key_verified("ann", "KEY-A"));
  EXPECT_TRUE(slurp(path).starts_with("KVP1")) << "the file is sealed";
  auto open = load_tag_pins();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->file.pins.at("ann").pubkey, "KEY-A");
  const std::string sealed = slurp(path);

  // Dropping the key leaves the marker and the sealed file in place, so reading and marking both
  // fail and the bytes stay the same.
  core::clear_profile_key();
  auto locked = load_tag_pins();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, PinsError::Kind::Locked);
  EXPECT_FALSE(mark_tag_key_verified("ann", "KEY-B"));
  EXPECT_EQ(slurp(path), sealed);
}

TEST_F(PinsFile, SymbolicLinkIsNotFollowed) {
  fs::path target = root / "elsewhere.json";
  put(target, R"({"version":1,"pins":{}})");
  // The link target holds a valid pin file, so the failure can only come from the link itself.
  fs::create_symlink(target, path);
  auto loaded = load_tag_pins();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, PinsError::Kind::Unreadable);
  EXPECT_FALSE(mark_tag_key_verified("ann", "K"));
  EXPECT_EQ(slurp(target), R"({"version":1,"pins":{}})");
}

TEST_F(PinsFile, PathFromEnvironmentAndNoSharedFallback) {
  ::setenv("KAVRI_TAG_PINS_PATH", "   ", 1);
  EXPECT_EQ(tag_pins_path().value(), path);
  fs::path custom = root / "custom" / "deeper" / "pins.json";
  // The blanks around the path must be trimmed, or the file would land in a differently named
  // folder.
  std::string padded = fmt::format(" {} ", custom.string());
  ::setenv("KAVRI_TAG_PINS_PATH", padded.c_str(), 1);
  EXPECT_EQ(tag_pins_path().value(), custom);
  ASSERT_TRUE(mark_tag_key_verified("ann", "K"));
  struct stat st {};
  ASSERT_EQ(::stat(custom.parent_path().c_str(), &st), 0);
  // Neither "custom" nor "deeper" existed, so marking had to create them, and the folder holding
  // the pins must be private.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("KAVRI_TAG_PINS_PATH");

  // A configuration root that cannot be created: an error, never a file in /tmp or here.
  put(root / "plainfile", "x");
  ::setenv("KAVRI_CONFIG_ROOT", (root / "plainfile" / "cfg").c_str(), 1);
  // A folder cannot be created below a regular file, so no path can be given.
  EXPECT_FALSE(tag_pins_path());
  auto loaded = load_tag_pins();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, PinsError::Kind::Unreadable);
  EXPECT_FALSE(mark_tag_key_verified("ann", "K"));
  EXPECT_FALSE(fs::exists("kavri_tag_pins.json"));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "kavri_tag_pins.json"));
}

}  // namespace
}  // namespace kavri::tag
