// Per-datagram costs of the TURN client's framing: Send indication vs ChannelData, signed
// requests, and decoding with the integrity and fingerprint checks an answer gets.
#include <benchmark/benchmark.h>

#include "kavri/turn/binding.hpp"
#include "kavri/turn/client.hpp"
#include "kavri/stun/stun.hpp"
#include "kavri/turn/transaction.hpp"

namespace kavri::turn {
namespace {

const Endpoint kPeer = *stun::parse_endpoint("198.51.100.1:5000");

void BM_SendIndication(benchmark::State& st) {
  stun::Bytes payload(static_cast<std::size_t>(st.range(0)), 0x42);
  auto id = stun::random_transaction_id();
  for (auto _ : st) {
    stun::Message m(stun::MessageType{stun::method::kSend, stun::MessageClass::Indication}, id);
    add_data_attribute(m, payload);
    write_peer_address(m, kPeer);
    m.add_fingerprint();
    benchmark::DoNotOptimize(m.bytes().data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_SendIndication)->Arg(1200);

void BM_ChannelData(benchmark::State& st) {
  stun::Bytes payload(static_cast<std::size_t>(st.range(0)), 0x42);
  for (auto _ : st) {
    auto f = encode_channel_data(0x4000, payload);
    benchmark::DoNotOptimize(f.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_ChannelData)->Arg(1200);

void BM_SignedRequest(benchmark::State& st) {
  auto key = stun::long_term_key("user", "example.org", "pass");
  for (auto _ : st) {
    stun::Message m(stun::MessageType{stun::method::kCreatePermission, stun::MessageClass::Request},
                    stun::random_transaction_id());
    write_peer_address(m, kPeer);
    m.add_text(stun::attr::kUsername, "user");
    m.add_text(stun::attr::kRealm, "example.org");
    m.add_text(stun::attr::kNonce, "0123456789abcdef");
    m.add_message_integrity(key);
    m.add_fingerprint();
    benchmark::DoNotOptimize(m.bytes().data());
  }
}
BENCHMARK(BM_SignedRequest);

void BM_DecodeAndCheckAnswer(benchmark::State& st) {
  auto key = stun::long_term_key("user", "example.org", "pass");
  stun::Message m(stun::MessageType{stun::method::kAllocate, stun::MessageClass::SuccessResponse},
                  stun::random_transaction_id());
  m.add_xor_address(stun::attr::kXorRelayedAddress, kPeer);
  m.add_u32(stun::attr::kLifetime, 600);
  m.add_xor_address(stun::attr::kXorMappedAddress, kPeer);
  m.add_message_integrity(key);
  m.add_fingerprint();
  for (auto _ : st) {
    auto d = stun::Message::decode(m.bytes());
    bool ok = d && d->fingerprint_ok() && d->check_integrity(key);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_DecodeAndCheckAnswer);

void BM_ClassifyAndDecodeDataIndication(benchmark::State& st) {
  stun::Message m(stun::MessageType{stun::method::kData, stun::MessageClass::Indication}, stun::random_transaction_id());
  write_peer_address(m, kPeer);
  add_data_attribute(m, stun::Bytes(1200, 1));
  m.add_fingerprint();
  for (auto _ : st) {
    bool stun = classify_datagram(m.bytes()) == DatagramKind::Stun;
    auto d = stun::Message::decode(m.bytes());
    benchmark::DoNotOptimize(stun && d && d->fingerprint_ok());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * 1200);
}
BENCHMARK(BM_ClassifyAndDecodeDataIndication);

}  // namespace
}  // namespace kavri::turn

BENCHMARK_MAIN();
