#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <kavri/auth/session.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test/temp_dir.hpp>

#include "i18n/i18n.hpp"
#include "account/account_tasks.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Waits for a condition the code under test makes true; the limit only guards a hang.
template <class F>
bool eventually(F f) {
  const auto until = SteadyClock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so one that already holds returns true without
  // sleeping.
  while (!f()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a task to its end and drops its result; callers look at the shared state it wrote, without
// the lock since nothing else touches it by then. A timeout is recorded as a failure but returns
// only from this helper, so the calling test goes on.
template <class T>
void run(runtime::Runtime& rt, runtime::Task<T> t) {
  auto h = rt.spawn(std::move(t));
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
}

using test::slurp;

// Writes plaintext past the profile layer, creating parent folders first, so a nested path such as
// diagnostics/ledger-1.kvp needs no setup.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// ---- Sign-in tasks ----

struct OpsLog {
  std::atomic<int> sign_outs{0};
  // Guards tokens, which the task's thread appends to; the counter is atomic and needs no lock.
  std::mutex m;
  std::vector<std::optional<std::string>> tokens;
};

// Builds operations whose login and two-factor steps end only once `gate` is ready, which lets a
// test act while the browser step is pending. The log is shared, so it outlives whichever of the
// test and the operations goes first.
AccountOps double_ops(std::shared_ptr<OpsLog> log, std::shared_future<void> gate) {
  AccountOps ops;
  ops.login = [gate]() -> runtime::Task<Result<AccountTaskOutcome::Account>> {
    auto wait = [gate] { gate.wait(); };
    // The wait goes to a blocking call because waiting on the future inside the coroutine would
    // hold up a runtime worker.
    co_await runtime::spawn_blocking(std::move(wait));
    co_return AccountTaskOutcome::Account{"Ada <ada@x.org>", "sub-1", std::nullopt, std::string("pro")};
  };
  ops.configure_totp =
      [gate]() -> runtime::Task<Result<std::pair<AccountTaskOutcome::Account, std::optional<std::string>>>> {
    auto wait = [gate] { gate.wait(); };
    co_await runtime::spawn_blocking(std::move(wait));
    // The account and the set-up status are separate results: here the sign-in succeeds although
    // the two-factor step was cancelled.
    co_return std::make_pair(AccountTaskOutcome::Account{"Ada", "sub-1", std::nullopt, std::nullopt},
                             std::optional<std::string>("cancelled"));
  };
  ops.fresh_token = []() -> runtime::Task<Result<std::string>> { co_return std::string("tok"); };
  ops.sign_out = [log] { ++log->sign_outs; };
  ops.set_signal_token = [log](std::optional<std::string> t) {
    std::lock_guard lk(log->m);
    log->tokens.push_back(std::move(t));
  };
  return ops;
}

TEST(SignInTask, ASignOutDuringTheBrowserStepLeavesNothingBehind) {
  runtime::Runtime rt(2);
  auto log = std::make_shared<OpsLog>();
  std::promise<void> open;
  set_account_ops_for_tests(double_ops(log, open.get_future().share()));
  auto state = std::make_shared<Guarded<SignInState>>();
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(state->m);
    // The generation ties the task to this sign-in attempt; the task gets it by value and can tell
    // later that the state has moved on.
    gen = *begin_account_task(state->value);
  }
  auto h = rt.spawn(sign_in_task(state, {}, gen));
  {
    std::lock_guard lk(state->m);
    // The gate is still closed, so the login cannot have returned yet, however far the task has
    // got. Its success therefore arrives after the sign-out and has to be undone.
    clear_signed_in(state->value);  // the user signs out while the browser page is open
  }
  open.set_value();
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  set_account_ops_for_tests(std::nullopt);
  std::lock_guard lk(state->m);
  EXPECT_FALSE(state->value.in_flight);
  EXPECT_FALSE(state->value.account_line);
  EXPECT_EQ(log->sign_outs.load(), 1) << "the stored sign-in is removed again";
  // The size is asserted before indexing. Two entries in this order mean the token was set first
  // and then withdrawn.
  ASSERT_EQ(log->tokens.size(), 2u);
  EXPECT_EQ(log->tokens[0], "tok");
  EXPECT_EQ(log->tokens[1], std::nullopt) << "and the signalling token cleared";
}

TEST(SignInTask, TwoFactorSetUpSignsInAndNotesTheStatus) {
  // The notice below is compared as English text, so the language is fixed first.
  resolve_ui_language("en");
  runtime::Runtime rt(2);
  auto log = std::make_shared<OpsLog>();
  std::promise<void> open;
  // The gate is opened in advance, so the two-factor step does not wait.
  open.set_value();
  set_account_ops_for_tests(double_ops(log, open.get_future().share()));
  auto state = std::make_shared<Guarded<SignInState>>();
  std::uint64_t gen = *begin_account_task(state->value);
  run(rt, two_factor_task(state, {}, gen));
  set_account_ops_for_tests(std::nullopt);
  EXPECT_EQ(state->value.account_line, "Ada");
  EXPECT_EQ(state->value.notice, "Two-factor setup was cancelled — nothing changed.");
  EXPECT_EQ(log->sign_outs.load(), 0);
  // A single token entry means it was set and not cleared again: a cancelled set-up keeps the
  // sign-in.
  ASSERT_EQ(log->tokens.size(), 1u);
}

// ---- Account poll ----

TEST(AccountPollTask, PassesEveryFifteenSecondsOnTheInjectedClock) {
  runtime::Runtime rt(2);
  auto sign_in = std::make_shared<Guarded<SignInState>>();
  auto fetch = std::make_shared<Guarded<ProfileKeyFetch>>();
  const SteadyClock::time_point t0{};
  std::atomic<SteadyClock::rep> now{0};
  // Starts at -1, which matches no deadline the test waits for, so a match proves that the task
  // really went to sleep.
  std::atomic<SteadyClock::rep> parked{-1};
  std::atomic<int> passes{0};
  // Time moves only when the test sets `now`; a sleep records where it parked.
  struct StepClock final : runtime::TaskClock {
    std::atomic<SteadyClock::rep>& ticks;
    std::atomic<SteadyClock::rep>& parked_at;
    StepClock(std::atomic<SteadyClock::rep>& n, std::atomic<SteadyClock::rep>& p) : ticks(n), parked_at(p) {}
    TimePoint now() const override { return TimePoint(SteadyClock::duration(ticks.load())); }
    // Publishes the deadline before waiting, then rereads the hand-set time every real
    // millisecond. A deadline already past returns without a wait, which is what lets missed
    // passes follow one another.
    runtime::Task<void> sleep_until(TimePoint t) override {
      parked_at = t.time_since_epoch().count();
      while (now() < t) co_await runtime::sleep(std::chrono::milliseconds(1));
    }
  };
  PollDeps d;
  d.clock = std::make_shared<StepClock>(now, parked);
  d.restore = [&]() -> PollOutcome {
    ++passes;
    return std::monostate{};
  };
  d.sealed = [] { return false; };
  auto h = rt.spawn(account_poll_task(sign_in, fetch, {}, d));
  auto parked_at = [&](int secs) {
    // Seeing the next deadline also means that the passes before it have ended, so the counter can
    // be read right after.
    return eventually([&] { return parked.load() == (t0 + std::chrono::seconds(secs)).time_since_epoch().count(); });
  };
  ASSERT_TRUE(parked_at(15));
  EXPECT_EQ(passes.load(), 1) << "the first pass runs at once";
  now = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(14)).count();
  ASSERT_TRUE(parked_at(15));
  EXPECT_EQ(passes.load(), 1);
  now = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(15)).count();
  ASSERT_TRUE(parked_at(30));
  EXPECT_EQ(passes.load(), 2);
  // The window slept through three periods: the missed passes run at once.
  now = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(61)).count();
  ASSERT_TRUE(parked_at(75));
  // At 61 s the deadlines 30, 45 and 60 have passed: three more passes on top of the two make
  // five, and the next sleep is until 75. Deadlines advance from the previous one, not from the
  // time of waking, which would give 76.
  EXPECT_EQ(passes.load(), 5);
  // The clock stays at 61 s, so the task would stay parked at 75; it is aborted instead of
  // awaited.
  h.abort();
}

// ---- Profile key, sealing and reset against a temporary profile ----

class TempProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KAVRI_CONFIG_ROOT", root.c_str(), 1);
    // The root and the user are set before the state folder is asked for, so that `dir` lies
    // inside the temporary folder.
    core::set_current_user("user-1");
    dir = core::user_state_dir().value();
  }
  void TearDown() override {
    // Key, user and token are process-wide and would otherwise leak into the next test.
    core::clear_profile_key();
    core::set_current_user(std::nullopt);
    auth::clear_access_token_cache();
    ::unsetenv("KAVRI_CONFIG_ROOT");
  }
  test::TempDir tmp{"account-test"};
  // Initialised from `tmp`, so it must stay declared after it.
  fs::path root = tmp.path;
  fs::path dir;
};

// 64 hex digits make a 32-byte key; the upper-case half checks that both cases decode.
const std::string kKeyHex = std::string(32, '4') + std::string(32, 'B');

TEST_F(TempProfile, KeyServiceRepliesBecomeFetchStates) {
  runtime::Runtime rt(2);
  test::TagService svc(rt);
  svc.add_account("tok-1", "user-1");
  auth::cache_access_token("tok-1", auth::now_seconds() + 3600);
  const std::string url = "ws://" + svc.origin().substr(7) + "/ws";
  using F = ProfileKeyFetch;
  // Replies of the double's GET /tag/profile-key, as the client expects them; the bearer token is
  // checked by the double (an unknown one answers 401).
  enum class Setup { Outage, UnknownToken, NoKey, Body };
  struct Case {
    Setup setup;
    // 62 digits decode to 31 bytes and fail on length, 63 fail as an odd count, and a full
    // 64-digit key still fails without `gen`.
    std::string body;
    std::size_t want_index;
    // Compared only when the state holds Failed; the outage ends in a different state, index 3.
    std::string message;
  } cases[] = {
      {Setup::Outage, "", 3, ""},
      {Setup::UnknownToken, "", 4, "not signed in (or the token could not be refreshed)"},
      {Setup::NoKey, "", 4, "not found"},
      {Setup::Body, R"({"key":")" + std::string(62, 'a') + R"(","gen":3})", 4, "bad profile key length (31)"},
      {Setup::Body, R"({"key":")" + std::string(63, 'a') + R"(","gen":3})", 4, "bad profile key encoding: odd number of digits"},
      {Setup::Body, R"({"key":")" + kKeyHex + R"("})", 4, "bad response: missing field `gen`"},
  };
  for (const auto& c : cases) {
    svc.set_outage(c.setup == Setup::Outage);
    auth::cache_access_token(c.setup == Setup::UnknownToken ? "tok-unknown" : "tok-1", auth::now_seconds() + 3600);
    // The loop does not take a body back, so the NoKey case has to stand before the first case
    // that sets one.
    if (c.setup == Setup::Body) svc.set_profile_key_body("tok-1", c.body);
    auto fetch = std::make_shared<Guarded<F>>();
    fetch->value.state = F::Running{};
    run(rt, profile_key_task(url, fetch, {}));
    EXPECT_EQ(fetch->value.state.index(), c.want_index) << c.body;
    if (auto* f = std::get_if<F::Failed>(&fetch->value.state)) {
      EXPECT_EQ(f->message, c.message);
    }
    EXPECT_FALSE(core::active_profile_key());
  }
  svc.set_outage(false);
  auth::cache_access_token("tok-1", auth::now_seconds() + 3600);
  EXPECT_FALSE(fs::exists(dir / ".sealed")) << "failures before the sealing job write nothing";

  // An untrusted address from the settings or the files never sees the token.
  const auto seen_before = svc.requests().size();
  auto fetch = std::make_shared<Guarded<F>>();
  run(rt, profile_key_task("wss://evil.example/ws", fetch, {}));
  ASSERT_TRUE(std::holds_alternative<F::Failed>(fetch->value.state));
  EXPECT_EQ(svc.requests().size(), seen_before);

  // A good key: unlocked, marker and meta name the address, plaintext files sealed.
  spit(dir / "gui_settings.json", R"({"theme":"dark"})");
  // The name ends in .kvp but the content is plaintext: sealing has to go by the content, not the
  // extension.
  spit(dir / "diagnostics" / "ledger-1.kvp", "rows");
  spit(dir / "tag_pins.json", "ab");  // shorter than the magic: read and resealed too
  // The extra `note` field must be ignored, and generation 3 must come out in Done.
  svc.set_profile_key_body("tok-1", R"({"key":")" + kKeyHex + R"(","gen":3,"note":"x"})");
  run(rt, profile_key_task(url, fetch, {}));
  ASSERT_TRUE(std::holds_alternative<F::Done>(fetch->value.state));
  EXPECT_EQ(std::get<F::Done>(fetch->value.state).gen, 3u);
  ASSERT_TRUE(core::active_profile_key());
  EXPECT_EQ(core::read_seal_signal(), url);
  EXPECT_NE(slurp(dir / "profile.meta.json").find(url), std::string::npos);
  for (const char* f : {"gui_settings.json", "diagnostics/ledger-1.kvp", "tag_pins.json"}) {
    EXPECT_TRUE(slurp(dir / f).starts_with("KVP1")) << f;
  }
  auto back = core::read_profile_file(dir / "gui_settings.json");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, R"({"theme":"dark"})");
}

TEST_F(TempProfile, AnInterruptedSealIsFinishedByTheNextRunAndARerunRewritesNothing) {
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  // The job stopped after the marker: the profile reads as sealed and locked, files plaintext.
  core::unlock_profile("user-1", key, 2);
  ASSERT_TRUE(core::write_seal_marker(2, std::string("ws://127.0.0.1:1/ws")));
  // Only the marker is left now. It alone makes the profile count as sealed, and without a key
  // reads fail instead of handing out the plaintext.
  core::clear_profile_key();
  spit(dir / "chat_prefs.json", R"({"muted":[]})");
  EXPECT_TRUE(core::profile_is_sealed());
  EXPECT_FALSE(core::read_profile_file(dir / "chat_prefs.json")) << "locked until the key is fetched again";

  SealInputs in{"user-1", "ws://127.0.0.1:1/ws", key, 2};
  ASSERT_TRUE(seal_profile_task(in));
  EXPECT_TRUE(slurp(dir / "chat_prefs.json").starts_with("KVP1"));
  const std::string sealed = slurp(dir / "chat_prefs.json");
  ASSERT_TRUE(seal_profile_task(in));
  EXPECT_EQ(slurp(dir / "chat_prefs.json"), sealed) << "a sealed file is not rewritten";

  // A key for an account that is no longer current derives nothing.
  core::clear_profile_key();
  // Only the user differs from the run that succeeded, since user-1 is still the current one.
  SealInputs other{"user-2", "ws://127.0.0.1:1/ws", key, 2};
  auto r = seal_profile_task(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "could not derive the profile key (device salt)");
}

TEST_F(TempProfile, ResealHoldsTheWritersLockSoNoSaveIsLost) {
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  core::unlock_profile("user-1", key, 1);
  ASSERT_TRUE(core::active_profile_key());
  const fs::path p = dir / "gui_settings.json";
  // Writers and the reseal race on one file; the last write must always win.
  for (int round = 0; round < 50; ++round) {
    // Each round starts from plaintext again, so the reseal has something to convert.
    spit(p, "plain-" + std::to_string(round));
    std::thread w([&] { ASSERT_TRUE(core::write_profile_file(p, "saved-" + std::to_string(round))); });
    auto r = core::reseal_profile_file(p);
    w.join();
    // The other outcomes depend on which thread came first, so only a failed write is ruled out.
    EXPECT_NE(r.kind, core::ResealOutcome::Kind::WriteFailed);
    // Whatever the order, the file holds the writer's save or, when the reseal came last, the
    // writer's save resealed: never the plaintext from before the save.
    auto now = core::read_profile_file(p);
    ASSERT_TRUE(now && *now);
    // In round 7, a reseal that read "plain-7" before the save and wrote it afterwards would bring
    // "plain-7" back here.
    EXPECT_EQ(**now, "saved-" + std::to_string(round));
  }
}

TEST_F(TempProfile, ResetRemovesInOrderAndStopsAtTheFirstRealFailure) {
  for (const char* f : {"gui_settings.json", "s3_profiles.json", "chat_prefs.json", "device_salt", "secrets.lock"})
    spit(dir / f, "x");
  // A folder where a file is expected (tests run as root, so no permission trick).
  spit(dir / "tag_pins.json" / "inside", "x");
  // Removal reaches the two settings files first, then fails on tag_pins.json, a folder that is
  // not empty, and leaves chat_prefs.json alone.
  auto r = remove_profile_files(dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("remove " + (dir / "tag_pins.json").string() + ": ")) << r.error().message;
  EXPECT_FALSE(fs::exists(dir / "gui_settings.json"));
  EXPECT_FALSE(fs::exists(dir / "s3_profiles.json"));
  EXPECT_TRUE(fs::exists(dir / "chat_prefs.json")) << "files after the failing one stay";

  fs::remove_all(dir / "tag_pins.json");
  spit(dir / "s3_multipart" / "j1", "x");
  spit(dir / "diagnostics" / "ledger-1.kvp", "x");
  for (const char* f : {"a.tmp", "b.kvtmp", "tmp", "c.tmpx", ".sealed", "profile.meta.json", "secrets.json.enc"})
    spit(dir / f, "x");
  // The files removed by the first attempt are absent now, and that must not count as a failure: a
  // reset can simply be repeated.
  ASSERT_TRUE(remove_profile_files(dir));
  for (const char* gone : {"chat_prefs.json", "s3_multipart", "diagnostics", "a.tmp", "b.kvtmp", ".sealed",
                           "profile.meta.json", "secrets.json.enc"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  // Temporary files are matched by their exact extension, so "tmp" and "c.tmpx" stay. The device
  // salt and the lock file survive a reset as well.
  for (const char* kept : {"tmp", "c.tmpx", "device_salt", "secrets.lock"}) EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  // An empty folder resets without complaint.
  EXPECT_TRUE(remove_profile_files(dir));
}

}  // namespace
}  // namespace kavri::gui
