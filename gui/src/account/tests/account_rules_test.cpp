/*
 * Pins the account rules without a window, network or keychain: each test builds plain state,
 * calls a rule and checks the returned decision and the changed state. The sign-in tests follow
 * one state through begin, apply and clear, where a generation number decides whether a late
 * result still counts. The poll and watch tests cover how a stored account and the profile key's
 * fetch state drive each other. Others check plan names and limits, the key service's reply and
 * its permitted addresses. Language, plan names and environment variables are process-wide, so
 * tests set what they depend on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <kavri/core/plan.hpp>
#include <kavri/test/scoped_env.hpp>

#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "account/account_rules.hpp"

namespace kavri::gui {
namespace {

using Clock = std::chrono::steady_clock;

// A successful outcome for one fixed account; the tests vary only the two-factor flag and its
// status.
AccountTaskOutcome ok_outcome(bool two_factor = false, std::optional<std::string> status = std::nullopt) {
  return {AccountTaskOutcome::Account{"Ada <ada@x.org>", "sub-1", "https://p/a.png", "pro"}, two_factor,
          std::move(status)};
}

TEST(SignInRules, OneTaskAtATimeAndTheGenerationDecides) {
  SignInState s;
  s.error = "old";
  s.notice = "old note";
  auto g = begin_account_task(s);
  ASSERT_TRUE(g);
  EXPECT_TRUE(s.in_flight);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(s.notice);
  EXPECT_FALSE(begin_account_task(s)) << "a second click while a task runs is ignored";

  // Signed out while the browser step ran: nothing of the result shows, busy is cleared.
  clear_signed_in(s);
  // Clearing the account moved the generation on, so the result begun under `*g` no longer matches
  // and is refused. The refusal must still end the task, or no later sign-in could begin.
  EXPECT_FALSE(apply_account_outcome(s, *g, ok_outcome()));
  EXPECT_FALSE(s.in_flight);
  EXPECT_FALSE(s.account_line);
  EXPECT_FALSE(s.account_id);

  // The same generation: the account is taken.
  auto g2 = begin_account_task(s);
  ASSERT_TRUE(g2);
  EXPECT_TRUE(apply_account_outcome(s, *g2, ok_outcome()));
  EXPECT_EQ(s.account_line, "Ada <ada@x.org>");
  EXPECT_EQ(s.account_id, "sub-1");
  EXPECT_EQ(s.plan, "pro");

  // A failure keeps the signed-in account and shows the error.
  auto g3 = begin_account_task(s);
  AccountTaskOutcome bad{fail("state mismatch"), false, std::nullopt};
  // True although the sign-in failed: the return value says that the outcome belonged to the
  // current generation, not that it succeeded.
  EXPECT_TRUE(apply_account_outcome(s, *g3, bad));
  EXPECT_EQ(s.account_line, "Ada <ada@x.org>");
  EXPECT_EQ(s.error, "state mismatch");
}

// The status is matched letter for letter, so "Cancelled" gets the unknown note although
// "cancelled" has one of its own. A reply without a status is unknown too, never taken as done.
TEST(SignInRules, TwoFactorNoteByExactStatus) {
  resolve_ui_language("en");
  struct Case {
    std::optional<std::string> status;
    const char* key;
  } cases[] = {{"success", "settings.twofa_done"},
               {"cancelled", "settings.twofa_cancelled"},
               {"Cancelled", "settings.twofa_unknown"},
               {"SUCCESS", "settings.twofa_unknown"},
               {"", "settings.twofa_unknown"},
               {std::nullopt, "settings.twofa_unknown"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(two_factor_note_key(c.status), c.key) << c.status.value_or("<none>");
    SignInState s;
    auto g = begin_account_task(s);
    // With the two-factor flag set, the outcome also leaves a notice in the window's language; the
    // lookup above checks only the key.
    apply_account_outcome(s, *g, ok_outcome(true, c.status));
    EXPECT_EQ(s.notice, tr(c.key));
  }
}

// What the pages show above their content: a sign-in running while signed out, or its failure
// until the next one; nothing once signed in (a failed two-factor set-up is the menu's).
TEST(SignInRules, ThePagesLineWhileSigningInAndAfterAFailure) {
  SignInState s;
  EXPECT_EQ(sign_in_line(s).kind, SignInLine::None);
  ASSERT_TRUE(begin_account_task(s));
  EXPECT_EQ(sign_in_line(s).kind, SignInLine::Running);
  ASSERT_TRUE(apply_account_outcome(s, s.generation, AccountTaskOutcome{fail("keychain write: refused"), false, {}}));
  const SignInLine failed = sign_in_line(s);
  EXPECT_EQ(failed.kind, SignInLine::Failed);
  EXPECT_EQ(failed.error, "keychain write: refused");
  ASSERT_TRUE(begin_account_task(s));  // the next attempt clears it
  EXPECT_EQ(sign_in_line(s).kind, SignInLine::Running);
  // Set by hand to get a signed-in account with an error and no running task, the one mix where
  // the error must stay off the pages.
  s.in_flight = false;
  s.account_line = "ann";
  s.error = "two-factor: cancelled";
  EXPECT_EQ(sign_in_line(s).kind, SignInLine::None);
}

// The value must hold exactly three names, separated by commas. Each is trimmed and lower-cased,
// so "basic, Plus ,MAX" splits into "basic", " Plus " and "MAX" and gives basic, plus, max. An
// empty part counts as a name and is refused, as in "a,b,", and so is a space inside a name. An
// unset variable is not an error: it gives the built-in names.
TEST(PaidPlans, SettingValuesAndTheBuiltInNames) {
  using Names = std::array<std::string, 3>;
  struct Case {
    std::optional<std::string_view> value;
    std::optional<Names> want;  // none: refused
  } cases[] = {
      {std::nullopt, Names{"plus", "pro", "team"}},
      {"basic, Plus ,MAX", Names{"basic", "plus", "max"}},
      {"a,b,c", Names{"a", "b", "c"}},
      {"a,b", std::nullopt},
      {"a,b,c,d", std::nullopt},
      {"a,,c", std::nullopt},
      {"a,b,", std::nullopt},
      {"pro plus,b,c", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = paid_plans_from(c.value);
    // The assertion ends the test on a mismatch, so `*c.want` below is read only when a result was
    // expected.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value.value_or("<unset>");
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.value.value_or("<unset>");
    }
  }
}

// The variable takes effect when install_paid_plan_names runs, so each block sets it first and
// then installs.
TEST(PaidPlans, AStoredPaidPlanShowsAsPaidWithoutAnySetting) {
  resolve_ui_language("en");
  {
    test::ScopedEnv unset("KAVRI_PAID_PLANS", nullptr);
    install_paid_plan_names();
    EXPECT_EQ(plan_line(std::nullopt, "pro"), (PlanLine{"pro", "unlimited"}));
    // The stored plan is trimmed and lower-cased before it is compared, and the cleaned name is
    // the one shown.
    EXPECT_EQ(plan_line(std::nullopt, "Team "), (PlanLine{"team", "unlimited"}));
  }
  {
    test::ScopedEnv other("KAVRI_PAID_PLANS", "Gold,platinum,diamond");
    install_paid_plan_names();
    EXPECT_EQ(plan_line(std::nullopt, "gold"), (PlanLine{"gold", "unlimited"}));
    // The variable's names replace the built-in ones rather than adding to them, so "pro" now
    // falls to the free tier.
    EXPECT_EQ(plan_line(std::nullopt, "pro"), (PlanLine{"free", "500 MB"}));
  }
  {
    test::ScopedEnv bad("KAVRI_PAID_PLANS", "gold,platinum");
    install_paid_plan_names();
    EXPECT_EQ(plan_line(std::nullopt, "pro"), (PlanLine{"pro", "unlimited"})) << "a bad value: the built-in names";
  }
  // The names are process-wide; this drops the ones installed here before the next test.
  core::set_paid_plan_names({});
}

// A server limit wins over the stored plan and keeps the server's spelling: "Pro" with limit 0
// shows as "Pro" without a limit even though "free" is stored. Without a server limit, a stored
// name from the paid list shows in lower case as unlimited, and an unlisted one such as "gold"
// shows as free with 500 MB. With neither there is no line at all.
TEST(PlanLine, ServerLimitFirstThenTheStoredPlansTier) {
  resolve_ui_language("en");
  core::set_paid_plan_names({"plus", "pro", "team"});
  using Limit = std::optional<std::pair<std::string, std::uint64_t>>;
  struct Case {
    Limit server;
    std::optional<std::string> stored;
    std::optional<PlanLine> want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "PRO", PlanLine{"pro", "unlimited"}},
      {std::nullopt, "Team", PlanLine{"team", "unlimited"}},
      {std::nullopt, "plus", PlanLine{"plus", "unlimited"}},
      {std::nullopt, "gold", PlanLine{"free", "500 MB"}},
      {std::nullopt, "", PlanLine{"free", "500 MB"}},
      {Limit{{"Pro", 0}}, "free", PlanLine{"Pro", tr("plan.unlimited")}},
      {Limit{{"Free", 500'000'000}}, std::nullopt, PlanLine{"Free", format_bytes(500'000'000)}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_line(c.server, c.stored), c.want) << c.stored.value_or("<none>");
}

// A paid plan known only from the account's stored plan has no limit, said in the window's
// language like the server's own "no limit" (it read "unlimited" in every language).
TEST(PlanLine, NoLimitInTheWindowsLanguage) {
  core::set_paid_plan_names({"plus", "pro", "team"});
  for (const char* lang : {"de", "uk", "fr"}) {
    resolve_ui_language(lang);
    const auto line = plan_line(std::nullopt, "pro");
    ASSERT_TRUE(line) << lang;
    EXPECT_EQ(line->limit, tr("plan.unlimited")) << lang;
    EXPECT_NE(line->limit, "unlimited") << lang;
    // Zero from the server means no limit, and both sources must put it in the same words.
    EXPECT_EQ(line->limit, plan_line(std::pair<std::string, std::uint64_t>{"pro", 0}, std::nullopt)->limit) << lang;
  }
  resolve_ui_language("en");
  core::set_paid_plan_names({});
}

// The period is 15 s and each successful take moves the due time on by one period. The take at 0
// sets it to 15 and the take at 15 sets it to 30, so 29 is too early. At 61 the ticks due at 30,
// 45 and 60 are taken in turn, and the fourth call finds 75 and refuses.
TEST(PollSchedule, FirstTickAtOnceThenEveryPeriodAndMissedTicksAtOnce) {
  const Clock::time_point t0{};
  PollSchedule s(t0);
  EXPECT_TRUE(s.take(t0));
  EXPECT_FALSE(s.take(t0 + std::chrono::seconds(14)));
  EXPECT_TRUE(s.take(t0 + std::chrono::seconds(15)));
  EXPECT_FALSE(s.take(t0 + std::chrono::seconds(29)));
  // A pass that ran long: the two missed ticks are due at once, one after the other.
  EXPECT_TRUE(s.take(t0 + std::chrono::seconds(61)));
  EXPECT_TRUE(s.take(t0 + std::chrono::seconds(61)));
  EXPECT_TRUE(s.take(t0 + std::chrono::seconds(61)));
  EXPECT_FALSE(s.take(t0 + std::chrono::seconds(61)));
  // The due time stays on the grid laid from the start: 75 is five periods after t0, whereas
  // counting from the late pass would give 76.
  EXPECT_EQ(s.next(), t0 + std::chrono::seconds(75));
}

// The second-to-last argument of the pass is one of three outcomes: a string for a keychain error,
// an empty state for nothing stored, or the account found. One state is carried through all the
// steps, so their order matters.
TEST(PollPass, KeychainOutcomesAgainstTheSignInState) {
  Guarded<SignInState> si;
  Guarded<ProfileKeyFetch> f;
  bool sealed = true;
  // Captures by reference, so the table below can change the answer row by row.
  auto sealed_fn = [&] { return sealed; };
  PolledAccount ada{"sub-1", "ada", std::string("ada"), std::string("https://p"), std::string("pro")};

  // An error never signs out.
  si.value.account_id = "sub-1";
  EXPECT_FALSE(account_poll_pass(si, f, std::string("keychain timed out"), sealed_fn).repaint);
  EXPECT_EQ(si.value.account_id, "sub-1");

  // Nothing stored: signed out.
  auto r = account_poll_pass(si, f, std::monostate{}, sealed_fn);
  EXPECT_TRUE(r.repaint);
  EXPECT_FALSE(si.value.account_id);
  EXPECT_FALSE(si.value.account_line);

  // A new account: e-mail equal to the user name shows the user name alone.
  r = account_poll_pass(si, f, ada, sealed_fn);
  EXPECT_TRUE(r.repaint);
  EXPECT_EQ(si.value.account_line, "ada");
  EXPECT_EQ(si.value.plan, "pro");
  // A changed account skips the re-arm check; only a pass that finds the same account looks at the
  // fetch state.
  EXPECT_FALSE(r.rearm_checked);

  // While a sign-in runs nothing changes.
  si.value.in_flight = true;
  // Even "nothing stored" is ignored here, since the running sign-in may not have written its
  // account yet.
  EXPECT_FALSE(account_poll_pass(si, f, std::monostate{}, sealed_fn).repaint);
  EXPECT_EQ(si.value.account_id, "sub-1");
  si.value.in_flight = false;

  // Unchanged account: the fetch is re-armed by its state.
  struct Case {
    ProfileKeyFetch::Failed* dummy;
  };
  using F = ProfileKeyFetch;
  // A failed fetch is re-armed whether or not the profile is sealed, an unavailable one only when
  // it is sealed. Running, done and not-started fetches stay as they are. Re-arming means going
  // back to NotStarted, the state for which fetch_check answers Start.
  struct Rearm {
    decltype(F{}.state) before;
    bool sealed;
    bool rearmed;
  } table[] = {
      {F::Failed{"x"}, false, true},  {F::Failed{"x"}, true, true},   {F::Unavailable{}, true, true},
      {F::Unavailable{}, false, false}, {F::Running{}, true, false},   {F::Done{3}, true, false},
      {F::NotStarted{}, true, false},
  };
  for (const auto& c : table) {
    f.value.state = c.before;
    sealed = c.sealed;
    r = account_poll_pass(si, f, ada, sealed_fn);
    EXPECT_TRUE(r.rearm_checked);
    // The account is unchanged in every row, so a repaint can come only from the re-arming.
    EXPECT_EQ(r.repaint, c.rearmed) << c.before.index();
    if (c.rearmed) {
      EXPECT_TRUE(std::holds_alternative<F::NotStarted>(f.value.state));
    } else {
      EXPECT_EQ(f.value.state.index(), c.before.index());
    }
  }
  // Another account in the keychain replaces the one shown.
  PolledAccount bob{"sub-2", "bob", std::string("bob@x.org"), std::nullopt, std::nullopt};
  EXPECT_TRUE(account_poll_pass(si, f, bob, sealed_fn).repaint);
  EXPECT_EQ(si.value.account_line, "bob <bob@x.org>");
  // Bob has no picture, so Ada's must go with her account instead of staying beside his name.
  EXPECT_FALSE(si.value.picture);
}

// A sign-out deletes the stored sign-in off the GUI thread: a keychain read that began before
// the sign-out, or while the delete runs, may still find the account and must not sign it in
// again; a read begun after the delete counts.
TEST(PollPass, AReadFromBeforeASignOutEndsSignsNobodyIn) {
  Guarded<SignInState> si;
  Guarded<ProfileKeyFetch> f;
  auto sealed_fn = [] { return false; };
  PolledAccount ada{"sub-1", "ada", std::nullopt, std::nullopt, std::nullopt};
  // Taken before the sign-out, this stands for the generation noted by a keychain read that was
  // already under way.
  const std::uint64_t before = si.value.generation;
  clear_signed_in(si.value);  // the sign-out
  si.value.signing_out = true;
  // The generation passed is current, so only the signing_out flag can refuse this read.
  EXPECT_FALSE(account_poll_pass(si, f, ada, sealed_fn, si.value.generation).repaint);
  EXPECT_FALSE(si.value.account_id);
  si.value.signing_out = false;  // the delete has ended
  // Here the flag is down again and only the old generation refuses the read. Neither check covers
  // the other's case, so both are needed.
  EXPECT_FALSE(account_poll_pass(si, f, ada, sealed_fn, before).repaint);
  EXPECT_FALSE(si.value.account_id);
  EXPECT_TRUE(account_poll_pass(si, f, ada, sealed_fn, si.value.generation).repaint);
  EXPECT_EQ(si.value.account_id, "sub-1");
}

// The three answers follow from two comparisons and one condition. Reload is due when the account
// or the key generation differs from what was built; the account counts as changed only when the
// id differs. The fetch check is asked for whenever someone is signed in without an active key,
// even if nothing changed, so a waiting account is looked at on each call.
TEST(AccountWatch, ReloadAndFetchCheckByChange) {
  using O = std::optional<std::string>;
  using G = std::optional<std::uint32_t>;
  struct Case {
    O built_for;
    G built_gen;
    O now_id;
    G now_gen;
    bool reload, changed, check;
  } cases[] = {
      {O{}, G{}, O{}, G{}, false, false, false},                // signed out, nothing to do
      {O{"a"}, G{}, O{}, G{}, true, true, false},               // sign-out: reload, no fetch
      {O{}, G{}, O{"a"}, G{}, true, true, true},                // sign-in without key: fetch
      {O{}, G{}, O{"a"}, G{2}, true, true, false},              // sign-in with the key active
      {O{"a"}, G{}, O{"b"}, G{}, true, true, true},             // another account
      {O{"a"}, G{}, O{"a"}, G{4}, true, false, false},          // the key arrived
      {O{"a"}, G{4}, O{"a"}, G{5}, true, false, false},         // another generation
      {O{"a"}, G{4}, O{"a"}, G{}, true, false, true},           // the key went
      {O{"a"}, G{}, O{"a"}, G{}, false, false, true},           // still waiting for the key
      {O{"a"}, G{4}, O{"a"}, G{4}, false, false, false},        // open
  };
  for (const auto& c : cases) {
    auto d = account_watch(c.built_for, c.built_gen, {c.now_id, c.now_gen});
    EXPECT_EQ(d.reload, c.reload) << c.built_for.value_or("-") << "→" << c.now_id.value_or("-");
    EXPECT_EQ(d.account_changed, c.changed);
    EXPECT_EQ(d.fetch_check, c.check);
  }
  ProfileKeyFetch f;
  EXPECT_EQ(fetch_check(f), FetchAction::Start);
  f.state = ProfileKeyFetch::Running{};
  EXPECT_EQ(fetch_check(f), FetchAction::Nothing);
  f.state = ProfileKeyFetch::Done{1};
  EXPECT_EQ(fetch_check(f), FetchAction::Nothing);
  f.state = ProfileKeyFetch::Unavailable{};
  // A fetch that ended without a key is not started again from here; it first has to be re-armed
  // by the poll pass.
  EXPECT_EQ(fetch_check(f), FetchAction::MaybeNotice);
  f.state = ProfileKeyFetch::Failed{"x"};
  EXPECT_EQ(fetch_check(f), FetchAction::MaybeNotice);
}

// The reply is an object or a two-element array of key and generation. The key is 64 hex digits in
// either case, giving 32 bytes, so 62 digits are reported as length 31. Unknown fields are passed
// over, while a repeated field, a missing one or text after the end is refused. The generation
// must fit 32 bits: 4294967296 is one too many, and 0 is valid.
TEST(ProfileKeyReply, KeysLengthsAndShapes) {
  const std::string k64(64, 'a');
  struct Case {
    std::string body;
    std::optional<std::uint32_t> gen;  // success
    std::string error;
  } cases[] = {
      {R"({"key":")" + k64 + R"(","gen":3,"extra":true})", 3u, ""},
      {R"({"key":")" + std::string(64, 'F') + R"(","gen":0})", 0u, ""},
      {R"([")" + k64 + R"(",7])", 7u, ""},
      {R"({"key":")" + std::string(62, 'a') + R"(","gen":3})", std::nullopt, "bad profile key length (31)"},
      {R"({"key":")" + std::string(63, 'a') + R"(","gen":3})", std::nullopt, "bad profile key encoding: odd number of digits"},
      {R"({"key":")" + std::string(63, 'a') + R"(g","gen":3})", std::nullopt, "bad profile key encoding: invalid character"},
      {R"({"key":")" + k64 + R"("})", std::nullopt, "bad response: missing field `gen`"},
      {R"({"gen":1})", std::nullopt, "bad response: missing field `key`"},
      {R"({"key":")" + k64 + R"(","gen":1,"gen":2})", std::nullopt, "bad response: duplicate field `gen`"},
      {R"({"key":")" + k64 + R"(","gen":4294967296})", std::nullopt, "bad response:"},
      {R"({"key":")" + k64 + R"(","gen":1} x)", std::nullopt, "bad response:"},
      {"<html>503</html>", std::nullopt, "bad response:"},
  };
  for (const auto& c : cases) {
    auto r = parse_profile_key_reply(c.body);
    if (c.gen) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message;
      EXPECT_EQ(r->gen, *c.gen);
      // The keys repeat a single digit, so the first byte is 0xFF for the row of F's and 0xAA for
      // the others.
      EXPECT_EQ(r->key[0], c.body.find("FF") != std::string::npos ? 0xFF : 0xAA);
    } else {
      ASSERT_FALSE(r) << c.body;
      // Only the start is compared, which leaves the JSON parser's own wording after "bad
      // response:" open.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.body << " → " << r.error().message;
    }
  }
}

// Hosts off the machine need wss or https and must be one of the product's or listed in the
// variable, in any letter case. Plain ws and http pass only for loopback addresses, and another
// scheme such as ftp is refused even there. The host is compared as a whole, so a longer name that
// merely begins with a permitted one fails.
TEST(KeyServiceHost, TheTokenOnlyGoesToTrustedHostsOverSecureSchemes) {
  auto trusted_hosts = []() -> std::optional<std::string> {
    // Copied into a string because the pointer from getenv may not survive the changes to the
    // environment below.
    const char* v = std::getenv("KAVRI_SIGNAL_TRUSTED_HOSTS");
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto outside = trusted_hosts();
  {
    test::ScopedEnv trusted("KAVRI_SIGNAL_TRUSTED_HOSTS", "self.example");
    struct Case {
      const char* url;
      bool allowed;
    } cases[] = {
        {"wss://signal.kavri.app/ws", true},
        {"https://signal.kavri.app", true},
        {"wss://signal-alt.kavri.app/ws", true},
        {"ws://signal.kavri.app/ws", false},
        {"http://signal.kavri.app/ws", false},
        {"wss://self.example/ws", true},
        {"wss://SELF.example/ws", true},
        {"ws://self.example/ws", false},
        {"wss://evil.example/ws", false},
        {"wss://signal.kavri.app.evil.example/ws", false},
        {"ws://127.0.0.1:8080/ws", true},
        {"http://[::1]:9/ws", true},
        {"ws://localhost/ws", true},
        {"ftp://127.0.0.1/ws", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(key_service_url_allowed(c.url), c.allowed) << c.url;
  }
  {
    test::ScopedEnv untrusted("KAVRI_SIGNAL_TRUSTED_HOSTS", nullptr);
    // The same address passed above, so its permission comes from the variable alone and ends with
    // it.
    EXPECT_FALSE(key_service_url_allowed("wss://self.example/ws"));
  }
  // A value set outside the test is back.
  EXPECT_EQ(trusted_hosts(), outside);
}

// The first hint is preferred, then the second, then the built-in address. A hint that breaks the
// host rule is recorded in `refused` and the next one is tried, so a bad first hint does not stop
// the fetch.
TEST(KeyServiceHost, HintsThatFailTheRuleArePassedOver) {
  auto c = choose_fetch_url(std::string("wss://evil.example/ws"), std::string("ws://127.0.0.1:5/ws"));
  EXPECT_EQ(c.url, "ws://127.0.0.1:5/ws");
  ASSERT_EQ(c.refused.size(), 1u);
  c = choose_fetch_url(std::nullopt, std::string(""));
  EXPECT_EQ(c.url, "wss://signal.kavri.app/ws");
  // Both hints pass the rule here, and the order of the arguments decides.
  c = choose_fetch_url(std::string("wss://signal-alt.kavri.app/ws"), std::string("ws://127.0.0.1:5/ws"));
  EXPECT_EQ(c.url, "wss://signal-alt.kavri.app/ws");
}

}  // namespace
}  // namespace kavri::gui
