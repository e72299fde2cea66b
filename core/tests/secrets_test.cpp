// The profile secrets store: exact file text, the lock, and processes that share it.
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/userdirs.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profile_root.hpp"

namespace kavri::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::slurp;

class Secrets : public test::ProfileRootTest {
 protected:
  Secrets() : ProfileRootTest("secrets") {}
  void unlock() {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x42);
    unlock_profile("alice", k, 1);
    ASSERT_TRUE(active_profile_key().has_value());
  }
  // The secrets file's plaintext, read the way every reader does.
  std::string plaintext() {
    auto r = read_profile_file(dir_ / "secrets.json.enc");
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : "";
  }
};

// Runs fn in a child process; its exit status is fn's result.
pid_t in_child(const std::function<int()>& fn) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}
int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(Secrets, LockedWithoutKeyOrUser) {
  auto g = get_profile_secret("tag:ed25519-seed");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is_locked());
  EXPECT_TRUE(put_profile_secret("a", "b").error().is_locked());
  unlock();
  set_current_user(std::nullopt);
  EXPECT_TRUE(get_profile_secret("a").error().is_locked());
}

TEST_F(Secrets, ExactFileTextSortedByBytes) {
  unlock();
  EXPECT_FALSE(get_profile_secret("s3:x").value().has_value()) << "no file yet: absent";
  ASSERT_TRUE(put_profile_secret("s3:b", "two").has_value());
  ASSERT_TRUE(put_profile_secret("Z", "line\n\"quoted\"\x01").has_value());
  ASSERT_TRUE(put_profile_secret("tag:ed25519-seed", "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=").has_value());
  ASSERT_TRUE(put_profile_secret("s3:a", "caf\xc3\xa9").has_value());
  EXPECT_EQ(plaintext(),
            "{\n"
            "  \"Z\": \"line\\n\\\"quoted\\\"\\u0001\",\n"
            "  \"s3:a\": \"caf\xc3\xa9\",\n"
            "  \"s3:b\": \"two\",\n"
            "  \"tag:ed25519-seed\": \"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=\"\n"
            "}");
  EXPECT_EQ(slurp(dir_ / "secrets.json.enc").substr(0, 4), "KVP1");
  EXPECT_EQ(get_profile_secret("Z").value().value(), "line\n\"quoted\"\x01");
  EXPECT_FALSE(get_profile_secret("z").value().has_value()) << "names compare byte for byte";

  ASSERT_TRUE(put_profile_secret("s3:b", "replaced").has_value());
  EXPECT_EQ(get_profile_secret("s3:b").value().value(), "replaced");
  for (const char* n : {"Z", "s3:a", "s3:b", "tag:ed25519-seed"}) ASSERT_TRUE(remove_profile_secret(n).has_value());
  EXPECT_EQ(plaintext(), "{}");
  EXPECT_FALSE(fs::exists(dir_ / "secrets.lock"));
}

TEST_F(Secrets, RemovingAnAbsentNameWritesNothing) {
  unlock();
  ASSERT_TRUE(put_profile_secret("a", "1").has_value());
  struct stat before{}, after{};
  ASSERT_EQ(::stat((dir_ / "secrets.json.enc").c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(remove_profile_secret("missing").has_value());
  ASSERT_EQ(::stat((dir_ / "secrets.json.enc").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(Secrets, UnreadableMapIsOther) {
  unlock();
  ASSERT_TRUE(write_profile_file(dir_ / "secrets.json.enc", "[1,2]").has_value());
  auto g = get_profile_secret("a");
  ASSERT_FALSE(g.has_value());
  EXPECT_FALSE(g.error().is_locked());
  EXPECT_THAT(g.error().message, ::testing::StartsWith("secrets: "));
  ASSERT_TRUE(write_profile_file(dir_ / "secrets.json.enc", R"({"a":1})").has_value());
  EXPECT_THAT(get_profile_secret("a").error().message, ::testing::StartsWith("secrets: "));
  EXPECT_THAT(put_profile_secret("b", "x").error().message, ::testing::StartsWith("secrets: "));
  EXPECT_FALSE(fs::exists(dir_ / "secrets.lock")) << "released on the failure path";
}

TEST_F(Secrets, NestedLockKeepsTheFileUntilTheOutermostRelease) {
  unlock();
  auto outer = acquire_secrets_lock();
  ASSERT_TRUE(outer.has_value());
  EXPECT_TRUE(*outer);
  EXPECT_TRUE(fs::exists(dir_ / "secrets.lock"));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "secrets.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A put while the lock is held nests without touching the file.
  ASSERT_TRUE(put_profile_secret("k", "v").has_value());
  auto inner = acquire_secrets_lock();
  ASSERT_TRUE(inner.has_value());
  EXPECT_FALSE(*inner);
  release_secrets_lock(*inner);
  EXPECT_TRUE(fs::exists(dir_ / "secrets.lock"));
  release_secrets_lock(*outer);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.lock"));
}

TEST_F(Secrets, AnotherProcessHoldingTheLockMakesTheWriteFail) {
  unlock();
  ASSERT_TRUE(put_profile_secret("kept", "old").has_value());
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t holder = in_child([&] {
    close(ready[0]);
    close(done[1]);
    auto held = acquire_secrets_lock();
    if (!held || !*held) return 2;
    (void)!write(ready[1], "x", 1);
    char c;
    (void)!read(done[0], &c, 1);  // holds until the parent has seen the failure
    release_secrets_lock(*held);
    return 0;
  });
  close(ready[1]);
  close(done[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  const auto start = std::chrono::steady_clock::now();
  auto r = put_profile_secret("kept", "new");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value()) << "no write goes ahead without the lock";
  EXPECT_THAT(r.error().message, ::testing::StartsWith("secrets lock busy: "));
  EXPECT_GE(waited, 5s);

  (void)!write(done[1], "x", 1);
  close(done[1]);
  EXPECT_EQ(wait_status(holder), 0);
  EXPECT_EQ(get_profile_secret("kept").value().value(), "old");
  ASSERT_TRUE(put_profile_secret("kept", "new").has_value()) << "free again once the holder let go";
  EXPECT_EQ(get_profile_secret("kept").value().value(), "new");
}

TEST_F(Secrets, LockOfACrashedProcessIsTakenAtOnce) {
  unlock();
  const pid_t crashed = in_child([] {
    auto held = acquire_secrets_lock();
    return held && *held ? 0 : 2;  // exits holding it: the file stays, the kernel drops the lock
  });
  ASSERT_EQ(wait_status(crashed), 0);
  ASSERT_TRUE(fs::exists(dir_ / "secrets.lock"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(put_profile_secret("a", "1").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.lock"));
}

TEST_F(Secrets, ConcurrentProcessesLoseNoUpdate) {
  unlock();
  constexpr int kProcs = 4, kEach = 12;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    kids.push_back(in_child([p] {
      for (int i = 0; i < kEach; ++i) {
        if (!put_profile_secret(fmt::format("s3:{}-{}", p, i), "v")) return 3;
      }
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(wait_status(k), 0);
  auto map = detail::load_profile_secrets();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->size(), static_cast<std::size_t>(kProcs * kEach));
  EXPECT_FALSE(fs::exists(dir_ / "secrets.lock"));
}

}  // namespace
}  // namespace kavri::core
