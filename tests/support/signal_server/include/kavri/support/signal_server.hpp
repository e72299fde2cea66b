// A signalling server for tests, written from the client's side of the protocol.
//
// It listens on loopback (ws, or wss with a certificate made at start-up), keeps rooms
// keyed by the `code` of each `join`, answers a join with the scripted messages and tells
// the other members "peerJoined", and forwards every other text message and every binary
// message from one member of a room to the others. Tests script what the server says
// (limits, turn, error, tagEvent…), cap the relayed bytes per room, refuse the upgrade with
// an HTTP status, and read back what the server saw (bearer headers, request headers,
// texts, pings).
//
// The server runs on its own thread with its own io_context, so it works alongside any
// client runtime; every method is thread-safe.
//
//   SignalServerOptions o;
//   o.on_connect = {R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag"]}})"};
//   auto server = SignalServer::start(o).value();
//   std::string url = server->url();                    // ws://127.0.0.1:PORT/ws
//   ... client joins ...
//   server->wait_for_joins(2, std::chrono::seconds(5));
//   server->push_all(R"({"type":"tagEvent","code":"","payload":{"kind":"message"}})");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavri/runtime/result.hpp"

namespace kavri::support {

struct SignalServerOptions {
  // Address to listen on; "127.0.0.1" by default (any 127.x address or "::1" works).
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  bool tls = false;        // wss with a generated certificate for 127.0.0.1, ::1 and localhost
  // When set, every upgrade request is answered with this HTTP status (401, 403, 302 …)
  // and an empty body instead of being accepted.
  std::optional<unsigned> reject_status;
  // Text messages sent to each connection right after the upgrade.
  std::vector<std::string> on_connect;
  // Text messages sent to a connection after its join (before peers hear "peerJoined").
  std::vector<std::string> on_join;
  // When set, a joining connection hears "peerJoined" itself when its room already has a
  // member (after its on_join texts), as the service tells a newcomer of its peer; a first
  // member hears it only when the second joins.
  bool tell_newcomer = false;
  // Bytes of binary messages relayed per room; beyond it binary messages are dropped and
  // the sender gets one error message with the text `relay_cap_error`. 0: no cap.
  std::uint64_t relay_byte_cap = 0;
  std::string relay_cap_error = "relay rate limit exceeded";
  // Called on the server's thread with every text message received, in arrival order.
  std::function<void(const std::string&)> on_text;
};

// A WebSocket test certificate: a root (for the client's trust store) and the server's key
// pair signed by it, for the names 127.0.0.1, ::1 and localhost.
struct TestCertificate {
  std::string root_pem;
  std::string cert_pem;
  std::string key_pem;
};
Result<TestCertificate> make_test_certificate();

class SignalServer {
 public:
  static Result<std::unique_ptr<SignalServer>> start(SignalServerOptions options);
  ~SignalServer();  // stops the server and drops every connection
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT/ws" (or "wss://…"); the host is the bind address, bracketed for IPv6.
  std::string url() const;
  // The root certificate that signs the wss certificate (empty for ws).
  std::string root_pem() const;

  // What the server saw, in arrival order.
  struct Request {
    std::optional<std::string> authorization;  // the Authorization header, if any
    std::vector<std::pair<std::string, std::string>> headers;  // every request header
    std::string target;
  };
  std::vector<Request> requests() const;
  // Every text message received from clients.
  std::vector<std::string> texts() const;
  std::size_t pings() const;       // keep-alive pings received
  std::size_t close_frames() const;  // close frames received from clients
  std::size_t connections() const;   // connections currently open
  std::size_t joins() const;         // join messages received

  // Waits until `n` join messages arrived (true) or `limit` passed (false).
  bool wait_for_joins(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

  // Sends a text message to every open connection, or to the members of one room.
  void push_all(const std::string& text);
  void push_room(const std::string& code, const std::string& text);
  // Sends a binary message to the members of one room.
  void push_room_binary(const std::string& code, const std::string& bytes);
  // Sends a close frame to every connection (the server side ends them cleanly).
  void close_all();
  // Drops every TCP connection without a close frame.
  void drop_all();
  // Replaces the scripted on-connect / on-join messages for later connections.
  void set_on_connect(std::vector<std::string> texts);
  void set_on_join(std::vector<std::string> texts);

  struct Impl;

 private:
  explicit SignalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavri::support
