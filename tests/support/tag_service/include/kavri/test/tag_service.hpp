// A stand-in for the tag service, written from what the client expects of it, on
// 127.0.0.1. Every call needs "Authorization: Bearer <token>" of a known account (else 401);
// bodies must be JSON objects with exactly the members of the call (else 400). It keeps
// accounts, tags, contacts, messages and offers in memory; a per-account request budget
// answers 429 with Retry-After once spent; an outage mode answers 503; single replies can
// be scripted, and replies can be held back until the test releases them. Paths live under
// "/tag".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/fake_http.hpp>

namespace kavri::test {

class TagService {
 public:
  explicit TagService(runtime::Runtime& rt);
  ~TagService();

  // "http://127.0.0.1:{port}" and the base URL of the tag API ("…/tag").
  std::string origin() const;
  std::string base() const;

  // An account that the token names; tag may be empty (no tag claimed).
  void add_account(const std::string& token, const std::string& subject, const std::string& tag = "",
                   const std::string& pubkey = "");
  // A contact entry of the account, as the contacts reply lists it.
  void add_contact(const std::string& token, const std::string& tag, const std::string& state, bool online = false,
                   std::int64_t since = 0);
  // A chat message between two tags (the account of `from_tag` sends).
  void add_message(const std::string& from_tag, const std::string& to_tag, const std::string& body);
  // A pending offer sent by `from_tag` to `to_tag`; returns its id.
  std::string add_offer(const std::string& from_tag, const std::string& to_tag);
  // The expiry time (Unix seconds) the service gives new offers; 1700003600 unless set.
  void set_offer_expiry(std::int64_t expires_at);
  // Requests left before 429 (nullopt: unlimited) for every account.
  void set_request_budget(std::optional<int> budget, int retry_after_seconds = 7);
  // Bearer tokens of no known account are shown to `resolver` (once each), which names their
  // subject: the token then stands for the account with that subject (tokens of a real
  // identity provider). Called with the service's lock held.
  void set_token_resolver(std::function<std::optional<std::string>(const std::string& token)> resolver);
  // Every call answers 503 while set.
  void set_outage(bool on);
  // The reply body of GET /tag/profile-key for the account (the escrowed key, as the client
  // reads {"key": hex, "gen": n}); without one the call answers 404.
  void set_profile_key_body(const std::string& token, const std::string& body);
  // The next request whose path starts with `path_prefix` gets this raw status and body.
  void script_reply(const std::string& path_prefix, int status, const std::string& body);

  // Latency on demand: requests whose path starts with `path_prefix` wait, unanswered, until
  // release_replies(); held_requests() counts those waiting now. Each held request occupies a
  // thread of the serving runtime while it waits.
  void hold_replies(const std::string& path_prefix);
  std::size_t held_requests() const;
  void release_replies();

  std::vector<testing::SeenRequest> requests() const;
  std::string pubkey_of(const std::string& tag) const;
  std::string offer_state(const std::string& offer_id) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<testing::TestServer> server_;
};

}  // namespace kavri::test
