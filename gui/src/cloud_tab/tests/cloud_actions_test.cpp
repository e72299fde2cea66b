// The dispatcher: selection rules, folder changes and what they drop, the editors and the delete
// question with take semantics, the picker's opening and lazy listings.
#include <gtest/gtest.h>

#include "cloud_tab/tests/page_fixture.hpp"
#include "format/format.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

using testing::dir;
using testing::file;
using testing::PageFixture;

// Eight rows in folder "a": even indices are files (f0, f2, ...) and odd ones folders (d1, d3,
// ...). The tests count on this, for example when row 2 is renamed or row 3 is shared.
struct Listed : PageFixture {
  Listed() {
    tab.status_loaded = true;
    tab.current_path = "a";
    for (int i = 0; i < 8; ++i) tab.entries.push_back(i % 2 ? dir("d" + std::to_string(i)) : file("f" + std::to_string(i)));
  }
  using Sel = std::set<std::size_t>;
};

// Each case replays its clicks on a fresh page; the two flags of a click are ctrl and shift. In
// the ctrl+shift case, 6 is selected, ctrl on 1 adds it and moves the anchor there, and the last
// click adds 1 to 3, giving {1, 2, 3, 6}. In the toggle case the second click on 2 removes it, yet
// the anchor still moves to 2, a row that is no longer selected.
TEST(CloudSelection, Rules) {
  const struct {
    const char* what;
    std::vector<act::ClickRow> clicks;
    std::set<std::size_t> want;
    std::optional<std::size_t> anchor;
  } cases[] = {
      {"shift without an anchor selects the row", {{3, false, true}}, {3}, std::nullopt},
      {"click then shift", {{2, false, false}, {5, false, true}}, {2, 3, 4, 5}, 2},
      {"the anchor stays on the plain click", {{2, false, false}, {5, false, true}, {0, false, true}}, {0, 1, 2}, 2},
      {"ctrl+shift adds the range", {{6, false, false}, {1, true, false}, {3, true, true}}, {1, 2, 3, 6}, 1},
      {"ctrl toggles and moves the anchor", {{2, false, false}, {4, true, false}, {2, true, false}}, {4}, 2},
      {"an index past the end is ignored", {{1, false, false}, {99, false, false}}, {1}, 1},
  };
  for (const auto& c : cases) {
    Listed f;
    for (const auto& k : c.clicks) f.dispatch(k);
    EXPECT_EQ(f.tab.selection, c.want) << c.what;
    EXPECT_EQ(f.tab.anchor, c.anchor) << c.what;
  }
  // Shift after the listing shrank: the anchor is lowered to the last row.
  Listed f;
  // Four rows remain, so the anchor 7 counts as 3, and shift on row 1 selects 1 to 3.
  f.tab.anchor = 7;
  f.tab.entries.resize(4);
  f.dispatch(act::ClickRow{1, false, true});
  EXPECT_EQ(f.tab.selection, (Listed::Sel{1, 2, 3}));
  // A drag from a selected row keeps the selection; from another row it selects that row.
  f.dispatch(act::DragSelect{2});
  EXPECT_EQ(f.tab.selection, (Listed::Sel{1, 2, 3}));
  // Row 0 is outside {1, 2, 3}, so the drag replaces the selection and takes the anchor with it.
  f.dispatch(act::DragSelect{0});
  EXPECT_EQ(f.tab.selection, (Listed::Sel{0}));
  EXPECT_EQ(f.tab.anchor, 0u);
  f.dispatch(act::ClearSelection{});
  EXPECT_TRUE(f.tab.selection.empty());
  EXPECT_FALSE(f.tab.anchor);
}

TEST(CloudNavigation, EveryFolderChangeEmptiesTheView) {
  // The notice at the end is compared with its English text, so the language is fixed first.
  resolve_ui_language("en");
  const struct {
    const char* what;
    CloudAction action;
    const char* path;
  } cases[] = {
      {"up", act::GoUp{}, ""},
      {"open", act::OpenFolder{"d1"}, "a/d1"},
      {"go to", act::GoToPath{"x/y"}, "x/y"},
  };
  for (const auto& c : cases) {
    Listed f;
    // Everything that refers to rows by index is filled in, since those indices mean nothing in
    // the next folder and have to be gone afterwards. The new folder editor and the picker do not
    // depend on rows.
    f.tab.selection = {1};
    f.tab.anchor = 1;
    f.tab.rename_row = 0;
    f.tab.rename_text = "n";
    f.tab.new_folder_open = true;
    f.tab.picker = CloudFolderPicker{};
    f.dispatch(c.action);
    EXPECT_EQ(f.tab.current_path, c.path) << c.what;
    EXPECT_TRUE(f.tab.entries.empty()) << c.what;
    EXPECT_TRUE(f.tab.selection.empty()) << c.what;
    EXPECT_FALSE(f.tab.anchor) << c.what;
    EXPECT_FALSE(f.tab.rename_row) << c.what;
    EXPECT_TRUE(f.tab.new_folder_open) << c.what;  // the editor stays open
    EXPECT_TRUE(f.tab.picker) << c.what;           // and so does the picker
    EXPECT_FALSE(f.tab.notice) << c.what;          // nothing was pending
    // Exactly one listing starts, for the new path, although the old rows are already gone before
    // it answers.
    EXPECT_EQ(f.run_tasks().listed, std::vector<std::string>{c.path}) << c.what;
  }
  // A pending delete is dropped with a notice.
  Listed f;
  // The question holds items of the folder being left, so it and its focus request must not
  // survive the move.
  f.dispatch(act::AskDelete{{0}});
  EXPECT_EQ(f.tab.focus_request, focus::kDelete);
  f.dispatch(act::OpenFolder{"d1"});
  EXPECT_FALSE(f.tab.delete_confirm);
  EXPECT_EQ(f.tab.focus_request, focus::kNone);
  EXPECT_EQ(f.tab.notice, "Pending action cancelled — the folder changed.");
}

TEST(CloudEditors, DeleteQuestionIsTaken) {
  Listed f;
  f.dispatch(act::AskDelete{{9}});
  EXPECT_FALSE(f.tab.delete_confirm);  // nothing that exists
  // Index 9 is past the eight rows and is dropped, which leaves two items.
  f.dispatch(act::AskDelete{{0, 9, 1}});
  ASSERT_TRUE(f.tab.delete_confirm);
  EXPECT_EQ(f.tab.delete_confirm->size(), 2u);
  f.dispatch(act::ConfirmDelete{});
  EXPECT_FALSE(f.tab.delete_confirm);
  EXPECT_TRUE(f.tab.op_busy);
  // run_tasks reports what was started since its previous call, so the later 0 means that the
  // second confirmation added nothing.
  EXPECT_EQ(f.run_tasks().ops, 1);
  f.dispatch(act::ConfirmDelete{});  // a second confirmation starts nothing
  EXPECT_EQ(f.run_tasks().ops, 0);
  f.dispatch(act::AskDelete{{2}});
  f.dispatch(act::CancelDelete{});
  EXPECT_FALSE(f.tab.delete_confirm);
}

TEST(CloudEditors, RenameAndNewFolder) {
  Listed f;
  f.dispatch(act::StartRename{2});
  EXPECT_EQ(f.tab.rename_row, 2u);
  EXPECT_EQ(f.tab.rename_text, "f2");
  EXPECT_EQ(f.tab.focus_request, focus::kRename);
  f.dispatch(act::CancelRename{});
  EXPECT_FALSE(f.tab.rename_row);
  EXPECT_TRUE(f.tab.rename_text.empty());
  // An index past the end opens no editor, and the text stays empty.
  f.dispatch(act::StartRename{42});
  EXPECT_TRUE(f.tab.rename_text.empty());
  f.dispatch(act::ConfirmRename{});  // out of range: nothing starts
  EXPECT_FALSE(f.tab.op_busy);
  f.dispatch(act::StartRename{1});  // a folder: the starter refuses it
  f.dispatch(act::ConfirmRename{});
  EXPECT_FALSE(f.tab.op_busy);
  f.dispatch(act::StartRename{0});
  // A name of spaces only counts as empty and starts nothing.
  f.tab.rename_text = "   ";
  f.dispatch(act::ConfirmRename{});
  EXPECT_FALSE(f.tab.op_busy);
  // The accepted rename comes last: it sets op_busy, and the checks above need that flag to be
  // still false.
  f.dispatch(act::StartRename{0});
  f.tab.rename_text = " g.txt ";
  f.dispatch(act::ConfirmRename{});
  EXPECT_TRUE(f.tab.op_busy);
  EXPECT_FALSE(f.tab.rename_row);

  // A new page, because the first one is now busy and could not show that an empty folder name
  // starts nothing.
  Listed g;
  g.dispatch(act::StartNewFolder{});
  EXPECT_TRUE(g.tab.new_folder_open);
  g.tab.new_folder_name = "  ";
  g.dispatch(act::ConfirmNewFolder{});
  EXPECT_FALSE(g.tab.new_folder_open);
  EXPECT_FALSE(g.tab.op_busy);  // an empty name: nothing sent
  // The editor is already closed here, so confirming again has no name to send.
  g.dispatch(act::ConfirmNewFolder{});
  EXPECT_FALSE(g.tab.op_busy);
  g.dispatch(act::StartNewFolder{});
  g.tab.new_folder_name = "x";
  g.dispatch(act::CancelNewFolder{});
  EXPECT_FALSE(g.tab.new_folder_open);
  EXPECT_TRUE(g.tab.new_folder_name.empty());
}

TEST(CloudPicker, OpensAlongTheFolderShownAndListsLazily) {
  Listed f;
  // The doubled slash checks how the path is split: the target keeps it as written, while the
  // expanded folders come out as "", "a" and "a/b".
  f.tab.current_path = "a//b";
  f.dispatch(act::MoveTo{{}});
  EXPECT_FALSE(f.tab.picker);  // no items: no picker
  f.dispatch(act::MoveTo{{0, 1}});
  ASSERT_TRUE(f.tab.picker);
  // This refers into the optional picker, so it must not be used once PickerCancel has emptied it.
  auto& p = *f.tab.picker;
  EXPECT_TRUE(p.is_move);
  EXPECT_EQ(p.target, "a//b");
  EXPECT_EQ(p.expanded, (std::set<std::string>{"", "a", "a/b"}));
  EXPECT_EQ(f.tab.focus_request, focus::kPicker);
  // Opening the picker lists the root and each folder on the way down, once each.
  EXPECT_EQ(f.run_tasks().picked, (std::vector<std::string>{"", "a", "a/b"}));
  // Known folders are not listed again; a collapsed one opens when chosen.
  p.children["a"] = std::vector<std::string>{"b", "c"};
  f.dispatch(act::PickerToggle{"a"});
  EXPECT_FALSE(p.expanded.contains("a"));
  f.dispatch(act::PickerToggle{"a"});
  EXPECT_TRUE(p.expanded.contains("a"));
  EXPECT_EQ(f.run_tasks().picker, 0);
  p.error = "x";
  // Choosing a folder sets the target, clears the old error and expands the folder. Its children
  // are unknown, so that one folder is listed.
  f.dispatch(act::PickerSelect{"a/c"});
  EXPECT_EQ(p.target, "a/c");
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(p.expanded.contains("a/c"));
  EXPECT_EQ(f.run_tasks().picked, (std::vector<std::string>{"a/c"}));
  f.dispatch(act::PickerCancel{});
  EXPECT_FALSE(f.tab.picker);
  f.dispatch(act::PickerToggle{"a"});  // without a picker: nothing
  EXPECT_EQ(f.run_tasks().picker, 0);
}

// One page carries its state through all the steps, so their order matters: the sub-tab chosen
// earlier decides what a later Retry loads.
TEST(CloudActions, SmallOnes) {
  Listed f;
  f.tab.error = "e";
  f.dispatch(act::DismissError{});
  EXPECT_FALSE(f.tab.error);
  f.dispatch(act::ToggleQuicUploads{});
  EXPECT_TRUE(f.tab.quic_uploads);
  f.dispatch(act::SetHttpMode{1});
  EXPECT_EQ(f.tab.http_mode_override, 1);
  f.dispatch(act::ShowShares{});
  EXPECT_EQ(f.tab.sub_tab, 1);
  EXPECT_EQ(f.run_tasks().shares, 1);
  f.dispatch(act::ShowShares{});  // selecting it again lists again
  EXPECT_EQ(f.run_tasks().shares, 1);
  f.tab.error = "e";
  f.dispatch(act::Retry{});  // on the shares tab: the shares again
  auto s = f.run_tasks();
  EXPECT_EQ(s.shares, 1);
  EXPECT_EQ(s.listing, 0);
  EXPECT_FALSE(f.tab.error);
  // Back on the files tab, Retry loads the folder and the account status instead of the shares.
  f.dispatch(act::ShowFiles{});
  f.dispatch(act::Retry{});
  s = f.run_tasks();
  EXPECT_EQ(s.listing, 1);
  EXPECT_EQ(s.status, 1);
  // The share has token "t" and name "n". An unknown token opens no editor, and the right one
  // fills the name in.
  f.tab.shares = {testing::share_of("t", "n")};
  f.dispatch(act::StartEditShare{"gone"});
  EXPECT_FALSE(f.tab.edit_share);
  f.dispatch(act::StartEditShare{"t"});
  ASSERT_TRUE(f.tab.edit_share);
  EXPECT_EQ(f.tab.edit_name, "n");
  // Row 3 is the folder d3, so the dialog gets the path "a/d3" and the folder flag.
  f.dispatch(act::StartShare{3});
  ASSERT_TRUE(f.tab.share_dialog);
  EXPECT_EQ(f.tab.share_dialog->path, "a/d3");
  EXPECT_TRUE(f.tab.share_dialog->is_dir);
  // Closing has to empty the password, or it would still be there for the next share.
  f.tab.share_password = "pw";
  f.dispatch(act::CloseShare{});
  EXPECT_FALSE(f.tab.share_dialog);
  EXPECT_TRUE(f.tab.share_password.empty());
  f.dispatch(act::Copy{{0, 1}});
  EXPECT_EQ(f.tab.clipboard.size(), 2u);
  EXPECT_FALSE(f.tab.clipboard_cut);
  // Cut replaces the two copied items, so the first entry is now row 2 with its full path.
  f.dispatch(act::Cut{{2}});
  EXPECT_TRUE(f.tab.clipboard_cut);
  EXPECT_EQ(f.tab.clipboard[0].path, "a/f2");
  // Adding or removing an action type fails here until the number is changed to match.
  EXPECT_EQ(std::variant_size_v<CloudAction>, 61u);
}

}  // namespace
}  // namespace kavri::gui
