// The paste job's rules without the network: copy names, skips, what a failure leads to, the
// conflict answers, the clipboard and the texts.
#include <gtest/gtest.h>

#include "cloud_tab/paste_rules.hpp"

namespace kavri::gui {
namespace {

// Checks the decisions a paste job makes, as plain function calls on hand-built items and jobs.
// One group settles where an item goes: whether it is skipped, its target path and the copy names
// tried in its own folder. Another settles what follows a failed call, namely the next name, a
// question or an error, and how the answers Replace and Skip change the job. The rest covers the
// clipboard after a move and the texts built from the job's counters. A job's front item is the
// one being worked on, so the tests read and change jobs through that front.
CloudItem file(std::string path) {
  std::string name = last_segment(path);
  return {std::move(path), std::move(name), false};
}
CloudItem folder(std::string path) {
  // Taken before the path is moved from in the next line.
  std::string name = last_segment(path);
  return {std::move(path), std::move(name), true};
}

PasteJob make_job(std::vector<CloudItem> items, std::string dest, bool is_move) {
  PasteJob job;
  // Counted before the items are moved away; it stays at the full number while items later
  // shrinks.
  job.total = items.size();
  job.items = std::move(items);
  job.dest = std::move(dest);
  job.is_move = is_move;
  return job;
}

TEST(PasteRules, CopySuffixNames) {
  // The suffix goes before the last dot, so "a.tar.gz" gives "a.tar (copy).gz". A leading dot
  // starts no extension, and a folder's name is not split at all. Counters 0 and 1 both give the
  // bare " (copy)"; the number appears from 2 on.
  const struct {
    const char* name;
    bool dir;
    std::uint32_t n;
    const char* want;
  } cases[] = {
      {"photo.jpg", false, 1, "photo (copy).jpg"}, {"photo.jpg", false, 3, "photo (copy 3).jpg"},
      {"x.txt", false, 2, "x (copy 2).txt"},       {"report", false, 1, "report (copy)"},
      {".bashrc", false, 1, ".bashrc (copy)"},     {"backup.old", true, 1, "backup.old (copy)"},
      {"a.tar.gz", false, 1, "a.tar (copy).gz"},   {"trail.", false, 1, "trail (copy)."},
      {"x", false, 0, "x (copy)"},                 {"x.txt", false, 100, "x (copy 100).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_suffix_name(c.name, c.dir, c.n), c.want) << c.name << " " << c.n;
}

TEST(PasteRules, SkipsAndTargets) {
  // A folder is skipped when the destination is the folder itself or lies below it, compared by
  // whole path components: "a/f/g" is below "a/f", "a/fg" is not. An item already in the
  // destination is skipped for a move only, since a copy there gets a new name.
  const struct {
    CloudItem item;
    const char* dest;
    bool move;
    bool skip;
  } cases[] = {
      {folder("a/f"), "a/f/g", true, true},   // into its own sub-folder
      {folder("a/f"), "a/f", false, true},    // into itself
      {folder("a/f"), "a/fg", true, false},   // a sibling that only shares the prefix
      {file("a/x.txt"), "a", true, true},     // a move into its own folder
      {file("a/x.txt"), "a", false, false},   // a copy there is allowed
      {file("x.txt"), "", true, true},        // root to root
      {file("a/x.txt"), "b", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(paste_skips(c.item, c.dest, c.move), c.skip) << c.item.path << " -> " << c.dest;

  EXPECT_EQ(paste_target(file("a/x.txt"), "b", true, std::nullopt), "b/x.txt");
  // The destination is the item's own folder, so the first copy name is used at once instead of
  // the plain one.
  EXPECT_EQ(paste_target(file("a/x.txt"), "a", false, std::nullopt), "a/x (copy).txt");
  // The root is the empty string, and the target must not begin with a slash.
  EXPECT_EQ(paste_target(file("x.txt"), "", false, std::nullopt), "x (copy).txt");
  // A name passed in wins over the computed one, which lets a job resume at the name it had
  // reached.
  EXPECT_EQ(paste_target(file("a/x.txt"), "a", false, std::string("a/x (copy 7).txt")), "a/x (copy 7).txt");
}

TEST(PasteRules, OwnFolderCopyNamesUpTo100) {
  // A copy into its own folder meeting 409 on every name: the names of counters 1..100, never
  // the plain name, and the 409 on the hundredth becomes a question.
  CloudItem item = file("a/x.txt");
  std::vector<std::string> tried;
  std::uint32_t counter = 1;
  std::string target = paste_target(item, "a", false, std::nullopt);
  PasteFailureStep step;
  for (;;) {
    tried.push_back(target);
    // The arguments after the status are overwrite, same folder, move and the counter of the name
    // just refused.
    step = paste_failure_step(409, false, true, false, counter);
    if (step != PasteFailureStep::NextName) break;
    ++counter;
    target = own_folder_copy_target(item, "a", counter);
  }
  EXPECT_EQ(step, PasteFailureStep::Conflict);
  // Counters 1 to 99 each lead to a next name and counter 100 to the question, so 100 names are
  // tried.
  ASSERT_EQ(tried.size(), 100u);
  EXPECT_EQ(tried[0], "a/x (copy).txt");
  EXPECT_EQ(tried[1], "a/x (copy 2).txt");
  EXPECT_EQ(tried[99], "a/x (copy 100).txt");
}

TEST(PasteRules, FailureSteps) {
  using S = PasteFailureStep;
  // A next name needs a 409 on a copy into the own folder, without overwrite and with a counter
  // below 100. With overwrite set a 409 is a failure, so that Replace cannot lead back to the same
  // question. A missing status means that no answer came.
  const struct {
    std::optional<std::uint16_t> status;
    bool overwrite, same, move;
    std::uint32_t counter;
    S want;
  } cases[] = {
      {409, false, false, true, 1, S::Conflict},  // a move meeting a name
      {409, false, false, false, 1, S::Conflict},
      {409, false, true, false, 99, S::NextName},
      {409, false, true, false, 100, S::Conflict},
      {409, true, false, false, 1, S::Fail},  // Replace answered by a second 409
      {409, true, true, false, 1, S::Fail},
      {500, false, true, false, 1, S::Fail},
      {std::nullopt, false, false, false, 1, S::Fail},  // network failure
      {404, false, false, true, 1, S::Fail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paste_failure_step(c.status, c.overwrite, c.same, c.move, c.counter), c.want)
        << c.status.value_or(0) << " overwrite=" << c.overwrite << " counter=" << c.counter;
}

TEST(PasteRules, ConflictAnswers) {
  PasteJob job = make_job({file("a/1"), folder("a/2"), file("a/3")}, "b", true);
  job.done = 0;
  job.conflict_target = "b/1";
  EXPECT_EQ(paste_conflict_primary_label(job), "Replace");
  // The item in question is not counted: three items leave two.
  EXPECT_EQ(paste_conflict_remaining(job), 2u);
  paste_conflict_replace(job);
  EXPECT_TRUE(job.overwrite_first);
  EXPECT_EQ(job.conflict_target, "b/1");  // Replace sends to the same target again

  // Skip drops the front item and counts it as done. It also clears the target and the overwrite
  // flag, or the Replace given for "b/1" would carry over to "a/2".
  paste_conflict_skip(job);
  EXPECT_EQ(job.items.size(), 2u);
  EXPECT_EQ(job.items.front().path, "a/2");
  EXPECT_EQ(job.done, 1u);
  EXPECT_FALSE(job.conflict_target);
  EXPECT_FALSE(job.overwrite_first);
  // The label follows the new front item, which is a folder.
  EXPECT_EQ(paste_conflict_primary_label(job), "Merge");
  EXPECT_EQ(paste_conflict_remaining(job), 1u);
}

TEST(PasteRules, Clipboard) {
  std::vector<CloudItem> clip{file("a/x.txt"), folder("a/f"), file("b/y")};
  EXPECT_EQ(clipboard_text(clip), "a/x.txt\na/f\nb/y");
  EXPECT_EQ(clipboard_notice(3, true), "3 item(s) cut — paste to move");
  EXPECT_EQ(clipboard_notice(1, false), "1 item(s) ready to paste");

  bool cut = true;
  drop_moved_from_clipboard(clip, cut, {});  // after a copy nothing changes
  EXPECT_EQ(clip.size(), 3u);
  // The cut flag is changed through the call as well; it holds while an item is left and falls
  // with the last one, as the next call shows.
  drop_moved_from_clipboard(clip, cut, {file("a/x.txt"), file("b/y")});
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_EQ(clip[0].path, "a/f");
  EXPECT_TRUE(cut);
  drop_moved_from_clipboard(clip, cut, {folder("a/f")});
  EXPECT_TRUE(clip.empty());
  EXPECT_FALSE(cut);
}

TEST(PasteRules, Texts) {
  PasteJob one = make_job({file("a/x.txt")}, "b", true);
  EXPECT_EQ(paste_row_label(one), "Moving “x.txt”…");
  one.is_move = false;
  EXPECT_EQ(paste_row_label(one), "Copying “x.txt”…");
  PasteJob many = make_job({file("a"), file("b")}, "", true);
  // The total differs from the two items held to show that the label counts the whole job, not
  // what is left.
  many.total = 10;
  EXPECT_EQ(paste_row_label(many), "Moving 10 items…");

  many.done = 4;
  // A stopped job reports done, which includes skipped items; a finished one reports succeeded.
  // Here done is 4 while succeeded is set to 2.
  EXPECT_EQ(paste_finished_notice(many, true), "Stopped after 4 of 10 item(s)");
  many.succeeded = 2;
  EXPECT_EQ(paste_finished_notice(many, false), "Moved 2 item(s)");
  many.is_move = false;
  EXPECT_EQ(paste_finished_notice(many, false), "Copied 2 item(s)");
  // With nothing succeeded the notice says so, although done is still 4.
  many.succeeded = 0;
  EXPECT_EQ(paste_finished_notice(many, false), "Nothing to paste here.");
  EXPECT_EQ(paste_failed_text("500: boom", 2, 5), "500: boom — 2 of 5 item(s) done");
  // A placeholder inside the error text stays as it is.
  EXPECT_EQ(paste_failed_text("{done}", 2, 5), "{done} — 2 of 5 item(s) done");

  // The reasons match two skip rules for a move: a destination inside the folder, and the folder
  // the item is already in.
  EXPECT_EQ(picker_block_reason({folder("a/f")}, "a/f/g"), "A folder cannot be moved into itself.");
  EXPECT_EQ(picker_block_reason({file("a/x")}, "a"), "Already in this folder.");
}

}  // namespace
}  // namespace kavri::gui
