// A multipart upload whose process is killed midway, resumed by a second process: only the
// missing parts are sent, the upload completes, and cloud_uploads.json holds the entry while
// the upload is unfinished and loses it once complete.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include <kavri/test/cloud_service.hpp>
#include <kavri/test/temp_dir.hpp>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace kavri::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CloudReply;
using test::CloudRule;
using test::CloudService;
constexpr std::uint64_t kMiB = 1048576;

// A fixed linear congruential sequence, the same on each run; the unsigned product wraps by
// design. The top byte is taken because the low bits of such a sequence repeat after short
// periods. Parts therefore differ, and one stored in the wrong place would show in the final
// comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The pointers borrow from `args`, which must hold at least the program. posix_spawn does not
// search PATH, so the first argument has to be a usable path.
pid_t spawn_peer(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The exit status, or -1 when the process did not end within `limit`.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    int st = 0;
    // Death by a signal is reported as 128 plus its number, so SIGKILL gives 137 and cannot be
    // confused with the -1 of a timeout.
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends, and it reaps the child so that no zombie
  // remains.
  waitpid(pid, nullptr, 0);
  return -1;
}

std::vector<std::string> steps(CloudService& s) {
  std::vector<std::string> out;
  for (const auto& r : s.requests())
    if (r.path.starts_with("/storage/upload/")) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  return out;
}

TEST(CloudUploadProcess, KilledUploadResumedByASecondProcess) {
  if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
  auto started = CloudService::start();
  ASSERT_TRUE(started) << started.error().message;
  auto& service = **started;
  test::TempDir dir{"cloud-resume-process"};
  fs::create_directories(dir.path / "state");
  auto root = dir.path / "root.pem";
  test::put(root, service.root_pem());
  // 16 MiB and 5 bytes at 1 MiB a part make 17 parts, numbered 0 to 16, the last holding 5 bytes.
  const std::string bytes = pattern(16 * kMiB + 5);
  auto file = dir.path / "big.bin";
  test::put(file, bytes);
  service.set_part_size(kMiB);
  // Part 5's answer trickles out for a minute: the first process is killed while it waits.
  CloudReply slow = CloudReply::json(200, nlohmann::json::object());
  // Leading spaces are valid JSON, so the answer stays well formed while its 62 bytes arrive
  // slowly.
  slow.body = std::string(60, ' ') + "{}";
  slow.rate = 1;
  service.script(CloudRule{.method = "PUT", .path = "/upload/part", .query = "n=5", .reply = slow});
  const std::vector<std::string> args = {KAVRI_UPLOAD_PEER, service.base_url(), root.string(), service.token(),
                                         (dir.path / "state").string(), file.string(), "docs/big.bin"};

  pid_t first = spawn_peer(args);
  ASSERT_GT(first, 0);
  bool reached = false;
  for (int i = 0; i < 3000 && !reached; ++i) {
    // The "&" and "=" keep part 15 from matching: "&n=15" does not end in "&n=5".
    for (const auto& s : steps(service)) reached = reached || s.ends_with("&n=5");
    if (!reached) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reached);
  // Read while the first process is still waiting for its answer, which shows that the entry is on
  // disk before the upload ends.
  auto store = nlohmann::json::parse(test::slurp(dir.path / "state" / "cloud_uploads.json"));
  ASSERT_TRUE(store["uploads"].contains("docs/big.bin"));
  const std::string id = store["uploads"]["docs/big.bin"]["upload_id"];
  EXPECT_EQ(store["uploads"]["docs/big.bin"]["part_count"], 17);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_EQ(wait_exit(first, 10s), 128 + SIGKILL);
  auto ups = service.uploads();
  ASSERT_EQ(ups.size(), 1u);
  // Part 5 was requested, but the scripted answer stood in for storing it, so the second process
  // must send it again.
  EXPECT_EQ(ups[0]["have"], (nlohmann::json{0, 1, 2, 3, 4}));
  EXPECT_FALSE(service.stat("docs/big.bin"));

  // Both are cleared before the second process starts: part 5 is then handled normally, and the
  // recorded steps belong to the resumed run alone.
  service.clear_scripts();
  service.clear_requests();
  pid_t second = spawn_peer(args);
  ASSERT_GT(second, 0);
  ASSERT_EQ(wait_exit(second, 60s), 0);
  // One status query with the stored id, the twelve parts 5 to 16 in order, then completion. A
  // fresh start of the upload or a repeated part would break the equality.
  std::vector<std::string> want = {"GET /storage/upload/status?id=" + id};
  for (int n = 5; n < 17; ++n) want.push_back(fmt::format("PUT /storage/upload/part?id={}&n={}", id, n));
  want.push_back("POST /storage/upload/complete");
  EXPECT_EQ(steps(service), want);
  auto node = service.stat("docs/big.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->bytes, bytes);
  EXPECT_TRUE(nlohmann::json::parse(test::slurp(dir.path / "state" / "cloud_uploads.json"))["uploads"].empty());
}

}  // namespace
}  // namespace kavri::cloud
