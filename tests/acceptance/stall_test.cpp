// A sender frozen in the middle of a file (SIGSTOP) until the receiver has given its
// session up as stalled, then thawed (SIGCONT): the receiver reconnects and the file it asked
// for once goes on from its journal to the end, over each route the stall can hit.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "harness.hpp"

namespace kavri::acceptance {
namespace {

constexpr std::uint64_t kSize = 768ull << 20;

// Whether the journal's have-bitmap (base64) records at least one chunk.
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

// Polls `ready` until it holds; false when `limit` (a hang guard) passes or `p` ended.
template <class F>
bool wait_for(Process& p, F ready, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end || !p.running()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Route {
  const char* label;
  std::vector<std::string> options;
  bool host_address;  // a host candidate for ICE: the QUIC route; without one, TLS over TCP
  int kind;           // the route kind of the last session: 2 TLS over TCP, else QUIC
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.label; }

class SenderFrozen : public ::testing::TestWithParam<Route> {};

TEST_P(SenderFrozen, ReceiverReconnectsAndFinishesFromItsJournal) {
  const Route& route = GetParam();
  LoopbackWorld world(route.host_address);
  if (!world.ok) GTEST_SKIP() << "cannot create network namespaces";
  TempDir dir("acc-stall");
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/big.bin", kSize, 49);
  SignalProcess signal(dir.path(), world.name());
  ASSERT_TRUE(signal.ok());
  const std::string code = fresh_code();
  // The receiver's stall limit is 5 s instead of 90 s: the freeze is ended by what the
  // receiver does, not by a time, so only how long the test takes depends on it.
  auto s = world.place(sender_spec(signal.url(), code, route.options, {(dir / "src/big.bin").string()}));
  s.env.push_back("KAVRI_CHUNK_TIMEOUT_SECS=5");
  auto r = world.place(receiver_spec(signal.url(), code, route.options, dir / "dest"));
  r.env.push_back("KAVRI_CHUNK_TIMEOUT_SECS=5");
  Process sender = start_engine(s, dir.path(), "sender");
  Process receiver = start_engine(r, dir.path(), "receiver");
  const fs::path journal = dir / "dest/big.bin.kavri-resume";
  ASSERT_TRUE(wait_for(receiver, [&] { return journal_holds_chunks(journal); }, 120s))
      << receiver.out() << receiver.err();
  sender.kill(SIGSTOP);
  // Frozen until the receiver has dropped the stalled data stream and given up the session.
  const bool gave_up =
      wait_for(receiver, [&] { return receiver.err().find("[driver] attempt 1 failed:") != std::string::npos; }, 120s);
  sender.kill(SIGCONT);
  ASSERT_TRUE(gave_up) << receiver.out() << receiver.err();
  EXPECT_NE(receiver.err().find("data stream stalled (no frame for 5s)"), std::string::npos) << receiver.err();
  ASSERT_FALSE(fs::exists(dir / "dest/big.bin")) << "the file was complete before the freeze";

  ASSERT_EQ(receiver.wait(300s), 0) << receiver.out() << receiver.err() << "\nsender:\n" << sender.err();
  sender.kill(SIGTERM);
  EXPECT_EQ(sender.wait(60s), 0) << sender.out() << sender.err();
  EXPECT_EQ(b3sum_file(dir / "dest/big.bin"), b3sum_file(dir / "src/big.bin"));
  EXPECT_TRUE(cmp_files(dir / "dest/big.bin", dir / "src/big.bin"));
  EXPECT_TRUE(leftovers(dir / "dest").empty());
  // Another session on the same route, which took what the journal held.
  EXPECT_GE(sas_codes(receiver.out()).size(), 2u) << receiver.out();
  EXPECT_EQ(route_of(receiver.out()).kind == 2, route.kind == 2) << receiver.out();
  const auto rs = driver_stats(receiver.out());
  EXPECT_GT(rs.at("resumed"), 0u) << receiver.out();
  EXPECT_NE(receiver.err().find("[receiver] resuming big.bin:"), std::string::npos) << receiver.err();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SenderFrozen,
    ::testing::Values(Route{"httpsDirect", {"--transport", "https", "--no-fallback"}, false, 2},
                      Route{"quicDirect", {"--transport", "quic"}, true, 0}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kavri::acceptance
