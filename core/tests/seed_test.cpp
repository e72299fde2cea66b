#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/core/userdirs.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace kavri::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A short keychain deadline for the whole binary; read once, at the first keychain call.
const bool kDeadlineSet = [] {
  ::setenv("KAVRI_KEYCHAIN_TIMEOUT_MS", "300", 1);
  return true;
}();

// An in-memory keychain client. Accesses can be made to fail or to hang until released.
class FakeKeychain final : public SeedKeychainClient {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> items;  // "service/account" -> text
    std::string fail_read, fail_write, fail_remove, fail_open;
    bool hang = false;
    int opens = 0, reads = 0, writes = 0, removes = 0, in_flight = 0;
  };

  class Item final : public SeedKeychainItem {
   public:
    Item(std::shared_ptr<State> s, std::string key) : s_(std::move(s)), key_(std::move(key)) {}
    KeychainRead read() override {
      std::unique_lock l(enter());
      ++s_->reads;
      if (!s_->fail_read.empty()) return leave(fail("{}", s_->fail_read));
      auto it = s_->items.find(key_);
      return leave(it == s_->items.end() ? KeychainRead(std::nullopt) : KeychainRead(it->second));
    }
    KeychainDone write(std::string_view v) override {
      std::unique_lock l(enter());
      ++s_->writes;
      if (!s_->fail_write.empty()) return leave(KeychainDone(fail("{}", s_->fail_write)));
      s_->items[key_] = std::string(v);
      return leave(KeychainDone());
    }
    Result<bool> remove() override {
      std::unique_lock l(enter());
      ++s_->removes;
      if (!s_->fail_remove.empty()) return leave(Result<bool>(fail("{}", s_->fail_remove)));
      return leave(Result<bool>(s_->items.erase(key_) > 0));
    }

   private:
    // Waits while the keychain hangs; the lock is held afterwards.
    std::unique_lock<std::mutex> enter() {
      std::unique_lock l(s_->mu);
      ++s_->in_flight;
      s_->cv.wait(l, [&] { return !s_->hang; });
      return l;
    }
    template <class T>
    T leave(T v) {
      --s_->in_flight;
      return v;
    }
    std::shared_ptr<State> s_;
    std::string key_;
  };

  Result<std::shared_ptr<SeedKeychainItem>> open(std::string service, std::string account) override {
    std::lock_guard l(s->mu);
    ++s->opens;
    if (!s->fail_open.empty()) return fail("{}", s->fail_open);
    return std::shared_ptr<SeedKeychainItem>(std::make_shared<Item>(s, service + "/" + account));
  }

  std::optional<std::string> get(const std::string& account) {
    std::lock_guard l(s->mu);
    auto it = s->items.find("kavri.id/" + account);
    if (it == s->items.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& account, std::string v) {
    std::lock_guard l(s->mu);
    s->items["kavri.id/" + account] = std::move(v);
  }
  int accesses() {
    std::lock_guard l(s->mu);
    return s->opens + s->reads + s->writes + s->removes;
  }
  void set_hang(bool h) {
    {
      std::lock_guard l(s->mu);
      s->hang = h;
    }
    s->cv.notify_all();
  }
  // Releases a hung access and waits (bounded) until the keychain gate is free again.
  void release_and_settle() {
    set_hang(false);
    for (int i = 0; i < 200; ++i) {
      auto r = keychain_call<int>(kIdentityKeychainService, [] { return 1; });
      if (r) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "keychain gate never became free";
  }

  std::shared_ptr<State> s = std::make_shared<State>();
};

class FakeProfile final : public SeedProfile {
 public:
  bool key = false;
  bool sealed = false;
  std::optional<std::string> folder = "alice";
  std::map<std::string, std::string, std::less<>> secrets;
  std::string secret_error;  // non-empty: every secret operation fails with it
  std::string remove_error;

  bool key_held() override { return key; }
  bool is_sealed() override { return sealed; }
  std::optional<std::string> current_account_folder() override { return folder; }
  Result<std::optional<std::string>> get_secret(std::string_view name) override {
    if (!secret_error.empty()) return fail("{}", secret_error);
    auto it = secrets.find(name);
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> put_secret(std::string_view name, std::string_view value) override {
    if (!secret_error.empty()) return fail("{}", secret_error);
    secrets[std::string(name)] = std::string(value);
    return {};
  }
  Result<void> remove_secret(std::string_view name) override {
    if (!remove_error.empty()) return fail("{}", remove_error);
    if (auto it = secrets.find(name); it != secrets.end()) secrets.erase(it);
    return {};
  }
};

constexpr std::string_view kSeedB64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";  // RFC 8032 test 1 seed
const std::string kAccount = "ed25519-seed.alice";
const std::string kRefusal =
    "the identity-seed migration could not finish (the OS keychain did not answer), so an absent key cannot be "
    "told from an unreadable one. Refusing to mint a new identity — allow the \"kavri.id\" keychain item and "
    "restart kavri.";

class SeedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::set_legacy_seed_state_for_tests(LegacySeedState::NotRun); }
  void TearDown() override { detail::set_legacy_seed_state_for_tests(LegacySeedState::NotRun); }
  FakeKeychain kc;
  FakeProfile profile;
  ProfileSeedStore store{profile, kc};
};

TEST_F(SeedStoreTest, NotSealedLivesInTheKeychainItemOfTheAccount) {
  auto r = store.read_identity_seed();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(store.write_identity_seed(kSeedB64));
  EXPECT_EQ(kc.get(kAccount), std::string(kSeedB64));
  r = store.read_identity_seed();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, kSeedB64);
  EXPECT_TRUE(profile.secrets.empty());
}

TEST_F(SeedStoreTest, SealedWithKeyPrefersTheProfileSecret) {
  profile.sealed = profile.key = true;
  profile.secrets["tag:ed25519-seed"] = "from-profile";
  kc.put(kAccount, "from-keychain");
  const int before = kc.accesses();
  auto r = store.read_identity_seed();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, "from-profile");
  EXPECT_EQ(kc.accesses(), before);

  // Writes go to the profile only.
  ASSERT_TRUE(store.write_identity_seed("new"));
  EXPECT_EQ(profile.secrets["tag:ed25519-seed"], "new");
  EXPECT_EQ(kc.get(kAccount), "from-keychain");
  EXPECT_EQ(kc.accesses(), before);
}

TEST_F(SeedStoreTest, SealedWithKeyFallsBackToTheKeychainAndLeavesItThere) {
  profile.sealed = profile.key = true;
  kc.put(kAccount, std::string(kSeedB64));
  auto r = store.read_identity_seed();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, kSeedB64);
  EXPECT_EQ(kc.get(kAccount), std::string(kSeedB64));
  EXPECT_TRUE(profile.secrets.empty());
}

TEST_F(SeedStoreTest, SealedWithoutKeyTouchesNothing) {
  profile.sealed = true;
  kc.put(kAccount, std::string(kSeedB64));
  auto r = store.read_identity_seed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "profile is locked — the vazaviru identity is unavailable until the profile key comes back");
  auto w = store.write_identity_seed("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "profile is locked — cannot store the vazaviru identity");
  EXPECT_EQ(kc.accesses(), 0);
  // load_identity_seed passes the refusal on and mints nothing.
  auto l = load_identity_seed(store);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, r.error().message);
}

TEST_F(SeedStoreTest, ProfileSecretErrorsAreReportedNotTakenForAbsent) {
  profile.sealed = profile.key = true;
  profile.secret_error = "profile is locked — sign in (or reconnect) to unlock";
  auto r = store.read_identity_seed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, profile.secret_error);
  EXPECT_FALSE(load_identity_seed(store));
  EXPECT_EQ(kc.accesses(), 0);
}

TEST_F(SeedStoreTest, SignedOutEveryOperationNeedsAnAccount) {
  profile.folder.reset();
  const std::string msg = "vazaviru identity needs a signed-in account";
  EXPECT_EQ(store.read_identity_seed().error().message, msg);
  EXPECT_EQ(store.write_identity_seed("x").error().message, msg);
  EXPECT_EQ(store.delete_identity_seed().error().message, msg);
  EXPECT_EQ(store.read_identity_seed_keychain().error().message, msg);
  EXPECT_EQ(store.tag_seed_delete().error().message, msg);
}

TEST_F(SeedStoreTest, KeychainFailureTexts) {
  kc.s->fail_open = "bad name";
  EXPECT_EQ(store.read_identity_seed().error().message, "keychain open: bad name");
  kc.s->fail_open.clear();
  kc.s->fail_read = "no bus";
  EXPECT_EQ(store.read_identity_seed().error().message, "keychain read: no bus");
  kc.s->fail_write = "denied";
  EXPECT_EQ(store.write_identity_seed("x").error().message, "keychain write: denied");
  kc.s->fail_remove = "gone wrong";
  EXPECT_EQ(store.tag_seed_delete().error().message, "keychain delete: gone wrong");
}

TEST_F(SeedStoreTest, AbsentAfterFailedAdoptionIsARefusal) {
  struct Case {
    LegacySeedState state;
    bool refused;
  };
  for (const Case c : {Case{LegacySeedState::Failed, true}, {LegacySeedState::NotRun, false},
                       {LegacySeedState::Finished, false}}) {
    detail::set_legacy_seed_state_for_tests(c.state);
    auto r = store.read_identity_seed();
    ASSERT_EQ(!r, c.refused) << static_cast<int>(c.state);
    if (c.refused) {
      EXPECT_EQ(r.error().message, kRefusal);
      EXPECT_EQ(r.error().message.size(), 224u);
      auto l = load_identity_seed(store);
      EXPECT_FALSE(l);
      EXPECT_EQ(kc.s->writes, 0);
    } else {
      EXPECT_FALSE(r->has_value());
    }
  }
  // A present seed is still returned after a failed adoption.
  detail::set_legacy_seed_state_for_tests(LegacySeedState::Failed);
  kc.put(kAccount, std::string(kSeedB64));
  auto r = store.read_identity_seed();
  ASSERT_TRUE(r && r->has_value());
}

TEST_F(SeedStoreTest, HangingKeychainGivesTheSeedTimeoutMessage) {
  kc.set_hang(true);
  const auto start = std::chrono::steady_clock::now();
  auto r = store.read_identity_seed();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  EXPECT_TRUE(m.starts_with("keychain read: the OS secret store (kavri.id) did not answer within ")) << m;
  EXPECT_NE(m.find("\nThe OS keychain is waiting on a permission dialog nobody answered. On Linux this usually"),
            std::string::npos);
  EXPECT_NE(m.find("do NOT delete the \"kavri.id\" entry"), std::string::npos);
  EXPECT_TRUE(m.ends_with("transfers verify by SAS, which is the stricter check."));
  EXPECT_LT(waited, 5s);  // bounded by the deadline, not by the hung access

  // load_identity_seed never mints over a read that did not answer.
  auto l = load_identity_seed(store);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message.starts_with("keychain read: ")) << l.error().message;
  kc.release_and_settle();
  EXPECT_EQ(kc.s->writes, 0);
  EXPECT_FALSE(kc.get(kAccount));
}

TEST_F(SeedStoreTest, HangingWriteAndDeleteNameTheirOperation) {
  kc.set_hang(true);
  auto w = store.write_identity_seed("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.starts_with("keychain write: the OS secret store (kavri.id)")) << w.error().message;
  kc.release_and_settle();
  kc.set_hang(true);
  auto d = store.tag_seed_delete();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("keychain delete: the OS secret store (kavri.id)")) << d.error().message;
  kc.release_and_settle();
}

TEST_F(SeedStoreTest, Deletion) {
  EXPECT_TRUE(store.tag_seed_delete());  // absent counts as done

  profile.sealed = profile.key = true;
  profile.secrets["tag:ed25519-seed"] = "p";
  kc.put(kAccount, "k");
  ASSERT_TRUE(store.delete_identity_seed());
  EXPECT_TRUE(profile.secrets.empty());
  EXPECT_FALSE(kc.get(kAccount));

  // The keychain's failure wins over a successful profile removal.
  profile.secrets["tag:ed25519-seed"] = "p";
  kc.s->fail_remove = "denied";
  auto d = store.delete_identity_seed();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "keychain delete: denied");
  EXPECT_TRUE(profile.secrets.empty());

  // With the keychain fine, the profile removal's failure is the result.
  kc.s->fail_remove.clear();
  profile.remove_error = "profile is locked — sign in (or reconnect) to unlock";
  d = store.delete_identity_seed();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, profile.remove_error);

  // Sealed without the key: the keychain item is still deleted.
  profile.key = false;
  kc.put(kAccount, "k");
  EXPECT_TRUE(store.delete_identity_seed());
  EXPECT_FALSE(kc.get(kAccount));
}

TEST_F(SeedStoreTest, LoadMintsOnceOnAnEmptyStore) {
  auto first = load_identity_seed(store);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(kc.s->writes, 1);
  const auto text = kc.get(kAccount);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 44u);
  EXPECT_EQ(*base64_decode_canonical(*text), std::vector<std::uint8_t>(first->begin(), first->end()));
  auto second = load_identity_seed(store);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(kc.s->writes, 1);
}

TEST_F(SeedStoreTest, LoadReportsAFailedWriteAndKeepsNothing) {
  kc.s->fail_write = "denied";
  auto r = load_identity_seed(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "keychain write: denied");
  EXPECT_FALSE(kc.get(kAccount));
}

TEST_F(SeedStoreTest, LoadChecksTheStoredText) {
  struct Case {
    std::string stored;
    std::string error;  // empty: loads
  };
  const std::string b31 = base64_encode(std::vector<std::uint8_t>(31, 7));
  const std::string b33 = base64_encode(std::vector<std::uint8_t>(33, 7));
  const Case cases[] = {
      {std::string(kSeedB64), ""},
      {std::string(kSeedB64) + "\n", ""},
      {"\xe3\x80\x80 " + std::string(kSeedB64) + "\xc2\xa0\r\n", ""},
      {b31, "stored identity seed has the wrong length (31 bytes, want 32)"},
      {b33, "stored identity seed has the wrong length (33 bytes, want 32)"},
      {"not base64!", "stored identity seed is not valid base64: "},
      {std::string(kSeedB64.substr(0, 43)), "stored identity seed is not valid base64: "},
  };
  for (const auto& c : cases) {
    kc.put(kAccount, c.stored);
    auto r = load_identity_seed(store);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.stored << ": " << r.error().message;
      EXPECT_EQ(base64_encode(*r), kSeedB64);
    } else {
      ASSERT_FALSE(r) << c.stored;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    }
    EXPECT_EQ(kc.s->writes, 0) << "a stored text is never replaced";
  }
}

// A store whose read is slow, to widen the window between "absent" and the write.
class SlowStore final : public IdentitySeedStore {
 public:
  Result<std::optional<std::string>> read_identity_seed() override {
    std::optional<std::string> v;
    {
      std::lock_guard l(mu);
      v = text;
    }
    std::this_thread::sleep_for(30ms);
    return v;
  }
  Result<void> write_identity_seed(std::string_view t) override {
    std::lock_guard l(mu);
    text = std::string(t);
    ++writes;
    return {};
  }
  Result<void> delete_identity_seed() override { return {}; }
  std::mutex mu;
  std::optional<std::string> text;
  int writes = 0;
};

TEST(LoadIdentitySeed, ConcurrentFirstLoadsMintOneSeed) {
  SlowStore store;
  std::vector<Result<Bytes32>> results(4, fail("not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = load_identity_seed(store); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.writes, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(base64_encode(*r), store.text);
  }
}

// Adoption runs against a temporary configuration root.
class AdoptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("kavri-adopt-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("KAVRI_CONFIG_ROOT", root_.c_str(), 1);
    detail::set_legacy_seed_state_for_tests(LegacySeedState::NotRun);
  }
  void TearDown() override {
    set_current_user(std::nullopt);
    ::unsetenv("KAVRI_CONFIG_ROOT");
    detail::set_legacy_seed_state_for_tests(LegacySeedState::NotRun);
    fs::remove_all(root_);
  }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
  FakeKeychain kc;
  static inline int counter_ = 0;
};

TEST_F(AdoptionTest, BlankIdClearsTheCurrentUserAndMovesNothing) {
  set_current_user("someone");
  write(root_ / "gui_settings.json", "{}");
  adopt_legacy_profile(" \t\xe3\x80\x80", kc);
  EXPECT_FALSE(current_user_id());
  EXPECT_TRUE(fs::exists(root_ / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(root_ / "users"));
  EXPECT_EQ(kc.accesses(), 0);
}

TEST_F(AdoptionTest, FreshInstallation) {
  adopt_legacy_profile("  alice\n", kc);
  EXPECT_EQ(current_user_id(), "alice");
  EXPECT_TRUE(fs::is_directory(root_ / "users" / "alice"));
  EXPECT_EQ(read(root_ / "users" / ".adopted"), "{\"sub\":\"alice\"}\n");
  EXPECT_FALSE(fs::exists(root_ / "users" / ".adopted.tmp"));
  EXPECT_EQ(legacy_seed_state(), LegacySeedState::Finished);
}

TEST_F(AdoptionTest, FilesAndFoldersMoveOnceTargetCopiesWin) {
  write(root_ / "gui_settings.json", "legacy");
  write(root_ / "users" / "alice" / "gui_settings.json", "mine");
  write(root_ / "tag_pins.json", "pins");
  write(root_ / "cloud_uploads.json", "uploads");
  write(root_ / "s3_multipart" / "a.json", "a");
  write(root_ / "diagnostics" / "x.kvp", "legacy-x");
  write(root_ / "diagnostics" / "y.kvp", "y");
  write(root_ / "users" / "alice" / "diagnostics" / "x.kvp", "mine-x");

  adopt_legacy_profile("alice", kc);
  const fs::path user = root_ / "users" / "alice";
  EXPECT_EQ(read(root_ / "gui_settings.json"), "legacy");
  EXPECT_EQ(read(user / "gui_settings.json"), "mine");
  EXPECT_EQ(read(user / "tag_pins.json"), "pins");
  EXPECT_EQ(read(user / "cloud_uploads.json"), "uploads");
  EXPECT_FALSE(fs::exists(root_ / "tag_pins.json"));
  // Moved in one step.
  EXPECT_EQ(read(user / "s3_multipart" / "a.json"), "a");
  EXPECT_FALSE(fs::exists(root_ / "s3_multipart"));
  // Merged entry by entry; the legacy folder stays because it is not empty.
  EXPECT_EQ(read(user / "diagnostics" / "x.kvp"), "mine-x");
  EXPECT_EQ(read(user / "diagnostics" / "y.kvp"), "y");
  EXPECT_EQ(read(root_ / "diagnostics" / "x.kvp"), "legacy-x");
  EXPECT_TRUE(fs::exists(root_ / "users" / ".adopted"));

  // A second account finds the marker: nothing moves.
  write(root_ / "chat_prefs.json", "late");
  adopt_legacy_profile("bob", kc);
  EXPECT_EQ(current_user_id(), "bob");
  EXPECT_TRUE(fs::exists(root_ / "chat_prefs.json"));
  EXPECT_FALSE(fs::exists(root_ / "users" / "bob" / "chat_prefs.json"));
}

TEST_F(AdoptionTest, ForeignMarkerContentStillCounts) {
  write(root_ / "users" / ".adopted", "garbage");
  write(root_ / "gui_settings.json", "legacy");
  adopt_legacy_profile("alice", kc);
  EXPECT_TRUE(fs::exists(root_ / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(root_ / "users" / "alice" / "gui_settings.json"));
}

TEST_F(AdoptionTest, EmptyLegacyFolderIsRemovedAfterMerge) {
  write(root_ / "s3_multipart" / "a.json", "a");
  write(root_ / "users" / "alice" / "s3_multipart" / "b.json", "b");
  adopt_legacy_profile("alice", kc);
  EXPECT_FALSE(fs::exists(root_ / "s3_multipart"));
  EXPECT_EQ(read(root_ / "users" / "alice" / "s3_multipart" / "a.json"), "a");
  EXPECT_EQ(read(root_ / "users" / "alice" / "s3_multipart" / "b.json"), "b");
}

TEST_F(AdoptionTest, LegacySeedIsCopiedUnchangedAndDeleted) {
  kc.put("ed25519-seed", " legacy-text\n");
  adopt_legacy_profile("alice", kc);
  EXPECT_EQ(kc.get("ed25519-seed.alice"), " legacy-text\n");
  EXPECT_FALSE(kc.get("ed25519-seed"));
  EXPECT_EQ(legacy_seed_state(), LegacySeedState::Finished);
}

TEST_F(AdoptionTest, AccountSeedIsNeverReplaced) {
  kc.put("ed25519-seed", "legacy");
  kc.put("ed25519-seed.alice", "own");
  adopt_legacy_profile("alice", kc);
  EXPECT_EQ(kc.get("ed25519-seed.alice"), "own");
  EXPECT_FALSE(kc.get("ed25519-seed"));
  EXPECT_EQ(legacy_seed_state(), LegacySeedState::Finished);
}

TEST_F(AdoptionTest, SeedAdoptionRunsOncePerProcess) {
  adopt_legacy_profile("alice", kc);
  ASSERT_EQ(legacy_seed_state(), LegacySeedState::Finished);
  kc.put("ed25519-seed", "legacy");
  const int before = kc.accesses();
  adopt_legacy_profile("alice", kc);
  EXPECT_EQ(kc.accesses(), before);
  EXPECT_TRUE(kc.get("ed25519-seed"));
}

TEST_F(AdoptionTest, CopyFailureKeepsTheLegacySeedAndFails) {
  kc.put("ed25519-seed", "legacy");
  kc.s->fail_write = "denied";
  ::testing::internal::CaptureStderr();
  adopt_legacy_profile("alice", kc);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kavri: seed adoption: write: denied\n");
  EXPECT_EQ(kc.get("ed25519-seed"), "legacy");
  EXPECT_EQ(legacy_seed_state(), LegacySeedState::Failed);
}

TEST_F(AdoptionTest, LegacyDeleteFailureIsPrintedAndFinishes) {
  kc.put("ed25519-seed", "legacy");
  kc.s->fail_remove = "denied";
  ::testing::internal::CaptureStderr();
  adopt_legacy_profile("alice", kc);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kavri: seed adoption: delete legacy: denied\n");
  EXPECT_EQ(kc.get("ed25519-seed.alice"), "legacy");
  EXPECT_EQ(legacy_seed_state(), LegacySeedState::Finished);
}

TEST_F(AdoptionTest, HangingKeychainFailsTheAdoptionAndTheStoreRefusesToMint) {
  kc.put("ed25519-seed", "legacy");
  kc.set_hang(true);
  ::testing::internal::CaptureStderr();
  adopt_legacy_profile("alice", kc);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("kavri: seed adoption: read legacy: the OS secret store (kavri.id) did not answer within "))
      << err;
  EXPECT_TRUE(err.ends_with(" ms\n")) << err;
  EXPECT_EQ(legacy_seed_state(), LegacySeedState::Failed);
  kc.release_and_settle();

  kc.put("ed25519-seed", "legacy");  // unchanged: nothing was copied
  FakeProfile profile;
  ProfileSeedStore store(profile, kc);
  auto r = load_identity_seed(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kRefusal);
  EXPECT_FALSE(kc.get("ed25519-seed.alice"));
}

TEST_F(AdoptionTest, LegacyReadErrorFails) {
  kc.s->fail_read = "no bus";
  ::testing::internal::CaptureStderr();
  adopt_legacy_profile("alice", kc);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kavri: seed adoption: read legacy: no bus\n");
  EXPECT_EQ(legacy_seed_state(), LegacySeedState::Failed);
}

TEST_F(AdoptionTest, AccountIdThatIsNoFolderNameIsHashed) {
  kc.put("ed25519-seed", "legacy");
  adopt_legacy_profile("user@example.org", kc);
  const std::string dir = user_dir_name("user@example.org");
  ASSERT_EQ(dir.size(), 64u);
  EXPECT_TRUE(fs::is_directory(root_ / "users" / dir));
  EXPECT_EQ(kc.get("ed25519-seed." + dir), "legacy");
}

// The store over the real profile code of the account (key, marker, sealed secrets file).
TEST_F(AdoptionTest, SystemProfileSealedSeedLivesInTheSecretsFile) {
  set_current_user("alice");
  std::array<std::uint8_t, 32> account_key{};
  account_key.fill(7);
  unlock_profile("alice", account_key, 1);
  ASSERT_TRUE(active_profile_key());
  ASSERT_TRUE(write_seal_marker(1, std::nullopt));
  ASSERT_TRUE(profile_is_sealed());

  ProfileSeedStore store(system_seed_profile(), kc);
  auto seed = load_identity_seed(store);
  ASSERT_TRUE(seed) << seed.error().message;
  EXPECT_EQ(kc.s->writes, 0) << "a sealed profile with its key keeps the seed out of the keychain";
  auto secret = get_profile_secret("tag:ed25519-seed");
  ASSERT_TRUE(secret && secret->has_value());
  EXPECT_EQ(**secret, base64_encode(*seed));
  EXPECT_EQ(read(root_ / "users" / "alice" / "secrets.json.enc").substr(0, 4), "KVP1");
  auto again = load_identity_seed(store);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *seed);

  // Without the key the sealed profile blocks both ways and the keychain is not asked.
  clear_profile_key();
  const int before = kc.accesses();
  auto r = store.read_identity_seed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "profile is locked — the vazaviru identity is unavailable until the profile key comes back");
  EXPECT_FALSE(store.write_identity_seed("x"));
  EXPECT_FALSE(load_identity_seed(store));
  EXPECT_EQ(kc.accesses(), before);

  // Signed out: the keychain path needs an account.
  set_current_user(std::nullopt);
  auto out = store.read_identity_seed();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "vazaviru identity needs a signed-in account");
}

}  // namespace
}  // namespace kavri::core
