// Whole transfers over loopback between transfer-peer processes with the real sessions (TLS
// over direct TCP lanes) through the signalling test server: a full send and receive; one code
// serving two receivers through the lobby; a host killed mid-file and started again with the
// same certificate, after which the receiver re-dials and resumes; a host that comes back
// with another certificate, which the receiver refuses; and, over QUIC with the direct-upgrade
// subflow, a receiver that leaves while the host serves it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kavri/support/signal_server.hpp>

#include "wait_until.hpp"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g() & 0xff);
  return s;
}

using kavri::test::wait_until;

// A transfer-peer process with its output in a file.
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
  // Waits for the exit; false when it did not end within `limit` (then it is killed).
  bool wait(std::chrono::milliseconds limit) {
    if (pid <= 0) return status >= 0;
    bool ended = wait_until(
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
  bool printed(const std::string& s) const { return output().find(s) != std::string::npos; }
  ~Peer() { kill(); }
  Peer() = default;
  Peer(Peer&& o) noexcept : pid(o.pid), log(std::move(o.log)), status(o.status) { o.pid = -1; }
  Peer& operator=(Peer&& o) noexcept {
    kill();
    pid = o.pid;
    log = std::move(o.log);
    status = o.status;
    o.pid = -1;
    return *this;
  }
};

struct Loopback : ::testing::Test {
  std::unique_ptr<kavri::support::SignalServer> server;
  fs::path root;

  void SetUp() override {
    // The HTTPS lanes advertise loopback only, never the machine's interfaces.
    ::setenv("KAVRI_ADVERTISE_IP", "127.0.0.1", 1);
    // A receiver notices a host that went away at its chunk time-out: keep it short here.
    ::setenv("KAVRI_CHUNK_TIMEOUT_SECS", "5", 1);
    // Like the service, the server tells a newcomer that the room has a peer.
    kavri::support::SignalServerOptions o;
    o.on_join = {R"({"type":"peerJoined","code":""})"};
    auto s = kavri::support::SignalServer::start(o);
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    root = fs::path(::testing::TempDir()) /
           fmt::format("kavri-transfer-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "offer");
  }
  void TearDown() override {
    if (!std::getenv("KAVRI_KEEP_TEST_FILES")) fs::remove_all(root);
  }

  std::string offer(const std::string& name, const std::string& body) {
    const auto p = root / "offer" / name;
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  Peer host(const std::string& code, std::vector<std::string> extra, const std::string& log) {
    std::vector<std::string> args = {"--signal", server->url(), "--code", code, "--role", "send"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Peer::start(args, root / log);
  }
  Peer receiver(const std::string& code, const std::string& dest, const std::string& log) {
    return Peer::start({"--signal", server->url(), "--code", code, "--role", "receive", "--dest",
                        (root / dest).string()},
                       root / log);
  }
  // A receiver (into "in") connected to a host that sends `file` at 5 MB/s with `first_cert`;
  // the host is killed two seconds in, long before the file is through, and comes back with
  // `second_cert`. Returns once the receiver has ended; the test stops if it never connected
  // or never ended.
  struct Redial {
    Peer r, h2;
  };
  void redial(const std::string& code, const std::string& file, const std::string& first_cert,
              const std::string& second_cert, Redial& out) {
    auto h1 = host(code, {"--cert", first_cert, "--rate", "5000000", "--file", file}, "host1.log");
    out.r = receiver(code, "in", "recv.log");
    ASSERT_TRUE(wait_until([&] { return out.r.printed("EVENT connected"); }, 60s)) << out.r.output() << h1.output();
    std::this_thread::sleep_for(2s);
    h1.kill();
    out.h2 = host(code, {"--cert", second_cert, "--file", file}, "host2.log");
    ASSERT_TRUE(out.r.wait(120s)) << out.r.output() << out.h2.output();
  }
};

}  // namespace

TEST_F(Loopback, FullSendAndReceive) {
  const std::string a = random_bytes(5 << 20, 1), b = random_bytes(1000, 2);
  const std::string code = "FULLSENDRECEIVEROOMXXXXXXXXXXX";
  auto h = host(code, {"--file", offer("a.bin", a), "--file", offer("b.txt", b)}, "host.log");
  auto r = receiver(code, "in", "recv.log");
  ASSERT_TRUE(r.wait(120s)) << r.output() << h.output();
  EXPECT_EQ(r.status, 0) << r.output() << h.output();
  EXPECT_TRUE(r.printed("END status=3 line=")) << r.output();
  EXPECT_TRUE(r.printed("EVENT connected sas=")) << r.output();
  EXPECT_FALSE(r.printed("EVENT failed")) << r.output();
  EXPECT_EQ(read_all(root / "in" / "a.bin"), a);
  EXPECT_EQ(read_all(root / "in" / "b.txt"), b);
}

TEST_F(Loopback, OneCodeServesTwoReceivers) {
  const std::string body = random_bytes(3 << 20, 3);
  const std::string code = "FANOUTTWORECEIVERSROOMXXXXXXXX";
  auto h = host(code, {"--fanout", "--file", offer("shared.bin", body)}, "host.log");
  ASSERT_TRUE(server->wait_for_joins(1, 20000ms)) << h.output();
  auto r1 = receiver(code + "-1", "in1", "recv1.log");
  auto r2 = receiver(code + "-2", "in2", "recv2.log");
  // The server gives each arriving receiver a room of its own.
  for (const char* sub : {"-1", "-2"})
    server->push_room(code, fmt::format(R"({{"type":"assign","code":"{}","payload":{{"room":"{}{}"}}}})", code,
                                        code, sub));
  ASSERT_TRUE(r1.wait(120s)) << r1.output() << h.output();
  ASSERT_TRUE(r2.wait(120s)) << r2.output() << h.output();
  EXPECT_EQ(r1.status, 0) << r1.output();
  EXPECT_EQ(r2.status, 0) << r2.output();
  EXPECT_EQ(read_all(root / "in1" / "shared.bin"), body);
  EXPECT_EQ(read_all(root / "in2" / "shared.bin"), body);
}

TEST_F(Loopback, CutConnectionIsRedialledAndTheFileResumes) {
  const std::string body = random_bytes(32 << 20, 4);
  const std::string code = "RECONNECTSAMEHOSTROOMXXXXXXXXX";
  const std::string cert = (root / "host.cert").string();
  const std::string file = offer("big.bin", body);
  // About six seconds for the file at the first host's rate. The same host comes back: same
  // certificate, so the receiver takes it without a new code.
  Redial d;
  ASSERT_NO_FATAL_FAILURE(redial(code, file, cert, cert, d));
  auto& [r, h2] = d;
  EXPECT_EQ(r.status, 0) << r.output() << h2.output();
  EXPECT_TRUE(r.printed("EVENT failed attempt=1")) << r.output();
  EXPECT_TRUE(r.printed("reconnect=1")) << r.output();
  EXPECT_EQ(read_all(root / "in" / "big.bin"), body);
}

TEST_F(Loopback, HostWithAnotherCertificateIsRefused) {
  const std::string body = random_bytes(32 << 20, 5);
  const std::string code = "RECONNECTNEWCERTROOMXXXXXXXXXX";
  const std::string cert1 = (root / "host1.cert").string(), cert2 = (root / "host2.cert").string();
  const std::string file = offer("big.bin", body);
  Redial d;
  ASSERT_NO_FATAL_FAILURE(redial(code, file, cert1, cert2, d));
  auto& r = d.r;
  EXPECT_EQ(r.status, 1);
  auto fp = [](const std::string& path) {
    std::ifstream f(path);
    std::string c, k, p;
    f >> c >> k >> p;
    return p;
  };
  const std::string want = fmt::format(
      "END status=4 line=peer fingerprint changed on reconnect (expected {}, got {}) — aborting for safety", fp(cert1),
      fp(cert2));
  EXPECT_TRUE(r.printed(want)) << r.output();
  EXPECT_NE(read_all(root / "in" / "big.bin"), body);
}

TEST_F(Loopback, StoppingTheHostEndsEveryFanoutSend) {
  const std::string body = random_bytes(32 << 20, 6);
  const std::string code = "FANOUTSTOPROOMXXXXXXXXXXXXXXXX";
  const fs::path stop = root / "stop";
  auto h = host(code, {"--fanout", "--rate", "4000000", "--stop-file", stop.string(), "--file", offer("big.bin", body)},
                "host.log");
  ASSERT_TRUE(server->wait_for_joins(1, 20000ms)) << h.output();
  auto r = receiver(code + "-1", "in", "recv.log");
  server->push_room(code, fmt::format(R"({{"type":"assign","code":"{}","payload":{{"room":"{}-1"}}}})", code, code));
  ASSERT_TRUE(wait_until([&] { return r.printed("EVENT connected"); }, 60s)) << r.output() << h.output();
  std::this_thread::sleep_for(1s);
  std::ofstream(stop).put('x');
  ASSERT_TRUE(wait_until([&] { return h.printed("HOST stopped"); }, 10s)) << h.output();
  // The host process lives on, but its send to this receiver must not: the receiver loses
  // the session long before the eight seconds the file would need.
  EXPECT_TRUE(wait_until([&] { return r.printed("EVENT failed attempt=1"); }, 20s)) << r.output();
  EXPECT_NE(read_all(root / "in" / "big.bin"), body);
}

// Over QUIC with the direct-upgrade subflow: a receiver that leaves (the window's Stop, or the
// window quitting) while the host is still connected to it. The host must see the receiver go
// and wait for the next one ("reconnecting…", status 1) instead of staying connected.
TEST_F(Loopback, AHostOverAnUpgradedSubflowSeesItsReceiverLeave) {
  // ICE finds the host pair on this machine; no STUN server answers.
  ::setenv("KAVRI_STUN_URL", "stun:127.0.0.1:9", 1);
  struct Unset {
    ~Unset() { ::unsetenv("KAVRI_STUN_URL"); }
  } unset;
  struct Case {
    const char* name;
    bool exit_on_leave;
    std::size_t size;  // 32 MiB: still moving when the receiver leaves; 1 MiB: already in
  };
  for (const Case& c : {Case{"stop", false, 32 << 20}, Case{"quit", true, 32 << 20}, Case{"stopdone", false, 1 << 20},
                        Case{"quitdone", true, 1 << 20}}) {
    SCOPED_TRACE(c.name);
    const std::string body = random_bytes(c.size, 7);
    const std::string code = fmt::format("UPGRADEDLEAVE{}ROOMXXXXXXXXXXXXXX", c.name).substr(0, 30);
    const fs::path leave = root / fmt::format("leave-{}", c.name);
    auto h = host(code, {"--quic", "--rate", "4000000", "--file", offer(fmt::format("big-{}.bin", c.name), body)},
                  fmt::format("host-{}.log", c.name));
    std::vector<std::string> args = {"--signal", server->url(), "--code", code, "--role", "receive", "--quic",
                                     "--dest", (root / fmt::format("in-{}", c.name)).string(), "--leave-file",
                                     leave.string()};
    if (c.exit_on_leave) args.push_back("--exit-on-leave");
    auto r = Peer::start(args, root / fmt::format("recv-{}.log", c.name));
    ASSERT_TRUE(wait_until([&] { return h.printed("HOST status=2"); }, 60s)) << h.output() << r.output();
    ASSERT_TRUE(wait_until([&] { return h.printed("[direct-upgrade] bonded a real-UDP subflow"); }, 30s))
        << h.output() << r.output();
    const fs::path got = root / fmt::format("in-{}", c.name) / fmt::format("big-{}.bin", c.name);
    if (c.size < (2u << 20)) {
      ASSERT_TRUE(wait_until([&] { return fs::exists(got) && fs::file_size(got) == c.size; }, 60s)) << r.output();
    }
    std::ofstream(leave).put('x');
    ASSERT_TRUE(wait_until([&] { return r.printed("RECV left"); }, 20s)) << r.output();
    // The host goes back to waiting for a receiver, after it had been connected to this one.
    auto back = [&] {
      const std::string o = h.output();
      const auto connected = o.find("HOST status=2");
      return connected != std::string::npos && o.find("HOST status=1 line=reconnecting\u2026\n", connected) != std::string::npos;
    };
    EXPECT_TRUE(wait_until(back, 30s)) << h.output() << r.output();
  }
}

// Over QUIC, a host that goes away mid-file. Stopped on purpose (the window's Stop, or the
// window quitting), it says so in its close and the receiver ends "disconnected" without
// reconnecting; killed, it says nothing and the receiver reconnects.
TEST_F(Loopback, AReceiverEndsWhenItsHostStopsAndReconnectsWhenTheHostIsLost) {
  ::setenv("KAVRI_STUN_URL", "stun:127.0.0.1:9", 1);
  struct Unset {
    ~Unset() { ::unsetenv("KAVRI_STUN_URL"); }
  } unset;
  enum class Way { kStop, kQuit, kKill };
  struct Case {
    const char* name;
    Way way;
  };
  for (const Case& c : {Case{"stop", Way::kStop}, Case{"quit", Way::kQuit}, Case{"kill", Way::kKill}}) {
    SCOPED_TRACE(c.name);
    const std::string body = random_bytes(32 << 20, 8);
    const std::string code = fmt::format("HOSTGOES{}ROOMXXXXXXXXXXXXXXXXXXXXX", c.name).substr(0, 30);
    const fs::path stop = root / fmt::format("stop-{}", c.name);
    std::vector<std::string> args = {"--quic", "--rate", "4000000", "--stop-file", stop.string(), "--file",
                                     offer(fmt::format("big-{}.bin", c.name), body)};
    if (c.way == Way::kQuit) args.push_back("--exit-on-leave");
    auto h = host(code, args, fmt::format("host-{}.log", c.name));
    auto r = Peer::start({"--signal", server->url(), "--code", code, "--role", "receive", "--quic", "--dest",
                          (root / fmt::format("in-{}", c.name)).string()},
                         root / fmt::format("recv-{}.log", c.name));
    ASSERT_TRUE(wait_until([&] { return r.printed("EVENT connected"); }, 60s)) << r.output() << h.output();
    // Data is moving: the partial file has grown.
    const fs::path partial = root / fmt::format("in-{}", c.name) / fmt::format("big-{}.bin.kavri", c.name);
    ASSERT_TRUE(wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }, 60s)) << r.output();
    if (c.way == Way::kKill) {
      h.kill();
      EXPECT_TRUE(wait_until([&] { return r.printed("EVENT failed attempt=1"); }, 90s)) << r.output();
      continue;
    }
    std::ofstream(stop).put('x');
    ASSERT_TRUE(wait_until([&] { return h.printed("HOST stopped"); }, 20s)) << h.output();
    ASSERT_TRUE(r.wait(60s)) << r.output();
    EXPECT_TRUE(r.printed("END status=3 line=disconnected\n")) << r.output();
    EXPECT_FALSE(r.printed("EVENT failed")) << r.output();
    EXPECT_NE(read_all(root / fmt::format("in-{}", c.name) / fmt::format("big-{}.bin", c.name)), body);
  }
}
