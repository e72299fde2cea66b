// Interrupted transfers: the receiver killed with SIGKILL at a random point of the data and
// started again, the sender killed and started again, and the link between two namespaces
// cut and restored while the receiver re-dials. Each must end with the file intact, and a
// restarted receiver must take the chunks its journal holds instead of receiving them again.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include "harness.hpp"

namespace kavri::acceptance {
namespace {

constexpr std::uint64_t kSize = 768ull << 20;

// Whether the journal records at least one chunk: its have-bitmap, in base64, holds more
// than zero bytes ("A") and padding. The journal is written before the first chunk arrives.
bool journal_holds_chunks(const fs::path& journal) {
  std::ifstream in(journal, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string key = "\"haveBitmap\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return false;
  for (auto i = at + key.size(); i < text.size() && text[i] != '"'; ++i)
    if (text[i] != 'A' && text[i] != '=') return true;
  return false;
}

// Waits until the receiver has committed part of the file (its journal records a chunk),
// then for a random 0 to 250 ms more.
bool wait_for_journal(const fs::path& journal, Process& receiver, std::uint64_t seed) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!journal_holds_chunks(journal)) {
    if (std::chrono::steady_clock::now() > end || !receiver.running()) return false;
    std::this_thread::sleep_for(2ms);
  }
  std::mt19937_64 g(seed);
  std::this_thread::sleep_for(std::chrono::milliseconds(g() % 250));
  return true;
}

// Waits until the process's standard error holds `text`.
bool wait_for_err(Process& p, const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (p.err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end || !p.running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Fixture {
  LoopbackWorld world;
  TempDir dir{"acc-resume"};
  std::unique_ptr<SignalProcess> signal;
  std::string code = fresh_code();
  Fixture() {
    fs::create_directories(dir / "src");
    write_random_file(dir / "src/big.bin", kSize, 77);
    if (world.ok) signal = std::make_unique<SignalProcess>(dir.path(), world.name());
  }
  // A receiver notices a host that went away at its chunk time-out: 5 s here.
  EngineSpec sender() const {
    auto e = world.place(sender_spec(signal->url(), code, {}, {(dir / "src/big.bin").string()}));
    e.env.push_back("KAVRI_CHUNK_TIMEOUT_SECS=5");
    return e;
  }
  EngineSpec receiver() const {
    auto e = world.place(receiver_spec(signal->url(), code, {}, dir / "dest"));
    e.env.push_back("KAVRI_CHUNK_TIMEOUT_SECS=5");
    return e;
  }
  fs::path journal() const { return dir / "dest/big.bin.kavri-resume"; }
  void expect_intact() const {
    EXPECT_EQ(b3sum_file(dir / "dest/big.bin"), b3sum_file(dir / "src/big.bin"));
    EXPECT_TRUE(cmp_files(dir / "dest/big.bin", dir / "src/big.bin"));
    EXPECT_TRUE(leftovers(dir / "dest").empty());
  }
};

TEST(Resume, ReceiverKilledAndRestarted) {
  Fixture f;
  if (!f.world.ok) GTEST_SKIP() << "cannot create network namespaces";
  ASSERT_TRUE(f.signal->ok());
  Process sender = start_engine(f.sender(), f.dir.path(), "sender");
  {
    Process first = start_engine(f.receiver(), f.dir.path(), "receiver1");
    ASSERT_TRUE(wait_for_journal(f.journal(), first, 20261215)) << first.out() << first.err();
    first.kill(SIGKILL);
    first.wait(10s);
  }
  ASSERT_FALSE(fs::exists(f.dir / "dest/big.bin")) << "the file was complete before the kill";
  Process second = start_engine(f.receiver(), f.dir.path(), "receiver2");
  ASSERT_EQ(second.wait(300s), 0) << second.out() << second.err() << "\nsender:\n" << sender.err();
  sender.kill(SIGTERM);
  EXPECT_EQ(sender.wait(60s), 0) << sender.out() << sender.err();
  f.expect_intact();
  // The journal's chunks were taken from the partial file, and the rest came over the wire.
  auto rs = driver_stats(second.out());
  EXPECT_GT(rs["resumed"], 0u) << second.out();
  EXPECT_LT(rs["resumed"], kSize);
  EXPECT_EQ(rs["resumed"] + rs["written"], kSize) << second.out();
  // The host's last session sent only what the journal did not hold (chunk records carry a
  // 41-byte header each; 8 MiB covers them and chunks written but not yet journalled).
  EXPECT_LE(driver_stats(sender.out())["lastwire"], kSize - rs["resumed"] + (8ull << 20))
      << "the sender sent again what the receiver held: " << sender.out();
}

TEST(Resume, SenderKilledAndRestarted) {
  Fixture f;
  if (!f.world.ok) GTEST_SKIP() << "cannot create network namespaces";
  ASSERT_TRUE(f.signal->ok());
  Process first_receiver = start_engine(f.receiver(), f.dir.path(), "receiver1");
  {
    Process first = start_engine(f.sender(), f.dir.path(), "sender1");
    ASSERT_TRUE(wait_for_journal(f.journal(), first_receiver, 99)) << first_receiver.out() << first_receiver.err();
    first.kill(SIGKILL);
    first.wait(10s);
  }
  // A new sender has a new certificate: the waiting receiver refuses to take it for the old
  // peer and ends, keeping its partial file; started again, it resumes from its journal.
  Process sender = start_engine(f.sender(), f.dir.path(), "sender2");
  auto rc = first_receiver.wait(300s);
  ASSERT_TRUE(rc.has_value());
  if (*rc != 0) {
    EXPECT_NE(first_receiver.out().find("peer fingerprint changed on reconnect"), std::string::npos)
        << first_receiver.out();
    EXPECT_FALSE(fs::exists(f.dir / "dest/big.bin"));
    Process second = start_engine(f.receiver(), f.dir.path(), "receiver2");
    ASSERT_EQ(second.wait(300s), 0) << second.out() << second.err();
    EXPECT_GT(driver_stats(second.out())["resumed"], 0u) << second.out();
  }
  sender.kill(SIGTERM);
  EXPECT_EQ(sender.wait(60s), 0) << sender.out() << sender.err();
  f.expect_intact();
}

TEST(Resume, LinkCutAndRestoredWithinTheRedialWindow) {
  Netns ns("cut");
  if (!ns.add("a") || !ns.add("b")) GTEST_SKIP() << "cannot create network namespaces";
  ASSERT_TRUE(ns.link("a", "eth0", "10.78.0.1/24", "b", "eth0", "10.78.0.2/24"));
  TempDir dir("acc-cut");
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/big.bin", kSize, 78);
  SignalProcess signal(dir.path(), ns.name("a"), "10.78.0.1");
  ASSERT_TRUE(signal.ok());
  // A data stream silent for 20 s ends the file attempt: the cut is noticed well within the
  // test's time, while a stream that moves (over the WS relay of a loaded machine too) is not
  // taken for a cut.
  const std::vector<std::string> env = {"KAVRI_CHUNK_TIMEOUT_SECS=20", "KAVRI_STUN_URL=stun:10.78.0.1:3478"};
  auto s = sender_spec(signal.url(), fresh_code(), {"--transport", "https"},
                       {(dir / "src/big.bin").string()});
  s.netns = ns.name("a");
  s.env = env;
  auto r = receiver_spec(signal.url(), s.code, {"--transport", "https"}, dir / "dest");
  r.netns = ns.name("b");
  r.env = env;
  Process sender = start_engine(s, dir.path(), "sender");
  Process receiver = start_engine(r, dir.path(), "receiver");
  ASSERT_TRUE(wait_for_journal(dir / "dest/big.bin.kavri-resume", receiver, 7)) << receiver.out() << receiver.err();
  ASSERT_TRUE(ns.exec("b", "ip link set eth0 down"));
  // The link comes back once both sides gave up the session it carried: each re-dials then.
  ASSERT_TRUE(wait_for_err(receiver, "[driver] attempt 1 failed:", 120s)) << receiver.err();
  ASSERT_TRUE(wait_for_err(sender, "[driver] status 1 reconnecting", 120s)) << sender.err();
  ASSERT_TRUE(ns.exec("b", "ip link set eth0 up"));
  ASSERT_EQ(receiver.wait(300s), 0) << receiver.out() << receiver.err() << "\nsender:\n" << sender.err();
  sender.kill(SIGTERM);
  EXPECT_EQ(sender.wait(60s), 0) << sender.out() << sender.err();
  EXPECT_EQ(b3sum_file(dir / "dest/big.bin"), b3sum_file(dir / "src/big.bin"));
  EXPECT_TRUE(cmp_files(dir / "dest/big.bin", dir / "src/big.bin"));
  EXPECT_TRUE(leftovers(dir / "dest").empty());
}

}  // namespace
}  // namespace kavri::acceptance
