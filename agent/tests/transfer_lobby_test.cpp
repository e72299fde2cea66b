// The sender lobby on the real signalling client against the signalling test server: it joins
// as the sender with fan-out allowed, starts a fan-out task for each assignment the server
// pushes, and when the server drops the connection it aborts the running fan-out tasks, shows
// the reason and joins again after a second. The receivers' sessions are scripted.
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/support/signal_server.hpp>

#include "kavri/agent/lobby.hpp"
#include "kavri/agent/sas_gate.hpp"
#include "kavri/agent/transfer.hpp"
#include "wait_until.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
namespace rt = kavri::runtime;

namespace {

using test::wait_until;

// Real lobby signalling; receiver sessions that open at once and then run until aborted.
class ScriptedReceivers final : public TransferBackends {
 public:
  std::mutex m;
  std::vector<std::string> rooms;
  std::atomic<int> live{0};
  Result<transport::SessionCert> make_cert() override { return transport::SessionCert{{1}, {2}, "local-fp"}; }
  rt::Task<Result<PeerSession>> open_session(SessionParams p, std::uint8_t) override {
    {
      std::lock_guard lk(m);
      rooms.push_back(p.code);
    }
    PeerSession s;
    s.sas = "87654321";
    s.peer_fingerprint = "peer";
    co_return s;
  }
  rt::Task<Result<void>> send_session(PeerSession, std::string, LiveCatalogPtr, SharedProgress, std::uint8_t,
                                      std::uint8_t) override {
    struct Guard {
      std::atomic<int>& n;
      ~Guard() { --n; }
    };
    ++live;
    Guard g{live};
    for (;;) co_await rt::sleep(1h);
  }
  std::optional<UsageReporter> usage_reporter(const rt::Executor&, std::string, std::uint8_t, std::string,
                                              SharedProgress, std::vector<RungOutcome>) override {
    return std::nullopt;
  }
};

}  // namespace

TEST(LobbyOverSignalling, JoinsWithFanoutServesAssignmentsAndRejoinsAfterALostServer) {
  auto server = support::SignalServer::start({}).value();
  rt::Runtime runtime{2, 1};
  set_security_level(0);
  auto b = std::make_shared<ScriptedReceivers>();
  auto shared = std::make_shared<SessionShared>();
  TransferInputs in;
  in.options.fanout = true;
  in.signal_url = server->url();
  in.code = "LOBBYROOMXXXXXXXXXXXXXXXXXXXXX";
  in.shared = shared;
  in.page = kPageSend;
  in.backends = b;
  auto h = runtime.spawn(transfer_task(std::move(in)));
  ASSERT_TRUE(server->wait_for_joins(1, 10000ms));
  // The join names the sender's role and allows fan-out.
  bool fanout_join = false;
  for (const auto& t : server->texts()) {
    auto j = nlohmann::json::parse(t, nullptr, false);
    if (j.is_object() && j.value("type", "") == "join") {
      EXPECT_EQ(j.value("role", ""), "sender");
      EXPECT_EQ(j.value("code", ""), "LOBBYROOMXXXXXXXXXXXXXXXXXXXXX");
      fanout_join = j["payload"].value("allowFanout", false);
    }
  }
  EXPECT_TRUE(fanout_join);
  for (const char* room : {"sub-a", "sub-b"})
    server->push_room("LOBBYROOMXXXXXXXXXXXXXXXXXXXXX",
                      std::string(R"({"type":"assign","code":"LOBBYROOMXXXXXXXXXXXXXXXXXXXXX","payload":{"room":")") +
                          room + "\"}}");
  ASSERT_TRUE(wait_until([&] { return b->live.load() == 2; }));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(shared->m);
    return shared->receiver_rows.size() == 2;
  }));
  // The server goes away: every fan-out send is aborted and the rows go.
  server->drop_all();
  ASSERT_TRUE(wait_until([&] { return b->live.load() == 0; }));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(shared->m);
    return shared->receiver_rows.empty() &&
           shared->status_line == "reconnecting… (signal closed: fanout lobby connection lost)";
  }));
  // A second later the lobby is back in the room.
  ASSERT_TRUE(server->wait_for_joins(2, 10000ms));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lk(shared->m);
    return shared->status_line == "waiting for receivers…" && shared->status == SessionStatus::Connected;
  }));
  h.abort();
  h.wait();
  set_security_level(1);
  std::lock_guard lk(b->m);
  EXPECT_EQ(b->rooms, (std::vector<std::string>{"sub-a", "sub-b"}));
}
