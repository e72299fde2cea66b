// The page on headless frames, used as a person would: rows clicked with Ctrl and Shift, double
// clicks, drags onto a row and onto the path bar, the row menus, the shortcuts and their order,
// the body inert while a dialog is open, the three page states and the delete question.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>

#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/headless.hpp>

#include "cloud_tab/cloud_page.hpp"
#include "cloud_tab/cloud_transfers.hpp"
#include "cloud_tab/tests/page_fixture.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

using testing::dir;
using testing::file;
using window::ItemKind;
using window::Key;
using window::Vec2;

// Plays mouse and keyboard input into headless ImGui frames of the page and checks the tab's
// state, the drawn items and the actions that come out. The page is drawn in a window that fills
// the frame; an action it leaves in the slot is recorded and dispatched after drawing, so its
// effect shows in the next frame. No service takes part: run_tasks() tells which listings and
// operations were asked for, and post() with drain() hands in answers. Tests therefore draw extra
// frames between an input and its check.
struct PageGui : testing::PageFixture {
  test_gui::HeadlessGui gui{{1280, 900}};
  bool signed_in = true;
  // Oldest first; tests clear it before a step whose own action they want to find.
  std::vector<CloudAction> actions;
  // Latched: once a dispatch has returned true it stays true for the rest of the test.
  bool signin = false;
  // The lambda holds `this`, so a PageGui must stay where it was built; a copy would go on drawing
  // the first one's tab.
  std::function<void()> draw = [this] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 900));
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    CloudActionSlot slot;
    draw_cloud_page(tab, signed_in, slot);
    ImGui::End();
    // Handled after End, so the tab does not change while the page is still drawing from it.
    if (slot.action) {
      actions.push_back(*slot.action);
      signin |= dispatch(*slot.action);
    }
  };

  PageGui() { resolve_ui_language("en"); }

  // Puts the tab straight into the connected state without a request. The frames give the rows
  // their positions for text_at, and the actions are cleared so that last() finds just what the
  // test causes.
  void connected(std::vector<Entry> entries, std::string path = "top") {
    tab.status_loaded = true;
    tab.current_path = std::move(path);
    tab.entries = std::move(entries);
    gui.settle(draw, 3);
    actions.clear();
  }
  // The position comes from the last drawn frame, so a frame must be drawn after a change of
  // layout. A missing label is recorded as a failure and gives the origin, which lets the test go
  // on.
  Vec2 text_at(std::string_view label) {
    const auto* t = gui.find(ItemKind::Text, label);
    EXPECT_TRUE(t) << "no text " << label;
    return t ? t->rect.center() : Vec2{};
  }
  // Writes to ImGui's input state directly. The context is made current first, since a test may
  // hold two PageGui objects, each with its own.
  void mods(bool ctrl, bool shift) {
    ImGui::SetCurrentContext(gui.context());
    ImGui::GetIO().KeyCtrl = ctrl;
    ImGui::GetIO().KeyShift = shift;
  }
  // The pointer gets a frame of its own before the press, so the row is already hovered when the
  // button goes down. Press and release are separate frames, with the modifiers set before both.
  // Button 1 is the right one, which opens the row menu.
  void click(Vec2 p, bool ctrl = false, bool shift = false, int button = 0) {
    gui.move_to(p);
    gui.frame(draw);
    mods(ctrl, shift);
    ImGui::GetIO().MouseDown[button] = true;
    gui.frame(draw);
    mods(ctrl, shift);
    ImGui::GetIO().MouseDown[button] = false;
    gui.frame(draw);
    mods(false, false);
    gui.frame(draw);
  }
  // Holds the left button from `from` to `to`. Ctrl is set only once the pointer has arrived,
  // because copy or move is decided by the modifier at the release.
  void drag(Vec2 from, Vec2 to, bool ctrl = false) {
    gui.move_to(from);
    gui.frame(draw);
    gui.mouse_button(true);
    gui.frame(draw);
    // Six equal steps with a frame for each let ImGui see a held button moving, not a jump: from x
    // 0 to 60 the pointer stops at 10, 20 and so on up to 60.
    for (int s = 1; s <= 6; ++s) {
      gui.move_to(Vec2{from.x + (to.x - from.x) * s / 6, from.y + (to.y - from.y) * s / 6});
      gui.frame(draw);
    }
    mods(ctrl, false);
    gui.frame(draw);
    mods(ctrl, false);
    gui.mouse_button(false);
    gui.frame(draw);
    mods(false, false);
    gui.frame(draw);
  }
  // The second frame draws the state that the key's action left behind.
  void key(Key k, bool ctrl = false) {
    gui.press_key(k, test_gui::Mods{ctrl, false, false}, draw);
    gui.frame(draw);
  }
  // The newest recorded action of type A, or null. The pointer goes into `actions`, so it is dead
  // once that vector is cleared or grows.
  template <class A>
  const A* last() const {
    for (auto it = actions.rbegin(); it != actions.rend(); ++it)
      if (auto* a = std::get_if<A>(&*it)) return a;
    return nullptr;
  }
};

// Tests refer to these rows by index: alpha 0, b.txt 1, c.txt 2, delta 3, e.txt 4, f.txt 5.
// Changing the order or the kinds breaks their numbers.
std::vector<Entry> six() { return {dir("alpha"), file("b.txt"), file("c.txt"), dir("delta"), file("e.txt"), file("f.txt")}; }

TEST(CloudPage, SignInPromptAndItsButton) {
  PageGui p;
  p.signed_in = false;
  p.gui.settle(p.draw, 3);
  EXPECT_TRUE(p.gui.has_text("Sign in to your kavri account to use cloud storage."));
  EXPECT_FALSE(p.gui.has_text("connecting to your cloud…"));
  ASSERT_TRUE(p.gui.click_button("Sign in", p.draw));
  p.gui.frame(p.draw);
  EXPECT_TRUE(p.signin);
}

// The new-folder field takes the keyboard once when the editor opens: the page's other
// controls still take presses while it is open, and Escape closes it.
TEST(CloudPage, TheNewFolderEditorLeavesThePagesControlsWorking) {
  PageGui p;
  p.connected(six());
  ASSERT_TRUE(p.gui.click_button(tr("s3.new_folder"), p.draw));
  p.gui.settle(p.draw, 3);
  ASSERT_TRUE(p.tab.new_folder_open);
  p.gui.type("photos");
  p.gui.frame(p.draw);
  p.gui.frame(p.draw);
  EXPECT_EQ(p.tab.new_folder_name, "photos");
  // Drops the action that opened the editor, leaving the press on Up to be found.
  p.actions.clear();
  ASSERT_TRUE(p.gui.click_button(tr("s3.nav_up"), p.draw));
  p.gui.frame(p.draw);
  EXPECT_TRUE(p.last<act::GoUp>()) << "a press elsewhere on the page is taken";
  // Opens the editor again through the state, with a focus request so that Escape goes to its
  // field.
  p.tab.new_folder_open = true;
  p.tab.focus_request = focus::kNewFolder;
  p.gui.settle(p.draw, 3);
  p.key(Key::Escape);
  p.gui.frame(p.draw);
  EXPECT_FALSE(p.tab.new_folder_open);
}

TEST(CloudPage, ConnectingShowsTheErrorWithRetry) {
  PageGui p;
  p.gui.settle(p.draw, 3);
  EXPECT_TRUE(p.gui.has_text("connecting to your cloud…"));
  // Once an attempt has failed: the failure in words in the user's language (its own text on
  // hover) with Retry, and no "connecting…" spinner over it.
  p.tab.error = "network: connect to 127.0.0.1:9: connection refused";
  // English comes last because the Retry button below is looked up by its English label.
  for (const char* lang : {"de", "ru", "en"}) {
    resolve_ui_language(lang);
    p.gui.settle(p.draw, 3);
    EXPECT_TRUE(p.gui.has_text("\xE2\x9C\x95 " + tr("error.service_unreachable"))) << lang;
    EXPECT_FALSE(p.gui.has_text(tr("cloud.connecting"))) << lang;
    // The pointer is not on the message, so the raw error text must not be among the drawn texts.
    for (const auto& t : p.gui.texts()) EXPECT_EQ(t.find("connection refused"), std::string::npos) << lang << ": " << t;
  }
  ASSERT_TRUE(p.gui.click_button("Retry", p.draw));
  p.gui.frame(p.draw);
  EXPECT_TRUE(p.last<act::Retry>());
  EXPECT_FALSE(p.tab.error);
}

TEST(CloudPage, TableShowsTheRowsAndThePathBar) {
  PageGui p;
  // A time of 0 is a real time and shows as 1970-01-01 00:00, while a missing one shows as a dash.
  p.connected({dir("alpha"), Entry{"b.txt", 1500, false, 0}, Entry{"c.txt", 0, false, std::nullopt}}, "a/b/c");
  EXPECT_TRUE(p.gui.has_text("\xF0\x9F\x93\x81 alpha"));
  EXPECT_TRUE(p.gui.has_text("1.5 KB"));
  EXPECT_TRUE(p.gui.has_text("1970-01-01 00:00"));
  EXPECT_TRUE(p.gui.has_text("\xE2\x80\x94"));  // the folder's size, the missing time
  // Cloud, a and b are buttons, c is the folder shown, then Up.
  EXPECT_TRUE(p.gui.find(ItemKind::Button, "Cloud"));
  EXPECT_TRUE(p.gui.find(ItemKind::Button, "a"));
  EXPECT_TRUE(p.gui.find(ItemKind::Button, "b"));
  EXPECT_FALSE(p.gui.find(ItemKind::Button, "c"));
  EXPECT_TRUE(p.gui.find(ItemKind::Text, "c"));
  ASSERT_TRUE(p.gui.click_button("b", p.draw));
  p.gui.frame(p.draw);
  EXPECT_EQ(p.tab.current_path, "a/b");
  // The old rows go at once, before the new listing is answered, so rows of a/b/c are not shown
  // under a/b.
  EXPECT_TRUE(p.tab.entries.empty());
  EXPECT_EQ(p.run_tasks().listed, (std::vector<std::string>{"a/b"}));
  // At the root: "Cloud/" alone, no Up.
  PageGui r;
  r.connected({file("x")}, "");
  EXPECT_TRUE(r.gui.has_text("Cloud/"));
  EXPECT_FALSE(r.gui.find(ItemKind::Button, "\xE2\xAC\x86 Up"));
}

TEST(CloudPage, CtrlAndShiftClicks) {
  PageGui p;
  p.connected(six());
  p.click(p.text_at("\xF0\x9F\x93\x84 c.txt"));
  EXPECT_EQ(p.tab.selection, (std::set<std::size_t>{2}));
  // Shift selects the range from the anchor, row 2, to the clicked row 5.
  p.click(p.text_at("\xF0\x9F\x93\x84 f.txt"), false, true);
  EXPECT_EQ(p.tab.selection, (std::set<std::size_t>{2, 3, 4, 5}));
  p.click(p.text_at("\xF0\x9F\x93\x84 b.txt"), true, false);
  EXPECT_EQ(p.tab.selection, (std::set<std::size_t>{1, 2, 3, 4, 5}));
  // Ctrl on a selected row takes it out, leaving 1, 2, 3 and 5, yet the anchor still moves to that
  // row 4.
  p.click(p.text_at("\xF0\x9F\x93\x84 e.txt"), true, false);
  EXPECT_EQ(p.tab.selection, (std::set<std::size_t>{1, 2, 3, 5}));
  EXPECT_EQ(p.tab.anchor, 4u);
  EXPECT_TRUE(p.gui.has_text("4 selected"));
}

TEST(CloudPage, DoubleClickOpensAFolder) {
  PageGui p;
  p.connected(six());
  // Taken once, so both clicks land on the same spot and count as a double click.
  const Vec2 at = p.text_at("\xF0\x9F\x93\x81 delta");
  p.gui.move_to(at);
  p.gui.frame(p.draw);
  for (int i = 0; i < 2; ++i) {
    p.gui.mouse_button(true);
    p.gui.frame(p.draw);
    p.gui.mouse_button(false);
    p.gui.frame(p.draw);
  }
  EXPECT_EQ(p.tab.current_path, "top/delta");
  EXPECT_TRUE(p.last<act::OpenFolder>());
  // The first of the two clicks selected the row; opening the folder must drop that, since the
  // index would point into another list.
  EXPECT_TRUE(p.tab.selection.empty());
}

TEST(CloudPage, DragOntoAFolderRowAndOntoThePathBar) {
  PageGui p;
  p.connected(six(), "top/sub");
  // Selects rows 1 and 2, the second added as with Ctrl, so the drag below starts on a selected
  // row.
  p.dispatch(act::ClickRow{1, false, false});
  p.dispatch(act::ClickRow{2, true, false});
  // From a selected row: the selection goes.
  p.drag(p.text_at("\xF0\x9F\x93\x84 b.txt"), p.text_at("\xF0\x9F\x93\x81 delta"));
  auto* drop = p.last<act::DropItems>();
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->target, "top/sub/delta");
  EXPECT_FALSE(drop->copy);
  ASSERT_EQ(drop->items.size(), 2u);
  EXPECT_EQ(drop->items[0].path, "top/sub/b.txt");
  // From an unselected row, with Ctrl at the release: that row alone, copied, onto "top".
  p.actions.clear();
  // The page shows top/sub, so "top" is a button in the path bar and takes the drop as the parent
  // folder.
  p.drag(p.text_at("\xF0\x9F\x93\x84 e.txt"), p.gui.find(ItemKind::Button, "top")->rect.center(), true);
  drop = p.last<act::DropItems>();
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->target, "top");
  EXPECT_TRUE(drop->copy);
  ASSERT_EQ(drop->items.size(), 1u);
  EXPECT_EQ(drop->items[0].name, "e.txt");
  // Starting a drag on an unselected row makes it the selection, in place of rows 1 and 2.
  EXPECT_EQ(p.tab.selection, (std::set<std::size_t>{4}));  // DragSelect
  // A folder onto itself: nothing.
  p.actions.clear();
  p.drag(p.text_at("\xF0\x9F\x93\x81 alpha"), p.text_at("\xF0\x9F\x93\x81 alpha"));
  EXPECT_FALSE(p.last<act::DropItems>());
}

TEST(CloudPage, RowMenusPerKind) {
  PageGui p;
  p.connected(six());
  // Button 1 opens the menu for a row that was not selected before.
  p.click(p.text_at("\xF0\x9F\x93\x84 b.txt"), false, false, 1);
  for (const char* t : {"Copy", "Cut", "Move to…", "Copy to…", "\xE2\xAC\x87 Download", "Share", "Rename", "Delete"})
    EXPECT_TRUE(p.gui.find(ItemKind::Button, t)) << t;
  EXPECT_FALSE(p.gui.find(ItemKind::Button, "\xE2\xAC\x87 Download (ZIP)"));
  ASSERT_TRUE(p.gui.click_button("Rename", p.draw));
  p.gui.frame(p.draw);
  EXPECT_EQ(p.tab.rename_row, 1u);
  // Ends the rename, so the next right click meets a plain table.
  p.dispatch(act::CancelRename{});
  // A folder: the two folder downloads, no Rename.
  p.click(p.text_at("\xF0\x9F\x93\x81 alpha"), false, false, 1);
  EXPECT_TRUE(p.gui.find(ItemKind::Button, "\xE2\xAC\x87 Download (ZIP)"));
  EXPECT_TRUE(p.gui.find(ItemKind::Button, "Download files one by one"));
  EXPECT_FALSE(p.gui.find(ItemKind::Button, "Rename"));
  p.click(Vec2{640, 880});  // a click outside closes the menu
  // Two selected, the menu on one of them: Delete 2 items; on another row: that row alone.
  p.dispatch(act::ClickRow{4, false, false});
  p.dispatch(act::ClickRow{5, true, false});
  // The clicked row 4 is part of the selection, so the menu acts on rows 4 and 5 together.
  p.click(p.text_at("\xF0\x9F\x93\x84 e.txt"), false, false, 1);
  ASSERT_TRUE(p.gui.click_button("Delete 2 items", p.draw));
  p.gui.frame(p.draw);
  ASSERT_TRUE(p.tab.delete_confirm);
  EXPECT_EQ(p.tab.delete_confirm->size(), 2u);
  // An open question makes the page's body inert, so it has to go before the next right click.
  p.dispatch(act::CancelDelete{});
  p.click(p.text_at("\xF0\x9F\x93\x84 c.txt"), false, false, 1);
  EXPECT_TRUE(p.gui.find(ItemKind::Button, "Delete"));
  EXPECT_FALSE(p.gui.find(ItemKind::Button, "Delete 2 items"));
}

TEST(CloudPage, ShortcutsInTheirOrder) {
  PageGui p;
  p.connected(six());
  p.key(Key::Delete);  // nothing selected: nothing
  EXPECT_FALSE(p.tab.delete_confirm);
  p.dispatch(act::ClickRow{1, false, false});
  p.key(Key::C, true);
  ASSERT_EQ(p.tab.clipboard.size(), 1u);
  EXPECT_FALSE(p.tab.clipboard_cut);
  // Cutting the same row replaces the copy: the clipboard's flag turns to cut.
  p.key(Key::X, true);
  EXPECT_TRUE(p.tab.clipboard_cut);
  p.key(Key::Enter);  // Enter on a file: nothing
  EXPECT_EQ(p.tab.current_path, "top");
  p.key(Key::F2);
  EXPECT_EQ(p.tab.rename_row, 1u);
  // Lets the rename field take the keyboard before Escape is pressed.
  p.gui.frame(p.draw);
  // The rename field holds the keys now; Escape in it cancels.
  p.key(Key::Escape);
  EXPECT_FALSE(p.tab.rename_row);
  p.key(Key::Delete);
  ASSERT_TRUE(p.tab.delete_confirm);
  p.gui.settle(p.draw, 3);
  EXPECT_TRUE(p.gui.has_text("The file will be permanently deleted."));
  // One Escape closes one thing: this one the question, with the row still selected, and the next
  // one the selection.
  p.key(Key::Escape);  // the dialog's Escape, not the selection's
  EXPECT_FALSE(p.tab.delete_confirm);
  EXPECT_EQ(p.tab.selection.size(), 1u);
  p.key(Key::Escape);
  EXPECT_TRUE(p.tab.selection.empty());
  // Row 3 is the folder delta: F2 does nothing on it, and Enter opens it.
  p.dispatch(act::ClickRow{3, false, false});
  p.key(Key::F2);  // F2 on a folder: nothing
  EXPECT_FALSE(p.tab.rename_row);
  p.key(Key::Enter);
  EXPECT_EQ(p.tab.current_path, "top/delta");
  // While busy, Delete waits.
  p.connected(six());
  // Set by hand to stand for a running operation; no task is there to clear it.
  p.tab.op_busy = true;
  p.dispatch(act::ClickRow{1, false, false});
  p.key(Key::Delete);
  EXPECT_FALSE(p.tab.delete_confirm);
}

TEST(CloudPage, DialogMakesTheBodyInert) {
  PageGui p;
  p.connected(six());
  p.dispatch(act::AskDelete{{1, 2}});
  p.gui.settle(p.draw, 3);
  EXPECT_TRUE(p.gui.has_text("The selected files and folders will be permanently deleted."));
  const auto* nf = p.gui.find(ItemKind::Button, "New folder");
  // The button is still drawn behind the dialog, but disabled.
  ASSERT_TRUE(nf);
  EXPECT_FALSE(nf->enabled);
  p.click(p.text_at("\xF0\x9F\x93\x84 e.txt"));
  EXPECT_TRUE(p.tab.selection.empty());
  p.key(Key::C, true);
  EXPECT_TRUE(p.tab.clipboard.empty());
  // Enter confirms.
  p.key(Key::Enter);
  EXPECT_FALSE(p.tab.delete_confirm);
  EXPECT_TRUE(p.tab.op_busy);
  EXPECT_EQ(p.run_tasks().ops, 1);
}

TEST(CloudPage, DeleteTexts) {
  resolve_ui_language("en");
  std::vector<Entry> eight, nine;
  // Files f0 to f7 go into `eight` and f8 into `nine`; the insert below puts the eight in front,
  // so `nine` holds f0 to f8.
  for (int i = 0; i < 9; ++i) (i < 8 ? eight : nine).push_back(file("f" + std::to_string(i)));
  nine.insert(nine.begin(), eight.begin(), eight.end());
  EXPECT_EQ(delete_texts(eight).lines.size(), 8u);
  const auto t = delete_texts(nine);
  // Eight names and the ellipsis make nine lines, so the ninth file is not named; exactly eight
  // files need no ellipsis.
  ASSERT_EQ(t.lines.size(), 9u);
  EXPECT_EQ(t.lines.back(), "\xE2\x80\xA6");
  EXPECT_EQ(t.title, "Delete 9 items?");
  EXPECT_EQ(delete_texts({dir("x")}).title, "Delete “x”?");
  EXPECT_EQ(delete_texts({dir("x")}).body, "The folder and everything inside it will be permanently deleted.");
  std::vector<CloudItem> clip;
  for (int i = 0; i < 13; ++i) clip.push_back(CloudItem{"p", "n" + std::to_string(i), false});
  const auto lines = paste_tip_lines(clip, true);
  // One heading, twelve names and the ellipsis make 14 lines for 13 items. The `true` marks a cut,
  // hence "Move" in the heading.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "Move 13 item(s) here:");
  EXPECT_EQ(lines.back(), "\xE2\x80\xA6");
}

TEST(CloudPage, NewFolderEditorAndEmptyFolder) {
  PageGui p;
  p.connected({});
  EXPECT_TRUE(p.gui.has_text("This folder is empty"));
  ASSERT_TRUE(p.gui.click_button("New folder", p.draw));
  p.gui.settle(p.draw, 2);
  EXPECT_TRUE(p.tab.new_folder_open);
  // Typed without a click on the field, which works only if opening the editor gave it the
  // keyboard.
  p.gui.type("Reports");
  p.gui.frame(p.draw);
  EXPECT_EQ(p.tab.new_folder_name, "Reports");
  p.key(Key::Enter);
  EXPECT_FALSE(p.tab.new_folder_open);
  // The operation is queued but not run here, so the tab stays busy.
  EXPECT_TRUE(p.tab.op_busy);
}

TEST(CloudPage, PickerTree) {
  PageGui p;
  p.connected(six(), "top");
  p.dispatch(act::MoveTo{{1}});
  // The picker asks for the root and for each folder down to the shown one, so the tree can open
  // at "top".
  EXPECT_EQ(p.run_tasks().picked, (std::vector<std::string>{"", "top"}));
  p.gui.settle(p.draw, 3);
  EXPECT_TRUE(p.gui.has_text("listing…"));
  // Plays the service's answers by hand; until drain() applies them the tree shows "listing…".
  p.post(cmsg::PickerListing{"", std::vector<Entry>{dir("top"), dir("other")}});
  p.post(cmsg::PickerListing{"top", std::vector<Entry>{dir("alpha"), dir("delta")}});
  p.drain();
  p.gui.settle(p.draw, 2);
  for (const char* t : {"\xF0\x9F\x93\x81 Cloud", "\xF0\x9F\x93\x81 top", "\xF0\x9F\x93\x81 other", "\xF0\x9F\x93\x81 alpha"})
    EXPECT_TRUE(p.gui.find(ItemKind::Selectable, t)) << t;
  p.click(p.gui.find(ItemKind::Selectable, "\xF0\x9F\x93\x81 other")->rect.center());
  EXPECT_EQ(p.tab.picker->target, "other");
  // Choosing a folder asks for its subfolders; the levels already answered are not asked for
  // again.
  EXPECT_EQ(p.run_tasks().picked, (std::vector<std::string>{"other"}));
  ASSERT_TRUE(p.gui.click_button("Cancel", p.draw));
  p.gui.frame(p.draw);
  EXPECT_FALSE(p.tab.picker);
}

// Each question gives its confirming button the keyboard focus when it opens (so Enter or
// Space on it presses that button), and asks only once.
TEST(CloudPage, QuestionsFocusTheirConfirmingButton) {
  // Has to come before the cases are built, because their button labels are translated at that
  // moment.
  resolve_ui_language("en");
  // `open` brings a connected page to the point where the question shows; `window` and `button`
  // then pick out the button that must have the focus.
  struct Case {
    const char* name;
    std::function<void(PageGui&)> open;
    const char* window;  // the dialog's window identity
    std::string button;
  };
  test::TempDir downloads("cloudfocus");
  // The upload case needs a local file named like row 1, b.txt, since that shared name is what
  // raises the question.
  std::ofstream(downloads.path / "b.txt") << "here";
  const std::vector<Case> cases{
      {"delete", [](PageGui& p) { p.dispatch(act::AskDelete{{1}}); }, "###cloud_delete", "Delete"},
      {"picker",
       [](PageGui& p) {
         p.dispatch(act::MoveTo{{1}});
         p.tab.picker->target = "other";
       },
       "###cloud_picker", "Move here"},
      {"upload overwrite",
       [&](PageGui& p) { queue_cloud_uploads(p.tab, p.env(), {UploadSource{(downloads.path / "b.txt").string(), false}}); },
       "###cloud_overwrite", tr("cloud.overwrite_confirm")},
      {"download conflict",
       [&](PageGui& p) {
         // What the look at the target sends back when something is there.
         cmsg::DownloadPrepared taken;
         // Row 1 is b.txt, matching the target's file name.
         taken.entry = p.tab.entries.at(1);
         taken.folder = p.tab.current_path;
         taken.target = (downloads.path / "b.txt").string();
         taken.taken = true;
         p.post(std::move(taken));
         p.drain();
       },
       "###cloud_download_conflict", tr("cloud.download_keep_both")},
      {"paste conflict",
       [](PageGui& p) {
         PasteJob job;
         job.items = {CloudItem{"top/b.txt", "b.txt", false}};
         job.dest = "other";
         job.total = 1;
         // Set directly in the tab, as if a paste had stopped at an item whose name exists at the
         // target.
         p.tab.paste_conflict = std::move(job);
       },
       "###cloud_paste_conflict", tr("cloud.download_replace")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageGui p;
    p.connected(six());
    c.open(p);
    p.gui.settle(p.draw, 3);
    // The request is used up when the button takes the focus; if it stayed, the focus would be
    // pulled back in later frames.
    EXPECT_EQ(p.tab.focus_request, focus::kNone);
    const window::DrawnItem* b = nullptr;
    // The label alone is not enough, as the same word may be drawn elsewhere on the page, so the
    // window must match too. ImGui takes a window's identity from the part after ###, which does
    // not change with the title.
    for (const auto& it : p.gui.record().items)
      if (it.kind == ItemKind::Button && it.label == c.button && it.window.find(c.window) != std::string::npos) b = &it;
    ASSERT_TRUE(b) << c.button;
    // The item under the pointer is the one that holds the keyboard focus.
    p.gui.move_to(b->rect.center());
    p.gui.frame(p.draw);
    const ImGuiContext& g = *p.gui.context();
    // Checked first because with nothing hovered and nothing focused both ids would be 0 and the
    // comparison below would pass.
    EXPECT_NE(g.HoveredId, 0u);
    EXPECT_EQ(g.NavId, g.HoveredId) << c.button << " does not hold the keyboard focus";
  }
}

}  // namespace
}  // namespace kavri::gui
