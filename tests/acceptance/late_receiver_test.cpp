// A receiver that joins only after the host has been waiting in the room, as when one user
// reads the code out and the other types it in. The server tells the host of its peer only
// when the peer joins, so the host starts no connection attempt while it is alone: the two
// climb the connection ladder together from its first rung, and two engines that reach each
// other directly take the direct path, whenever the receiver comes. (A host that started
// alone would walk its rungs on its own timers and be found by the receiver on whatever rung
// it had got to, the relay as likely as not.)
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "harness.hpp"
#include "intact.hpp"

namespace kavri::acceptance {
namespace {

bool is_join_of(const std::string& text, const std::string& role) {
  return text.find(R"("type":"join")") != std::string::npos &&
         text.find(fmt::format(R"("role":"{}")", role)) != std::string::npos;
}

TEST(LateReceiver, TheHostWaitsAloneAndBothTakeTheDirectPath) {
  TempDir dir("acc-late");
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/late.bin", 8 << 20, 11);
  // With a host candidate for ICE, the first rung (QUIC over a direct ICE path) can carry it.
  LoopbackWorld world(true);
  if (!world.ok) GTEST_SKIP() << "cannot create network namespaces";
  SignalProcess signal(dir.path(), world.name());
  ASSERT_TRUE(signal.ok());
  auto s = world.place(
      sender_spec(signal.url(), fresh_code(), {"--transport", "auto"}, {(dir / "src/late.bin").string()}));
  auto r = world.place(receiver_spec(signal.url(), s.code, {"--transport", "auto"}, dir / "dest"));

  Process sender = start_engine(s, dir.path(), "sender");
  // 1. The host is in the room, alone.
  auto host_joined = [&] {
    for (const auto& t : signal.texts())
      if (is_join_of(t, "sender")) return true;
    return false;
  };
  for (int i = 0; i < 1200 && !host_joined() && sender.running(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(host_joined()) << sender.out() << sender.err();
  // 2. Only then the receiver.
  Process receiver = start_engine(r, dir.path(), "receiver");
  TransferOutcome o;
  o.recv_rc = receiver.wait(std::chrono::seconds(r.timeout.count() + 30));
  sender.kill(SIGTERM);
  o.send_rc = sender.wait(60s);
  o.send_out = sender.out();
  o.recv_out = receiver.out();
  o.send_err = sender.err();
  o.recv_err = receiver.err();
  expect_intact(dir, o);
  if (HasFatalFailure()) return;

  // While alone the host announced no rung: its first commitment follows the receiver's join.
  const auto texts = signal.texts();
  std::size_t receiver_join = texts.size(), first_commit = texts.size();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (receiver_join == texts.size() && is_join_of(texts[i], "receiver")) receiver_join = i;
    if (first_commit == texts.size() && texts[i].find(R"("type":"sasCommit")") != std::string::npos &&
        texts[i].find(R"("role":"sender")") != std::string::npos)
      first_commit = i;
  }
  ASSERT_LT(receiver_join, texts.size()) << "the receiver never joined";
  EXPECT_GT(first_commit, receiver_join) << "the host started its connection attempts alone: "
                                         << texts[std::min(first_commit, texts.size() - 1)] << "\n"
                                         << o.describe();
  // The direct path, the ladder's first rung: QUIC over the direct ICE path, on both sides.
  for (const auto* out : {&o.send_out, &o.recv_out}) {
    auto seen = route_of(*out);
    EXPECT_EQ(seen.relayed, 0) << *out;
    EXPECT_NE(seen.kind, 2) << *out;
  }
}

}  // namespace
}  // namespace kavri::acceptance
