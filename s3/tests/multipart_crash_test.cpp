// A multipart upload killed mid-way (SIGKILL, as a crash or a power cut) and resumed by a new
// process against moto: the journal the first process left names the upload, the second lists
// what moto holds and sends only the missing parts, and the object is the file, byte for byte.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kavri/http/http.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/s3/multipart.hpp"
#include "kavri/test/scoped_env.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_objstore/servers.hpp"

extern char** environ;

namespace kavri::s3 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The upload process, its output in a file.
struct UploadPeer {
  pid_t pid = -1;
  fs::path log;
  UploadPeer(const std::vector<std::string>& args, fs::path out) : log(std::move(out)) {
    std::string cmd = "exec " + std::string(KAVRI_UPLOAD_PEER);
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + log.string() + "' 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  }
  ~UploadPeer() { kill(); }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  // The exit status once it ended within `limit`; -1 (and killed) otherwise.
  int wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill();
    return -1;
  }
  std::string output() const { return read_all(log); }
};

TEST(MultipartCrash, ANewProcessResumesWhatAKilledOneStarted) {
  if (auto why = test_objstore::Moto::missing()) GTEST_SKIP() << *why;
  test_objstore::Moto srv;
  ASSERT_TRUE(srv.ok()) << srv.error;
  test::TempDir dir{"s3-crash"};
  test::ScopedEnv root{"KAVRI_CONFIG_ROOT", dir.path.c_str()};
  runtime::Runtime rt(2, 2);
  http::Request make;
  make.method = "PUT";
  make.url = srv.endpoint() + "/kavri-crash";
  ASSERT_TRUE(rt.spawn(http::Client().send(make)).wait());

  std::string data(5 * kLanePartSize + 4321, '\0');
  std::uint32_t x = 11;
  for (auto& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const fs::path file = dir.path / "big.bin";
  std::ofstream(file, std::ios::binary) << data;
  const std::vector<std::string> args = {srv.endpoint(), "kavri-crash", file.string(), "big.bin"};

  // The first process is killed once it has sent more than two parts' bytes: with two parts in
  // flight at most, the third has begun only after one of the first two was in.
  {
    UploadPeer first(args, dir.path / "first.log");
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto past_two_parts = [&] {
      std::string out = first.output();
      std::regex line(R"(PROGRESS (\d+) )");
      for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        if (std::stoull((*it)[1]) > 2 * kLanePartSize) return true;
      return false;
    };
    while (!past_two_parts() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(past_two_parts()) << first.output();
    first.kill();
  }
  auto journal = journal_path("resume-peer", "big.bin");
  ASSERT_TRUE(journal && fs::exists(*journal)) << "the killed process left its journal";

  UploadPeer second(args, dir.path / "second.log");
  ASSERT_EQ(second.wait(120s), 0) << second.output();
  const std::string out = second.output();
  std::smatch held, sent;
  ASSERT_TRUE(std::regex_search(out, held, std::regex(R"(PROGRESS (\d+) )"))) << out;
  ASSERT_TRUE(std::regex_search(out, sent, std::regex(R"(SENT (\d+))"))) << out;
  const std::uint64_t had = std::stoull(held[1]);
  EXPECT_GE(had, kLanePartSize) << "the second process found the finished parts on the store\n" << out;
  EXPECT_EQ(had % kLanePartSize, 0u) << out;
  EXPECT_EQ(had + std::stoull(sent[1]), data.size()) << "only the missing parts were sent\n" << out;
  EXPECT_FALSE(fs::exists(*journal)) << "a completed upload drops its journal";

  objstore::S3Config c;
  c.bucket = "kavri-crash";
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = objstore::S3Credentials{"testing", "testing"};
  auto store = *objstore::make_s3(c);
  auto back = rt.spawn(store->get_range(*objstore::Path::parse("big.bin"), {0, data.size()})).wait();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(*back == data);
}

}  // namespace
}  // namespace kavri::s3
