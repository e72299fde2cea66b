// The tag inbox against the test server: connect-time limits and the "tag" capability, the
// subscription, event forwarding, back-off with an injected clock and generation checks.
#include <gtest/gtest.h>

#include <mutex>

#include "kavri/signal/state.hpp"
#include "kavri/signal/tag_inbox.hpp"
#include "kavri/signal/testing.hpp"
#include "kavri/support/signal_server.hpp"

using namespace kavri;
using namespace kavri::signal;

namespace {

const std::string kTagLimits = R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["x","tag"]}})";

std::string tag_event(const std::string& id) {
  return R"({"type":"tagEvent","code":"","payload":{"kind":"message","id":")" + id + R"("}})";
}

// Runs a connect inside the runtime and keeps the connection in a slot (it is move-only).
struct Inbox {
  std::optional<TagInboxConn> conn;
};

runtime::Task<Result<void>> connect_into(Inbox* box, std::string url) {
  auto r = co_await tag_inbox_connect(std::move(url));
  if (!r) co_return fail(std::move(r.error()));
  box->conn.emplace(std::move(*r));
  co_return Result<void>{};
}

runtime::Task<Result<std::vector<TagEvent>>> take_events(Inbox* box, std::size_t n) {
  std::vector<TagEvent> out;
  while (out.size() < n) {
    auto e = co_await next_tag_event(*box->conn);
    if (!e) break;
    out.push_back(std::move(*e));
  }
  co_return out;
}

class TagInboxTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_server_state(); }
  void TearDown() override {
    signal::testing::reset();
    clear_server_state();
  }
  runtime::Runtime rt{2, 2};
};

// What a session posted and which back-off waits it asked for.
struct Recorder {
  std::mutex m;
  std::vector<TagInboxMessage> posts;
  std::vector<runtime::Duration> sleeps;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(7);
  std::size_t retire_after_sleeps = SIZE_MAX;  // raise the generation at this many waits
  bool ui_gone = false;
  std::size_t repaints = 0;

  std::size_t post_count() {
    std::lock_guard lk(m);
    return posts.size();
  }
};

runtime::Task<void> recorded_sleep(Recorder* r, runtime::Duration d) {
  {
    std::lock_guard lk(r->m);
    r->sleeps.push_back(d);
    if (r->sleeps.size() >= r->retire_after_sleeps) r->generation->fetch_add(1);
  }
  co_await runtime::sleep(std::chrono::milliseconds(1));
}

TagInboxInputs inputs_for(Recorder* r, std::string url) {
  TagInboxInputs in;
  in.url = std::move(url);
  in.current_generation = r->generation;
  in.generation = r->generation->load();
  in.post = [r](TagInboxMessage m) {
    std::lock_guard lk(r->m);
    if (r->ui_gone) return false;
    r->posts.push_back(std::move(m));
    return true;
  };
  in.repaint = [r] {
    std::lock_guard lk(r->m);
    ++r->repaints;
  };
  // Not a coroutine itself: the wait is a free coroutine taking its inputs as parameters.
  in.sleep = [r](runtime::Duration d) { return recorded_sleep(r, d); };
  return in;
}

template <class Pred>
bool eventually(Pred p, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

}  // namespace

TEST_F(TagInboxTest, SubscribesAndForwardsEvents) {
  support::SignalServerOptions o;
  o.on_connect = {kTagLimits};
  auto server = support::SignalServer::start(o).value();
  Inbox box;
  auto r = rt.spawn(connect_into(&box, server->url())).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(box.conn->limits().server_caps, (std::vector<std::string>{"x", "tag"}));
  ASSERT_TRUE(server->wait_for_texts(1, std::chrono::seconds(5)));
  EXPECT_EQ(server->texts()[0], R"({"type":"tagSub","code":""})");
  EXPECT_EQ(server->joins(), 0u);

  server->push_all(R"({"type":"limits","code":"","payload":{"plan":"pro","serverCaps":[]}})");
  server->push_all(tag_event("a"));
  server->push_all(R"({"type":"tagEvent","code":"","payload":{"id":"no kind"}})");
  server->push_all(R"({"type":"assign","code":"","payload":{"room":"r"}})");
  server->push_all(tag_event("b"));
  auto evs = rt.spawn(take_events(&box, 2)).wait().value();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].id, "a");
  EXPECT_EQ(evs[1].id, "b");
  EXPECT_EQ(box.conn->limits().plan, "free");  // a second limits message is ignored
  EXPECT_FALSE(last_limits());                 // the inbox never touches process-wide state

  server->close_all();
  EXPECT_TRUE(rt.spawn(take_events(&box, 1)).wait().value().empty());
}

TEST_F(TagInboxTest, RefusesServersWithoutTheTagCapability) {
  for (const char* caps : {R"(["Tag"])", R"(["tags"])", R"([])"}) {
    support::SignalServerOptions o;
    o.on_connect = {std::string(R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":)") + caps + "}}"};
    auto server = support::SignalServer::start(o).value();
    Inbox box;
    auto r = rt.spawn(connect_into(&box, server->url())).wait();
    ASSERT_FALSE(r) << caps;
    EXPECT_EQ(r.error().message, "no tag capability: the signaling server does not advertise \"tag\"");
    EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
    EXPECT_TRUE(server->texts().empty());
  }
}

TEST_F(TagInboxTest, NoLimitsInTimeFails) {
  signal::testing::set_tag_limits_wait(std::chrono::milliseconds(300));
  auto server = support::SignalServer::start({}).value();
  Inbox box;
  auto r = rt.spawn(connect_into(&box, server->url())).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "no tag capability: the signaling server sent no connect-time limits (an older or anonymous server)");
  EXPECT_TRUE(eventually([&] { return server->connections() == 0; }));
}

TEST_F(TagInboxTest, BackoffSequenceWithInjectedClock) {
  Recorder rec;
  rec.retire_after_sleeps = 7;
  auto h = rt.spawn(tag_inbox_session(inputs_for(&rec, "ws://127.0.0.1:1/ws")));
  ASSERT_TRUE(h.wait());
  using std::chrono::seconds;
  EXPECT_EQ(rec.sleeps, (std::vector<runtime::Duration>{seconds(1), seconds(2), seconds(5), seconds(15), seconds(30),
                                                         seconds(30), seconds(30)}));
  ASSERT_EQ(rec.posts.size(), 7u);
  for (auto& p : rec.posts) EXPECT_EQ(p, TagInboxMessage(InboxOffline{7}));
  EXPECT_EQ(rec.repaints, 7u);
}

TEST_F(TagInboxTest, OnlineResetsTheBackoffAndRetiringStopsPosting) {
  // The server first sends no limits (two failed connects), then starts serving the inbox.
  signal::testing::set_tag_limits_wait(std::chrono::milliseconds(100));
  auto server = support::SignalServer::start({}).value();
  Recorder rec;
  auto h = rt.spawn(tag_inbox_session(inputs_for(&rec, server->url())));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(rec.m);
    return rec.sleeps.size() >= 2;
  }));
  server->set_on_connect({kTagLimits});
  auto online_at = [&]() -> std::optional<std::size_t> {
    std::lock_guard lk(rec.m);
    for (std::size_t i = 0; i < rec.posts.size(); ++i) {
      if (std::holds_alternative<InboxOnline>(rec.posts[i])) return i;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return online_at().has_value(); }));
  std::size_t first = *online_at();
  std::size_t sleeps_before;
  {
    std::lock_guard lk(rec.m);
    sleeps_before = rec.sleeps.size();
    EXPECT_EQ(rec.sleeps[0], std::chrono::seconds(1));
    EXPECT_EQ(rec.sleeps[1], std::chrono::seconds(2));
    EXPECT_EQ(std::get<InboxOnline>(rec.posts[first]).server_caps, (std::vector<std::string>{"x", "tag"}));
    EXPECT_EQ(std::get<InboxOnline>(rec.posts[first]).generation, 7u);
  }
  server->push_all(tag_event("e1"));
  ASSERT_TRUE(eventually([&] { return rec.post_count() >= first + 2; }));
  server->drop_all();  // the connection ends: offline, then the back-off starts again at 1 s
  ASSERT_TRUE(eventually([&] { return rec.post_count() >= first + 4; }));
  {
    std::lock_guard lk(rec.m);
    EXPECT_EQ(std::get<InboxEvent>(rec.posts[first + 1]).event.id, "e1");
    EXPECT_EQ(rec.posts[first + 2], TagInboxMessage(InboxOffline{7}));
    EXPECT_TRUE(std::holds_alternative<InboxOnline>(rec.posts[first + 3]));
    ASSERT_EQ(rec.sleeps.size(), sleeps_before + 1);
    EXPECT_EQ(rec.sleeps.back(), std::chrono::seconds(1));
  }
  // Retire the session: the next event ends it without a post.
  rec.generation->fetch_add(1);
  auto before = rec.post_count();
  server->push_all(tag_event("late"));
  EXPECT_TRUE(h.wait());
  EXPECT_EQ(rec.post_count(), before);
}

TEST_F(TagInboxTest, ReturnsWhenTheUserInterfaceIsGone) {
  Recorder rec;
  rec.ui_gone = true;
  auto h = rt.spawn(tag_inbox_session(inputs_for(&rec, "ws://127.0.0.1:1/ws")));
  EXPECT_TRUE(h.wait());
  EXPECT_TRUE(rec.sleeps.empty());
}

// A message from a contact whose text holds half a surrogate pair as an escape comes through
// with a replacement character, and the events after it too. Raw bytes that are not UTF-8 in
// a text frame fail the connection, as a WebSocket endpoint must (the inbox then reconnects).
TEST_F(TagInboxTest, AMessageThatIsNotUtf8ComesThroughWithReplacementCharacters) {
  support::SignalServerOptions o;
  o.on_connect = {kTagLimits};
  auto server = support::SignalServer::start(o).value();
  Inbox box;
  auto r = rt.spawn(connect_into(&box, server->url())).wait();
  ASSERT_TRUE(r) << r.error().message;
  auto message = [](const std::string& id, const std::string& body_json) {
    return R"({"type":"tagEvent","code":"","payload":{"kind":"message","id":")" + id + R"(","body":)" + body_json +
           "}}";
  };
  server->push_all(message("half", R"("a \ud800 b \udc00 c \uDBFF")"));
  server->push_all(message("pair", R"("\ud83d\ude00 \\ud800")"));
  server->push_all(tag_event("after"));
  server->push_all(message("raw", "\"hi \xff\xfe there\""));
  // Taken until the connection ends (at the raw bytes).
  auto evs = rt.spawn(take_events(&box, 4)).wait().value();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].id, "half");
  EXPECT_EQ(evs[0].body, "a \uFFFD b \uFFFD c \uFFFD");
  EXPECT_EQ(evs[1].body, "\U0001F600 \\ud800");  // a whole pair, and an escaped backslash
  EXPECT_EQ(evs[2].id, "after");
}
