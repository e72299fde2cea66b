// What the handshake tests on loopback share: the signalling test server with a runtime, and one
// side of a pairing (join the room, then connect).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <kavri/nat/connect.hpp>
#include <kavri/signal/state.hpp>
#include <kavri/support/signal_server.hpp>

namespace kavri::nat {

struct SignalFixture : ::testing::Test {
  void SetUp() override {
    auto s = support::SignalServer::start({});
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
  }
  std::unique_ptr<support::SignalServer> server;
  runtime::Runtime rt{4, 2};
};

inline Task<Result<NatConn>> side(std::string url, std::string code, signal::SignalRole role, NatConnectArgs args) {
  auto s = co_await signal::signal_join(std::move(url), std::move(code), role, false);
  if (!s) co_return fail(s.error());
  co_return co_await nat_connect(std::move(*s), std::move(args));
}

}  // namespace kavri::nat
