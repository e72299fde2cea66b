// Loss on the datagram path: both engines reach each other only through a TURN relay
// (coturn) that they talk to through the lossy UDP proxy, which drops and reorders a share
// of the datagrams both ways. With forward error correction on, the file arrives intact.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "kavri/test/coturn.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/test/lossy_udp.hpp"

namespace kavri::acceptance {
namespace {

struct LossCase {
  const char* label;
  double drop;
  double reorder;
};

class Loss : public ::testing::TestWithParam<LossCase> {};

TEST_P(Loss, FecCarriesTheFileThroughLoss) {
  const auto c = GetParam();
  if (!test::coturn_available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  TempDir dir("acc-loss");
  fs::create_directories(dir / "src");
  write_random_file(dir / "src/lossy.bin", 24 << 20, 31);
  LoopbackWorld world;
  if (!world.ok) GTEST_SKIP() << "cannot create network namespaces";
  // coturn and the proxy run inside the namespace, beside the engines.
  Result<std::unique_ptr<test::CoturnServer>> coturn = fail("not started");
  Result<std::unique_ptr<test::LossyUdpProxy>> proxy = fail("not started");
  ASSERT_TRUE(run_in_netns(world.name(), [&] {
    test::CoturnOptions co;
    co.users = {{"kavri", "secret"}};
    coturn = test::CoturnServer::start(co);
    if (!coturn) return;
    test::LossyUdpOptions lo;
    lo.upstream = {"127.0.0.1", (*coturn)->port()};
    lo.drop = c.drop;
    lo.reorder = c.reorder;
    lo.seed = 2026;
    proxy = test::LossyUdpProxy::start(lo);
  }));
  ASSERT_TRUE(coturn) << coturn.error().message;
  ASSERT_TRUE(proxy) << proxy.error().message;
  SignalProcess signal(dir.path(), world.name());
  ASSERT_TRUE(signal.ok());

  const std::vector<std::string> route = {"--transport", "quic", "--force-turn", "--turn",
                                          fmt::format("turn:127.0.0.1:{}", (*proxy)->port()), "--turn-user", "kavri",
                                          "--turn-pass", "secret"};
  auto s = world.place(sender_spec(signal.url(), fresh_code(), route, {(dir / "src/lossy.bin").string()}));
  s.options.insert(s.options.end(), {});
  s.env.push_back("KAVRI_FEC=1");
  auto r = world.place(receiver_spec(signal.url(), s.code, route, dir / "dest"));
  auto o = run_transfer(s, r, dir.path());
  ASSERT_EQ(o.recv_rc, 0) << o.describe();
  EXPECT_EQ(o.send_rc, 0) << o.describe();
  EXPECT_EQ(b3sum_file(dir / "dest/lossy.bin"), b3sum_file(dir / "src/lossy.bin"));
  EXPECT_TRUE(cmp_files(dir / "dest/lossy.bin", dir / "src/lossy.bin"));
  EXPECT_TRUE(leftovers(dir / "dest").empty());
  const auto st = (*proxy)->stats();
  EXPECT_GT(st.dropped_forward + st.dropped_backward, 0u) << "no datagram went through the lossy proxy";
}

INSTANTIATE_TEST_SUITE_P(Shares, Loss,
                         ::testing::Values(LossCase{"drop2", 0.02, 0.0}, LossCase{"drop5reorder5", 0.05, 0.05}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kavri::acceptance
