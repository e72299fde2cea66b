// Fuzzes what the ICE agent reads from outside: candidate lines from the peer, multicast DNS
// answers, and datagrams arriving on a candidate's socket (checks, responses, data).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavri/ice/agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::ice;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = parse_candidate(text)) (void)candidate_text(*c);
  stun::ByteView in(data, size);
  (void)mdns_answer(in, "peer.local");

  static const Credentials local{"abcd", "abcdefghijklmnopqrstuvwx"};
  AgentCore core(Role::Controlled, local, AgentTiming{}, 1);
  Candidate host;
  host.address = "10.0.0.1";
  host.port = 1000;
  host.priority = candidate_priority(CandidateType::Host);
  host.foundation = "1";
  core.add_local(host, 0);
  core.start(Credentials{"efgh", "efghijklmnopqrstuvwxyzab"}, TimePoint{});
  const Endpoint from(boost::asio::ip::make_address_v4("10.0.0.2"), 2000);
  (void)core.handle_datagram(0, from, in, TimePoint{});
  core.handle_timeout(TimePoint{} + std::chrono::milliseconds(30));
  while (core.poll_transmit()) {
  }
  return 0;
}
