// Sealed profile files and the profile key against a temporary configuration root.
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profile_root.hpp"

namespace kavri::core {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test::slurp;

void spit(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

// Independent HKDF-SHA256 to check the derivations.
std::array<std::uint8_t, 32> hkdf(std::string_view salt, const std::array<std::uint8_t, 32>& ikm, std::string info) {
  std::array<std::uint8_t, 32> out{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

class Profile : public test::ProfileRootTest {
 protected:
  Profile() : ProfileRootTest("profile") {}
  void unlock(std::uint8_t fill = 1, std::uint32_t gen = 7) {
    const auto k = key_of(fill);
    unlock_profile("alice", k, gen);
    ASSERT_TRUE(active_profile_key().has_value());
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (name.find("tmp") != std::string::npos) out.push_back(name);
    }
    return out;
  }
};

TEST_F(Profile, SealedFileLayoutAndMarker) {
  unlock(1, 0x01020304);
  const mode_t old = umask(0);
  const fs::path file = dir_ / "gui_settings.json";
  ASSERT_TRUE(write_profile_file(file, R"({"a":1})").has_value());
  umask(old);

  const std::string raw = slurp(file);
  ASSERT_EQ(raw.size(), 7u + 48u);
  EXPECT_EQ(raw.substr(0, 4), "KVP1");
  EXPECT_EQ(raw.substr(4, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(slurp(dir_ / ".sealed"), R"({"gen":16909060,"signal":"","v":1})");
  EXPECT_EQ(mode_of(dir_ / ".sealed"), 0600u);

  // Decrypts independently: key = HKDF(profile key, "file:" + label), AD = the 8 header bytes.
  const std::string salt = slurp(root_ / "device_salt");
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(mode_of(root_ / "device_salt"), 0600u);
  const auto profile_key = hkdf(salt, key_of(1), "kavri-profile-v1");
  EXPECT_EQ(active_profile_key()->key.bytes, profile_key);
  const auto file_key = hkdf(std::string(32, '\0'), profile_key, "file:gui_settings.json");
  std::string plain(raw.size() - 48, '\0');
  unsigned long long plen = 0;
  const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                       r + 32, raw.size() - 32, r, 8, r + 8, file_key.data()),
            0);
  EXPECT_EQ(plain, R"({"a":1})");

  auto back = read_profile_file(file);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, R"({"a":1})");
  // A fresh nonce each write.
  ASSERT_TRUE(write_profile_file(file, R"({"a":1})").has_value());
  EXPECT_NE(slurp(file).substr(8, 24), raw.substr(8, 24));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(Profile, TamperedOrShortFilesAreLocked) {
  unlock();
  const fs::path file = dir_ / "tag_pins.json";
  ASSERT_TRUE(write_profile_file(file, "pins-content").has_value());
  const std::string good = slurp(file);
  struct Case {
    const char* what;
    std::size_t offset;
  };
  for (const Case c : {Case{"gen", 4}, Case{"gen high byte", 7}, Case{"nonce", 8}, Case{"nonce end", 31},
                       Case{"ciphertext", 32}, Case{"tag", good.size() - 16}, Case{"tag end", good.size() - 1}}) {
    std::string bad = good;
    bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x01);
    spit(file, bad);
    auto r = read_profile_file(file);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is_locked()) << c.what;
  }
  for (std::size_t len : {std::size_t{4}, std::size_t{31}, std::size_t{32}, std::size_t{47}, good.size() - 1}) {
    spit(file, good.substr(0, len));
    auto r = read_profile_file(file);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_TRUE(r.error().is_locked()) << len;
  }
  // An empty content seals to exactly 48 bytes and opens to empty.
  spit(file, "");
  ASSERT_TRUE(write_profile_file(file, "").has_value());
  EXPECT_EQ(slurp(file).size(), 48u);
  EXPECT_EQ(read_profile_file(file).value().value(), "");
}

TEST_F(Profile, LabelFollowsRelativePathIgnoringCase) {
  unlock();
  ASSERT_TRUE(fs::create_directories(dir_ / "diagnostics"));
  const fs::path rec = dir_ / "diagnostics" / "Rec-1.json";
  EXPECT_EQ(profile_file_label(rec), std::optional<std::string>("diagnostics/rec-1.json"));
  EXPECT_EQ(profile_file_label(root_ / "users" / "alice" / "." / "x.json"), std::optional<std::string>("x.json"));
  EXPECT_EQ(profile_file_label(root_ / "x.json"), std::nullopt);
  EXPECT_EQ(profile_file_label(root_ / "users" / "alicex" / "x.json"), std::nullopt);

  ASSERT_TRUE(write_profile_file(rec, "record").has_value());
  fs::copy_file(rec, dir_ / "diagnostics" / "other.json");
  fs::copy_file(rec, dir_ / "diagnostics" / "REC-1.JSON");
  fs::copy_file(rec, dir_ / "Rec-1.json");
  EXPECT_TRUE(read_profile_file(dir_ / "diagnostics" / "other.json").error().is_locked());
  EXPECT_TRUE(read_profile_file(dir_ / "Rec-1.json").error().is_locked());
  EXPECT_EQ(read_profile_file(dir_ / "diagnostics" / "REC-1.JSON").value().value(), "record");
}

TEST_F(Profile, WrongKeyNeverOverwrites) {
  unlock(1);
  const fs::path file = dir_ / "chat_prefs.json";
  ASSERT_TRUE(write_profile_file(file, "first").has_value());
  const std::string sealed = slurp(file);

  unlock(2);  // another account key: the file fails its tag
  EXPECT_TRUE(read_profile_file(file).error().is_locked());
  auto w = write_profile_file(file, "second");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is_locked());
  EXPECT_EQ(slurp(file), sealed);

  unlock(1);
  EXPECT_EQ(read_profile_file(file).value().value(), "first");
}

TEST_F(Profile, StatesPlainUnlockedLocked) {
  const fs::path file = dir_ / "cloud_uploads.json";
  const fs::path missing = dir_ / "missing.json";
  // Plain: no key, no marker.
  ASSERT_TRUE(write_profile_file(file, "plain").has_value());
  EXPECT_EQ(slurp(file), "plain");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / ".sealed"));
  EXPECT_EQ(read_profile_file(file).value().value(), "plain");
  EXPECT_FALSE(read_profile_file(missing).value().has_value());

  // Unlocked: plain content still reads; the next write seals and marks.
  unlock();
  EXPECT_EQ(read_profile_file(file).value().value(), "plain");
  ASSERT_TRUE(write_profile_file(file, "sealed now").has_value());
  EXPECT_TRUE(fs::exists(dir_ / ".sealed"));
  EXPECT_EQ(slurp(file).substr(0, 4), "KVP1");

  // Locked: marker present, key gone.
  clear_profile_key();
  spit(dir_ / "plain.json", "left plain");
  EXPECT_TRUE(read_profile_file(file).error().is_locked());
  EXPECT_TRUE(read_profile_file(dir_ / "plain.json").error().is_locked());
  EXPECT_FALSE(read_profile_file(missing).value().has_value());
  EXPECT_TRUE(write_profile_file(dir_ / "new.json", "x").error().is_locked());
  EXPECT_FALSE(fs::exists(dir_ / "new.json"));
  EXPECT_EQ(profile_error_text(ProfileError::locked()), "profile is locked — sign in (or reconnect) to unlock");
  EXPECT_EQ(profile_error_text(ProfileError::other("read x: boom")), "read x: boom");
}

TEST_F(Profile, OutsideTheAccountFolderIsPlain) {
  unlock();
  const fs::path outside = root_ / "beside.json";
  ASSERT_TRUE(write_profile_file(outside, "plain bytes").has_value());
  EXPECT_EQ(slurp(outside), "plain bytes");
  spit(outside, "KVP1 not really sealed");
  EXPECT_EQ(read_profile_file(outside).value().value(), "KVP1 not really sealed");
  auto w = write_profile_file(outside, "replace");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().is_locked());
  EXPECT_EQ(slurp(outside), "KVP1 not really sealed");
}

TEST_F(Profile, WriteErrorsNameTheStep) {
  unlock();
  const fs::path nodir = dir_ / "no-such-dir" / "f.json";
  auto w = write_profile_file(nodir, "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message, ::testing::StartsWith("write " + nodir.string() + "."));
  EXPECT_THAT(w.error().message, ::testing::EndsWith(".kvtmp: No such file or directory"));

  fs::create_directories(dir_ / "adir" / "child");
  auto r = write_profile_file(dir_ / "adir", "x");  // rename onto a non-empty folder
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::StartsWith("rename " + (dir_ / "adir").string() + ": "));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty()) << "a failed write leaves no temporary file";

  fs::create_directories(dir_ / "unreadable");
  auto rd = read_profile_file(dir_ / "unreadable");
  ASSERT_FALSE(rd.has_value());
  EXPECT_THAT(rd.error().message, ::testing::StartsWith("read " + (dir_ / "unreadable").string() + ": "));
}

TEST_F(Profile, ConcurrentWritersNeverTearTheFile) {
  unlock();
  const fs::path file = dir_ / "s3_profiles.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([t, &file] {
      for (int i = 0; i < 15; ++i) {
        const std::string content(static_cast<std::size_t>(100 + 997 * ((t * 7 + i) % 11)), static_cast<char>('a' + t));
        EXPECT_TRUE(write_profile_file(file, content).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  auto r = read_profile_file(file);
  ASSERT_TRUE(r && r->has_value()) << "the final file must open";
  const std::string& s = **r;
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.find_first_not_of(s[0]), std::string::npos) << "content of one writer only";
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(Profile, SealMarkerSignal) {
  EXPECT_EQ(read_seal_signal(), std::nullopt);
  ASSERT_TRUE(write_seal_marker(3, std::string_view("  wss://signal.example\n")).has_value());
  EXPECT_EQ(read_seal_signal(), std::optional<std::string>("wss://signal.example"));
  ASSERT_TRUE(write_seal_marker(4, std::nullopt).has_value());
  EXPECT_EQ(slurp(dir_ / ".sealed"), R"({"gen":4,"signal":"wss://signal.example","v":1})") << "kept as read back";
  spit(dir_ / ".sealed", "[1]");
  EXPECT_EQ(read_seal_signal(), std::nullopt);
  EXPECT_TRUE(profile_is_sealed());
}

TEST_F(Profile, KeyIsHeldForTheCurrentAccountOnly) {
  unlock(1);
  const auto first = active_profile_key()->key.bytes;
  unlock(2, 9);
  auto second = active_profile_key();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->key.bytes, first);
  EXPECT_EQ(second->gen, 9u);

  ::testing::internal::CaptureStderr();
  const auto k = key_of(3);
  unlock_profile("mallory", k, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kavri: profile key for a no-longer-active account — discarded\n");
  EXPECT_FALSE(active_profile_key().has_value()) << "the key held before is dropped too";

  unlock(1);
  set_current_user("bob");
  EXPECT_FALSE(active_profile_key().has_value());
  set_current_user("alice");
  EXPECT_FALSE(active_profile_key().has_value()) << "the account change dropped the key";

  unlock(1);
  set_current_user(" alice ");  // the same account: the key stays
  EXPECT_TRUE(active_profile_key().has_value());
  EXPECT_EQ(active_profile_key()->key.bytes, first) << "the salt is stable across unlocks";
}

TEST_F(Profile, CorruptSaltLocksWithoutReplacingIt) {
  for (std::size_t n : {std::size_t{31}, std::size_t{33}, std::size_t{0}}) {
    spit(root_ / "device_salt", std::string(n, 'x'));
    ::testing::internal::CaptureStderr();
    const auto k = key_of(1);
    unlock_profile("alice", k, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), fmt::format("kavri: device_salt is corrupt ({} bytes)\n", n));
    EXPECT_FALSE(active_profile_key().has_value());
    EXPECT_EQ(slurp(root_ / "device_salt").size(), n);
  }
  fs::remove(root_ / "device_salt");
  fs::create_directory(root_ / "device_salt");
  ::testing::internal::CaptureStderr();
  const auto k = key_of(1);
  unlock_profile("alice", k, 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("kavri: device_salt unreadable ("));
  EXPECT_FALSE(active_profile_key().has_value());
}

TEST_F(Profile, ProcessesRacingToCreateTheSaltAgree) {
  constexpr int kProcs = 8;
  int go[2], results[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // all start together
      const auto k = key_of(5);
      unlock_profile("alice", k, 1);
      auto key = active_profile_key();
      std::array<std::uint8_t, 33> msg{};
      if (key) {
        msg[0] = 1;
        std::copy(key->key.bytes.begin(), key->key.bytes.end(), msg.begin() + 1);
      }
      (void)!write(results[1], msg.data(), msg.size());
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // releases every child at once
  close(results[1]);
  std::vector<std::array<std::uint8_t, 33>> got;
  std::array<std::uint8_t, 33> msg{};
  while (read(results[0], msg.data(), msg.size()) == static_cast<ssize_t>(msg.size())) got.push_back(msg);
  close(results[0]);
  for (pid_t p : kids) waitpid(p, nullptr, 0);

  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProcs));
  const std::string salt = slurp(root_ / "device_salt");
  ASSERT_EQ(salt.size(), 32u);
  const auto want = hkdf(salt, key_of(5), "kavri-profile-v1");
  for (const auto& g : got) {
    // The salt appears whole or not at all, so the losers of the race use the winner's.
    EXPECT_EQ(g[0], 1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), g.begin() + 1));
  }
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(Profile, ProfileMeta) {
  write_profile_meta("wss://signal.example");
  EXPECT_EQ(slurp(dir_ / "profile.meta.json"), R"({"signal":"wss://signal.example","v":1})");
  unlock();
  write_profile_meta("wss://b");
  EXPECT_EQ(slurp(dir_ / "profile.meta.json"), R"({"signal":"wss://b","v":1})") << "never sealed";
  set_current_user(std::nullopt);
  write_profile_meta("x");
  EXPECT_FALSE(fs::exists(root_ / "profile.meta.json"));
}

// Per-user files are read only when they are regular files of a bounded size: a link to a
// device, a FIFO or an oversized file is refused with a text that says so, at once.
TEST_F(Profile, OnlyBoundedRegularFilesAreRead) {
  fs::create_directories(dir_);
  const fs::path target = dir_ / "real.json";
  spit(target, "0123456789");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::size_t max_bytes;
    std::optional<std::string> content;  // nullopt: refused
    const char* text;                    // what the refusal says after "read <path>: "
  };
  const std::vector<Case> cases = {
      {"fits.json", [&](const fs::path& p) { spit(p, "0123456789"); }, 10, "0123456789", ""},
      {"long.json", [&](const fs::path& p) { spit(p, "0123456789A"); }, 10, std::nullopt, "larger than 10 bytes"},
      {"to-zero.json", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 1 << 20, std::nullopt,
       "not a regular file"},
      {"to-real.json", [&](const fs::path& p) { fs::create_symlink(target, p); }, 1 << 20, std::nullopt,
       "not a regular file"},
      {"fifo.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 1 << 20, std::nullopt,
       "not a regular file"},
      {"folder.json", [](const fs::path& p) { fs::create_directories(p); }, 1 << 20, std::nullopt,
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / c.name;
    c.make(p);
    auto r = read_profile_file(p, c.max_bytes);
    if (c.content) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->value(), *c.content);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "read " + p.string() + ": " + c.text);
    }
  }
  // A sealed file's limit is on its content, not on the 48 bytes around it.
  unlock();
  ASSERT_TRUE(write_profile_file(dir_ / "sealed.json", "0123456789").has_value());
  EXPECT_EQ(read_profile_file(dir_ / "sealed.json", 10).value().value(), "0123456789");
  EXPECT_FALSE(read_profile_file(dir_ / "sealed.json", 9).has_value());
  // A machine-wide file may be reached through a link when asked, a device never.
  EXPECT_EQ(read_plain_file(dir_ / "to-real.json", 64, true).value().value(), "0123456789");
  EXPECT_FALSE(read_plain_file(dir_ / "to-real.json", 64, false).has_value());
  EXPECT_FALSE(read_plain_file(dir_ / "to-zero.json", 64, true).has_value());
}

// What a crash between the temporary file and its rename left behind is removed later, and
// only that: our own temporary names, old enough that no running write can own them.
TEST_F(Profile, StaleTemporariesOfOurFilesAreRemoved) {
  fs::create_directories(dir_);
  const auto now = std::chrono::system_clock::now();
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    spit(dir_ / name, "x");
    const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when / 1000000000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(when % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const auto old = std::chrono::hours(2);
  make("gui_settings.json", old);
  make("gui_settings.json.0123456789ab.kvtmp", old);
  make("chat_prefs.json.a1b2c3d4e5f6.kvtmp", old);
  make(".sealed.00112233aabb.tmp", old);
  make("profile.meta.json.ffffffffffff.tmp", old);
  make("gui_settings.json.fedcba987654.kvtmp", std::chrono::seconds(5));  // a write going on now
  make("notes.kvtmp", old);
  make("gui_settings.json.0123456789AB.kvtmp", old);
  make("other.json.0123456789ab.tmp", old);
  make("gui_settings.json.0123456789a.kvtmp", old);
  fs::create_directories(dir_ / "folder.0123456789ab.kvtmp");

  auto removed = remove_stale_temporaries(dir_, now);
  std::vector<std::string> names;
  for (const auto& p : removed) names.push_back(p.filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("gui_settings.json.0123456789ab.kvtmp",
                                                     "chat_prefs.json.a1b2c3d4e5f6.kvtmp", ".sealed.00112233aabb.tmp",
                                                     "profile.meta.json.ffffffffffff.tmp"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(
                        "gui_settings.json", "gui_settings.json.fedcba987654.kvtmp", "notes.kvtmp",
                        "gui_settings.json.0123456789AB.kvtmp", "other.json.0123456789ab.tmp",
                        "gui_settings.json.0123456789a.kvtmp", "folder.0123456789ab.kvtmp"));

  // The start-up sweep covers the signed-in user's folder and its diagnostics folder.
  make("tag_pins.json.0123456789ab.kvtmp", old);
  fs::create_directories(dir_ / "diagnostics");
  spit(dir_ / "diagnostics" / "salt.kvp.0123456789ab.kvtmp", "x");
  ::utimensat(AT_FDCWD, (dir_ / "diagnostics" / "salt.kvp.0123456789ab.kvtmp").c_str(), nullptr, 0);
  auto swept = remove_profile_leftovers();
  ASSERT_EQ(swept.size(), 1u) << "the young diagnostics leftover stays";
  EXPECT_EQ(swept[0].filename(), "tag_pins.json.0123456789ab.kvtmp");
}

}  // namespace
}  // namespace kavri::core
