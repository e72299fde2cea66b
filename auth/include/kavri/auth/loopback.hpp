// The loopback redirect listener of the browser sign-in: an HTTP/1.1 listener on
// 127.0.0.1 with a system-chosen port that waits for the browser's request to /callback,
// answers it with a short page and hands back the authorization code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::auth {

inline constexpr std::chrono::seconds kRedirectWait{300};
// Each connection must send its request within this time.
inline constexpr std::chrono::seconds kConnectionReadTimeout{10};

struct Redirect {
  std::string code;
  std::optional<std::string> kc_action_status;
};

struct Page {
  std::string title;
  std::string message;
};

// Pairs of an application/x-www-form-urlencoded query, decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw);
// The code of a redirect query; checks error, code, state (byte-wise) in that order.
Result<Redirect> read_redirect(std::string_view raw_query, std::string_view expected_state);
// The page shown to the browser: the failure page when the redirect was refused.
Page result_page(bool refused, const std::optional<std::string>& action,
                 const std::optional<std::string>& kc_action_status);
// A minimal HTML page; title and message are HTML-escaped.
std::string loopback_page_html(std::string_view title, std::string_view message);
// Writes the whole reply ("HTTP/1.1 {status}", text/html, Content-Length, Connection: close).
runtime::Task<Result<void>> write_loopback_reply(boost::asio::ip::tcp::socket& s, std::string status, std::string body);

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port the system picks ("bind loopback listener: …").
  static Result<std::unique_ptr<LoopbackListener>> open(const runtime::Executor& ex);
  std::uint16_t port() const { return port_; }
  std::string redirect_uri() const;

  // Serves connections one at a time until a request for /callback arrives (answered with
  // the result page, then the listener closes) or the deadline passes. Other paths get
  // "404 Not Found". Fails with "timed out waiting for the browser redirect".
  runtime::Task<Result<Redirect>> wait_for_redirect(runtime::Clock::time_point deadline, std::string expected_state,
                                                    std::optional<std::string> action,
                                                    runtime::Duration read_timeout = kConnectionReadTimeout);
  void close();

 private:
  explicit LoopbackListener(boost::asio::ip::tcp::acceptor a, std::uint16_t port) : acceptor_(std::move(a)), port_(port) {}
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

}  // namespace kavri::auth
