// Two processes over loopback QUIC: the receiving process runs receiver sessions, the sending
// process the scripted sender on the real send lanes. Each data path (tagged streams, direct
// lanes) moves whole files; a stop after N chunks resumes without re-sending what was
// committed; a corrupt chunk is refused and asked for again; a sender killed with SIGKILL in
// the middle of a file is restarted and the file resumes. Every final file equals its source
// by b3sum.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kChunks = 64;


struct Proc {
  pid_t pid = -1;
  fs::path log;
};

Proc start(const std::string& prog, const std::vector<std::string>& args, const fs::path& log,
           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  Proc p;
  p.log = log;
  std::vector<std::string> argv_s{prog};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  p.pid = ::fork();
  if (p.pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return p;
}

// The wait status, or -1 after killing a process that overran `limit`.
int wait_for(const Proc& p, std::chrono::seconds limit = 90s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(p.pid, SIGKILL);
  ::waitpid(p.pid, &status, 0);
  return -1;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string b3sum(const fs::path& p) {
  const std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "popen failed";
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

std::vector<long> numbers_after(const std::string& log, const std::string& prefix) {
  std::vector<long> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) out.push_back(std::stol(line.substr(prefix.size())));
  return out;
}

struct Rig {
  fs::path dir;
  fs::path src;
  fs::path out;
  int runs = 0;

  Rig() {
    std::string t = (fs::temp_directory_path() / "kavri-peers-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    fs::create_directories(dir / "src");
    out = dir / "out";
    src = dir / "src" / "data.bin";
    std::mt19937 g(11);
    std::string data(kChunks * kChunk - 1234, '\0');
    for (auto& c : data) c = static_cast<char>(g());
    std::ofstream(src, std::ios::binary) << data;
  }
  ~Rig() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path log(const std::string& who) { return dir / (who + "-" + std::to_string(++runs) + ".log"); }

  Proc receiver(std::vector<std::string> extra, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> a{"--dir", dir.string(), "--out", out.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return start(KAVRI_RECEIVE_PEER, a, log("recv"), env);
  }
  Proc sender(bool direct, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--dir", dir.string(), "--file", src.string(), "--direct", direct ? "1" : "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return start(KAVRI_SEND_PEER, a, log("send"));
  }
};

class ReceivePeers : public ::testing::TestWithParam<bool> {};

TEST_P(ReceivePeers, WholeFilesArrive) {
  Rig r;
  const fs::path small = r.dir / "src" / "small.txt";
  std::ofstream(small) << "a small second file\n";
  auto rp = r.receiver({});
  auto sp = start(KAVRI_SEND_PEER,
                  {"--dir", r.dir.string(), "--file", r.src.string(), "--file", small.string(), "--direct",
                   GetParam() ? "1" : "0"},
                  r.log("send"));
  const int rs = wait_for(rp);
  const int ss = wait_for(sp);
  const std::string rlog = slurp(rp.log), slog = slurp(sp.log);
  ASSERT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0) << rlog;
  EXPECT_TRUE(WIFEXITED(ss) && WEXITSTATUS(ss) == 0) << slog;
  EXPECT_NE(rlog.find("complete"), std::string::npos);
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
  EXPECT_EQ(b3sum(r.out / "small.txt"), b3sum(small));
  EXPECT_NE(slog.find(fmt::format("file data.bin missing {} sent {}", kChunks, kChunks)), std::string::npos) << slog;
  EXPECT_FALSE(fs::exists(r.out / "data.bin.kavri"));
  EXPECT_FALSE(fs::exists(r.out / "data.bin.kavri-resume"));
}

// The receiving process stops after 10 chunks; a new pair of processes finishes the file and
// sends exactly the chunks the journal does not hold.
TEST_P(ReceivePeers, StopAfterChunksThenResume) {
  Rig r;
  auto rp = r.receiver({"--sessions", "1"}, {{"KAVRI_TEST_STOP_AFTER_CHUNKS", "10"}});
  auto sp = r.sender(GetParam());
  const int rs = wait_for(rp);
  (void)wait_for(sp);
  const std::string rlog1 = slurp(rp.log);
  ASSERT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 1) << rlog1;
  EXPECT_NE(rlog1.find("session 1 failed: test_interrupt: simulated interruption"), std::string::npos) << rlog1;
  EXPECT_TRUE(fs::exists(r.out / "data.bin.kavri"));
  EXPECT_TRUE(fs::exists(r.out / "data.bin.kavri-resume"));

  // Fresh processes: neither may find the other's old rendezvous file.
  fs::remove(r.dir / "send.addr");
  fs::remove(r.dir / "recv.fp");
  auto rp2 = r.receiver({});
  auto sp2 = r.sender(GetParam());
  const int rs2 = wait_for(rp2);
  const int ss2 = wait_for(sp2);
  const std::string rlog = slurp(rp2.log), slog = slurp(sp2.log);
  ASSERT_TRUE(WIFEXITED(rs2) && WEXITSTATUS(rs2) == 0) << rlog;
  EXPECT_TRUE(WIFEXITED(ss2) && WEXITSTATUS(ss2) == 0) << slog;
  auto held_v = numbers_after(rlog, "held data.bin ");
  const std::set<long> held(held_v.begin(), held_v.end());
  EXPECT_GE(held.size(), 10u);
  EXPECT_LT(held.size(), kChunks);
  std::smatch m;
  std::regex resumed("resuming data.bin: (\\d+)/64 chunks already present");
  ASSERT_TRUE(std::regex_search(rlog, m, resumed)) << rlog;
  EXPECT_EQ(std::stoul(m[1]), held.size());
  // Nothing the journal held came again; everything else came once.
  for (long c : numbers_after(rlog, "chunk ")) EXPECT_FALSE(held.count(c)) << "chunk " << c << " sent again";
  const std::size_t missing = kChunks - held.size();
  EXPECT_NE(slog.find(fmt::format("file data.bin missing {} sent {}", missing, missing)), std::string::npos) << slog;
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
  EXPECT_FALSE(fs::exists(r.out / "data (1).bin"));
}

// A sender that dies by SIGKILL mid-file: the receiver's session ends as incomplete once the
// data path is silent for the chunk time-out, and the next sending process finishes the file.
TEST_P(ReceivePeers, SenderKilledMidFileResumes) {
  Rig r;
  auto rp = r.receiver({"--sessions", "3"}, {{"KAVRI_CHUNK_TIMEOUT_SECS", "2"}});
  auto sp = r.sender(GetParam(), {"--die-after-acks", "20"});
  const int ss = wait_for(sp);
  ASSERT_TRUE(WIFSIGNALED(ss) && WTERMSIG(ss) == SIGKILL) << slurp(sp.log);
  auto sp2 = r.sender(GetParam());
  const int rs = wait_for(rp);
  const int ss2 = wait_for(sp2);
  const std::string rlog = slurp(rp.log), slog = slurp(sp2.log);
  ASSERT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0) << rlog;
  EXPECT_TRUE(WIFEXITED(ss2) && WEXITSTATUS(ss2) == 0) << slog;
  EXPECT_NE(rlog.find("session 1 failed:"), std::string::npos) << rlog;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rlog, m, std::regex("resuming data.bin: (\\d+)/64"))) << rlog;
  const std::size_t had = std::stoul(m[1]);
  EXPECT_GE(had, 20u);
  EXPECT_NE(slog.find(fmt::format("file data.bin missing {} sent {}", kChunks - had, kChunks - had)), std::string::npos)
      << slog;
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
  EXPECT_FALSE(fs::exists(r.out / "data (1).bin"));
}

INSTANTIATE_TEST_SUITE_P(Paths, ReceivePeers, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "DirectLanes" : "TaggedStreams"; });

// A chunk corrupted on arrival fails its check and is never written; the file ends with the
// error, and the next session asks for that chunk again.
TEST(ReceivePeersCorrupt, CorruptChunkRefusedAndRequestedAgain) {
  Rig r;
  auto rp = r.receiver({"--sessions", "2", "--tamper", "5"});
  auto sp = r.sender(false, {"--lanes", "1"});
  const int ss = wait_for(sp);
  const std::string slog1 = slurp(sp.log);
  EXPECT_NE(slog1.find("peer error"), std::string::npos) << slog1;
  EXPECT_NE(slog1.find("hash_mismatch"), std::string::npos) << slog1;
  EXPECT_TRUE(WIFEXITED(ss) && WEXITSTATUS(ss) != 0);
  auto sp2 = r.sender(false, {"--lanes", "1"});
  const int rs = wait_for(rp);
  (void)wait_for(sp2);
  const std::string rlog = slurp(rp.log);
  ASSERT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0) << rlog;
  EXPECT_NE(rlog.find("session 1 failed: hash_mismatch: chunk 5 hash mismatch"), std::string::npos) << rlog;
  auto chunks = numbers_after(rlog, "chunk ");
  EXPECT_EQ(std::count(chunks.begin(), chunks.end(), 5), 2);  // refused once, then taken
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
}

}  // namespace
