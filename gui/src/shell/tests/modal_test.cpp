// The modal form and the message boxes in headless frames: a button clicked by its label in
// a modal window, Escape with and without a modal, the page behind shut off, the window
// remembered where it was dragged; the flash, the toasts and `notify` in the App's frame.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <filesystem>

#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/headless.hpp>
#include <kavri/test_gui/headless_app.hpp>

#include "shell/app.hpp"
#include "shell/frame_steps.hpp"
#include "kit/modal.hpp"
#include "shell/notices.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"

using namespace kavri;
using namespace kavri::gui;
using kavri::test::ScopedEnv;
using kavri::test_gui::HeadlessGui;
using kavri::window::ItemKind;
using kavri::window::Key;
using std::chrono::milliseconds;

namespace {

// These tests drive the modal form and the App's messages by running frames by hand and then
// reading the drawn items, the window list and the state left behind. The first group draws a
// small window through `modal_window` and `modal_answer` alone, with no App. The second builds a
// real App and passes every frame a clock and focus flag that the test sets, so ageing is tested
// by moving `now_` and not by waiting. In both, a change to the state shows on screen only once
// another frame has run, which is why frames are run between a change and the checks on what is
// drawn.
enum class Answer { Yes, Cancel };

// A window as the frame's windows use the form: an open flag, answers reset before drawing
// and read after.
struct TestWindow {
  // Cleared in two ways: by an answer in `draw`, or by the form itself through the pointer it gets
  // when `close_control` is set.
  bool open = true;
  bool escape_cancels = true;
  bool close_control = false;
  // Stays empty until an answer is given, so a window closed without one can be told from a
  // cancelled one.
  std::optional<Answer> last;
  int page_clicks = 0;

  // Draws the page first and the modal over it, then turns whatever the window reports into at
  // most one answer for this frame.
  void draw() {
    // The page behind, with a button of its own.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 940));
    // Without NoBringToFrontOnFocus a click could raise the page above other windows, and the
    // stacking under test would depend on earlier clicks.
    ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    if (button("Behind")) ++page_clicks;
    ImGui::End();
    // The return comes after the page is drawn, so "Behind" is still there to click once the
    // window has gone.
    if (!open) return;
    // Local to the frame, so an answer from an earlier frame can't be read again.
    std::optional<Answer> answer;
    // A null pointer instead of `&open` asks for a window without a close control.
    ModalForm form{"test", kWindowBackdropAlpha, "common.dismiss", close_control ? &open : nullptr, escape_cancels};
    auto shown = modal_window(form, [&] {
      label("Stop the transfer?");
      if (button("Yes")) answer = Answer::Yes;
    });
    // Joins the button's answer with what the window reported. With `escape_cancels` set, Escape
    // comes out here as Cancel, although no button wrote to `answer`.
    answer = modal_answer(answer, shown, Answer::Cancel);
    if (answer) {
      last = answer;
      open = false;
    }
  }
  // The returned function holds `this`, so the TestWindow must stay in place for as long as the
  // function is used.
  HeadlessGui::Draw fn() {
    return [this] { draw(); };
  }
};

}  // namespace

TEST(ModalForm, ButtonByLabelAnswers) {
  HeadlessGui gui;
  TestWindow w;
  gui.settle(w.fn());
  EXPECT_TRUE(gui.has_text("Stop the transfer?"));
  // The backdrop is a window of its own, named from the form's id: "test" gives "##backdrop_test".
  // The modal is listed under its translated title.
  auto open = gui.open_windows();
  EXPECT_NE(std::find(open.begin(), open.end(), "##backdrop_test"), open.end());
  EXPECT_NE(std::find(open.begin(), open.end(), tr("common.dismiss")), open.end());
  ASSERT_TRUE(gui.click_button("Yes", w.fn()));
  EXPECT_EQ(w.last, Answer::Yes);
  EXPECT_FALSE(w.open);
  // `open` falls only after the window has been drawn in the answering frame, so more frames must
  // run before the window list can show it gone.
  gui.settle(w.fn());
  open = gui.open_windows();
  EXPECT_EQ(std::find(open.begin(), open.end(), "##backdrop_test"), open.end());
}

// The same button is clicked under the backdrop and again after the answer, so the first zero
// count comes from the open window and not from a button that can't be clicked at all.
TEST(ModalForm, PageBehindTakesNoClicks) {
  HeadlessGui gui;
  TestWindow w;
  gui.settle(w.fn());
  ASSERT_TRUE(gui.click_button("Behind", w.fn()));  // the button is drawn, under the backdrop
  EXPECT_EQ(w.page_clicks, 0);
  EXPECT_TRUE(w.open);
  // Once the window is answered the same button works.
  ASSERT_TRUE(gui.click_button("Yes", w.fn()));
  gui.settle(w.fn());
  ASSERT_TRUE(gui.click_button("Behind", w.fn()));
  EXPECT_EQ(w.page_clicks, 1);
}

// Each half has its own GUI and window in a block, so the first pair is gone before the second is
// made and no window state carries over.
TEST(ModalForm, EscapeCountsOnlyWhereTheWindowTreatsIt) {
  {
    HeadlessGui gui;
    TestWindow w;
    w.escape_cancels = false;
    gui.settle(w.fn());
    gui.press_key(Key::Escape, {}, w.fn());
    EXPECT_TRUE(w.open);
    EXPECT_FALSE(w.last);
  }
  {
    HeadlessGui gui;
    TestWindow w;
    gui.settle(w.fn());
    gui.press_key(Key::Escape, {}, w.fn());
    EXPECT_FALSE(w.open);
    EXPECT_EQ(w.last, Answer::Cancel);
  }
}

TEST(ModalForm, CloseControlOnlyWhereAsked) {
  HeadlessGui gui;
  TestWindow w;
  w.close_control = true;
  w.escape_cancels = false;
  gui.settle(w.fn());
  ImGuiWindow* win = ImGui::FindWindowByName(tr("common.dismiss").c_str());
  ASSERT_NE(win, nullptr);
  // The close control sits at the right end of the title bar.
  ImRect bar = win->TitleBarRect();
  // The aim is the middle of a control one font size wide, set in from the bar's right end by the
  // frame padding. With a bar ending at 800, padding 8 and font size 16, x is 800 - 8 - 8 = 784.
  gui.click_at({bar.Max.x - ImGui::GetStyle().FramePadding.x - ImGui::GetFontSize() / 2, bar.GetCenter().y}, w.fn());
  EXPECT_FALSE(w.open);
  EXPECT_FALSE(w.last);  // closing is not an answer
}

TEST(ModalForm, StaysWhereItWasDragged) {
  HeadlessGui gui;
  TestWindow w;
  w.escape_cancels = false;
  gui.settle(w.fn());
  ImGuiWindow* win = ImGui::FindWindowByName(tr("common.dismiss").c_str());
  ASSERT_NE(win, nullptr);
  ImVec2 start = win->Pos;
  // A point in the title bar 20 pixels from its left end, since a press inside the window's
  // contents might land on a button.
  ImVec2 grab(win->Pos.x + 20, win->TitleBarRect().GetCenter().y);
  // Each mouse step gets its own frame: ImGui must first see the pointer over the title bar, then
  // the press, then the movement, then the release. Merged into fewer frames, the press might not
  // grab the window.
  gui.move_to({grab.x, grab.y});
  gui.frame(w.fn());
  gui.mouse_button(true);
  gui.frame(w.fn());
  gui.move_to({grab.x + 100, grab.y + 50});
  gui.frame(w.fn());
  gui.mouse_button(false);
  gui.frame(w.fn());
  gui.settle(w.fn());
  // `win` still points to the same ImGui window, so its position is read afresh here. One pixel is
  // allowed for rounding.
  EXPECT_NEAR(win->Pos.x, start.x + 100, 1);
  EXPECT_NEAR(win->Pos.y, start.y + 50, 1);
}

// Shown again with other contents (another confirmation of the same title), the window is
// centred at its new size, not placed by the size it had before.
TEST(ModalForm, ShownAgainItIsCentredAtItsNewSize) {
  HeadlessGui gui;
  bool open = true;
  ImVec2 body(300, 80);
  auto draw = [&] {
    if (!open) return;
    ModalForm form{"again", kWindowBackdropAlpha, "common.dismiss", nullptr, false};
    modal_window(form, [&] {
      // Only the width comes from `body`; the dummy has no height. `body.y` merely picks the text
      // below: 80 gives the short sentence and 520 the long one.
      ImGui::Dummy(ImVec2(body.x, 0));
      // Wrapped at the window's edge, as the storage page's confirmations wrap their bodies.
      ImGui::PushTextWrapPos(0);
      ImGui::TextUnformatted(body.y > 100 ? "Every object under this folder prefix will be permanently deleted. "
                                            "This cannot be undone. Replacing a folder merges its contents."
                                          : "Changes have not been saved.");
      ImGui::PopTextWrapPos();
    });
  };
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  for (ImVec2 size : {ImVec2(300, 80), ImVec2(560, 520)}) {
    open = true;
    body = size;
    // An auto-sized window learns its size from contents already laid out, so it takes more than
    // one frame to reach its final size and place.
    gui.settle(draw, 6);
    ImGuiWindow* win = ImGui::FindWindowByName(tr("common.dismiss").c_str());
    ASSERT_NE(win, nullptr);
    EXPECT_GE(win->Size.x, size.x);
    EXPECT_NEAR(win->Pos.x + win->Size.x / 2, display.x / 2, 1) << size.x;
    EXPECT_NEAR(win->Pos.y + win->Size.y / 2, display.y / 2, 1) << size.y;
    // Hidden frames must come between the two sizes, or the second would be a resize of an open
    // window and not a new showing. The title is the same, so ImGui finds the same window with its
    // old size.
    open = false;
    gui.settle(draw, 3);
  }
}

// The App's frame.
namespace {

struct Sent {
  std::string summary, body;
};

// Runs the whole App frame by frame, with desktop notifications caught in `sent_` and requests for
// attention in `attention_`.
class AppFrames : public test_gui::HeadlessAppTest {
 protected:
  void SetUp() override {
    set_up_profile("modal-test");
    create_app();
    app_->settings.security_profile = agent::SecurityLevel::Standard;  // chosen before: no chooser
    app_->nav.overlays.close_all();
    // Replaces the desktop sender, so what would go to the desktop lands in `sent_`. It captures
    // `this`, so the fixture must outlive its use.
    app_->messages.desktop = [this](std::string s, std::string b) { sent_.push_back({std::move(s), std::move(b)}); };
    now_ = window::Clock::now();
  }
  // Frames see the test's clock and focus.
  HeadlessGui::Draw draw() {
    // `now_` and `focused_` are read when the frame runs, so a test can change them between
    // frames. The attention request lives only in this Frame and is gathered before it goes.
    return [this] {
      window::Frame f(queue_.handle());
      f.now = now_;
      f.viewport.focused = focused_;
      app_->update(f);
      attention_ = attention_ || f.attention_cmd;
    };
  }
  void frame() { gui_->frame(draw()); }
  // Tells how soon a repaint is wanted, or nothing if none is, then takes out all that falls due
  // within the hour. The next call thus reports only newer requests, and tests also call it just
  // to clear old ones. It uses the real clock, not `now_`.
  std::optional<std::chrono::nanoseconds> repaint_in() {
    auto s = queue_.sleep_for(window::Clock::now());
    (void)queue_.take_due(window::Clock::now() + std::chrono::hours(1));
    return s;
  }
  // Calls the App outside a drawn frame, with a Frame of its own, so the toast can be seen only
  // after a further frame.
  void notify(std::string title, std::string body, NotifyTarget target) {
    window::Frame f(queue_.handle());
    f.now = now_;
    f.viewport.focused = focused_;
    app_->notify(f, std::move(title), std::move(body), std::move(target));
    attention_ = attention_ || f.attention_cmd;
  }

  std::vector<Sent> sent_;
  window::Clock::time_point now_;
  bool focused_ = true;
  // Once true it stays so for the rest of the test.
  bool attention_ = false;
};

}  // namespace

TEST_F(AppFrames, EscapeWithAndWithoutAModal) {
  gui_->settle(draw());
  app_->nav.overlays.settings = true;
  // Escape while a modal window is open answers the window (the profile reset cancels) and
  // leaves the overlay open.
  app_->nav.modals.profile_reset = true;
  gui_->press_key(Key::Escape, {}, draw());
  EXPECT_TRUE(app_->nav.overlays.settings);
  EXPECT_FALSE(app_->nav.modals.profile_reset);
  EXPECT_FALSE(modal_open(*app_, {}));
  // With the window answered, the same key now reaches the overlay.
  gui_->press_key(Key::Escape, {}, draw());
  EXPECT_FALSE(app_->nav.overlays.any());
}

TEST_F(AppFrames, FlashFadesAndGoesWithoutInput) {
  gui_->settle(draw());
  (void)repaint_in();
  set_flash(app_->messages.flash_message, tr("common.copied"), now_);
  frame();
  EXPECT_TRUE(gui_->has_text(tr("common.copied")));
  auto s = repaint_in();
  ASSERT_TRUE(s);
  // While the message shows, the next frame is wanted within 50 ms, with no input to cause it.
  EXPECT_LE(*s, milliseconds(50));
  // The limit is inclusive: at an age of exactly 1800 ms the message is still drawn, and at 1801
  // ms it is gone and its state cleared.
  now_ += milliseconds(1800);
  frame();
  EXPECT_TRUE(gui_->has_text(tr("common.copied")));
  now_ += milliseconds(1);
  frame();
  EXPECT_FALSE(gui_->has_text(tr("common.copied")));
  EXPECT_FALSE(app_->messages.flash_message);
  ASSERT_TRUE(settle_work(draw()));  // the start-up's jobs and settings writes are done
  (void)repaint_in();
  frame();
  EXPECT_FALSE(repaint_in());  // gone: nothing keeps the window awake
}

TEST_F(AppFrames, NotifyFocusedMakesOnlyAToast) {
  gui_->settle(draw());
  notify("Alice wants to send you files", "a.txt", NotifyTarget::offers());
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(attention_);
  ASSERT_EQ(app_->messages.toasts.items.size(), 1u);
}

// Two calls give two desktop messages and two toasts; nothing is merged, and the body is passed on
// unchanged.
TEST_F(AppFrames, NotifyUnfocusedAsksAttentionAndSendsEachCall) {
  focused_ = false;
  gui_->settle(draw());
  notify("t1", "<b>x</b> & y", NotifyTarget::offers());
  notify("", "", NotifyTarget::activity());
  EXPECT_TRUE(attention_);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].summary, "t1");
  EXPECT_EQ(sent_[0].body, "<b>x</b> & y");  // escaped by the bus layer where markup is read
  EXPECT_EQ(sent_[1].summary, "");
  EXPECT_EQ(app_->messages.toasts.items.size(), 2u);
}

TEST_F(AppFrames, FifthToastPushesOutTheOldestAndAllAgeOut) {
  gui_->settle(draw());
  for (int i = 0; i < 5; ++i) notify("toast " + std::to_string(i), "", NotifyTarget::activity());
  frame();
  EXPECT_FALSE(gui_->has_text("toast 0"));
  // Five were added and four stay, so toasts 1 to 4 are drawn.
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(gui_->has_text("toast " + std::to_string(i))) << i;
  auto s = repaint_in();
  ASSERT_TRUE(s);
  EXPECT_LE(*s, milliseconds(250));
  // At 7900 ms the newest toast is still shown; the next step makes 8000 ms, at which it is
  // already gone. Unlike the flash message, a toast is not drawn at its exact limit.
  now_ += milliseconds(7900);
  frame();
  EXPECT_TRUE(gui_->has_text("toast 4"));
  now_ += milliseconds(100);
  frame();
  EXPECT_FALSE(gui_->has_text("toast 4"));
  EXPECT_TRUE(app_->messages.toasts.items.empty());
  ASSERT_TRUE(settle_work(draw()));
  (void)repaint_in();
  frame();
  EXPECT_FALSE(repaint_in());
}

TEST_F(AppFrames, ClickingAToastCarriesOutItsTarget) {
  gui_->settle(draw());
  // An overlay is left open so that the click must replace it: the later comparison covers the
  // whole set, and a leftover `speed_test` would fail it.
  app_->nav.overlays.speed_test = true;
  notify("chat from @alice", "hello", NotifyTarget::to_chat("alice"));
  notify("offer", "", NotifyTarget::offers());
  gui_->settle(draw());
  const auto* body = gui_->find(ItemKind::Text, "hello");
  ASSERT_NE(body, nullptr);
  // The click lands on plain text, not on a button, so the toast's body must itself take clicks.
  gui_->click_at(body->rect.center(), draw());
  EXPECT_EQ(app_->nav.overlays, (Overlays{.contacts = true}));
  ASSERT_EQ(app_->messages.toasts.items.size(), 1u);
  EXPECT_EQ(app_->messages.toasts.items[0].title, "offer");
  // The offers toast on the Receive page only closes the overlays.
  app_->set_page(Page::Receive);
  app_->nav.overlays.settings = true;
  gui_->settle(draw());
  const auto* offer = gui_->find(ItemKind::Heading, "offer");
  ASSERT_NE(offer, nullptr);
  gui_->click_at(offer->rect.center(), draw());
  EXPECT_EQ(app_->nav.page, Page::Receive);
  EXPECT_FALSE(app_->nav.overlays.any());
  EXPECT_TRUE(app_->messages.toasts.items.empty());
}

TEST_F(AppFrames, CloseControlRemovesAToastWithoutItsTarget) {
  gui_->settle(draw());
  notify("requests", "", NotifyTarget::requests());
  gui_->settle(draw());
  const window::DrawnItem* close = nullptr;
  for (const auto& it : gui_->record().items)
    if (it.kind == ItemKind::Button && it.label == "\xE2\x9C\x95") close = &it;
  ASSERT_NE(close, nullptr);
  gui_->click_at(close->rect.center(), draw());
  EXPECT_TRUE(app_->messages.toasts.items.empty());
  // The page is still Send, so closing did not follow the toast's target.
  EXPECT_EQ(app_->nav.page, Page::Send);
}

TEST_F(AppFrames, NoticesBoxAndDismiss) {
  gui_->settle(draw());
  EXPECT_FALSE(gui_->has_text(tr("notices.header")));
  // The first and the last of fifty are looked for, so a list cut short at either end would fail.
  for (int i = 0; i < 50; ++i) app_->messages.notices.push_back("notice " + std::to_string(i));
  gui_->settle(draw());
  EXPECT_TRUE(gui_->has_text(tr("notices.header")));
  EXPECT_TRUE(gui_->has_text("\xE2\x80\xA2 notice 0"));
  EXPECT_TRUE(gui_->has_text("\xE2\x80\xA2 notice 49"));
  ASSERT_TRUE(gui_->click_button(tr("common.dismiss"), draw()));
  EXPECT_TRUE(app_->messages.notices.empty());
  // The box was drawn from notices that the click then cleared, so another frame is needed before
  // its absence can be read.
  frame();
  EXPECT_FALSE(gui_->has_text(tr("notices.header")));
}
