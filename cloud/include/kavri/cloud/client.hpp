// The cloud client: the service's API base address (from KAVRI_CLOUD_URL or the signalling
// address), the shared HTTP client of the chosen HTTPS lane, the shared transport label of
// the latest reply, the upload settings (fan-out, in-flight budget, QUIC lane flags) and the
// source of access tokens. Copies are cheap and share the HTTP client and the label.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/http/http.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/task_clock.hpp>

namespace kavri::cloud {

// The HTTPS lane; the values are what the settings store.
enum class HttpMode : std::uint8_t {
  kAuto = 0,        // "auto": HTTP/2 or HTTP/1.1 as negotiated
  kH2Adaptive = 1,  // "h2-adaptive": HTTP/2 with the adaptive flow-control window
  kHttp1 = 2,       // "http1": HTTP/1.1 only; the default
};
// "auto", "h2-adaptive" or "http1".
std::string_view http_mode_text(HttpMode m);
// Trimmed, ASCII case-blind: empty → Http1; "auto"; "h2", "http2", "h2-adaptive",
// "h2_adaptive", "http2-adaptive"; "h1", "http1", "http1.1", "http/1.1", "default"; else none.
std::optional<HttpMode> parse_http_mode(std::string_view text);

// Whether the variable is set, valid UTF-8 and, trimmed and lower-cased, one of "1", "on",
// "yes", "true". Reads the environment on every call.
bool env_flag(const char* name);
// The same rule on a value (none: unset).
bool env_flag_value(std::optional<std::string_view> value);

inline constexpr std::chrono::seconds kConnectTimeout{10};
// A transfer that moves no byte for this long ends with "stalled: no data for 60 s".
inline constexpr std::chrono::seconds kStallTimeout{60};
// Once every byte of an upload is with the service, its confirmation (the multipart completion
// call, the QUIC lane's reply) is awaited this long while the service keeps the connection:
// putting a large file together may take the service minutes, and no byte moves meanwhile.
inline constexpr std::chrono::seconds kCompletionWait{600};

// The HTTP client of one lane: the process's libcurl client with the lane's version choice
// and time settings (10 s to connect, no overall limit, 60 s without a byte ends it).
struct CloudHttp {
  HttpMode mode = HttpMode::kHttp1;
  http::Client client;
  // The lane's own connections: after a lane switch no connection of the old lane serves.
  std::shared_ptr<const http::ConnectionPool> pool = std::make_shared<http::ConnectionPool>();
  // Roots to verify the service against instead of the system's (a test service's own).
  std::optional<std::string> roots_pem;
  // An exchange that moves no byte for this long ends (60 s; tests make it shorter).
  std::chrono::seconds stall_timeout = kStallTimeout;

  // Applies the lane's settings to a request.
  void prepare(http::Request& req) const;
};
std::shared_ptr<const CloudHttp> build_cloud_http_client(HttpMode mode, std::optional<std::string> roots_pem = {});

// The token of the signed-in user, or the text of why there is none.
using TokenSource = std::function<runtime::Task<Result<std::string>>()>;
// The sign-in session's fresh_access_token.
TokenSource default_token_source();

struct TransportCell {
  std::mutex m;
  std::optional<std::string> label;
};

// The QUIC upload lane (its own library); a client without one treats the lane as unavailable.
struct QuicLane;

class CloudClient {
 public:
  std::string base_url;
  std::shared_ptr<const CloudHttp> http;
  std::shared_ptr<TransportCell> transport = std::make_shared<TransportCell>();
  unsigned fanout = 4;
  std::uint64_t inflight_budget = 67'108'864;
  bool measuring = false;
  bool quic_enabled = false;
  bool quic_forced = false;
  HttpMode http_mode = HttpMode::kHttp1;
  TokenSource token_source;
  std::shared_ptr<const QuicLane> quic_lane;
  // The QUIC lane gives up (the upload then goes over HTTPS) when a write of its stream or the
  // service's reply waits this long.
  std::chrono::milliseconds quic_stall_limit = kStallTimeout;
  // How long an upload whose bytes are all sent waits for the service to confirm it, and the
  // clock that wait is measured on (the machine's; tests pass their own).
  std::chrono::seconds completion_wait = kCompletionWait;
  runtime::TaskClockPtr clock = runtime::machine_clock();

  // The holder's lane switch: a new mode gets a new HTTP client and clears the label, so no
  // label of the old lane is shown. The same mode changes nothing.
  void set_http_mode(HttpMode mode);
};

// Builds a client from the environment and the signalling address. Never fails.
CloudClient cloud_client_new(std::string_view signalling_address);

// The base address rule: KAVRI_CLOUD_URL (trimmed, trailing "/" removed) when something is
// left, else the signalling address trimmed, trailing "/" removed, one "/ws" removed,
// "wss://" → "https://" or "ws://" → "http://", then "/storage" (all case-sensitive).
std::string cloud_base_url(std::optional<std::string_view> cloud_url_env, std::string_view signalling_address);

// Stores the label of the lane that answered: "HTTPS · HTTP/2 [h2-adaptive]" and the like.
// `http_version` as the HTTP client gives it ("1.1", "2", "3", "1.0", "0.9").
void record_http_transport(const CloudClient& client, std::string_view http_version);
std::optional<std::string> transport_label(const CloudClient& client);
// The label text itself.
std::string transport_label_text(std::string_view base_url, std::string_view http_version, HttpMode mode);

// Whether the base address may carry the sign-in token: https, or plain http only to a
// loopback address (127.0.0.0/8, ::1). The error says why not.
Result<void> check_token_transport(std::string_view base_url);
// Whether a service-supplied URL may be opened or shown as a link: http or https only.
bool is_web_link(std::string_view url);

}  // namespace kavri::cloud
