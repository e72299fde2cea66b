// Keychain calls: deadline parsing, texts, and the per-service gate driven by operations
// that block on a latch (the real Secret Service is exercised in keychain_service_test).
#include <kavri/core/keychain.hpp>
#include <kavri/core/token_store.hpp>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace kavri::core {
namespace {

using namespace std::chrono_literals;

// A short deadline keeps the gate tests quick; it is read once, before any call.
const bool kDeadlineSet = [] {
  setenv("KAVRI_KEYCHAIN_TIMEOUT_MS", "300", 1);
  return true;
}();

// Opens when released; operations wait on it to stand in for a keychain that hangs.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard l(m);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
};

KeychainOp<KeychainRead> value_op(std::string v) {
  return [v]() -> KeychainRead { return std::optional<std::string>(v); };
}

KeychainOp<KeychainRead> hanging_op(std::shared_ptr<Latch> latch, std::shared_ptr<std::atomic<bool>> finished) {
  return [latch, finished]() -> KeychainRead {
    latch->wait();
    finished->store(true);
    return std::optional<std::string>("late");
  };
}

std::int64_t ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Calls the service until its gate is free again (bounded).
void wait_until_free(std::string_view service) {
  for (int i = 0; i < 200; ++i) {
    auto r = keychain_call<KeychainRead>(service, value_op("probe"));
    if (r) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "gate of " << service << " never became free";
}

TEST(KeychainTimeout, ParsesEnvironmentValue) {
  struct Case {
    const char* value;
    std::uint64_t want;
  };
  const Case cases[] = {
      {nullptr, 3000},        {"", 3000},      {"0", 3000},     {"-250", 3000},
      {" 250", 3000},         {"250 ", 3000},  {"250ms", 3000}, {"+", 3000},
      {"-", 3000},            {"+-1", 3000},   {"18446744073709551616", 3000},
      {"250", 250},           {"+250", 250},   {"0007", 7},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::keychain_timeout_from(c.value).count(), c.want) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(keychain_timeout().count(), 300u);
}

TEST(KeychainTimeout, Text) {
  KeychainTimeout t{3000ms + 999999ns, "kavri.auth", false};
  EXPECT_EQ(keychain_timeout_text(t), "the OS secret store (kavri.auth) did not answer within 3000 ms");
  t.elapsed = 0ns;
  t.earlier_call_pending = true;
  EXPECT_EQ(keychain_timeout_text(t),
            "the OS secret store (kavri.auth) did not answer within 0 ms (an earlier call is still waiting on it)");
  t.elapsed = std::chrono::nanoseconds(INT64_MAX);
  EXPECT_NE(keychain_timeout_text(t).find("within 9223372036854 ms"), std::string::npos);
}

TEST(KeychainTimeout, TokenStoreTexts) {
  const std::string op = keychain_op_error("read", "boom");
  EXPECT_EQ(op.substr(0, op.find('\n')), "keychain read: boom");
  EXPECT_NE(op.find("kavri will not fall back to writing tokens to disk in plaintext."), std::string::npos);
  const std::string to = token_timeout_error("write", KeychainTimeout{5ms, "kavri.auth", false});
  EXPECT_EQ(to,
            "keychain write: the OS secret store (kavri.auth) did not answer within 5 ms\n"
            "The OS keychain is waiting on a permission dialog nobody answered. On Linux this usually means the "
            "login keyring is locked, or no Secret Service (gnome-keyring, KWallet) is running on the session bus: "
            "unlock or start it, then try again. KAVRI_KEYCHAIN_TIMEOUT_MS raises the wait. kavri will not fall "
            "back to storing tokens on disk.");
}

TEST(KeychainEntry, RejectsUnusableNames) {
  EXPECT_TRUE(KeychainEntry::open("kavri.id", "ed25519-seed.alice").has_value());
  EXPECT_FALSE(KeychainEntry::open("", "a").has_value());
  EXPECT_FALSE(KeychainEntry::open("kavri.id", "").has_value());
  EXPECT_FALSE(KeychainEntry::open("kavri.id", "bad\xff").has_value());
  EXPECT_FALSE(KeychainEntry::open("kavri.id", std::string("a\0b", 3)).has_value());
}

TEST(KeychainCall, ReturnsResultUnchanged) {
  auto r = keychain_call<KeychainRead>("t.plain", value_op("v"));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, "v");

  auto absent = keychain_call<KeychainRead>("t.plain", [] { return KeychainRead(std::nullopt); });
  ASSERT_TRUE(absent && absent->has_value());
  EXPECT_FALSE(absent->value().has_value());

  auto failed = keychain_call<KeychainDone>("t.plain", []() -> KeychainDone { return fail("keychain write: x"); });
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().message, "keychain write: x");
}

TEST(KeychainCall, WorkerThreadNameAndStack) {
  struct Seen {
    std::string name;
    std::size_t stack = 0;
    bool other_thread = false;
  };
  auto look = [](std::string_view service) {
    const auto caller = std::this_thread::get_id();
    auto r = keychain_call<Seen>(service, [caller] {
      Seen s;
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      s.name = buf;
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &s.stack);
        pthread_attr_destroy(&attr);
      }
      s.other_thread = std::this_thread::get_id() != caller;
      return s;
    });
    EXPECT_TRUE(r.has_value());
    return r.value_or(Seen{});
  };
  const Seen auth = look("kavri.auth");  // too long for the full name: shortened, not failed
  EXPECT_EQ(auth.name, "kc-kavri.auth");
  EXPECT_TRUE(auth.other_thread);
  EXPECT_EQ(auth.stack, 1024u * 1024u);
  EXPECT_EQ(look("x").name, "kc-x");  // "kavri-keychain-" alone fills the 15 bytes
  EXPECT_EQ(look("a-very-long-service-name").name.size(), 15u);
}

TEST(KeychainCall, HungCallTimesOutThenGateFailsFastUntilItReturns) {
  auto latch = std::make_shared<Latch>();
  auto finished = std::make_shared<std::atomic<bool>>(false);

  const auto start = std::chrono::steady_clock::now();
  auto first = keychain_call<KeychainRead>("t.hang", hanging_op(latch, finished));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().service, "t.hang");
  EXPECT_FALSE(first.error().earlier_call_pending);
  EXPECT_GE(ms(first.error().elapsed), 300);
  EXPECT_GE(waited, 300ms);

  // Stuck: the next call fails at once, with the note, without running its operation.
  std::atomic<bool> ran{false};
  auto second = keychain_call<KeychainRead>("t.hang", [&ran]() -> KeychainRead {
    ran = true;
    return std::nullopt;
  });
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().earlier_call_pending);
  EXPECT_LT(ms(second.error().elapsed), 300);
  EXPECT_TRUE(keychain_timeout_text(second.error()).ends_with(" (an earlier call is still waiting on it)"));
  EXPECT_FALSE(ran.load());

  // Other services are not held up.
  auto other = keychain_call<KeychainRead>("t.other", value_op("ok"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->value().value(), "ok");

  // Once the hung access returns, its answer is dropped and the service works again.
  latch->release();
  wait_until_free("t.hang");
  EXPECT_TRUE(finished->load());
  auto after = keychain_call<KeychainRead>("t.hang", value_op("fresh"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->value().value(), "fresh");
}

TEST(KeychainCall, CallsOfOneServiceRunOneAfterTheOther) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto op = [&]() -> KeychainDone {
    if (inside.fetch_add(1) != 0) overlaps++;
    std::this_thread::sleep_for(30ms);
    inside.fetch_sub(1);
    return {};
  };
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = keychain_call<KeychainDone>("t.serial", op);
      return r.has_value() && r->has_value();
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(KeychainCall, WaiterGivesUpWithEarlierCallPendingWhenGateStaysBusy) {
  auto latch = std::make_shared<Latch>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto first = std::async(std::launch::async, [&] {
    return keychain_call<KeychainRead>("t.busy", [latch, finished, started]() -> KeychainRead {
      started->store(true);
      latch->wait();
      finished->store(true);
      return std::nullopt;
    });
  });
  for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started->load());
  // Waits on the busy gate; the first caller's deadline then marks it stuck and wakes nobody,
  // so this one fails either on its own deadline or on finding the gate stuck.
  auto second = keychain_call<KeychainRead>("t.busy", value_op("never"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().earlier_call_pending);
  auto r1 = first.get();
  ASSERT_FALSE(r1.has_value());
  EXPECT_FALSE(r1.error().earlier_call_pending);
  latch->release();
  wait_until_free("t.busy");
}

TEST(KeychainCall, OperationThatThrowsLeavesAClosedChannel) {
  auto r = keychain_call<KeychainRead>("t.throw", []() -> KeychainRead { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().earlier_call_pending);
  auto next = keychain_call<KeychainRead>("t.throw", value_op("fine"));
  ASSERT_TRUE(next.has_value());
}

TEST(KeychainCall, InteractiveModeRunsInlineWithoutDeadline) {
  const auto caller = std::this_thread::get_id();
  auto r = with_interactive_keychain([&] {
    return keychain_call<KeychainRead>("t.interactive", [caller]() -> KeychainRead {
      std::this_thread::sleep_for(450ms);  // longer than the deadline
      if (std::this_thread::get_id() != caller) return fail("ran on another thread");
      return std::optional<std::string>("answered");
    });
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(r->value().value(), "answered");

  // The mode ends with the scope, also when the work throws.
  EXPECT_THROW(with_interactive_keychain([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  auto hang = std::make_shared<Latch>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto outside = keychain_call<KeychainRead>("t.interactive", hanging_op(hang, done));
  EXPECT_FALSE(outside.has_value());
  hang->release();
  wait_until_free("t.interactive");
}

}  // namespace
}  // namespace kavri::core
