// Tag page tasks: one service call (or a key job and a call) each, one posted message.
#include "kavri/tag/tasks.hpp"

#include <kavri/core/base64.hpp>
#include <kavri/core/identity.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::tag {

namespace {

// The path is appended directly to the client's base, so it must start with a slash. Without a
// body the request carries no Content-Type either.
TagCall call(std::string method, std::string path, std::optional<Json> body = std::nullopt) {
  return TagCall{std::move(method), std::move(path), std::move(body)};
}

// The encoded segment, or the error that refuses it.
TagResult<std::string> segment(std::string_view value) {
  // The plain text error of tag_path_segment is wrapped as a TagError, so tasks can report a
  // refused value through the same result as a failed request.
  auto s = tag_path_segment(value);
  if (!s) return std::unexpected(TagError::other(s.error().message));
  return std::move(*s);
}

// The identity key job on the blocking pool; a throwing job is reported, not propagated.
runtime::Task<Result<std::string>> run_pubkey_job(PubkeyJob job) {
  // The closure owns the job, so nothing on the blocking pool refers back to the parameter of this
  // coroutine.
  auto wrapped = [job = std::move(job)]() -> Result<std::string> {
    try {
      return job();
    } catch (const std::exception& e) {
      // The exception text becomes an ordinary error, which claim_tag_task posts and
      // register_key_task logs.
      return fail("key job failed: {}", e.what());
    }
  };
  co_return co_await runtime::spawn_blocking(std::move(wrapped));
}

}  // namespace

// A message the channel does not accept is dropped without notice. The repaint is requested after
// the send, so the message is already queued when it runs, and an unset repaint is skipped.
void TagPost::post(TagMsg::Payload payload) {
  (void)sender.try_send(TagMsg{generation, std::move(payload)});
  if (repaint) repaint();
}

// This loads the seed synchronously, so it belongs on the blocking pool, where run_pubkey_job runs
// its jobs.
Result<std::string> identity_pubkey_job() {
  auto seed = core::load_identity_seed();
  if (!seed) return fail(seed.error());
  return identity_pubkey_text(*seed);
}

std::string identity_pubkey_text(const std::array<std::uint8_t, 32>& seed) {
  return core::base64_encode(core::identity_public_key(seed));
}

// Like the other tasks here, this takes the client by value. The copy lives in the coroutine's
// frame, so the reference handed to the request stays valid while the task is suspended.
runtime::Task<void> profile_task(TagClient c, TagPost p) {
  auto k1 = call("GET", "/me");
  auto r = co_await request_json(c, std::move(k1), &decode_tag_profile);
  p.post(TagMsg::ProfileLoaded{std::move(r)});
}

runtime::Task<void> suggest_task(TagClient c, TagPost p, std::optional<std::string> base) {
  std::string path = "/suggest";
  // An absent base and an empty one both ask for plain /suggest. A base of "a b" gives
  // /suggest?base=a%20b.
  if (base && !base->empty()) path += "?base=" + tag_url_encode(*base);
  auto k2 = call("GET", std::move(path));
  auto r = co_await request_json(c, std::move(k2), &decode_suggestions);
  // A failed suggestion fetch leaves the page as it was.
  if (r) p.post(TagMsg::Suggestions{std::move(*r)});
}

runtime::Task<void> check_tag_task(TagClient c, TagPost p, std::string tag) {
  auto k3 = call("GET", "/check?tag=" + tag_url_encode(tag));
  auto r = co_await request_json(c, std::move(k3), &decode_availability);
  // The tag travels back with the answer, so the receiver can tell which input was checked. It is
  // moved only now because the path above still needed it.
  p.post(TagMsg::AvailabilityChecked{std::move(tag), std::move(r)});
}

// Without a key no request is made, but Claimed is posted all the same, so the page gets an answer
// in both cases.
runtime::Task<void> claim_tag_task(TagClient c, TagPost p, std::string tag, PubkeyJob job) {
  auto key = co_await run_pubkey_job(std::move(job));
  TagResult<TagProfile> r;
  if (!key) {
    r = std::unexpected(TagError::other("identity key: " + key.error().message));
  } else {
    Json body = {{"pubkey", *key}, {"tag", tag}};
    auto k4 = call("POST", "/claim", std::move(body));
    r = co_await request_json(c, std::move(k4), &decode_tag_profile);
  }
  p.post(TagMsg::Claimed{std::move(tag), std::move(r)});
}

// There is no TagPost here: success is silent, and both a missing key and a failed call end in the
// log.
runtime::Task<void> register_key_task(TagClient c, PubkeyJob job) {
  auto key = co_await run_pubkey_job(std::move(job));
  if (!key) {
    runtime::log("tag", "identity key unavailable ({}) — key not registered", key.error().message);
    co_return;
  }
  Json body = {{"pubkey", *key}};
  auto k5 = call("POST", "/key", std::move(body));
  auto r = co_await expect_empty_ok(c, std::move(k5));
  if (!r) runtime::log("tag", "register_key failed: {}", tag_error_text(r.error()));
}

runtime::Task<void> tag_settings_task(TagClient c, TagPost p, bool enabled) {
  Json body = {{"enabled", enabled}};
  auto k6 = call("PUT", "/settings", std::move(body));
  auto r = co_await request_json(c, std::move(k6), &decode_tag_settings);
  std::expected<bool, std::string> out;
  if (r) {
    // The posted value is the one the service confirms, not the one that was requested.
    out = r->enabled;
  } else {
    out = std::unexpected(tag_error_text(r.error()));
  }
  p.post(TagMsg::SettingsSaved{std::move(out)});
}

runtime::Task<void> resolve_tag_task(TagClient c, TagPost p, std::string tag) {
  TagResult<ResolvedTag> r;
  // A tag that cannot be a path segment is answered with the same Resolved message, and no request
  // is sent.
  if (auto seg = segment(tag); !seg) {
    r = std::unexpected(std::move(seg.error()));
  } else {
    auto k7 = call("GET", "/resolve" + *seg);
    r = co_await request_json(c, std::move(k7), &decode_resolved_tag);
  }
  p.post(TagMsg::Resolved{std::move(tag), std::move(r)});
}

runtime::Task<void> contacts_task(TagClient c, TagPost p) {
  auto k8 = call("GET", "/contacts");
  auto r = co_await request_json(c, std::move(k8), &decode_contacts);
  TagResult<std::vector<Contact>> out;
  if (r) {
    // The wire form is converted here, so contacts with an unknown state never reach the page.
    out = contacts_from_wire(*r);
  } else {
    out = std::unexpected(std::move(r.error()));
  }
  p.post(TagMsg::Contacts{std::move(out)});
}

// Remove names the contact in the path and uses DELETE; the other actions send the tag in a JSON
// body. Both ways end in one ContactChanged message.
runtime::Task<void> contact_action_task(TagClient c, TagPost p, ContactAction action, std::string tag) {
  TagResult<void> r;
  if (action == ContactAction::Remove) {
    if (auto seg = segment(tag); !seg) {
      r = std::unexpected(std::move(seg.error()));
    } else {
      auto k9 = call("DELETE", "/contacts" + *seg);
      r = co_await expect_empty_ok(c, std::move(k9));
    }
  } else {
    // Any action that is not Request or Accept ends up at decline, so a new ContactAction value
    // needs its own case here.
    const char* path = action == ContactAction::Request  ? "/contacts/request"
                       : action == ContactAction::Accept ? "/contacts/accept"
                                                         : "/contacts/decline";
    Json body = {{"tag", tag}};
    auto k10 = call("POST", path, std::move(body));
    r = co_await expect_empty_ok(c, std::move(k10));
  }
  p.post(TagMsg::ContactChanged{std::move(tag), std::move(r)});
}

runtime::Task<void> message_history_task(TagClient c, TagPost p, std::string peer, std::optional<std::int64_t> before,
                                         std::optional<std::int64_t> limit) {
  std::string path = "/messages?peer=" + tag_url_encode(peer);
  // Absent bounds are left out of the query. Peer "a" with before 120 and limit 50 gives
  // /messages?peer=a&before=120&limit=50.
  if (before) path += fmt::format("&before={}", *before);
  if (limit) path += fmt::format("&limit={}", *limit);
  auto k11 = call("GET", std::move(path));
  auto r = co_await request_json(c, std::move(k11), &decode_messages);
  // A request without before is posted with 0, so the receiver sees a missing bound and a bound of
  // 0 as the same.
  p.post(TagMsg::History{std::move(peer), before.value_or(0), std::move(r)});
}

// The reference is not sent to the service. It comes back in MessageSent, on success and on
// failure, so the caller can match the outcome to its own entry.
runtime::Task<void> send_message_task(TagClient c, TagPost p, std::string to, std::string body, std::string reference) {
  Json j = {{"body", body}, {"to", to}};
  auto k12 = call("POST", "/messages", std::move(j));
  auto r = co_await request_json(c, std::move(k12), &decode_sent_message);
  p.post(TagMsg::MessageSent{std::move(to), std::move(reference), std::move(r)});
}

runtime::Task<void> delete_message_task(TagClient c, TagPost p, std::string id, std::string reference) {
  // out starts as success and is replaced only when the id is refused or the call fails.
  std::expected<void, std::string> out;
  if (auto seg = segment(id); !seg) {
    out = std::unexpected(tag_error_text(seg.error()));
  } else {
    auto k13 = call("POST", "/messages" + *seg + "/delete");
    auto r = co_await expect_empty_ok(c, std::move(k13));
    if (!r) out = std::unexpected(tag_error_text(r.error()));
  }
  p.post(TagMsg::MessageDeleted{std::move(reference), std::move(out)});
}

// The total is summed from the same files that are listed, so files of 100 and 250 bytes send
// totalBytes 350, and the posted offer shows that number too.
runtime::Task<void> create_offer_task(TagClient c, TagPost p, std::string to, std::vector<OfferFile> files) {
  std::uint64_t total = 0;
  Json list = Json::array();
  for (const auto& f : files) {
    total += f.size;
    list.push_back(encode_tag_file(TagFile{f.name, f.size}));
  }
  Json body = {{"files", std::move(list)}, {"to", to}, {"totalBytes", total}};
  auto k14 = call("POST", "/offers", std::move(body));
  auto r = co_await request_json(c, std::move(k14), &decode_created);
  TagResult<OutgoingOffer> out;
  if (r) {
    // The reply supplies only the id and the expiry. The recipient, the total and the "pending"
    // state are filled in locally.
    out = OutgoingOffer{r->offer_id, to, "pending", total, r->expires_at};
  } else {
    out = std::unexpected(std::move(r.error()));
  }
  p.post(TagMsg::OfferCreated{std::move(out)});
}

// from is not part of the request; it is handed back in OfferAccepted next to the offer id.
runtime::Task<void> accept_offer_task(TagClient c, TagPost p, std::string offer_id, std::string from, bool also_trust) {
  TagResult<AcceptResult> r;
  if (auto seg = segment(offer_id); !seg) {
    r = std::unexpected(std::move(seg.error()));
  } else {
    Json body = {{"alsoTrust", also_trust}};
    auto k15 = call("POST", "/offers" + *seg + "/accept", std::move(body));
    r = co_await request_json(c, std::move(k15), &decode_accept_result);
  }
  p.post(TagMsg::OfferAccepted{std::move(offer_id), std::move(from), std::move(r)});
}

namespace {
// step and line are bare pointers used after a suspension, so they must outlive the task; the
// string literals passed below do. step goes into the path unencoded and must already be valid
// there.
runtime::Task<void> offer_step(TagClient c, std::string offer_id, const char* step, const char* line) {
  TagResult<void> r;
  if (auto seg = segment(offer_id); !seg) {
    r = std::unexpected(std::move(seg.error()));
  } else {
    auto k16 = call("POST", "/offers" + *seg + "/" + step);
    r = co_await expect_empty_ok(c, std::move(k16));
  }
  if (!r) runtime::log("tag", "{}{}", line, tag_error_text(r.error()));
}
}  // namespace

// The three tasks below differ only in path step and log prefix. They take no TagPost, so a
// failure shows up in the log alone.
runtime::Task<void> decline_offer_task(TagClient c, std::string offer_id) {
  co_await offer_step(std::move(c), std::move(offer_id), "decline", "offer decline failed: ");
}
runtime::Task<void> cancel_offer_task(TagClient c, std::string offer_id) {
  co_await offer_step(std::move(c), std::move(offer_id), "cancel", "offer cancel failed: ");
}
runtime::Task<void> complete_offer_task(TagClient c, std::string offer_id) {
  co_await offer_step(std::move(c), std::move(offer_id), "complete", "offer complete: ");
}

}  // namespace kavri::tag
