// Whole transfers with web seeds between two transfer-peer processes over loopback: the host
// mirrors its file into an s3rver bucket and the receiver pulls chunks of it from there beside
// the peer, each checked against the chaining values the host sent; and seeds this test serves
// itself, each of them hostile in one way (wrong bytes for a chunk, no range support, a
// redirect, no answer at all, a loopback address without KAVRI_WEBSEED_ALLOW_LOCAL), which the receiver ejects
// or refuses while the peer delivers the file intact. The host's rate limit keeps the peer
// slower than the seed, so the seed's answers come while the file is still being received.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kavri/runtime/runtime.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/test/fake_http.hpp>
#include <kavri/test_objstore/servers.hpp>

#include "wait_until.hpp"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 4 << 20;
constexpr std::size_t kFileSize = 2 * kChunk + 1234567;  // three chunks
constexpr const char* kRate = "1048576";  // the peer's 1 MiB/s: its first chunk takes 3 s or more

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Peer {
  pid_t pid = -1;
  fs::path log;
  int status = -1;
  static Peer start(const std::vector<std::string>& args, fs::path log) {
    Peer p;
    p.log = std::move(log);
    std::string cmd = "exec " + std::string(KAVRI_TRANSFER_PEER);
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + p.log.string() + "' 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&p.pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) p.pid = -1;
    return p;
  }
  bool wait(std::chrono::milliseconds limit) {
    if (pid <= 0) return status >= 0;
    const bool ended = kavri::test::wait_until(
        [&] {
          int st = 0;
          if (::waitpid(pid, &st, WNOHANG) == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            pid = -1;
            return true;
          }
          return false;
        },
        limit);
    if (!ended) kill();
    return ended;
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
  std::string output() const { return read_all(log); }
  ~Peer() { kill(); }
  Peer() = default;
  Peer(Peer&& o) noexcept : pid(o.pid), log(std::move(o.log)), status(o.status) { o.pid = -1; }
};

// The half-open range "bytes=a-b" of a request, if it has one.
std::optional<std::pair<std::size_t, std::size_t>> range_of(const kavri::testing::SeenRequest& r) {
  auto it = r.headers.find("range");
  if (it == r.headers.end()) return std::nullopt;
  std::smatch m;
  static const std::regex re(R"(bytes=(\d+)-(\d+))");
  if (!std::regex_match(it->second, m, re)) return std::nullopt;
  return std::pair<std::size_t, std::size_t>(std::stoull(m[1]), std::stoull(m[2]) + 1);
}

enum class Seed { kWrongChunk2, kNoRanges, kRedirect, kStalls, kHonest };

struct WebSeedRun : ::testing::Test {
  std::unique_ptr<kavri::support::SignalServer> server;
  fs::path root;
  std::string body;

  void SetUp() override {
    ::setenv("KAVRI_ADVERTISE_IP", "127.0.0.1", 1);
    ::unsetenv("KAVRI_WEBSEED_ALLOW_LOCAL");
    ::unsetenv("KAVRI_WEBSEED_PULL_SECS");
    kavri::support::SignalServerOptions o;
    o.on_join = {R"({"type":"peerJoined","code":""})"};
    auto s = kavri::support::SignalServer::start(o);
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    root = fs::path(::testing::TempDir()) /
           fmt::format("kavri-webseed-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "offer");
    std::mt19937 g(7);
    body.resize(kFileSize);
    for (auto& c : body) c = static_cast<char>(g() & 0xff);
    std::ofstream(root / "offer" / "big.bin", std::ios::binary) << body;
  }
  void TearDown() override {
    ::unsetenv("KAVRI_WEBSEED_ALLOW_LOCAL");
    if (!std::getenv("KAVRI_KEEP_TEST_FILES")) fs::remove_all(root);
  }

  // One whole transfer of big.bin with the host's seed arguments; the receiver's log.
  std::string transfer(const std::string& code, std::vector<std::string> seed_args, bool allow_local,
                       const std::string& tag = "", const char* pull_secs = nullptr) {
    std::vector<std::string> args = {"--signal", server->url(), "--code", code, "--role", "send", "--rate", kRate,
                                     "--file", (root / "offer" / "big.bin").string()};
    args.insert(args.end(), seed_args.begin(), seed_args.end());
    Peer host = Peer::start(args, root / ("host" + tag + ".log"));
    if (allow_local) ::setenv("KAVRI_WEBSEED_ALLOW_LOCAL", "1", 1);
    if (pull_secs) ::setenv("KAVRI_WEBSEED_PULL_SECS", pull_secs, 1);
    Peer recv = Peer::start({"--signal", server->url(), "--code", code, "--role", "receive", "--dest",
                             (root / "in").string()},
                            root / ("recv" + tag + ".log"));
    ::unsetenv("KAVRI_WEBSEED_ALLOW_LOCAL");
    ::unsetenv("KAVRI_WEBSEED_PULL_SECS");
    const bool ended = recv.wait(120s);
    const std::string log = recv.output();
    EXPECT_TRUE(ended) << "receiver still running\n" << log << "\nhost:\n" << host.output();
    EXPECT_EQ(recv.status, 0) << log << "\nhost:\n" << host.output();
    EXPECT_TRUE(read_all(root / "in" / "big.bin") == body) << "the received file differs\n" << log;
    return log;
  }
};

// The count of chunks the receiver pulled from the seed, from its closing line.
std::optional<int> pulled_from(const std::string& log, const std::string& tail) {
  std::smatch m;
  const std::regex re("web-seed: (?:ejecting seed after )?(\\d+)/(\\d+) chunk\\(s\\)" + tail);
  if (!std::regex_search(log, m, re)) return std::nullopt;
  return std::stoi(m[1]);
}

TEST_F(WebSeedRun, ReceiverPullsVerifiedChunksFromTheMirrorOnS3rver) {
  using kavri::test_objstore::S3rver;
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;
  S3rver s3({"seeds"});
  ASSERT_TRUE(s3.ok()) << s3.error;
  const std::string log = transfer("SEEDS3RVERAAAAAAAAAAAAAAAAAAAA", {"--seed-s3", s3.endpoint()}, true);
  const auto pulled = pulled_from(log, " of big.bin from the seed");
  ASSERT_TRUE(pulled) << log;
  EXPECT_GE(*pulled, 1) << log;
}

// Two files named readme in different folders of one offered folder, each with its own bytes:
// the receiver pulls each from its own object on the seed and ejects neither, whether the
// host mirrors them into s3rver or serves them from a loopback HTTP mirror of this test's.
TEST_F(WebSeedRun, FilesOfOneNameInDifferentFoldersEachComeFromTheirOwnSeed) {
  kavri::runtime::Runtime rt(2, 2);
  std::map<std::string, std::string> bodies;
  std::mt19937 g(11);
  for (const char* rel : {"docs/a/readme", "docs/b/readme"}) {
    std::string b(kChunk + 654321, '\0');  // two chunks
    for (auto& c : b) c = static_cast<char>(g() & 0xff);
    fs::create_directories((root / "offer" / rel).parent_path());
    std::ofstream(root / "offer" / rel, std::ios::binary) << b;
    bodies[rel] = std::move(b);
  }
  kavri::testing::TestServer mirror(rt, [bodies](const kavri::testing::SeenRequest& r) -> std::optional<std::string> {
    std::string path = r.target.substr(0, r.target.find('?'));
    auto it = bodies.find(path.substr(1));
    auto range = range_of(r);
    if (it == bodies.end() || !range) return kavri::testing::reply(404, "");
    const std::string& data = it->second;
    auto [from, end] = *range;
    end = std::min(end, data.size());
    return kavri::testing::reply(206, data.substr(from, end - from),
                                 fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, end - 1, data.size()));
  });
  struct Case {
    const char* name;
    bool s3;
  } cases[] = {{"loopback HTTP mirror", false}, {"s3rver mirror", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<kavri::test_objstore::S3rver> s3;
    std::vector<std::string> seed_args;
    if (c.s3) {
      if (auto why = kavri::test_objstore::S3rver::missing()) GTEST_SKIP() << *why;
      s3.emplace(std::vector<std::string>{"seeds"});
      ASSERT_TRUE(s3->ok()) << s3->error;
      seed_args = {"--seed-s3", s3->endpoint()};
    } else {
      for (const auto& [rel, b] : bodies) seed_args.insert(seed_args.end(), {"--seed-url", rel + "=" + mirror.url("/" + rel)});
    }
    fs::remove_all(root / "in");
    const std::string code = fmt::format("SEEDSAMENAME{}AAAAAAAAAAAAAAAAAA", n++);
    std::vector<std::string> args = {"--signal", server->url(), "--code", code, "--role", "send", "--rate", kRate,
                                     "--file", (root / "offer" / "docs").string()};
    args.insert(args.end(), seed_args.begin(), seed_args.end());
    Peer host = Peer::start(args, root / fmt::format("host-same{}.log", n));
    ::setenv("KAVRI_WEBSEED_ALLOW_LOCAL", "1", 1);
    Peer recv = Peer::start({"--signal", server->url(), "--code", code, "--role", "receive", "--dest",
                             (root / "in").string()},
                            root / fmt::format("recv-same{}.log", n));
    ::unsetenv("KAVRI_WEBSEED_ALLOW_LOCAL");
    // One closing line of the pulls per file, each with chunks from the seed.
    std::regex done("web-seed: (\\d+)/(\\d+) chunk\\(s\\) of readme from the seed");
    auto closing = [&](const std::string& log) {
      return std::distance(std::sregex_iterator(log.begin(), log.end(), done), std::sregex_iterator());
    };
    const bool pulled = kavri::test::wait_until(
        [&] {
          const std::string log = recv.output();
          return closing(log) >= 2 || log.find("ejecting seed") != std::string::npos;
        },
        120s);
    const std::string log = recv.output();
    ASSERT_TRUE(pulled) << log << "\nhost:\n" << host.output();
    EXPECT_EQ(log.find("ejecting seed"), std::string::npos) << log;
    int lines = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), done); it != std::sregex_iterator(); ++it) {
      ++lines;
      EXPECT_GE(std::stoi((*it)[1]), 1) << log;
    }
    // Every chunk the seed served is that file's own (the partial file, or the file once done).
    for (const auto& [rel, b] : bodies) {
      const fs::path whole = root / "in" / rel, partial = root / "in" / (rel + ".kavri");
      const std::string got = read_all(fs::exists(whole) ? whole : partial);
      ASSERT_EQ(got.size(), b.size()) << rel;
      EXPECT_TRUE(got.substr(kChunk) == b.substr(kChunk)) << rel << ": the seed's chunk differs";
    }
    EXPECT_EQ(lines, 2) << log << "\nhost:\n" << host.output();
  }
}

TEST_F(WebSeedRun, HostileSeedsAreEjectedOrRefusedAndThePeerDeliversTheFile) {
  kavri::runtime::Runtime rt(2, 2);
  // A redirect's target: it must never be asked.
  kavri::testing::TestServer target(rt, [](const kavri::testing::SeenRequest&) {
    return kavri::testing::reply(200, "elsewhere");
  });
  struct Case {
    const char* name;
    Seed seed;
    bool allow_local;
    const char* ejected;  // the failure in the receiver's ejection line; "" when no pull may run
    const char* pull_secs = nullptr;
  };
  const Case cases[] = {
      {"wrong bytes", Seed::kWrongChunk2, true, ": web-seed served chunk 2 failing its authenticated hash"},
      {"no ranges", Seed::kNoRanges, true, ": chunk \\d: http 200 \\(not a usable Range server\\)"},
      {"redirect", Seed::kRedirect, true, ": chunk \\d: http 302 \\(not a usable Range server\\)"},
      // A seed that never answers holds each range until the pull's deadline (1 s here).
      {"stalls", Seed::kStalls, true, ": the pull deadline passed", "1"},
      {"loopback without the switch", Seed::kHonest, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = body;
    const Seed mode = c.seed;
    const std::string to = target.url("/big.bin");
    kavri::testing::TestServer seed(rt, [data, mode, to](const kavri::testing::SeenRequest& r) -> std::optional<std::string> {
      if (mode == Seed::kRedirect) return kavri::testing::reply(302, "", "Location: " + to + "\r\n");
      if (mode == Seed::kStalls) return std::nullopt;
      auto range = range_of(r);
      if (mode == Seed::kNoRanges || !range) return kavri::testing::reply(200, data);
      auto [from, end] = *range;
      if (from >= data.size()) return kavri::testing::reply(416, "");
      end = std::min(end, data.size());
      std::string part = data.substr(from, end - from);
      if (mode == Seed::kWrongChunk2 && from == 2 * kChunk) part[17] ^= 0x40;
      return kavri::testing::reply(206, part, fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, end - 1, data.size()));
    });
    fs::remove_all(root / "in");
    const std::string code = fmt::format("SEEDHOSTILE{}AAAAAAAAAAAAAAAAAAA", n++);
    const std::string log =
        transfer(code, {"--seed-url", "big.bin=" + seed.url("/big.bin")}, c.allow_local, std::to_string(n), c.pull_secs);
    if (*c.ejected) {
      const auto pulled = pulled_from(log, std::string(c.ejected) + " — ejecting seed — the sender delivers the rest");
      const auto plain = pulled_from(log, std::string(c.ejected) + " — the sender delivers the rest");
      ASSERT_TRUE(pulled || plain) << log;
      if (mode == Seed::kWrongChunk2) EXPECT_GE(*pulled, 1) << "the chunks before the bad one come from the seed\n" << log;
      else EXPECT_EQ(*plain, 0) << log;
    } else {
      EXPECT_EQ(seed.requests(), 0u) << log;
      EXPECT_EQ(log.find("web-seed:"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(target.requests(), 0u);
}

}  // namespace
