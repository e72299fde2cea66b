// A small HTTP/1.1 server on 127.0.0.1 for client tests, plain or behind TLS. Each request is handed to the
// handler, which returns the raw reply to write or nothing to hold the connection without
// answering (a server that never replies). Connections are kept alive while the reply does
// not say "Connection: close", so clients that reuse connections are served too.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/runtime/runtime.hpp>

namespace kavri::testing {

struct SeenRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names, last one wins
  std::string body;
  std::string peer;                            // the client's address, as "127.0.0.2"
};

// The raw reply to write, or nullopt to hold the connection without answering.
using Handler = std::function<std::optional<std::string>(const SeenRequest&)>;

// "HTTP/1.1 {status} X" with Content-Length and Connection: close; `extra` holds further
// header lines, each ending in "\r\n".
std::string reply(int status, std::string_view body, std::string_view extra = "");

// A server certificate chain and key (PEM) for serving https.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestServer {
 public:
  TestServer(runtime::Runtime& rt, Handler h);
  // The same server behind TLS with this identity: url() then begins with "https://".
  TestServer(runtime::Runtime& rt, Handler h, TlsIdentity tls);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}" ("https://" with TLS)
  std::string url(std::string_view path = "/") const;
  // Requests handed to the handler so far.
  std::size_t requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  runtime::JoinHandle<void> loop_;
};

}  // namespace kavri::testing
