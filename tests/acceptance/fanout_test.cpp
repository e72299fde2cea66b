// Fan-out: one code, three receivers, the third joining only after the first two finished.
// Every receiver must get every file intact and see a security code of its own session.
// The signalling test server does not hand out receivers' rooms itself, so the test plays
// the service's part: each receiver joins a room of its own under the code, and the host's
// room is told of it with an "assign" message.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "harness.hpp"
#include "kavri/support/signal_server.hpp"

namespace kavri::acceptance {
namespace {

TEST(Fanout, OneCodeThreeReceiversOneLate) {
  TempDir dir("acc-fanout");
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/shared.bin", 12 << 20, 5);
  write_random_file(dir / "src/readme.txt", 4321, 6);
  LoopbackWorld world;
  if (!world.ok) GTEST_SKIP() << "cannot create network namespaces";
  std::unique_ptr<support::SignalServer> server;
  ASSERT_TRUE(run_in_netns(world.name(), [&] {
    support::SignalServerOptions o;
    o.tell_newcomer = true;  // like the service: a newcomer hears of its peer, a first member of the second
    auto s = support::SignalServer::start(o);
    if (s) server = std::move(*s);
  }));
  ASSERT_TRUE(server);
  const std::string code = fresh_code();
  auto s = world.place(sender_spec(server->url(), code, {"--fanout"},
                                   {(dir / "src/shared.bin").string(), (dir / "src/readme.txt").string()}));
  Process sender = start_engine(s, dir.path(), "sender");
  ASSERT_TRUE(server->wait_for_joins(1, 30s)) << sender.err();

  auto join = [&](int i) {
    const std::string room = fmt::format("{}-{}", code, i + 1);
    Process p = start_engine(world.place(receiver_spec(server->url(), room, {}, dir / fmt::format("dest{}", i))),
                             dir.path(), fmt::format("receiver{}", i));
    server->push_room(code, fmt::format(R"({{"type":"assign","code":"{}","payload":{{"room":"{}"}}}})", code, room));
    return p;
  };
  std::vector<Process> receivers;
  receivers.push_back(join(0));
  receivers.push_back(join(1));
  for (int i = 0; i < 2; ++i) {
    auto& r = receivers[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.wait(300s), 0) << r.out() << r.err() << "\nhost:\n" << sender.out() << sender.err();
  }
  receivers.push_back(join(2));
  ASSERT_EQ(receivers[2].wait(300s), 0) << receivers[2].out() << receivers[2].err() << "\nhost:\n" << sender.err();
  EXPECT_TRUE(sender.running()) << "the host stopped serving: " << sender.out();
  sender.kill(SIGTERM);
  EXPECT_EQ(sender.wait(60s), 0);

  const auto want = b3sum_tree(dir / "src");
  std::set<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    const fs::path dest = dir / fmt::format("dest{}", i);
    EXPECT_EQ(b3sum_tree(dest), want) << "receiver " << i;
    EXPECT_TRUE(same_tree(dir / "src", dest)) << "receiver " << i;
    EXPECT_TRUE(leftovers(dest).empty());
    auto c = sas_codes(receivers[static_cast<std::size_t>(i)].out());
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back().size(), 8u);
    codes.insert(c.back());
  }
  EXPECT_EQ(codes.size(), 3u) << "each receiver's session has a code of its own";
}

}  // namespace
}  // namespace kavri::acceptance
