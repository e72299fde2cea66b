// A speed-test server for client tests, written from what the client expects of the
// service: QUIC with ALPN "kavri-cloud/1" and TLS over TCP with ALPN "kavri-st/1" on one
// loopback address, both with one self-signed certificate whose SHA-256 is the pin. Every
// stream opens with the 4-byte length and the JSON header; the server answers a status byte,
// then "ping" ends, "down" streams data for `secs` seconds and "up" counts what arrives and
// answers with 8-byte cumulative counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>

namespace kavri::testing {

struct SpeedServerOptions {
  std::string host = "127.0.0.1";
  enum class Mode : std::uint8_t {
    Normal,
    Refuse,       // every stream: status 0 and `refusal_body`
    StallStatus,  // read the header, never answer
    Slow,         // "down" at about `slow_rate` bytes per second
  };
  Mode mode = Mode::Normal;
  std::string refusal_body = R"({"error":"busy"})";
  // The data streams ("down"/"up", counted from 0 in arrival order) that are refused.
  std::vector<std::size_t> refuse_data_streams;
  bool endless_download = false;  // keep sending after `secs`
  bool send_acks = true;
  std::vector<std::uint64_t> ack_script;  // sent instead of the real counters when not empty
  std::size_t slow_rate = 256 * 1024;
  bool quic = true;
  bool tls = true;
};

struct SeenHeader {
  std::vector<std::uint8_t> raw;  // length prefix and JSON, as received
  std::string op;
  std::uint64_t secs = 0;
  bool quic = false;
  std::string local_peer;  // the client's address as the server saw it
};

class SpeedtestServer {
 public:
  SpeedtestServer(runtime::Runtime& rt, SpeedServerOptions opts = {});
  ~SpeedtestServer();
  SpeedtestServer(const SpeedtestServer&) = delete;
  SpeedtestServer& operator=(const SpeedtestServer&) = delete;

  // Lowercase hex SHA-256 of the certificate.
  std::string pin() const;
  // "host:port" ("[::1]:port" for IPv6).
  std::string quic_endpoint() const;
  std::string tcp_endpoint() const;
  std::vector<SeenHeader> headers() const;
  // Payload bytes received on "up" streams, and QUIC connections closed with code 0 "done".
  std::uint64_t uploaded() const;
  std::size_t done_closes() const;
  std::size_t quic_connections() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kavri::testing
