// The confirmation handler: the decision table over every level and the enforce flag, the
// prompt with its flags and role text, the 300-second wait on an injected clock, an abandoned
// prompt, auto-accept through the real pins file in a temporary profile, a locked or damaged
// pins file, and the engine's gate calling the registered handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/tag/pins.hpp>
#include <kavri/test/temp_dir.hpp>

#include "sas/sas_handler.hpp"
#include "sas/sas_prompt.hpp"
#include "sas/sas_window.hpp"

using namespace kavri;
using namespace kavri::gui;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

using test::slurp;

// A monotonic clock the test moves: sleepers wake when it passes their deadline.
class ManualClock {
 public:
  // The channel stands in for a timer: the coroutine parks on `rx` until advance() sends. The lock
  // covers only the bookkeeping and is released before `co_await`, since advance() needs the same
  // mutex to wake the sleeper.
  runtime::Task<void> sleep(runtime::Duration d) {
    auto [tx, rx] = runtime::oneshot<bool>();
    {
      std::lock_guard lk(m_);
      requested_.push_back(d);
      sleepers_.push_back({now_ + d, std::move(tx)});
    }
    (void)co_await rx.recv();
  }
  // Moves the time and wakes the sleepers that are due, the deadline itself included: a 300 s
  // sleep begun at 0 stays parked at 299 and wakes at 300.
  void advance(runtime::Duration d) {
    std::lock_guard lk(m_);
    now_ += d;
    for (auto& s : sleepers_)
      if (s.tx && s.due <= now_) {
        (void)s.tx->send(true);
        // An emptied sender marks the sleeper as woken, so a later advance() does not send to it
        // twice. The entry itself stays in the list.
        s.tx.reset();
      }
  }
  // Counts the sleeps ever begun, woken ones included, because entries are not removed. A test
  // uses it to learn that the code under test has reached its wait.
  std::size_t sleepers() {
    std::lock_guard lk(m_);
    return sleepers_.size();
  }
  std::vector<runtime::Duration> requested() {
    std::lock_guard lk(m_);
    return requested_;
  }

 private:
  struct Sleeper {
    // A point on this clock's own time line, which starts at 0, not a length of time.
    runtime::Duration due;
    std::optional<runtime::OneShotSender<bool>> tx;
  };
  // Guards the three members below: sleep() runs on the runtime's threads while the test calls the
  // other methods from its own.
  std::mutex m_;
  runtime::Duration now_{0};
  std::vector<Sleeper> sleepers_;
  std::vector<runtime::Duration> requested_;
};

// Waits for a condition that the code under test makes true on its own threads. The bound
// only keeps a broken build from hanging; the verdict never depends on it.
template <class F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + 60s;
  // The condition runs on the test's thread, again and again, so it must take whatever lock its
  // data needs and must not change anything.
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A request whose defaults are the receiving role and a peer that does not ask for verification. A
// `key` of nullopt is a peer that sent no identity key.
agent::SasRequest request(std::optional<std::string> key, std::uint8_t role = 1, bool peer_asked = false) {
  agent::SasRequest r;
  r.sas = "04711032";
  r.peer_fingerprint = "AA:BB";
  r.transfer_code = "t#alice:bob";
  r.peer_identity = std::move(key);
  r.role = role;
  r.relayed = 1;
  r.peer_requires_verification = peer_asked ? 1 : 0;
  return r;
}

// Runs the handler's coroutine on a real runtime while the test's thread plays the window:
// confirm() starts the question, queued() and front() look at the prompt, answer() replies, and
// the handle's wait() gives the verdict. The level, the enforce flag, the user and the registered
// handler are process-wide, so they are set or cleared around each test.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KAVRI_CONFIG_ROOT", root_.c_str(), 1);
    ::unsetenv("KAVRI_TAG_PINS_PATH");
    core::set_current_user("user-1");
    // Asked for only after the config root is set and the override is gone, so that the path lies
    // in the temporary profile.
    pins_path_ = tag::tag_pins_path().value();
    agent::set_security_level(1);
    agent::set_enforce_verification(false);
    deps_.peer = std::make_shared<PeerIdentitySlot>();
    deps_.prompts = std::make_shared<SasPromptQueue>();
    // Time stands still unless a test calls advance(), so a prompt that nobody answers waits
    // forever instead of timing out.
    deps_.sleep = [this](runtime::Duration d) { return clock_.sleep(d); };
  }
  void TearDown() override {
    // The registered handler can reach this fixture through the `this` captured in `deps_.sleep`,
    // so it must not stay registered once the fixture is gone.
    agent::set_sas_confirm_handler({});
    core::set_current_user(std::nullopt);
  }

  // Call it before confirm(), whose coroutine runs on other threads. Without it the peer has no
  // tag, and no pin can be looked up.
  void peer(std::string tag) { deps_.peer->value = PeerIdentity{std::move(tag), "offer-1", false}; }
  // Writes a whole new pins file with this single entry, so earlier pins are lost. `when` serves
  // as both of the pin's times.
  void pin(std::string key, bool verified, std::uint64_t when = 1000) {
    tag::PinFile f;
    f.pins["alice"] = tag::Pin{std::move(key), verified, when, when};
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(tag::save_tag_pins(f));
  }
  runtime::JoinHandle<bool> confirm(agent::SasRequest req) {
    return rt_.spawn(confirm_with_user(deps_, std::move(req)));
  }
  std::size_t queued() {
    std::lock_guard lk(deps_.prompts->m);
    return deps_.prompts->prompts.size();
  }
  // The queue must not be empty, so wait for queued() first.
  SasPromptView front() {
    std::lock_guard lk(deps_.prompts->m);
    return view_of(deps_.prompts->prompts.front());
  }
  // Waits for the prompt, then answers it as the window does.
  void answer(SasAnswer a) {
    ASSERT_TRUE(eventually([&] { return queued() > 0; }));
    SasWindowHooks hooks;
    // `mark_verified` stays empty, which selects the real pins file: a Yes that is due to pin
    // writes into the temporary profile.
    hooks.executor = rt_.executor();
    answer_front_prompt(*deps_.prompts, a, hooks);
  }

  test::TempDir tmp_{"sas-handler"};
  fs::path root_ = tmp_.path;
  fs::path pins_path_;
  ManualClock clock_;
  SasHandlerDeps deps_;
  // Declared last and so destroyed first, while the clock, the queue and the folder that its tasks
  // use still exist.
  runtime::Runtime rt_{2, 2};
};

}  // namespace

// The enforce flag asks at any level. Without it, level 0 ignores the peer's wish, level 1 follows
// it, and level 2 asks regardless; the unknown level 7 behaves like 2, the strict side.
TEST(SasRules, MustAskByLevelAndEnforceFlag) {
  struct Row {
    bool enforce;
    std::uint8_t level;
    bool peer_asked;
    bool ask;
  } rows[] = {
      {false, 0, false, false}, {false, 0, true, false}, {false, 1, false, false}, {false, 1, true, true},
      {false, 2, false, true},  {false, 2, true, true},  {false, 7, false, true},  {true, 0, false, true},
      {true, 1, false, true},   {true, 2, false, true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(sas_must_ask(r.enforce, r.level, r.peer_asked), r.ask)
        << "enforce " << r.enforce << " level " << int(r.level) << " peer asked " << r.peer_asked;
}

TEST(SasRules, DecisionTable) {
  using K = PinLookup::Kind;
  const std::optional<std::string> none, key = "KEY-A";
  PinLookup nopin{K::NotPinned, {}};
  PinLookup verified{K::Pinned, {"KEY-A", true, 1, 1}};
  PinLookup unverified{K::Pinned, {"KEY-A", false, 1, 1}};
  PinLookup other{K::Pinned, {"KEY-B", true, 1, 1}};
  PinLookup locked{K::Unavailable, {}};
  PinLookup damaged{K::Damaged, {}};
  struct Row {
    const char* name;
    bool tag;
    std::optional<std::string> key;
    PinLookup pin;
    bool must_ask;
    // The flags in order: accept without asking, first contact, key changed, key missing; then the
    // state of the pins. An empty `{}` means ask, but without a warning.
    SasDecision want;
  } rows[] = {
      {"no tag", false, key, verified, false, {}},
      {"no key, no pin", true, none, nopin, false, {}},
      {"no key, verified pin", true, none, verified, false, {false, false, false, true}},
      {"no key, unverified pin", true, none, unverified, false, {}},
      {"key, no pin", true, key, nopin, false, {false, true, false, false}},
      {"key, other pinned", true, key, other, false, {false, false, true, false}},
      {"key, same unverified", true, key, unverified, false, {false, true, false, false}},
      {"key, same verified, must ask", true, key, verified, true, {}},
      {"key, same verified, no need", true, key, verified, false, {true, false, false, false}},
      // Pins that cannot be read never look like a first contact.
      {"key, pins locked", true, key, locked, false, {false, false, false, false, PinsState::Unavailable}},
      {"no key, pins locked", true, none, locked, false, {false, false, false, false, PinsState::Unavailable}},
      {"key, pins damaged", true, key, damaged, false, {false, false, false, false, PinsState::Damaged}},
  };
  for (const auto& r : rows) EXPECT_EQ(decide_sas(r.tag, r.key, r.pin, r.must_ask), r.want) << r.name;
  // Keys compare byte for byte.
  PinLookup upper{K::Pinned, {"key-a", true, 1, 1}};
  EXPECT_TRUE(decide_sas(true, key, upper, false).key_changed);
}

TEST(SasRules, RoleTextAndPinOnConfirm) {
  EXPECT_EQ(sas_role_text(0), "sending");
  EXPECT_EQ(sas_role_text(1), "receiving");
  EXPECT_EQ(sas_role_text(9), "receiving");
  SasPromptView p;
  p.peer_tag = "alice";
  p.identity_key = "K";
  // A tag and a key alone are not enough: a Yes that only the level called for leaves the pins as
  // they are.
  EXPECT_FALSE(pins_on_confirm(p));
  p.first_contact = true;
  EXPECT_TRUE(pins_on_confirm(p));
  p.first_contact = false;
  p.key_changed = true;
  EXPECT_TRUE(pins_on_confirm(p));
  p.identity_key.reset();
  EXPECT_FALSE(pins_on_confirm(p));
  // The key is put back so that the missing tag alone explains the next refusal to pin.
  p.identity_key = "K";
  p.peer_tag.reset();
  EXPECT_FALSE(pins_on_confirm(p));
  SasPromptView missing;
  missing.peer_tag = "alice";
  missing.key_missing = true;
  EXPECT_FALSE(pins_on_confirm(missing));
  SasPromptView unavailable;
  unavailable.peer_tag = "alice";
  unavailable.identity_key = "K";
  unavailable.pins = PinsState::Unavailable;
  // With unreadable pins a Yes lets the transfer go on but pins nothing.
  EXPECT_FALSE(pins_on_confirm(unavailable));
}

TEST_F(Handler, VerifiedPinnedKeyIsAcceptedAtOnceUnderSimpleAndStandard) {
  for (std::uint8_t level : {0, 1}) {
    agent::set_security_level(level);
    // The tag is given as "Alice" and the pin is stored under "alice", so the lookup has to match
    // across case.
    peer("Alice");
    pin("KEY-A", true, 1000);
    auto r = confirm(request("KEY-A"));
    // Nobody answers here and the clock stands still, so this returns only if no question was
    // asked.
    auto v = r.wait();
    ASSERT_TRUE(v);
    EXPECT_TRUE(*v) << int(level);
    EXPECT_EQ(queued(), 0u);
    auto pinned = tag::load_tag_pins().value().file.pins.at("alice");
    // The time of the last check moves on from 1000, while the first sighting keeps its value.
    EXPECT_GT(pinned.last_verified, 1000u);
    EXPECT_EQ(pinned.first_seen, 1000u);
    EXPECT_TRUE(deps_.peer->value->verified);
  }
}

TEST_F(Handler, LevelAndEnforceFlagAreReadForEveryConfirmation) {
  struct Row {
    std::uint8_t level;
    bool enforce;
    bool peer_asked;
    bool prompt;
  } rows[] = {
      {1, false, true, true}, {2, false, false, true}, {0, true, false, true}, {1, true, false, true},
      {0, false, true, false},
  };
  peer("alice");
  // The pinned key is the one offered and is verified, so the level and the flags alone decide
  // whether a prompt appears.
  pin("KEY-A", true);
  for (const auto& row : rows) {
    agent::set_security_level(row.level);
    agent::set_enforce_verification(row.enforce);
    auto r = confirm(request("KEY-A", 1, row.peer_asked));
    if (!row.prompt) {
      EXPECT_TRUE(r.wait().value());
      EXPECT_EQ(queued(), 0u);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));
    auto p = front();
    EXPECT_FALSE(p.first_contact || p.key_changed || p.key_missing) << int(row.level);
    EXPECT_EQ(p.pins, PinsState::Read);
    answer(SasAnswer::Yes);
    EXPECT_TRUE(r.wait().value());
  }
}

TEST_F(Handler, PromptsCarryTheFlagsOfThePin) {
  peer("alice");
  struct Row {
    const char* name;
    std::optional<std::string> pinned;
    bool verified;
    std::optional<std::string> key;
    bool first, changed, missing;
  } rows[] = {
      {"first contact", std::nullopt, false, "KEY-A", true, false, false},
      {"changed key", "KEY-B", true, "KEY-A", false, true, false},
      {"missing key, verified pin", "KEY-B", true, std::nullopt, false, false, true},
      {"missing key, unverified pin", "KEY-B", false, std::nullopt, false, false, false},
  };
  // The pin's flags do not depend on the level: even Simple asks in these four cases, as none of
  // them has a matching verified key.
  for (std::uint8_t level : {0, 1, 2}) {
    agent::set_security_level(level);
    for (const auto& row : rows) {
      std::error_code ec;
      // Each row starts without a pins file, which counts as readable and empty, hence the first
      // contact. The error code absorbs the case where there is none to remove.
      fs::remove(pins_path_, ec);
      if (row.pinned) pin(*row.pinned, row.verified);
      auto r = confirm(request(row.key, level == 0 ? 0 : 1));
      ASSERT_TRUE(eventually([&] { return queued() == 1; })) << row.name;
      auto p = front();
      EXPECT_EQ(p.first_contact, row.first) << row.name;
      EXPECT_EQ(p.key_changed, row.changed) << row.name;
      EXPECT_EQ(p.key_missing, row.missing) << row.name;
      EXPECT_EQ(p.peer_tag, "alice");
      EXPECT_EQ(p.identity_key, row.key);
      EXPECT_EQ(p.code, "04711032");
      EXPECT_TRUE(p.relayed);
      EXPECT_EQ(p.role, level == 0 ? "sending" : "receiving");
      answer(SasAnswer::No);
      EXPECT_FALSE(r.wait().value());
    }
  }
}

TEST_F(Handler, APeerWithoutATagIsAskedWithoutFlags) {
  agent::set_security_level(0);
  // The same verified key would be accepted at once at this level if the peer had a tag to look it
  // up by.
  pin("KEY-A", true);
  auto r = confirm(request("KEY-A", 0));
  ASSERT_TRUE(eventually([&] { return queued() == 1; }));
  auto p = front();
  EXPECT_FALSE(p.peer_tag);
  EXPECT_FALSE(p.first_contact || p.key_changed || p.key_missing);
  EXPECT_EQ(p.role, "sending");
  answer(SasAnswer::Yes);
  EXPECT_TRUE(r.wait().value());
}

TEST_F(Handler, NoAnswerWithinThreeHundredSecondsRefuses) {
  auto r = confirm(request(std::nullopt));
  // Waits for the sleep, not just for the prompt: if the clock moved before the sleep began, the
  // deadline would move with it.
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(clock_.requested(), std::vector<runtime::Duration>{std::chrono::seconds(300)});
  EXPECT_EQ(queued(), 1u);
  clock_.advance(299s);
  // No race here: the deadline is 300 and the clock shows 299, so nothing has been woken.
  EXPECT_FALSE(r.is_finished());
  clock_.advance(1s);
  EXPECT_FALSE(r.wait().value());
  // The prompt stays until the window finds its waiter gone, then it is dropped unanswered.
  EXPECT_EQ(queued(), 1u);
  EXPECT_FALSE(prune_and_peek(*deps_.prompts));
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Handler, ADroppedPromptRefuses) {
  auto r = confirm(request(std::nullopt));
  ASSERT_TRUE(eventually([&] { return queued() == 1; }));
  {
    std::lock_guard lk(deps_.prompts->m);
    deps_.prompts->prompts.clear();  // the session was stopped
  }
  // The clock has not moved, so this refusal comes from the destroyed prompt and not from the
  // timeout.
  EXPECT_FALSE(r.wait().value());
}

TEST_F(Handler, ACancelledTransferLeavesAPromptTheWindowDrops) {
  auto r = confirm(request(std::nullopt));
  ASSERT_TRUE(eventually([&] { return queued() == 1; }));
  // The wait that follows lets the task end first; otherwise the prompt could still have a live
  // waiter when the queue is pruned.
  r.abort();
  (void)r.wait();
  EXPECT_FALSE(prune_and_peek(*deps_.prompts));
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Handler, LockedPinsAreNeitherAFirstContactNorAccepted) {
  // With readable pins, Simple would accept this verified key without a prompt, so the prompt
  // below is due to the lock alone.
  agent::set_security_level(0);
  peer("alice");
  pin("KEY-A", true);
  const std::string before = slurp(pins_path_);
  std::ofstream(pins_path_.parent_path() / ".sealed") << R"({"gen":1,"v":1})";
  auto r = confirm(request("KEY-A"));
  ASSERT_TRUE(eventually([&] { return queued() == 1; }));
  auto p = front();
  EXPECT_EQ(p.pins, PinsState::Unavailable);
  EXPECT_FALSE(p.first_contact || p.key_changed || p.key_missing);
  answer(SasAnswer::Yes);
  EXPECT_TRUE(r.wait().value());
  EXPECT_EQ(slurp(pins_path_), before);  // nothing pinned
}

TEST_F(Handler, ADamagedPinsFileIsKeptAsideWhenTheKeyIsConfirmed) {
  agent::set_security_level(0);
  peer("alice");
  // Well-formed JSON whose entry has nothing but a key; the loader is expected to call that
  // damaged, not to take KEY-B as a pin.
  const std::string damaged = R"({"version":1,"pins":{"alice":{"pubkey":"KEY-B"}}})";
  std::ofstream(pins_path_) << damaged;
  auto r = confirm(request("KEY-A"));
  ASSERT_TRUE(eventually([&] { return queued() == 1; }));
  EXPECT_EQ(front().pins, PinsState::Damaged);
  EXPECT_FALSE(front().first_contact);
  answer(SasAnswer::Yes);
  // The reply is sent after the pin is written, so the file can be read right after this without
  // polling.
  EXPECT_TRUE(r.wait().value());
  auto now = tag::load_tag_pins().value();
  EXPECT_FALSE(now.damaged);
  EXPECT_EQ(now.file.pins.at("alice").pubkey, "KEY-A");
  int kept = 0;
  for (const auto& e : fs::directory_iterator(pins_path_.parent_path()))
    if (e.path().filename().string().starts_with("tag_pins.json.damaged-")) {
      ++kept;
      EXPECT_EQ(slurp(e.path()), damaged);
    }
  EXPECT_EQ(kept, 1);
}

TEST_F(Handler, TheGateAsksTheRegisteredHandlerOnce) {
  // The gate remembers confirmed codes for the whole process, so a Yes left from elsewhere could
  // otherwise answer the first question.
  agent::clear_confirmed_sas_for_tests();
  agent::set_security_level(0);
  agent::set_sas_confirm_handler(make_sas_confirm_handler(deps_));
  // A tag transfer is always asked, even at Simple.
  auto r = rt_.spawn(agent::confirm_sas(request(std::nullopt)));
  answer(SasAnswer::Yes);
  EXPECT_TRUE(r.wait().value());
  // The same code, role and peer certificate pass without a second question.
  auto again = rt_.spawn(agent::confirm_sas(request(std::nullopt)));
  // No answer is given, so a second question would leave this waiting.
  EXPECT_TRUE(again.wait().value());
  EXPECT_EQ(queued(), 0u);
  // A refusal is not remembered: the next session asks again.
  auto other = request(std::nullopt);
  // Only the certificate differs, which is enough to put the request outside the remembered Yes.
  other.peer_fingerprint = "CC:DD";
  auto refused = rt_.spawn(agent::confirm_sas(other));
  answer(SasAnswer::No);
  EXPECT_FALSE(refused.wait().value());
  auto asked = rt_.spawn(agent::confirm_sas(other));
  // answer() fails if no prompt turns up, so this also proves that the question was asked again.
  answer(SasAnswer::No);
  EXPECT_FALSE(asked.wait().value());
}
