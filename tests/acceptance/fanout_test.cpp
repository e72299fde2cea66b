// Fan-out: one code, three receivers, the third joining only after the first two finished.
// Every receiver must get every file intact and see a security code of its own session.
#include <gtest/gtest.h>

#include <csignal>

#include "harness.hpp"

namespace kavri::acceptance {
namespace {

TEST(Fanout, OneCodeThreeReceiversOneLate) {
  TempDir dir("acc-fanout");
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/shared.bin", 12 << 20, 5);
  write_random_file(dir / "src/readme.txt", 4321, 6);
  LoopbackWorld world;
  if (!world.ok) GTEST_SKIP() << "cannot create network namespaces";
  SignalProcess signal(dir.path(), world.name());
  ASSERT_TRUE(signal.ok());
  // The host serves until it is stopped.
  auto s = world.place(sender_spec(signal.url(), fresh_code(), {"--fanout"},
                                   {(dir / "src/shared.bin").string(), (dir / "src/readme.txt").string()}));
  Process sender = start_engine(s, dir.path(), "sender");

  std::vector<Process> receivers;
  for (int i = 0; i < 2; ++i)
    receivers.push_back(start_engine(world.place(receiver_spec(signal.url(), s.code, {}, dir / fmt::format("dest{}", i))),
                                     dir.path(), fmt::format("receiver{}", i)));
  for (int i = 0; i < 2; ++i) {
    auto& r = receivers[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.wait(300s), 0) << r.out() << r.err() << "\nhost:\n" << sender.out() << sender.err();
  }
  receivers.push_back(start_engine(world.place(receiver_spec(signal.url(), s.code, {}, dir / "dest2")), dir.path(), "receiver2"));
  ASSERT_EQ(receivers[2].wait(300s), 0) << receivers[2].out() << receivers[2].err() << "\nhost:\n" << sender.err();
  EXPECT_TRUE(sender.running()) << "the host stopped serving: " << sender.out();
  sender.kill(SIGTERM);

  const auto want = b3sum_tree(dir / "src");
  for (int i = 0; i < 3; ++i) {
    const fs::path dest = dir / fmt::format("dest{}", i);
    EXPECT_EQ(b3sum_tree(dest), want) << "receiver " << i;
    EXPECT_TRUE(same_tree(dir / "src", dest)) << "receiver " << i;
    EXPECT_TRUE(leftovers(dest).empty());
    auto codes = sas_codes(receivers[static_cast<std::size_t>(i)].out());
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back().size(), 8u);
  }
}

}  // namespace
}  // namespace kavri::acceptance
