// Starts Debian's TURN server (coturn, binary "turnserver") for a test: on 127.0.0.1, on a
// free port picked at run time, with a generated config in its own temporary folder, and
// stops it again. Loopback peers are allowed (the server refuses them by default) so that
// relayed traffic between two clients of one test stays on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/runtime/result.hpp"

namespace kavri::test {

struct CoturnOptions {
  std::string realm = "kavri.test";
  // Long-term credentials: user name and password.
  std::vector<std::pair<std::string, std::string>> users;
  // Time-limited credentials ("expiry" or "expiry:user", password HMAC-SHA1 of it in Base64).
  // With a secret the server accepts no `users`: start one server per kind of credentials.
  std::optional<std::string> static_auth_secret;
  // Lifetime the server grants by default (coturn's default is 600 s).
  std::optional<std::chrono::seconds> default_lifetime;
  // More config lines, written as given.
  std::vector<std::string> extra_lines;
};

class CoturnServer {
 public:
  // Starts the server and waits until it answers a STUN Binding request (at most 10 s).
  static Result<std::unique_ptr<CoturnServer>> start(const CoturnOptions& options);
  ~CoturnServer();
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // The server's log so far, for failure messages.
  std::string log() const;

 private:
  CoturnServer() = default;
  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

// True when the turnserver binary is installed.
bool coturn_available();

// Time-limited credentials for a server with a static auth secret: the user name is the
// expiry in Unix seconds (optionally followed by ":" and a name), the password the
// standard Base64 of HMAC-SHA1(secret, user name).
std::string time_limited_username(std::chrono::seconds valid_for, const std::string& name = "");
std::string time_limited_password(const std::string& secret, const std::string& username);

}  // namespace kavri::test
