// A fault-injecting HTTP/1.1 proxy on 127.0.0.1 for store tests. The store under test is
// configured with the proxy's URL as its endpoint; every request is forwarded unchanged (the
// Host header included, so signatures over it still verify) to the upstream server on
// 127.0.0.1, and the answer is passed back, unless a scripted fault matches the request.
//
// Faults are steps the test sets up before it acts: each names the requests it acts on
// (method, a piece of the path, a piece of the query, how many matching requests to let pass
// first, how many to act on) and what it does. The first fault with turns left that matches a
// request takes it; the rest pass through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/runtime.hpp>

namespace kavri::test_proxy {

struct Match {
  std::string method{};  // empty: any
  std::string path{};    // a piece of the (still percent-encoded) path; empty: any
  std::string query{};   // a piece of the query; empty: any
  int skip = 0;        // matching requests that pass before the fault acts
  int times = 1;       // requests it acts on then; -1: every later one
  // When set, also asked of the target (path and query as sent), for what pieces cannot tell
  // (a request that names its object by an id the server gave). Called under the proxy's lock.
  std::function<bool(std::string_view target)> when{};
};

enum class Action {
  kStatus,        // answer `status` with an S3-style error body and `retry_after` when set
  kReset,         // forward, send the head and `reset_after` body bytes, then reset the connection
  kLieRange,      // forward, then name other bytes in Content-Range than those sent
  kLieVersion,    // forward, then name another version in the ETag than the one sent
  kBefore,        // await `before` (the test's own step), then forward
  kEndlessPages,  // listings: every page says more follow, under a token never seen before
  kRepeatPages,   // listings: every page says more follow, under `tokens` in turn, cycling
  kTrickle,       // forward, then send the body `trickle_bytes` at a time every `trickle_every`
};

struct Fault {
  Match match{};
  Action action = Action::kStatus;
  int status = 503;
  std::string retry_after{};  // kStatus: the Retry-After value, when not empty
  std::size_t reset_after = 0;
  std::function<runtime::Task<void>()> before{};
  std::vector<std::string> tokens{"kavri-proxy-page-a"};
  std::size_t trickle_bytes = 1;
  std::chrono::milliseconds trickle_every{50};
};

// One request as the proxy saw it, with what it answered.
struct Seen {
  std::string method{};
  std::string target{};  // path and query
  int status = 0;      // 0: no answer (reset, or the upstream failed)
  bool faulted = false;
  runtime::Clock::time_point at{};
  std::string from{};  // the address the request came from
};

class FaultProxy {
 public:
  // In front of the server on 127.0.0.1:`upstream_port`.
  FaultProxy(runtime::Runtime& rt, std::uint16_t upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path = "") const;

  void add(Fault f);
  void clear();
  std::vector<Seen> seen() const;
  // Requests seen whose method is `method` (empty: any) and whose target holds `piece`.
  std::size_t count(std::string_view method, std::string_view piece) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  runtime::JoinHandle<void> loop_;
};

// Listing replies with more pages promised under `token`: S3's ListBucketResult, Azure's
// EnumerationResults and the JSON of GCS and Drive (nextPageToken). Other bodies are returned
// unchanged.
std::string promise_more_pages(std::string body, std::string_view token);

}  // namespace kavri::test_proxy
