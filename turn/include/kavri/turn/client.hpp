// TURN client (RFC 8656 over UDP, STUN messages of RFC 8489) for one TURN server: it
// obtains one relayed transport address with long-term credentials, so that the ICE agent
// can offer a relay candidate. One read loop per client sorts what arrives on the client's
// socket: answers go to their transactions, Data indications and ChannelData to the relay
// read queue. Only datagrams from the server's resolved address are taken; answers to
// authenticated requests must carry a valid MESSAGE-INTEGRITY. Malformed or unexpected
// datagrams are dropped and counted; they never stop the loop.
//
// Calling order: TurnClient::create, listen, allocate, then a RelayConn built from the
// allocation works until it is closed; close ends the client.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/turn/binding.hpp"
#include "kavri/turn/error.hpp"
#include "kavri/turn/io.hpp"
#include "kavri/stun/stun.hpp"
#include "kavri/turn/transaction.hpp"

namespace kavri::turn {

inline constexpr std::size_t kRelayQueueCapacity = 65536;
inline constexpr std::size_t kMaxRelayPayload = 2048;
inline constexpr std::size_t kReceiveBufferSize = 65535;

// Resolves "host" and "port" to addresses; the default uses the system resolver.
using Resolver = std::function<Task<Result<std::vector<Endpoint>>>(std::string host, std::string port)>;

struct TurnClientSettings {
  std::string turn_server;  // host name or address, a colon, the port
  std::string username;
  std::string password;
  std::string realm;         // initial realm; the server's replaces it during allocation
  std::uint16_t rto_ms = 0;  // first retransmission interval; 0 selects 200
  std::shared_ptr<UdpTransport> socket;
  std::shared_ptr<TurnClock> clock;  // the machine's clock when empty
  Resolver resolve;                  // the system resolver when empty
};

struct RelayedDatagram {
  stun::Bytes payload;
  Endpoint peer;
};

struct RelayAllocation {
  Endpoint relayed_address;
  stun::Bytes integrity;
  std::string nonce;
  std::chrono::seconds lifetime{0};
  std::shared_ptr<ChannelBindingTable> bindings;
  std::shared_ptr<runtime::Receiver<RelayedDatagram>> queue;
};

// Kinds of a datagram arriving on the client's socket.
enum class DatagramKind { Stun, ChannelData, Other };
DatagramKind classify_datagram(stun::ByteView data);

// TURN attribute helpers, in the layouts of RFC 8656.
void write_requested_transport(stun::Message& m, std::uint8_t protocol = 17);
void write_lifetime(stun::Message& m, std::uint32_t seconds);
void write_channel_number(stun::Message& m, std::uint16_t number);
void write_peer_address(stun::Message& m, const Endpoint& peer);
TurnResult<std::chrono::seconds> read_lifetime(const stun::Message& m);
TurnResult<Endpoint> read_relayed_address(const stun::Message& m);

struct TurnClientStats {
  std::uint64_t dropped_foreign = 0;    // not from the server's address
  std::uint64_t dropped_malformed = 0;  // undecodable, unexpected or for an unknown channel
  std::uint64_t dropped_rejected = 0;   // answers failing the integrity check
};

class TurnClient {
 public:
  struct Core;

  // Resolves the server (an address of the socket's family) and builds the client.
  static Task<TurnResult<TurnClient>> create(TurnClientSettings settings);

  // Starts the read loop.
  TurnResult<void> listen();
  // Two Allocate requests: the first learns realm and nonce, the second carries the
  // long-term credentials. At most one allocation per client succeeds.
  Task<TurnResult<RelayAllocation>> allocate();
  // Ends the read loop, closes the relay read queue and every transaction. Waits for a
  // running allocation. Always succeeds, also a second time.
  Task<TurnResult<void>> close();

  // --- what the relay connection uses (the client link) ---
  const std::string& server_text() const;
  Endpoint server_endpoint() const;
  std::string username() const;
  std::string realm() const;
  AsyncMutex& lock() const;  // the client lock; held while requests are built and run
  // Sends one datagram to `destination` (a socket-address text).
  Task<TurnResult<std::size_t>> send_datagram(stun::ByteView data, std::string destination);
  // Registers, sends and retransmits `request`; with `no_wait` returns an empty outcome
  // after the first send. `integrity` is the key the request was signed with (empty when
  // unsigned): its answers are checked against it.
  Task<TurnResult<TransactionOutcome>> run_transaction(const stun::Message& request, std::string destination,
                                                       bool no_wait, stun::Bytes integrity = {});
  std::shared_ptr<TurnClock> clock() const;
  runtime::Executor executor() const;
  TurnClientStats stats() const;
  std::shared_ptr<TransactionTable> transactions() const;
  std::shared_ptr<ChannelBindingTable> bindings() const;

  TurnClient() = default;  // an empty handle; only for containers
  explicit TurnClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kavri::turn
