// Paths, the folder-id cache, listing, walking, deletion, renames and moves against the
// double's in-memory tree.
#include <gtest/gtest.h>

#include "gdrive_fixture.hpp"

namespace kavri::s3::gdrive::testing {
namespace {

using kavri::testing::DriveFault;
using Kind = kavri::testing::DriveFault::Kind;

// Cuts the value of the first `q=` out of a request target and undoes its form encoding, `+` to a
// space and `%XX` to one byte: `q=a%27b+c&x=1` gives `a'b c`. Callers pass targets that hold a
// `q=`.
std::string decoded_q(const std::string& target) {
  auto at = target.find("q=");
  // With no `&` after the value, find gives npos; the count is then far beyond the string and
  // substr stops at its end.
  std::string enc = target.substr(at + 2, target.find('&', at) - at - 2);
  std::string out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '+') {
      out += ' ';
    } else if (enc[i] == '%') {
      out += static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16));
      // Together with the loop's own step this passes the percent sign and both hex digits.
      i += 2;
    } else {
      out += enc[i];
    }
  }
  return out;
}

// At 1000 entries a page, 2500 children take three requests: 1000, 1000 and 500. The zero-padded
// names sort in the order they were added, so the index check shows that pages are joined in order
// with nothing lost or doubled.
TEST_F(DriveTest, ListingPagesThroughTwoThousandFiveHundredChildren) {
  auto s = session();
  std::string folder = drive_.add_folder("root", "many");
  for (int i = 0; i < 2500; ++i) drive_.add_file(folder, fmt::format("f{:04}", i), "");
  drive_.clear_requests();
  auto all = run(drive_list_folder(s, folder));
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2500u);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ((*all)[i].name, fmt::format("f{:04}", i));
  auto seen = api_requests();
  ASSERT_EQ(seen.size(), 3u);
  // The first page is asked for without a token, and each later one with the token the page before
  // it gave.
  EXPECT_EQ(seen[0].target.find("pageToken"), std::string::npos);
  EXPECT_NE(seen[1].target.find("&pageToken=page-1000"), std::string::npos) << seen[1].target;
  EXPECT_NE(seen[2].target.find("&pageToken=page-2000"), std::string::npos) << seen[2].target;
  // Drive answers just the fields the mask names, so nextPageToken has to stand in it beside the
  // file fields; without it the listing would end after its first page.
  EXPECT_NE(seen[0].target.find("pageSize=1000&fields=nextPageToken%2Cfiles%28id%2Cname%2CmimeType%2Csize%2CmodifiedTime%29"),
            std::string::npos)
      << seen[0].target;
}

// A server whose listing never ends: a token given again (the last one, or one from pages
// before), fresh tokens for ever on empty pages, or pages that hold the same entries again.
// Each listing fails with its own text after the pages it takes, never looping on.
TEST_F(DriveTest, ListingsThatNeverEndFail) {
  // The bounds are set low so that a few requests reach them. Six pages and ten entries are also
  // the numbers the error texts below repeat.
  opts_->limits.list_pages = 6;
  opts_->limits.list_entries = 10;
  // `tokens` are the page tokens the double hands out in turn, `endless` makes it go on with new
  // ones, and `files` is how many entries the folder holds. `requests` is the exact number of
  // pages taken before the listing gives up.
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    bool endless;
    int files;
    std::size_t requests;
    const char* error;
  };
  // Why these counts: `t1` comes back in the second answer, and `a` in the fourth. On empty pages
  // six are taken and a seventh is not asked for. With three files a page the total runs 3, 6, 9,
  // 12, so the fourth page is the first to pass ten.
  const Case cases[] = {
      {"the last token again", {"t1", "t1"}, false, 0, 2,
       "files.list: Drive gave a page token it had given before — its listing would never end"},
      {"a token from pages before", {"a", "b", "c", "a"}, false, 0, 4,
       "files.list: Drive gave a page token it had given before — its listing would never end"},
      {"fresh tokens on empty pages", {}, true, 0, 6,
       "files.list: more than 6 pages in one folder — Drive's listing does not end"},
      {"the same entries on every page", {}, true, 3, 4,
       "files.list: more than 10 entries in one folder — Drive's listing does not end"},
  };
  auto s = session();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, numbered from 0, so `endless-3` is the one with three
    // files; the walk after the loop uses it.
    std::string folder = drive_.add_folder("root", fmt::format("endless-{}", n++));
    for (int i = 0; i < c.files; ++i) drive_.add_file(folder, fmt::format("f{}", i), "");
    drive_.script_page_tokens(c.tokens, c.endless);
    // Forgets earlier traffic, so that the count below is the listing's alone.
    drive_.clear_requests();
    auto all = run(drive_list_folder(s, folder));
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message, c.error);
    EXPECT_EQ(api_requests().size(), c.requests);
  }
  // A walk stops at the same bounds.
  drive_.script_page_tokens({}, true);
  // The three files of `endless-3` reach the entry bound on the fourth page, before the page bound
  // of six, so the walk fails with the same text as the listing did.
  auto walked = run(drive_walk_folder(s, "endless-3"));
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, "files.list: more than 10 entries in one folder — Drive's listing does not end");
}

// A walk holds no more than one listing may, over all its folders together.
TEST_F(DriveTest, AWalkIsBoundedOverAllItsFolders) {
  // No folder here holds more than three children, so a bound kept for each listing by itself
  // would let all of them through. Over the whole tree there are 3 folders and 6 files, nine in
  // all, and the running total passes five.
  opts_->limits.list_entries = 5;
  auto s = session();
  std::string top = drive_.add_folder("root", "top");
  for (int d = 0; d < 3; ++d) {
    std::string sub = drive_.add_folder(top, fmt::format("d{}", d));
    drive_.add_file(sub, "a", "");
    drive_.add_file(sub, "b", "");
  }
  auto walked = run(drive_walk_folder(s, "top"));
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, "files.list: more than 5 files and folders below top — Drive's listing does not end");
}

TEST_F(DriveTest, NamesReachDriveEscaped) {
  auto s = session();
  std::string id = drive_.add_file("root", "it's a \\ name", "x");
  drive_.clear_requests();
  // The quote and the backslash in the name need two layers of encoding: a backslash before each
  // for Drive's query language, then percent-encoding for the URL. Without the first, the quote
  // would end the name early and the rest would be read as query.
  auto found = run(drive_find_child(s, "root", "it's a \\ name", KindFilter::kNotFolder));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, id);
  // decoded_q takes off the URL layer alone, so the query-language escapes show here. kNotFolder
  // is what adds the mimeType clause at the end.
  EXPECT_EQ(decoded_q(api_requests().at(0).target),
            "name = 'it\\'s a \\\\ name' and 'root' in parents and trashed = false and mimeType != "
            "'application/vnd.google-apps.folder'");
}

TEST_F(DriveTest, PathsAreTrimmedAndTheRootCostsNothing) {
  auto s = session();
  std::string a = drive_.add_folder("root", "a");
  std::string b = drive_.add_folder(a, "b");
  drive_.clear_requests();
  // Nothing but slashes trims to the empty path. drive_ensure_folder answers it with the alias
  // `root`, while drive_resolve_path succeeds with no id; neither has to ask Drive.
  auto root = run(drive_ensure_folder(s, "///", false));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, "root");
  auto none = run(drive_resolve_path(s, "/", KindFilter::kAny));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(api_requests().size(), 0u);
  auto one = run(drive_ensure_folder(s, "/a/b/", false));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, b);
  // Without the outer slashes the path has to reach the same cache entry, so entries are kept
  // under the trimmed form.
  auto two = run(drive_ensure_folder(s, "a/b", false));
  EXPECT_EQ(**two, b);
  EXPECT_EQ(api_requests().size(), 2u);  // a, then b; the second call is cached
  // Folders passed on the way are cached too, not just the last one, so a later path under `a` can
  // start from there.
  EXPECT_EQ(cached_folder_id(*s.folder_ids, "a", KindFilter::kFolder), a);
}

TEST_F(DriveTest, MissingSecondSegmentCostsTwoLookups) {
  auto s = session();
  std::string a = drive_.add_folder("root", "a");
  drive_.clear_requests();
  // One look-up finds `a` and a second misses `missing`; `c` is not asked for, as it has no parent
  // to look in. With creation off, a missing folder is a success without an id, not an error.
  auto r = run(drive_ensure_folder(s, "a/missing/c", false));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(api_requests().size(), 2u);
  // The part of the path that was found stays cached although the whole was not.
  EXPECT_EQ(cached_folder_id(*s.folder_ids, "a", KindFilter::kFolder), a);
}

TEST_F(DriveTest, AFileOfTheFolderNameIsLeftBeside) {
  auto s = session();
  std::string file = drive_.add_file("root", "docs", "I am a file");
  // Drive lets two children of one folder share a name. The look-up wants a folder, so the file
  // `docs` does not count as a match and a folder is made next to it.
  auto r = run(drive_ensure_folder(s, "docs", true));
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
  EXPECT_NE(**r, file);
  EXPECT_EQ(drive_.item(**r)->mime_type, std::string(kDriveFolderMime));
  EXPECT_TRUE(drive_.item(file));
}

TEST_F(DriveTest, ConcurrentEnsureFolderCreatesEachFolderOnce) {
  auto s = session();
  auto copy = clone_drive_session(s);
  // Both tasks are started before either is waited for, so they can race for the same two missing
  // folders. As Drive accepts twins of one name, the client itself has to see that the second task
  // finds what the first one made.
  auto a = rt_.spawn(drive_ensure_folder(s, "x/y", true));
  auto b = rt_.spawn(drive_ensure_folder(copy, "x/y", true));
  auto ra = a.wait();
  auto rb = b.wait();
  ASSERT_TRUE(ra && rb && *ra && *rb);
  EXPECT_EQ(**ra, **rb);
  // One create for `x` and one for `y`; a task that did not see the other's folders would add
  // creates of its own.
  EXPECT_EQ(drive_.count("POST /drive/v3/files"), 2u);
  auto x = drive_.at_path("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(drive_.children(x->id).size(), 1u);
  EXPECT_EQ(drive_.children("root").size(), 1u);
}

TEST_F(DriveTest, ACreateWhoseAnswerIsLostMakesNoTwin) {
  auto s = session();
  // The double makes the folder but the client never hears of it. Sending the create again blindly
  // would make a second `photos`, so the client has to look the name up first.
  drive_.add_fault(fault("POST /drive/v3/files", Kind::kLoseAnswer));
  auto r = run(drive_ensure_folder(s, "photos", true));
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
  EXPECT_EQ(drive_.children("root").size(), 1u);
  // One create was sent, and the id returned is that of the folder it made, found by the look-up.
  EXPECT_EQ(drive_.count("POST /drive/v3/files"), 1u);
  EXPECT_EQ(drive_.at_path("photos")->id, **r);
}

TEST_F(DriveTest, ACreateRefusedWithAServerErrorIsLookedUpAndSentAgain) {
  auto s = session();
  drive_.add_fault(status_fault("POST /drive/v3/files", 503));
  // Here the refused create made nothing, unlike the lost answer above: the look-up after the 503
  // finds no folder, and the create goes out a second time.
  auto r = run(drive_ensure_folder(s, "photos", true));
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
  EXPECT_EQ(drive_.children("root").size(), 1u);
  EXPECT_EQ(drive_.count("POST /drive/v3/files"), 2u);
  // A look-up before the creation lock (folders that are there cost no lock), one under it,
  // and one again before the create is sent again.
  EXPECT_EQ(drive_.count("GET /drive/v3/files"), 3u);
  // The one wait before the second try, as the test's clock recorded it.
  EXPECT_EQ(clock_->sleeps(), std::vector<Duration>{1s});
}

TEST_F(DriveTest, WalkIsDepthFirstWithSizes) {
  auto s = session();
  std::string top = drive_.add_folder("root", "top");
  drive_.add_file(top, "one", std::string(1024, 'a'));
  std::string sub1 = drive_.add_folder(top, "sub1");
  std::string sub2 = drive_.add_folder(top, "sub2");
  drive_.add_file(sub1, "in1", "12345");
  drive_.add_file(sub2, "in2", "");
  // A native document has no byte size, so the walk reports it with 0.
  drive_.add_native(top, "doc");
  // Folders give no entry of their own, so an empty one leaves no trace in the result.
  drive_.add_folder(sub2, "empty");
  // As a path this name would read `top/a/b`, the same as a file `b` in a folder `a`. The walk
  // leaves such a file out, since its path could not be told from the other.
  drive_.add_file(top, "a/b", "aliased");
  // The name left out is not logged either: nothing of the user's names reaches stderr.
  ::testing::internal::CaptureStderr();
  auto w = run(drive_walk_folder(s, "/top/"));
  // The capture ends before the first ASSERT, which returns from the test when it fails and would
  // leave stderr redirected.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find("a/b"), std::string::npos) << logged;
  ASSERT_TRUE(w) << w.error().message;
  // A folder's own files come first, in listing order, and then its subfolders, the last listed
  // first, as when taken off a stack: `doc` precedes everything in the subfolders, and `sub2`
  // precedes `sub1`.
  std::vector<std::pair<std::string, std::uint64_t>> want = {
      {"top/one", 1024}, {"top/doc", 0}, {"top/sub2/in2", 0}, {"top/sub1/in1", 5}};
  EXPECT_EQ(*w, want);
  // The walk caches files as well as folders under their full path, which the rename and delete
  // tests below build on.
  EXPECT_EQ(cached_folder_id(*s.folder_ids, "top/sub1/in1", KindFilter::kNotFolder).has_value(), true);
  // The name left out must not be cached either, or a later call for `top/a/b` would reach the
  // wrong item.
  EXPECT_FALSE(s.folder_ids->get("top/a/b"));
  // A folder that does not exist walks as an empty one, without an error.
  auto missing = run(drive_walk_folder(s, "nothing/here"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(DriveTest, DeletingAGoneItemIsAnError) {
  auto s = session();
  // A 404 is not taken for a delete already done. The text gives the operation, the status and
  // then the reply's body, of which the check reads just the opening brace.
  auto d = run(drive_delete_file(s, "id-gone"));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("files.delete: HTTP 404 Not Found {")) << d.error().message;
}

TEST_F(DriveTest, DeletePathRemovesTheItemAndItsCacheEntries) {
  auto s = session();
  std::string a = drive_.add_folder("root", "a");
  drive_.add_file(a, "f", "x");
  // Fills the cache with `a` and `a/f`, so that there are entries for the delete to drop.
  ASSERT_TRUE(run(drive_walk_folder(s, "a")));
  ASSERT_TRUE(s.folder_ids->get("a/f"));
  auto d = run(drive_delete_path(s, "a"));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_FALSE(drive_.item(a));
  EXPECT_FALSE(s.folder_ids->get("a"));
  // The entries below a deleted folder have to go with it; a stale one would hand out the id of an
  // item that is gone.
  EXPECT_FALSE(s.folder_ids->get("a/f"));
  // A path that trims to the root is refused.
  auto root = run(drive_delete_path(s, "/"));
  ASSERT_FALSE(root);
}

TEST_F(DriveTest, AnItemMovedElsewhereIsNotDeletedThroughItsCachedId) {
  auto s = session();
  std::string a = drive_.add_folder("root", "a");
  std::string f = drive_.add_file(a, "report.pdf", "x");
  // Puts the file's id into the cache, which the delete below would otherwise use as it stands.
  auto id = run(drive_resolve_path(s, "a/report.pdf", KindFilter::kAny));
  ASSERT_TRUE(id && *id);
  // Another program moves it away and puts a new file of that name in its place.
  std::string other = drive_.add_folder("root", "other");
  // The name stays the same and just the parent changes, so a check that compared the name alone
  // would not notice the move.
  drive_.move_item(f, other, "report.pdf");
  std::string fresh = drive_.add_file(a, "report.pdf", "new");
  // The item behind the cached id is compared with the path before anything is deleted. The
  // failure also drops that id: the same call made again further down finds the new file with no
  // listing in between.
  auto d = run(drive_delete_path(s, "a/report.pdf"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "a/report.pdf changed in Google Drive since it was listed — list the folder again");
  EXPECT_TRUE(drive_.item(f));
  EXPECT_TRUE(drive_.item(fresh));
  // Listed again, the path names the new file, which then goes.
  ASSERT_TRUE(run(drive_delete_path(s, "a/report.pdf")));
  EXPECT_FALSE(drive_.item(fresh));
  EXPECT_TRUE(drive_.item(f));
}

TEST_F(DriveTest, AnItemMovedElsewhereIsNotRenamedThroughItsCachedId) {
  auto s = session();
  std::string a = drive_.add_folder("root", "a");
  std::string f = drive_.add_file(a, "x.txt", "x");
  // Here the ids come from a walk rather than from resolving one path; the check has to cover both
  // ways into the cache.
  ASSERT_TRUE(run(drive_walk_folder(s, "a")));
  std::string elsewhere = drive_.add_folder("root", "elsewhere");
  drive_.move_item(f, elsewhere, "x.txt");
  std::string fresh = drive_.add_file(a, "x.txt", "new");
  auto r = run(drive_rename(s, "a/x.txt", "a/y.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a/x.txt changed in Google Drive since it was listed — list the folder again");
  EXPECT_EQ(drive_.item(f)->name, "x.txt");
  EXPECT_EQ(drive_.item(fresh)->name, "x.txt");
  // The check comes before the change, so no PATCH has gone out when the rename fails.
  EXPECT_EQ(drive_.count("PATCH"), 0u);
}

TEST_F(DriveTest, RenameInPlaceSendsOnlyTheName) {
  auto s = session();
  std::string photos = drive_.add_folder("root", "photos");
  std::string f = drive_.add_file(photos, "a.jpg", "x");
  drive_.clear_requests();
  auto r = run(drive_rename(s, "photos/a.jpg", "photos/b \"q\" \\.jpg"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(drive_.item(f)->name, "b \"q\" \\.jpg");
  // Look-ups are recorded along with the PATCH, so the loop skips them. The flag keeps the test
  // from passing when no PATCH was sent at all and the checks inside never ran.
  bool saw_patch = false;
  for (const auto& req : api_requests()) {
    if (req.method != "PATCH") continue;
    saw_patch = true;
    // The folder stays the same, so the target names no parents to add or remove.
    EXPECT_EQ(req.target, "/drive/v3/files/" + f + "?fields=id");
    EXPECT_EQ(req.body, R"({"name":"b \"q\" \\.jpg"})");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
  }
  EXPECT_TRUE(saw_patch);
  // The id moves to the new path in the cache and the old path is forgotten.
  EXPECT_EQ(cached_folder_id(*s.folder_ids, "photos/b \"q\" \\.jpg", KindFilter::kAny), f);
  EXPECT_FALSE(s.folder_ids->get("photos/a.jpg"));
}

TEST_F(DriveTest, MoveFromTheRootCreatesTheDestination) {
  auto s = session();
  std::string f = drive_.add_file("root", "a.jpg", "x");
  // The slashes at either end are trimmed from both paths, and the missing `docs` is created
  // before the file moves into it.
  auto r = run(drive_rename(s, "/a.jpg", "docs/a.jpg/"));
  ASSERT_TRUE(r) << r.error().message;
  auto docs = drive_.at_path("docs");
  ASSERT_TRUE(docs);
  // The parent list is exactly the new folder: the move adds `docs` and takes the root away in one
  // request, naming the root by its alias.
  EXPECT_EQ(drive_.item(f)->parents, std::vector<std::string>{docs->id});
  EXPECT_EQ(drive_.count(fmt::format("PATCH /drive/v3/files/{}?fields=id&addParents={}&removeParents=root", f, docs->id)),
            1u);
}

TEST_F(DriveTest, RenamingAFolderKeepsItsContentsAndMovesTheCache) {
  auto s = session();
  std::string a = drive_.add_folder("root", "a");
  std::string inner = drive_.add_file(a, "inner", "x");
  ASSERT_TRUE(run(drive_walk_folder(s, "a")));
  ASSERT_TRUE(run(drive_rename(s, "a", "b")));
  // Children point at their folder's id, not its name, so renaming the folder leaves them as they
  // are.
  EXPECT_EQ(drive_.item(inner)->parents, std::vector<std::string>{a});
  // Cached paths below the old name are dropped; kept, they would still resolve through a folder
  // name that no longer exists.
  EXPECT_FALSE(s.folder_ids->get("a/inner"));
  EXPECT_EQ(cached_folder_id(*s.folder_ids, "b", KindFilter::kFolder), a);
  auto none = run(drive_rename(s, "a/inner", "x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no such file in Drive: a/inner");
}

TEST_F(DriveTest, RefusedRenameShowsTheStatus) {
  auto s = session();
  drive_.add_file("root", "a", "x");
  DriveFault f = status_fault("PATCH /drive/v3/files/", 403);
  // Longer than the error text will carry: 600 of the 1000 characters are kept, so a large reply
  // cannot swamp the message.
  f.body = std::string(1000, 'z');
  drive_.add_fault(f);
  // In the 503 test above one fault met one request and the next went through. The failure here
  // therefore shows that a 403 is not sent again.
  auto r = run(drive_rename(s, "a", "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "rename: HTTP 403 Forbidden " + std::string(600, 'z'));
}

}  // namespace
}  // namespace kavri::s3::gdrive::testing
