// The message rules over plain values and an injected clock: flash opacity and life, the
// flash and notice hand-offs, the notice cap, and the toast cap, age-out and click target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/flash.hpp"
#include "shell/notices.hpp"
#include "shell/toasts.hpp"

using namespace kavri::gui;
using std::chrono::milliseconds;

namespace {
// A fixed start time keeps the tests independent of the real clock. Lying 100 hours past the
// clock's epoch, it leaves room for the case that reads 500 ms earlier without going below zero.
const FlashClock::time_point T0 = FlashClock::time_point{} + std::chrono::hours(100);

// The range is half-open: numbered(48, 53) gives n48 to n52, and equal bounds give an empty list.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back("n" + std::to_string(i));
  return v;
}
}  // namespace

TEST(Flash, OpacityAndLife) {
  // The rows pin full opacity up to 1400 ms, then a straight fade over 400 ms: at 1600 ms, (1800 -
  // 1600) / 400 = 0.5. At exactly 1800 ms the message is invisible but not yet expired; expiry
  // starts 1 ms later.
  FlashMessage m{"Copied", T0};
  struct Case {
    int ms;
    float opacity;
    bool expired;
  } cases[] = {
      {-500, 1.0f, false},  // a clock that reads earlier counts as age 0
      {0, 1.0f, false},     {1000, 1.0f, false}, {1400, 1.0f, false}, {1600, 0.5f, false},
      {1700, 0.25f, false}, {1800, 0.0f, false}, {1801, 0.0f, true},  {5000, 0.0f, true},
  };
  for (const auto& c : cases) {
    auto now = T0 + milliseconds(c.ms);
    EXPECT_NEAR(flash_opacity(m, now), c.opacity, 1e-4) << c.ms;
    EXPECT_EQ(flash_expired(m, now), c.expired) << c.ms;
  }
}

TEST(Flash, FadedChannels) {
  // Halves separate rounding from truncation, which would give 127 for 127.5 and 1 for 1.5.
  EXPECT_EQ(fade_channel(255, 1.0f), 255);
  EXPECT_EQ(fade_channel(255, 0.5f), 128);  // 127.5 rounds up
  EXPECT_EQ(fade_channel(200, 0.0f), 0);
  EXPECT_EQ(fade_channel(3, 0.5f), 2);
}

TEST(Flash, ANewTextRestartsTheClock) {
  std::optional<FlashMessage> flash;
  set_flash(flash, "first", T0);
  set_flash(flash, "second", T0 + milliseconds(1500));
  EXPECT_EQ(flash->text, "second");
  // With the first text's stamp kept, the opacity here would be (1800 - 1500) / 400 = 0.75, not 1.
  // The new life ends at 1500 + 1800 = 3300 ms.
  EXPECT_EQ(flash_opacity(*flash, T0 + milliseconds(1500)), 1.0f);
  EXPECT_FALSE(flash_expired(*flash, T0 + milliseconds(3300)));
  EXPECT_TRUE(flash_expired(*flash, T0 + milliseconds(3301)));
}

TEST(Flash, HandOffLastSlotWinsAndEmptiesEverySlot) {
  std::optional<FlashMessage> flash = FlashMessage{"old", T0};
  std::optional<std::string> tag, request = "request saved", branding = "logo uploaded";
  // Array order decides the winner: request and branding are both filled, and branding comes
  // later. The request text is never shown, yet its slot must be emptied too, or it would appear
  // at the next hand-off.
  std::optional<std::string>* slots[] = {&tag, &request, &branding};
  hand_off_flash(flash, slots, T0 + milliseconds(900));
  ASSERT_TRUE(flash);
  EXPECT_EQ(flash->text, "logo uploaded");
  EXPECT_EQ(flash->set_at, T0 + milliseconds(900));
  EXPECT_FALSE(request);
  EXPECT_FALSE(branding);
  // Nothing pending: the shown message stays as it is.
  hand_off_flash(flash, slots, T0 + milliseconds(1000));
  EXPECT_EQ(flash->set_at, T0 + milliseconds(900));
}

TEST(Notices, CapKeepsTheNewest50) {
  struct Case {
    int present;
    int added;
    std::size_t size;
    std::string first;
    std::string last;
  } cases[] = {
      {48, 5, 50, "n3", "n52"},   // 3 oldest gone
      {49, 3, 50, "n2", "n51"},   // 2 oldest gone
      {10, 5, 15, "n0", "n14"},   // under the cap nothing goes
      {0, 60, 50, "n10", "n59"},  // one batch larger than the cap
  };
  for (const auto& c : cases) {
    auto notices = numbered(0, c.present);
    append_notices_capped(notices, numbered(c.present, c.present + c.added));
    // Stops before front() and back(), which are undefined on an empty vector.
    ASSERT_EQ(notices.size(), c.size) << c.present << "+" << c.added;
    EXPECT_EQ(notices.front(), c.first);
    EXPECT_EQ(notices.back(), c.last);
  }
  // Texts appended directly stay over the cap until a hand-off that appends something.
  auto notices = numbered(0, 55);
  std::vector<std::string> pending;
  hand_off_notices(notices, pending);
  EXPECT_EQ(notices.size(), 55u);
  // One new text makes 56, so the cap now removes the six oldest at once.
  pending = {"late"};
  hand_off_notices(notices, pending);
  EXPECT_EQ(notices.size(), 50u);
  EXPECT_EQ(notices.back(), "late");
  EXPECT_TRUE(pending.empty());
}

TEST(Toasts, CapOfFourDropsTheOldest) {
  ToastList list;
  // All five share one time stamp, so the cap has to go by list position and not by age.
  for (int i = 0; i < 5; ++i) push_toast(list, "t" + std::to_string(i), "", NotifyTarget::offers(), T0);
  ASSERT_EQ(list.items.size(), 4u);
  EXPECT_EQ(list.items.front().title, "t1");
  EXPECT_EQ(list.items.back().title, "t4");
  // Identities stay unique after removals.
  EXPECT_NE(list.items[0].id, list.items[3].id);
}

TEST(Toasts, AgeOutAtEightSeconds) {
  ToastList list;
  push_toast(list, "a", "", NotifyTarget::activity(), T0);
  push_toast(list, "b", "", NotifyTarget::activity(), T0 + milliseconds(2000));
  // The limit is inclusive, unlike the flash's: "a" goes at an age of exactly 8000 ms. "b", pushed
  // 2000 ms later, is 7999 ms old at 9999 and goes at 10000.
  struct Case {
    int ms;
    std::vector<std::string> left;
  } cases[] = {{7900, {"a", "b"}}, {8000, {"b"}}, {9999, {"b"}}, {10000, {}}};
  for (const auto& c : cases) {
    // Ageing removes entries, so each case works on its own copy and doesn't depend on the order
    // of the rows.
    ToastList l = list;
    age_toasts(l, T0 + milliseconds(c.ms));
    std::vector<std::string> titles;
    for (const auto& t : l.items) titles.push_back(t.title);
    EXPECT_EQ(titles, c.left) << c.ms;
  }
}

TEST(Toasts, TakeHandsBackTheTargetOnce) {
  ToastList list;
  push_toast(list, "chat", "hi", NotifyTarget::to_chat("alice"), T0);
  push_toast(list, "offer", "", NotifyTarget::offers(), T0);
  // Read before the take, because the removal moves "offer" to index 0. The second take with this
  // id must find nothing and leave "offer" in place.
  std::uint64_t chat_id = list.items[0].id;
  auto target = take_toast(list, chat_id);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, NotifyTarget::to_chat("alice"));
  EXPECT_FALSE(take_toast(list, chat_id));
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].title, "offer");
}
