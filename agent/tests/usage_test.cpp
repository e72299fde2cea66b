#include "kavri/agent/usage.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/support/signal_server.hpp>

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {
std::vector<Json> of_type(const support::SignalServer& s, const std::string& type) {
  std::vector<Json> out;
  for (const auto& t : s.texts()) {
    auto j = Json::parse(t, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}
}  // namespace

TEST(Usage, TruncateAndTrim) {
  EXPECT_EQ(truncate_to_24(std::string(30, 'a')), std::string(24, 'a'));
  // Bytes 24 and 25 (1-based) are one two-byte character: cut to 23.
  std::string s = std::string(23, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(truncate_to_24(s), std::string(23, 'a'));
  std::vector<signal::RungOutcome> nine(9, signal::RungOutcome{"ice", 5'000'000'000ULL, std::string(30, 'e')});
  auto t = trim_rung_outcomes(nine);
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[0].ms, 4294967295ULL);
  EXPECT_EQ(t[0].err.size(), 24u);
}

TEST(Usage, LedgerFileNames) {
  EXPECT_EQ(parse_ledger_file_name("ledger-17.kvp"), 17u);
  EXPECT_EQ(parse_ledger_file_name("ledger-17-abc.kvp"), 17u);
  EXPECT_EQ(parse_ledger_file_name("ledger-+5.kvp"), 5u);
  EXPECT_EQ(parse_ledger_file_name("ledger-.kvp"), std::nullopt);
  EXPECT_EQ(parse_ledger_file_name("ledger-x.kvp"), std::nullopt);
  EXPECT_EQ(parse_ledger_file_name("ledger-+.kvp"), std::nullopt);
  EXPECT_EQ(parse_ledger_file_name("ledger-99999999999999999999.kvp"), std::nullopt);
  EXPECT_EQ(parse_ledger_file_name("ledger-1.txt"), std::nullopt);
}

TEST(Usage, OffStartsNothing) {
  runtime::Runtime rt(2, 1);
  set_share_usage(false);
  auto r = spawn_usage_reporter(rt.executor(), "ws://127.0.0.1:1/ws", 0, "quic-direct", make_progress(), {});
  EXPECT_FALSE(r.has_value());
  set_share_usage(true);
}

TEST(Usage, ReportsFirstPeriodicAndLast) {
  runtime::Runtime rt(2, 1);
  auto server = support::SignalServer::start({}).value();
  auto progress = make_progress();
  progress->acked_bytes = 1000;  // bytes before the reporter started are not reported
  std::vector<signal::RungOutcome> rungs(9, signal::RungOutcome{"ice", 12, "Timeout"});
  set_share_usage(true);
  set_share_diagnostics(true);
  auto rep = spawn_usage_reporter(rt.executor(), server->url(), 1, "quic-direct", progress, rungs);
  ASSERT_TRUE(rep.has_value());
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  auto joins = of_type(*server, "join");
  ASSERT_EQ(joins.size(), 1u);
  const std::string room = joins[0]["code"];
  EXPECT_EQ(room.size(), 21u);
  EXPECT_EQ(room.rfind("live-", 0), 0u);
  progress->acked_bytes = 1500;
  // join + first + one periodic message.
  ASSERT_TRUE(server->wait_for_texts(3, 5s));
  progress->acked_bytes = 1200;  // a restarted file: nothing until past the high mark
  progress->speedtest_running = true;
  rep->stop();
  ASSERT_TRUE(rep->task().wait().has_value());
  auto stats = of_type(*server, "stats");
  ASSERT_GE(stats.size(), 3u);
  EXPECT_EQ(stats[0]["payload"]["bytes"], 0);
  EXPECT_EQ(stats[0]["payload"]["transport"], "quic-direct");
  EXPECT_EQ(stats[0]["payload"]["rungs"].size(), 8u);
  EXPECT_EQ(stats[1]["payload"]["bytes"], 500);
  EXPECT_FALSE(stats[1]["payload"].contains("rungs"));
  EXPECT_EQ(stats.back()["payload"]["bytes"], 0);
  EXPECT_EQ(stats.back()["payload"]["transport"], "speedtest");
  auto byes = of_type(*server, "bye");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0]["payload"]["message"], "");
}
