// Two processes over loopback QUIC: the receiving process runs receiver sessions, the sending
// process either the scripted sender on the real send lanes (tagged streams or direct lanes)
// or the product's send session (tagged streams or error-corrected datagrams, 4 MiB chunks).
// Each moves whole files; a stop after N chunks resumes without re-sending what was
// committed; a corrupt chunk is refused and asked for again; a sender killed with SIGKILL in
// the middle of a file is restarted and the file resumes. Every final file equals its source
// by b3sum.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

#include <kavri/test/temp_dir.hpp>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One way of sending: the sender's arguments and the file geometry it produces.
struct Mode {
  const char* name;
  std::vector<std::string> sender_args;
  std::size_t chunk;
  std::size_t chunks;
  bool scripted;  // reports "file <name> missing <n> sent <m>"; else "acked-bytes <n>"
  std::int64_t stop_after;
  std::int64_t die_after;
  // Chunks the journal holds at least after the kill.
  std::size_t min_held;
  std::vector<std::pair<std::string, std::string>> sender_env = {};
  const char* kill_text = "session 1 failed:";  // how the receiver saw the sender go
};

const Mode kModes[] = {
    {"ScriptedTaggedStreams", {"--direct", "0"}, 65536, 64, true, 10, 20, 20},
    {"ScriptedDirectLanes", {"--direct", "1"}, 65536, 64, true, 10, 20, 20},
    {"SendSession", {"--session", "1", "--rate", "20000000"}, 4u << 20, 10, false, 3, 3, 3},
    // Error-corrected datagrams instead of data streams. The datagram sender counts a chunk as
    // moved once sent, before the receiver has it, and keeps at most 3 chunks unacknowledged:
    // its 4th chunk waits for an acknowledgement, so dying after 4 leaves at least one chunk
    // in the receiver's journal however slowly the receiver decodes.
    {"SendSessionFec", {"--session", "1", "--rate", "20000000"}, 4u << 20, 10, false, 3, 4, 1, {{"KAVRI_FEC", "1"}},
     "session 1 failed: io_error: fec: no datagrams for 2s; dropping the data plane"},
};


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

using kavri::test::slurp;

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
  Mode mode;
  kavri::test::TempDir tmp{"peers"};
  fs::path dir = tmp.path;
  fs::path src;
  fs::path out;
  int runs = 0;
  std::size_t size = 0;

  explicit Rig(const Mode& m = kModes[0]) : mode(m) {
    fs::create_directories(dir / "src");
    out = dir / "out";
    src = dir / "src" / "data.bin";
    std::mt19937 g(11);
    size = mode.chunks * mode.chunk - 1234;
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(g());
    std::ofstream(src, std::ios::binary) << data;
  }
  fs::path log(const std::string& who) { return dir / (who + "-" + std::to_string(++runs) + ".log"); }

  Proc receiver(std::vector<std::string> extra, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> a{"--dir", dir.string(), "--out", out.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return start(KAVRI_RECEIVE_PEER, a, log("recv"), env);
  }
  Proc sender(std::vector<std::string> extra = {}, std::vector<std::string> more_files = {}) {
    std::vector<std::string> a{"--dir", dir.string(), "--file", src.string()};
    for (auto& f : more_files) {
      a.push_back("--file");
      a.push_back(f);
    }
    a.insert(a.end(), mode.sender_args.begin(), mode.sender_args.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return start(KAVRI_SEND_PEER, a, log("send"), mode.sender_env);
  }
  std::size_t chunk_len(std::size_t i) const { return i + 1 == mode.chunks ? size - i * mode.chunk : mode.chunk; }
  // What the sender reports for a file it had to send `missing` chunks of, the held set aside.
  std::string sent_line(const std::set<long>& held) const {
    const std::size_t missing = mode.chunks - held.size();
    if (mode.scripted) return fmt::format("file data.bin missing {} sent {}", missing, missing);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < mode.chunks; ++i)
      if (!held.count(static_cast<long>(i))) bytes += chunk_len(i);
    return fmt::format("acked-bytes {}", bytes);
  }
  std::string resumed_pattern() const {
    return fmt::format("resuming data.bin: (\\d+)/{} chunks already present", mode.chunks);
  }
};

std::set<long> held_chunks(const std::string& rlog) {
  auto v = numbers_after(rlog, "held data.bin ");
  return std::set<long>(v.begin(), v.end());
}

class ReceivePeers : public ::testing::TestWithParam<Mode> {};

TEST_P(ReceivePeers, WholeFilesArrive) {
  Rig r(GetParam());
  const fs::path small = r.dir / "src" / "small.txt";
  std::ofstream(small) << "a small second file\n";
  auto rp = r.receiver({});
  auto sp = r.sender({}, {small.string()});
  const int rs = wait_for(rp);
  const int ss = wait_for(sp);
  const std::string rlog = slurp(rp.log), slog = slurp(sp.log);
  ASSERT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0) << rlog;
  EXPECT_TRUE(WIFEXITED(ss) && WEXITSTATUS(ss) == 0) << slog;
  EXPECT_NE(rlog.find("complete"), std::string::npos);
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
  EXPECT_EQ(b3sum(r.out / "small.txt"), b3sum(small));
  const std::string sent = r.mode.scripted ? r.sent_line({}) : fmt::format("acked-bytes {}", r.size + fs::file_size(small));
  EXPECT_NE(slog.find(sent), std::string::npos) << slog;
  EXPECT_FALSE(fs::exists(r.out / "data.bin.kavri"));
  EXPECT_FALSE(fs::exists(r.out / "data.bin.kavri-resume"));
}

// The receiving process stops after N chunks; a new pair of processes finishes the file and
// sends exactly the chunks the journal does not hold.
TEST_P(ReceivePeers, StopAfterChunksThenResume) {
  Rig r(GetParam());
  auto rp = r.receiver({"--sessions", "1"}, {{"KAVRI_TEST_STOP_AFTER_CHUNKS", std::to_string(r.mode.stop_after)}});
  auto sp = r.sender();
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
  auto sp2 = r.sender();
  const int rs2 = wait_for(rp2);
  const int ss2 = wait_for(sp2);
  const std::string rlog = slurp(rp2.log), slog = slurp(sp2.log);
  ASSERT_TRUE(WIFEXITED(rs2) && WEXITSTATUS(rs2) == 0) << rlog;
  EXPECT_TRUE(WIFEXITED(ss2) && WEXITSTATUS(ss2) == 0) << slog;
  const std::set<long> held = held_chunks(rlog);
  EXPECT_GE(held.size(), static_cast<std::size_t>(r.mode.stop_after));
  EXPECT_LT(held.size(), r.mode.chunks);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rlog, m, std::regex(r.resumed_pattern()))) << rlog;
  EXPECT_EQ(std::stoul(m[1]), held.size());
  // Nothing the journal held came again; everything else came once.
  for (long c : numbers_after(rlog, "chunk ")) EXPECT_FALSE(held.count(c)) << "chunk " << c << " sent again";
  EXPECT_NE(slog.find(r.sent_line(held)), std::string::npos) << slog;
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
  EXPECT_FALSE(fs::exists(r.out / "data (1).bin"));
}

// A sender that dies by SIGKILL mid-file: the receiver's session ends as incomplete once the
// data path is silent for the chunk time-out, and the next sending process finishes the file.
TEST_P(ReceivePeers, SenderKilledMidFileResumes) {
  Rig r(GetParam());
  auto rp = r.receiver({"--sessions", "3"}, {{"KAVRI_CHUNK_TIMEOUT_SECS", "2"}});
  auto sp = r.sender({"--die-after-acks", std::to_string(r.mode.die_after)});
  const int ss = wait_for(sp);
  ASSERT_TRUE(WIFSIGNALED(ss) && WTERMSIG(ss) == SIGKILL) << slurp(sp.log);
  auto sp2 = r.sender();
  const int rs = wait_for(rp);
  const int ss2 = wait_for(sp2);
  const std::string rlog = slurp(rp.log), slog = slurp(sp2.log);
  ASSERT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0) << rlog;
  EXPECT_TRUE(WIFEXITED(ss2) && WEXITSTATUS(ss2) == 0) << slog;
  EXPECT_NE(rlog.find(r.mode.kill_text), std::string::npos) << rlog;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rlog, m, std::regex(r.resumed_pattern()))) << rlog;
  const std::set<long> held = held_chunks(rlog);
  EXPECT_EQ(std::stoul(m[1]), held.size());
  EXPECT_GE(held.size(), r.mode.min_held);
  EXPECT_NE(slog.find(r.sent_line(held)), std::string::npos) << slog;
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
  EXPECT_FALSE(fs::exists(r.out / "data (1).bin"));
}

INSTANTIATE_TEST_SUITE_P(Senders, ReceivePeers, ::testing::ValuesIn(kModes),
                         [](const auto& i) { return std::string(i.param.name); });

// A chunk corrupted on arrival fails its check and is never written; the file ends with the
// error, and the next session asks for that chunk again.
TEST(ReceivePeersCorrupt, CorruptChunkRefusedAndRequestedAgain) {
  Rig r;
  auto rp = r.receiver({"--sessions", "2", "--tamper", "5"});
  auto sp = r.sender({"--lanes", "1"});
  const int ss = wait_for(sp);
  const std::string slog1 = slurp(sp.log);
  EXPECT_NE(slog1.find("peer error"), std::string::npos) << slog1;
  EXPECT_NE(slog1.find("hash_mismatch"), std::string::npos) << slog1;
  EXPECT_TRUE(WIFEXITED(ss) && WEXITSTATUS(ss) != 0);
  auto sp2 = r.sender({"--lanes", "1"});
  const int rs = wait_for(rp);
  (void)wait_for(sp2);
  const std::string rlog = slurp(rp.log);
  ASSERT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0) << rlog;
  EXPECT_NE(rlog.find("session 1 failed: hash_mismatch: chunk 5 hash mismatch"), std::string::npos) << rlog;
  auto chunks = numbers_after(rlog, "chunk ");
  EXPECT_EQ(std::count(chunks.begin(), chunks.end(), 5), 2);  // refused once, then taken
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
}

std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A resume journal that claims every chunk of the file beside a partial file of other bytes,
// its mac recomputed with the key written beside it, as a forger with the folder could.
void forge_complete_journal(const Rig& r) {
  fs::create_directories(r.out);
  {
    std::string junk(r.size, 'x');
    std::ofstream(r.out / "data.bin.kavri", std::ios::binary) << junk;
  }
  std::string bitmap((r.mode.chunks + 7) / 8, '\xff');
  if (r.mode.chunks % 8) bitmap.back() = static_cast<char>(0xFF << (8 - r.mode.chunks % 8));
  const std::string key(32, 'k');
  const fs::path bits = r.dir / "bitmap.bin", keyfile = r.dir / "key.bin";
  std::ofstream(bits, std::ios::binary) << bitmap;
  std::ofstream(keyfile, std::ios::binary) << key;
  const std::string cmd = "b3sum --no-names --keyed '" + bits.string() + "' < '" + keyfile.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  char mac[65] = {};
  ASSERT_EQ(std::fread(mac, 1, 64, f), 64u);
  ::pclose(f);
  const std::string root = b3sum(r.src).substr(0, 64);
  std::ofstream(r.out / "data.bin.kavri-resume")
      << fmt::format(R"({{"name":"data.bin","size":{},"chunkSize":{},"chunkCount":{},"rootHash":"{}",)"
                     R"("haveBitmap":"{}","macKey":"{}","mac":"{}"}})",
                     r.size, r.mode.chunk, r.mode.chunks, root, base64(bitmap), base64(key), std::string(mac, 64));
}

}  // namespace

// A journal that claims every chunk over other bytes: the whole-file check fails after the
// resume, and the receiver fetches the file again from the start, says so, and saves the
// sender's file; nothing of the forged partial stays.
TEST(ReceivePeersForged, AJournalClaimingEveryChunkIsFetchedAgainOnce) {
  Rig r(kModes[2]);  // the product's send session
  forge_complete_journal(r);
  auto rp = r.receiver({});
  auto sp = r.sender();
  const int rs = wait_for(rp);
  const int ss = wait_for(sp);
  const std::string rlog = slurp(rp.log), slog = slurp(sp.log);
  ASSERT_TRUE(WIFEXITED(rs) && WEXITSTATUS(rs) == 0) << rlog;
  EXPECT_TRUE(WIFEXITED(ss) && WEXITSTATUS(ss) == 0) << slog;
  EXPECT_NE(rlog.find(fmt::format("resuming data.bin: {0}/{0} chunks already present", r.mode.chunks)),
            std::string::npos) << rlog;
  EXPECT_NE(rlog.find("fetching it again from the start"), std::string::npos) << rlog;
  EXPECT_NE(rlog.find("refetch data.bin"), std::string::npos) << rlog;
  EXPECT_NE(rlog.find("complete"), std::string::npos) << rlog;
  EXPECT_EQ(b3sum(r.out / "data.bin"), b3sum(r.src));
  EXPECT_NE(slog.find(r.sent_line({})), std::string::npos) << slog;  // every chunk, the second time
  EXPECT_FALSE(fs::exists(r.out / "data.bin.kavri"));
  EXPECT_FALSE(fs::exists(r.out / "data.bin.kavri-resume"));
  EXPECT_FALSE(fs::exists(r.out / "data (1).bin"));
}

// SIGTERM ends the receiving process while one of its runtime's threads is stuck in a call
// that never returns (an open of a FIFO nobody writes): the runtime is dropped without waiting
// for that thread for ever.
TEST(ReceivePeersStop, SigtermEndsTheReceiverWhileAStepIsStuck) {
  Rig r(kModes[2]);
  const fs::path fifo = r.dir / "stuck";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto rp = r.receiver({"--block-on", fifo.string()});
  auto sp = r.sender();
  // The step the test waits for: the receiver says it is about to block.
  std::string rlog;
  for (int i = 0; i < 3000 && rlog.find("blocking on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    rlog = slurp(rp.log);
  }
  ASSERT_NE(rlog.find("blocking on"), std::string::npos) << rlog;
  ::kill(rp.pid, SIGTERM);
  const int rs = wait_for(rp, 60s);
  ::kill(sp.pid, SIGKILL);
  (void)wait_for(sp);
  rlog = slurp(rp.log);
  ASSERT_NE(rs, -1) << "the receiver did not end after SIGTERM\n" << rlog;
  ASSERT_TRUE(WIFEXITED(rs)) << rlog;
  EXPECT_EQ(WEXITSTATUS(rs), 143) << rlog;
  EXPECT_NE(rlog.find("leaving it behind"), std::string::npos) << rlog;
}
