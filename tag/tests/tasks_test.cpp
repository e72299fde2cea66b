// The tag tasks against the tag service double on loopback: requests as the service sees
// them, statuses and error bodies as the client maps them, one posted message per task.
#include "kavri/tag/tasks.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <kavri/auth/session.hpp>
#include <kavri/test/tag_service.hpp>

namespace kavri::tag {
namespace {

using test::TagService;

// A token store that holds nothing: reads succeed with no value, and writes and removals report
// success without effect. It keeps the tests off the real keychain and leaves no saved session to
// refresh from, so the access token cache alone decides who is signed in.
class MemoryStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

// Runs the tasks on a real runtime against the service double and collects what they post. SetUp
// signs in as ann, whose account has no key, next to bob, whose key is BOBKEY. The runtime is
// declared first because the service is built on it, and reverse destruction takes the client and
// the service down before it.
class TagTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KAVRI_TAG_URL");
    // Replaced before the sign-in, so that no later step can reach the store of the machine.
    auth::set_session_store(std::make_shared<MemoryStore>());
    svc.add_account("tok-ann", "sub-ann", "ann", "");
    svc.add_account("tok-bob", "sub-bob", "bob", "BOBKEY");
    sign_in("tok-ann");
    client = tag_client_new(svc.origin());
  }
  // The cache is reached through free functions and outlives the fixture object, so a token left
  // in it would carry over into the next test.
  void TearDown() override { auth::clear_access_token_cache(); }

  // An expiry one hour ahead keeps the token current for the whole test, so no refresh is tried.
  static void sign_in(const std::string& token) { auth::cache_access_token(token, auth::now_seconds() + 3600); }

  // Runs one posting task and returns the one message it posted.
  template <class F>
  TagMsg run(F make_task) {
    auto [tx, rx] = runtime::unbounded_channel<TagMsg>();
    auto repaints = std::make_shared<std::atomic<int>>(0);
    // The generation 42 is an arbitrary mark: the message must carry it back, which shows that the
    // task copied it from the TagPost. The counter is shared with the callback, which the task may
    // hold on to.
    TagPost post{tx, [repaints] { repaints->fetch_add(1); }, 42};
    // Waiting for the task to end first is what allows the non-blocking try_recv below to decide
    // whether anything was posted.
    auto r = rt.spawn(make_task(post)).wait();
    EXPECT_TRUE(r);
    auto msg = rx.try_recv();
    EXPECT_TRUE(msg.has_value()) << "the task posted nothing";
    EXPECT_FALSE(rx.try_recv().has_value()) << "the task posted twice";
    // One message must come with one repaint request, or the page would not show the news or would
    // redraw for nothing.
    EXPECT_EQ(repaints->load(), 1);
    // A failed EXPECT does not stop the function, so an empty optional must be caught before it is
    // dereferenced.
    if (!msg) return TagMsg{};
    EXPECT_EQ(msg->generation, 42u);
    return std::move(*msg);
  }
  // Runs a task that must post nothing.
  template <class F>
  void run_silent(F make_task) {
    auto [tx, rx] = runtime::unbounded_channel<TagMsg>();
    // No repaint callback is given here, so a task has to cope with an empty one.
    TagPost post{tx, {}, 1};
    (void)rt.spawn(make_task(post)).wait();
    EXPECT_FALSE(rx.try_recv().has_value());
  }
  testing::SeenRequest last() {
    auto all = svc.requests();
    EXPECT_FALSE(all.empty());
    // The same holds for an empty request list: back() on it would be undefined, so a blank
    // request is returned after the failure is recorded.
    return all.empty() ? testing::SeenRequest{} : all.back();
  }

  runtime::Runtime rt{2, 2};
  TagService svc{rt};
  TagClient client;
};

TEST_F(TagTasks, ProfileClaimAndKeyRegistration) {
  svc.add_account("tok-new", "sub-new", "", "");
  sign_in("tok-new");
  auto m = run([&](TagPost p) { return profile_task(client, p); });
  // This reference points into m. The next assignment to m replaces the payload, so each result is
  // checked before the next task runs and gets a new name afterwards.
  auto& loaded = std::get<TagMsg::ProfileLoaded>(m.payload);
  ASSERT_TRUE(loaded.result);
  // An account without a tag is a normal reply, not an error: no tag and not claimed.
  EXPECT_EQ(*loaded.result, (TagProfile{std::nullopt, false, false, true}));
  EXPECT_EQ(last().headers.at("authorization"), "Bearer tok-new");

  // Taken: the service's suggestions come back.
  m = run([&](TagPost p) { return claim_tag_task(client, p, "bob", [] { return Result<std::string>("NEWKEY"); }); });
  auto& taken = std::get<TagMsg::Claimed>(m.payload);
  EXPECT_EQ(taken.tag, "bob");
  EXPECT_EQ(taken.result.error(), TagError::taken({"bob1", "bob_2"}));
  // The body is compared as text, which works because the JSON is compact and its members come in
  // alphabetical order, whatever order they were set in.
  EXPECT_EQ(last().body, R"({"pubkey":"NEWKEY","tag":"bob"})");
  EXPECT_EQ(last().headers.at("content-type"), "application/json");

  m = run([&](TagPost p) { return claim_tag_task(client, p, "carol", [] { return Result<std::string>("NEWKEY"); }); });
  auto& claimed = std::get<TagMsg::Claimed>(m.payload);
  ASSERT_TRUE(claimed.result) << tag_error_text(claimed.result.error());
  EXPECT_EQ(*claimed.result, (TagProfile{"carol", true, true, true}));
  // Looks at the service's own state, so the key is known to have arrived and not just to have
  // been echoed.
  EXPECT_EQ(svc.pubkey_of("carol"), "NEWKEY");

  (void)rt.spawn(register_key_task(client, [] { return Result<std::string>("ROTATED"); })).wait();
  // Registering a key posts no message, so the request and the stored key are the evidence that it
  // worked.
  EXPECT_EQ(last().target, "/tag/key");
  EXPECT_EQ(last().body, R"({"pubkey":"ROTATED"})");
  EXPECT_EQ(svc.pubkey_of("carol"), "ROTATED");
}

TEST_F(TagTasks, ClaimWithoutIdentityKeySendsNothing) {
  // Requests are counted before and after, since the double keeps the earlier ones in its list.
  auto before = svc.requests().size();
  auto m = run([&](TagPost p) {
    return claim_tag_task(client, p, "zed", [] { return Result<std::string>(kavri::fail("keychain read: locked")); });
  });
  auto& c = std::get<TagMsg::Claimed>(m.payload);
  // The job's own text is kept behind the prefix "identity key: ", so the user can see which step
  // failed.
  EXPECT_EQ(c.result.error(), TagError::other("identity key: keychain read: locked"));
  EXPECT_EQ(svc.requests().size(), before);
}

TEST_F(TagTasks, AThrowingKeyJobIsReportedAsAValue) {
  // Through a throwing job the failure is a value, not an escaped exception.
  auto m = run([&](TagPost p) {
    return claim_tag_task(client, p, "zed", []() -> Result<std::string> { throw std::runtime_error("boom"); });
  });
  // Two prefixes build up: the exception text gets "key job failed: " when it is turned into a
  // value, and the claim then adds "identity key: " as it does for an ordinary failure.
  EXPECT_EQ(std::get<TagMsg::Claimed>(m.payload).result.error().message, "identity key: key job failed: boom");
}

TEST_F(TagTasks, QueriesAndPathsAreEncoded) {
  struct Case {
    std::function<runtime::Task<void>(TagPost)> task;
    std::string target;
  };
  // Optional values that are absent leave their parameter out, and an empty base is treated like
  // none. A negative "before" is sent as it stands. Slashes and ampersands inside a value are
  // escaped, so they can neither add a path segment nor start another parameter.
  const Case cases[] = {
      {[&](TagPost p) { return check_tag_task(client, p, "@ann"); }, "/tag/check?tag=%40ann"},
      {[&](TagPost p) { return suggest_task(client, p, std::string("jo hn")); }, "/tag/suggest?base=jo%20hn"},
      {[&](TagPost p) { return suggest_task(client, p, std::string()); }, "/tag/suggest"},
      {[&](TagPost p) { return resolve_tag_task(client, p, "b/ob"); }, "/tag/resolve/b%2Fob"},
      {[&](TagPost p) { return message_history_task(client, p, "bob", std::nullopt, std::nullopt); },
       "/tag/messages?peer=bob"},
      {[&](TagPost p) { return message_history_task(client, p, "b&b", -5, std::nullopt); },
       "/tag/messages?peer=b%26b&before=-5"},
      {[&](TagPost p) { return message_history_task(client, p, "bob", 7, 20); }, "/tag/messages?peer=bob&before=7&limit=20"},
      {[&](TagPost p) { return contact_action_task(client, p, ContactAction::Remove, "../me"); },
       "/tag/contacts/..%2Fme"},
  };
  // The helper run() is not used because it insists on one message with generation 42. Here the
  // request target is what counts, whatever the service answers.
  for (const auto& c : cases) {
    auto [tx, rx] = runtime::unbounded_channel<TagMsg>();
    (void)rt.spawn(c.task(TagPost{tx, {}, 0})).wait();
    EXPECT_EQ(last().target, c.target);
  }
  auto m = run([&](TagPost p) { return check_tag_task(client, p, "bob"); });
  auto& a = std::get<TagMsg::AvailabilityChecked>(m.payload);
  EXPECT_EQ(a.tag, "bob");
  // A tag in use is a successful answer with available set to false, unlike a claim of the same
  // tag, which fails with taken.
  EXPECT_EQ(*a.result, (Availability{false, {"bob1", "bob_2"}}));
}

TEST_F(TagTasks, DotSegmentsAreRefusedBeforeAnyRequest) {
  // The count must be the same after all six tasks, which shows that the refusal comes before the
  // network.
  auto before = svc.requests().size();
  for (const char* bad : {".", ".."}) {
    auto m = run([&](TagPost p) { return resolve_tag_task(client, p, bad); });
    // The three tasks report the refusal in their own result types: a TagError here, plain text
    // for the deletion, and a failed result for the offer.
    EXPECT_EQ(std::get<TagMsg::Resolved>(m.payload).result.error().kind, TagError::Kind::Other);
    m = run([&](TagPost p) { return delete_message_task(client, p, bad, "ref"); });
    EXPECT_NE(std::get<TagMsg::MessageDeleted>(m.payload).result.error().find("invalid path segment"), std::string::npos);
    m = run([&](TagPost p) { return accept_offer_task(client, p, bad, "bob", false); });
    EXPECT_FALSE(std::get<TagMsg::OfferAccepted>(m.payload).result);
  }
  EXPECT_EQ(svc.requests().size(), before);
}

TEST_F(TagTasks, ContactsAndActions) {
  svc.add_contact("tok-ann", "bob", "trusted", true, 5);
  svc.add_contact("tok-ann", "cy", "pendingOut");
  svc.add_contact("tok-ann", "dee", "blocked");
  // The states deliberately mix spellings: pendingOut and pending_in are both understood, while
  // "blocked" is not a kind the client knows. Four contacts on the service therefore give three in
  // the result.
  svc.add_contact("tok-ann", "eve", "pending_in");
  auto m = run([&](TagPost p) { return contacts_task(client, p); });
  auto& cs = std::get<TagMsg::Contacts>(m.payload);
  ASSERT_TRUE(cs.result);
  ASSERT_EQ(cs.result->size(), 3u);
  EXPECT_EQ((*cs.result)[0], (Contact{"bob", std::nullopt, 5, true, ContactKind::Trusted}));
  EXPECT_EQ((*cs.result)[1].kind, ContactKind::Outgoing);
  EXPECT_EQ((*cs.result)[2].kind, ContactKind::Incoming);

  m = run([&](TagPost p) { return contact_action_task(client, p, ContactAction::Accept, "eve"); });
  EXPECT_TRUE(std::get<TagMsg::ContactChanged>(m.payload).result);
  // Accepting names the tag in the body, while removing, further down, puts it in the path of a
  // DELETE with no body.
  EXPECT_EQ(last().body, R"({"tag":"eve"})");
  m = run([&](TagPost p) { return contact_action_task(client, p, ContactAction::Request, "bob"); });
  auto& again = std::get<TagMsg::ContactChanged>(m.payload);
  EXPECT_EQ(again.tag, "bob");
  // The 409 carries no suggestions, so it becomes a conflict with the service's own text instead
  // of a taken tag.
  EXPECT_EQ(again.result.error(), TagError::conflict("already a contact"));
  m = run([&](TagPost p) { return contact_action_task(client, p, ContactAction::Remove, "nobody"); });
  EXPECT_EQ(std::get<TagMsg::ContactChanged>(m.payload).result.error(), TagError::not_found());
  EXPECT_EQ(last().method, "DELETE");
  EXPECT_TRUE(last().body.empty());
}

TEST_F(TagTasks, MessagesHistorySendAndDelete) {
  svc.add_message("bob", "ann", "hello ann");
  // The quotes must be escaped in the JSON, while the check mark travels as plain UTF-8. The
  // reference does not appear in the request body; it comes back in the message so that the page
  // can match the reply to its entry.
  auto m = run([&](TagPost p) { return send_message_task(client, p, "bob", "hi \"bob\" ✓", "ref-1"); });
  auto& sent = std::get<TagMsg::MessageSent>(m.payload);
  EXPECT_EQ(sent.to, "bob");
  EXPECT_EQ(sent.reference, "ref-1");
  ASSERT_TRUE(sent.result);
  EXPECT_EQ(last().body, R"({"body":"hi \"bob\" ✓","to":"bob"})");
  // Copied, not referenced: m is assigned again on the next line, which would leave a reference
  // into the old payload dangling.
  const std::string id = sent.result->id;

  m = run([&](TagPost p) { return message_history_task(client, p, "bob", std::nullopt, std::nullopt); });
  auto& h = std::get<TagMsg::History>(m.payload);
  EXPECT_EQ(h.peer, "bob");
  // No "before" was given, and the message shows that as 0.
  EXPECT_EQ(h.before, 0);
  ASSERT_TRUE(h.result);
  ASSERT_EQ(h.result->size(), 2u);
  // The message from bob was added first and the one just sent follows it, so the directions are
  // incoming and then outgoing.
  EXPECT_FALSE((*h.result)[0].outgoing);
  EXPECT_TRUE((*h.result)[1].outgoing);

  m = run([&](TagPost p) { return delete_message_task(client, p, id, "ref-2"); });
  EXPECT_TRUE(std::get<TagMsg::MessageDeleted>(m.payload).result);
  EXPECT_EQ(last().target, "/tag/messages/" + id + "/delete");
  m = run([&](TagPost p) { return delete_message_task(client, p, id, "ref-3"); });
  auto& gone = std::get<TagMsg::MessageDeleted>(m.payload);
  EXPECT_EQ(gone.reference, "ref-3");
  // The second deletion meets a missing message. This result carries display text instead of a
  // TagError, so the 404 appears as "not found".
  EXPECT_EQ(gone.result.error(), "not found");

  svc.script_reply("/tag/messages", 200, "");
  m = run([&](TagPost p) { return send_message_task(client, p, "bob", "x", "ref-4"); });
  auto& empty = std::get<TagMsg::MessageSent>(m.payload);
  // A success status is not enough: sending needs an id from the reply, so an empty body is
  // reported as a bad response.
  EXPECT_TRUE(empty.result.error().message.starts_with("bad response: ")) << empty.result.error().message;
}

TEST_F(TagTasks, AMessageWithBrokenUtf8KeepsTheRestOfTheHistory) {
  // One message of the page holds bytes that are not UTF-8: it shows replacement characters,
  // the others stay as they are.
  svc.script_reply("/tag/messages", 200,
                   "{\"messages\":[{\"id\":\"1\",\"body\":\"before\",\"seq\":1},"
                   "{\"id\":\"2\",\"body\":\"bad \xFF\xC3 end\",\"seq\":2},"
                   "{\"id\":\"3\",\"body\":\"after \xE2\x9C\x93\",\"seq\":3}]}");
  auto m = run([&](TagPost p) { return message_history_task(client, p, "bob", std::nullopt, std::nullopt); });
  auto& h = std::get<TagMsg::History>(m.payload);
  ASSERT_TRUE(h.result) << h.result.error().message;
  ASSERT_EQ(h.result->size(), 3u);
  EXPECT_EQ((*h.result)[0].body, "before");
  // FF cannot occur in UTF-8, and C3 announces a second byte but is followed by a space. Each
  // becomes one replacement character, and the space is kept because it was not part of a
  // sequence.
  EXPECT_EQ((*h.result)[1].body, "bad \uFFFD\uFFFD end");
  EXPECT_EQ((*h.result)[2].body, "after \u2713");

  // A reply that is no JSON at all names no parser internals and quotes none of its bytes.
  svc.script_reply("/tag/messages", 200, "{\"messages\":[{\"id\":\"1\",\"body\":\"private words\x01\"}]}");
  m = run([&](TagPost p) { return message_history_task(client, p, "bob", std::nullopt, std::nullopt); });
  // The raw control byte 01 is not allowed inside a JSON string, so the whole reply fails to
  // parse, unlike broken UTF-8, which is repaired. The error must not repeat message text, as it
  // may be shown or logged.
  auto& bad = std::get<TagMsg::History>(m.payload);
  ASSERT_FALSE(bad.result);
  EXPECT_TRUE(bad.result.error().message.starts_with("bad response: ")) << bad.result.error().message;
  EXPECT_EQ(bad.result.error().message.find("private"), std::string::npos) << bad.result.error().message;
  EXPECT_EQ(bad.result.error().message.find("json.exception"), std::string::npos) << bad.result.error().message;
}

TEST_F(TagTasks, OffersCreateAcceptAndTheFireAndForgetSteps) {
  auto m = run([&](TagPost p) { return create_offer_task(client, p, "bob", {{"a.txt", 3}, {"b.bin", 4}}); });
  auto& created = std::get<TagMsg::OfferCreated>(m.payload);
  ASSERT_TRUE(created.result) << tag_error_text(created.result.error());
  // The total is added up by the client, 3 + 4 = 7, and an empty list gives 0.
  EXPECT_EQ(last().body, R"({"files":[{"n":"a.txt","s":3},{"n":"b.bin","s":4}],"to":"bob","totalBytes":7})");
  EXPECT_EQ(created.result->to, "bob");
  EXPECT_EQ(created.result->state, "pending");
  EXPECT_EQ(created.result->total_bytes, 7u);
  EXPECT_EQ(created.result->expiry, 1700003600);

  m = run([&](TagPost p) { return create_offer_task(client, p, "bob", {}); });
  EXPECT_EQ(last().body, R"({"files":[],"to":"bob","totalBytes":0})");
  svc.script_reply("/tag/offers", 200, R"({"offerId":"o-x"})");
  m = run([&](TagPost p) { return create_offer_task(client, p, "bob", {}); });
  // A reply without an expiry is accepted and gives 0.
  EXPECT_EQ(std::get<TagMsg::OfferCreated>(m.payload).result->expiry, 0);

  // Bob's offer to ann, accepted by ann.
  std::string id = svc.add_offer("bob", "ann");
  m = run([&](TagPost p) { return accept_offer_task(client, p, id, "bob", true); });
  auto& acc = std::get<TagMsg::OfferAccepted>(m.payload);
  // The message repeats the offer and the sender it was called with, so a page with several offers
  // can tell which one was answered.
  EXPECT_EQ(acc.offer_id, id);
  EXPECT_EQ(acc.from, "bob");
  ASSERT_TRUE(acc.result);
  EXPECT_EQ(*acc.result, (AcceptResult{"t#" + id, true}));
  EXPECT_EQ(last().body, R"({"alsoTrust":true})");
  svc.script_reply("/tag/offers/", 200, R"({"senderOnline":true})");
  m = run([&](TagPost p) { return accept_offer_task(client, p, id, "bob", false); });
  // Without a room there is nowhere to join, so the reply counts as a failure despite its status
  // 200.
  EXPECT_TRUE(std::get<TagMsg::OfferAccepted>(m.payload).result.error().message.starts_with("bad response: "));

  // Decline, cancel and complete post nothing; failures go to standard error.
  std::string other = svc.add_offer("bob", "ann");
  run_silent([&](TagPost) { return decline_offer_task(client, other); });
  EXPECT_EQ(svc.offer_state(other), "declined");
  EXPECT_EQ(last().target, "/tag/offers/" + other + "/decline");
  EXPECT_TRUE(last().body.empty());
  ::testing::internal::CaptureStderr();
  (void)rt.spawn(cancel_offer_task(client, "missing")).wait();
  (void)rt.spawn(complete_offer_task(client, "missing")).wait();
  (void)rt.spawn(decline_offer_task(client, "missing")).wait();
  // Each of the three tasks above was waited for, so their lines are complete before the capture
  // ends. The wording differs by step: completing says "offer complete:" without "failed".
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tag] offer cancel failed: not found\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[tag] offer complete: not found\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[tag] offer decline failed: not found\n"), std::string::npos) << err;
}

TEST_F(TagTasks, SettingsResolveAndTheirFailures) {
  auto m = run([&](TagPost p) { return tag_settings_task(client, p, false); });
  // Comparing the whole result with false checks the stored value, and an error compares unequal.
  // Testing it with a plain "not" would mix up a failed call and a setting that is off.
  EXPECT_EQ(std::get<TagMsg::SettingsSaved>(m.payload).result, false);
  EXPECT_EQ(last().method, "PUT");
  EXPECT_EQ(last().body, R"({"enabled":false})");
  m = run([&](TagPost p) { return resolve_tag_task(client, p, "bob"); });
  // The answer carries bob's key as it was registered in SetUp.
  EXPECT_EQ(*std::get<TagMsg::Resolved>(m.payload).result, (ResolvedTag{"bob", "BOBKEY"}));
  sign_in("tok-unknown");  // the service does not know this token: 401
  m = run([&](TagPost p) { return tag_settings_task(client, p, true); });
  // The 401 is mapped to the same text as having no token, but here a request was sent.
  EXPECT_EQ(std::get<TagMsg::SettingsSaved>(m.payload).result.error(), "not signed in");
}

TEST_F(TagTasks, RateLimitOutageAndScriptedStatuses) {
  // One request is allowed, so the first profile call succeeds and the second meets the limit.
  svc.set_request_budget(1, 30);
  auto m = run([&](TagPost p) { return profile_task(client, p); });
  EXPECT_TRUE(std::get<TagMsg::ProfileLoaded>(m.payload).result);
  auto before = svc.requests().size();
  m = run([&](TagPost p) { return profile_task(client, p); });
  EXPECT_EQ(std::get<TagMsg::ProfileLoaded>(m.payload).result.error(), TagError::rate_limited());
  // The refused request is itself recorded, hence one more than before; a retry would make it two.
  EXPECT_EQ(svc.requests().size(), before + 1) << "a rate-limited call is not retried";
  // The budget must be lifted, or the cases below would all end as rate limited.
  svc.set_request_budget(std::nullopt);

  svc.set_outage(true);
  m = run([&](TagPost p) { return contacts_task(client, p); });
  // An outage is reported as the service being unsupported, the same mapping that a 503 gets.
  EXPECT_EQ(std::get<TagMsg::Contacts>(m.payload).result.error(), TagError::unsupported());
  svc.set_outage(false);

  struct Case {
    int status;
    std::string body;
    TagError want;
  };
  // The last two rows have success statuses and fail in decoding: 204 has no body to parse, and
  // the other names a member twice.
  const Case cases[] = {
      {500, R"({"error":"boom"})", TagError::other("500: boom")},
      {502, "<html>bad gateway</html>", TagError::other("502: request failed")},
      {400, R"({"error":"invalid tag"})", TagError::bad_request("invalid tag")},
      {204, "", TagError::other("bad response: ")},
      {200, R"({"claimed":true,"claimed":true})", TagError::other("bad response: duplicate field `claimed`")},
  };
  for (const auto& c : cases) {
    svc.script_reply("/tag/me", c.status, c.body);
    m = run([&](TagPost p) { return profile_task(client, p); });
    auto& r = std::get<TagMsg::ProfileLoaded>(m.payload).result;
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.want.kind) << c.status;
    // A prefix is compared because the text after "bad response: " comes from the parser for the
    // empty body.
    EXPECT_TRUE(r.error().message.starts_with(c.want.message)) << r.error().message;
  }
  // The service's own error text is shown on one line and bounded, whatever it holds.
  std::string huge;
  while (huge.size() < 100'000) huge += "line one\r\nline two\t";
  // Built with the JSON library so that the line breaks and tabs are escaped; written raw they
  // would make the body invalid, and the error text would not be read at all.
  svc.script_reply("/tag/me", 400, Json{{"error", huge}}.dump());
  m = run([&](TagPost p) { return profile_task(client, p); });
  auto& r = std::get<TagMsg::ProfileLoaded>(m.payload).result;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TagError::Kind::BadRequest);
  // Each control character becomes one blank: the CR and LF give two between "line one" and "line
  // two", the tab gives one.
  EXPECT_TRUE(r.error().message.starts_with("line one  line two line one")) << r.error().message.substr(0, 80);
  EXPECT_TRUE(r.error().message.ends_with("…"));
  // At most 300 bytes of text are kept, and the ellipsis adds its three UTF-8 bytes.
  EXPECT_LE(r.error().message.size(), 300u + 3u);
  EXPECT_EQ(r.error().message.find_first_of("\r\n\t"), std::string::npos);
  // A failed suggestion fetch posts nothing.
  svc.script_reply("/tag/suggest", 500, "");
  // Suggestions are an extra on the page, so their failure is dropped instead of being shown as an
  // error.
  run_silent([&](TagPost p) { return suggest_task(client, p, std::nullopt); });
}

TEST_F(TagTasks, NoTokenMeansNotSignedInAndNothingSent) {
  auth::clear_access_token_cache();  // and the store holds no session to refresh
  auto before = svc.requests().size();
  auto m = run([&](TagPost p) { return profile_task(client, p); });
  EXPECT_EQ(std::get<TagMsg::ProfileLoaded>(m.payload).result.error(), TagError::not_signed_in());
  // The missing token is noticed before the request is made, so the error is the client's own and
  // not a 401.
  EXPECT_EQ(svc.requests().size(), before);
}

TEST_F(TagTasks, TokenNeverGoesToAnUntrustedOrCleartextHost) {
  ::unsetenv("KAVRI_SIGNAL_TRUSTED_HOSTS");
  // Names under .invalid never resolve, so even a fault here sends nothing off the machine.
  for (const char* base : {"http://tags.example.invalid/tag", "https://untrusted.example.invalid/tag"}) {
    // The client is built by hand to give it a base that skips the environment and the loopback
    // service. The first base fails for using cleartext to a remote host, the second for a host
    // that is not on the list.
    TagClient remote{base, http::Client()};
    auto m = run([&](TagPost p) { return profile_task(remote, p); });
    auto& r = std::get<TagMsg::ProfileLoaded>(m.payload).result;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("refusing to send the sign-in token"), std::string::npos) << r.error().message;
  }
}

TEST_F(TagTasks, ATokenThatCannotBeAHeaderIsNotSent) {
  auto before = svc.requests().size();
  // The line break inside the token would end the header line and turn the rest into a header of
  // its own, so the request must be refused whole.
  auth::cache_access_token("tok\r\nX-Injected: 1", auth::now_seconds() + 3600);
  auto m = run([&](TagPost p) { return profile_task(client, p); });
  auto& r = std::get<TagMsg::ProfileLoaded>(m.payload).result;
  ASSERT_FALSE(r);
  // The refusal comes from the HTTP layer and is reported like any other transport failure; the
  // unchanged count below shows that no request arrived.
  EXPECT_TRUE(r.error().message.starts_with("network: ")) << r.error().message;
  EXPECT_EQ(svc.requests().size(), before);
}

TEST(IdentityKeyText, Rfc8032TestVectorOne) {
  const char* hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::array<std::uint8_t, 32> seed{};
  // Every two hex digits make one byte, so i = 0 reads "9d" and gives 157, and 64 digits fill the
  // 32 bytes. The copy of two characters is needed because stoi would otherwise read on into the
  // following digits.
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  // Public key d75a9801…f707511a in standard Base64 with padding.
  EXPECT_EQ(identity_pubkey_text(seed), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

TEST_F(TagTasks, PostingToAGonePageIsDropped) {
  // The receiver is moved into an inner scope and destroyed there, which leaves the sender without
  // a peer, as when a page closes while its task is still running.
  auto [tx, rx] = runtime::unbounded_channel<TagMsg>();
  { auto drop = std::move(rx); }
  TagPost p{tx, {}, 3};
  // The task must still run to its end: a send with nobody listening is not a failure.
  EXPECT_TRUE(rt.spawn(profile_task(client, p)).wait());
}

}  // namespace
}  // namespace kavri::tag
