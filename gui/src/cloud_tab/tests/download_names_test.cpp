// Download targets, staging names and upload names, on a real temporary folder.
#include <gtest/gtest.h>

#include <fstream>

#include <kavri/test/temp_dir.hpp>

#include "cloud_tab/download_names.hpp"
#include "format/format.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;

// Checks the helpers that turn a cloud entry or a local path into the names the page shows and the
// files it writes. The plain text helpers are called with literals, while those that look at the
// disk run inside a fresh TempDir that each such test fills itself. The staging tests follow a
// download's names: a free hidden name beside the target, a sibling made from that name, then the
// removal of both. The last test covers the upload side, where picked files are sorted by whether
// the listing already holds their name.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(DownloadNames, LocalNames) {
  EXPECT_EQ(download_local_name("report.pdf", false, false), "report.pdf");
  EXPECT_EQ(download_local_name("photos", true, true), "photos.zip");
  EXPECT_EQ(download_local_name("photos", true, false), "photos");
  // The colon becomes an underscore, and the last argument changes nothing here because the entry
  // is not a folder.
  EXPECT_EQ(download_local_name("a:b", false, true), "a_b");  // only folders get ".zip"
  // Only the absence of a slash is fixed, not the exact result: the name has to stay one path
  // component when it is joined to the download folder.
  EXPECT_EQ(download_local_name("../../etc", false, false).find('/'), std::string::npos);

  EXPECT_EQ(download_display_name("photos", true), "photos.zip");
  // A folder saved as a folder is marked by a trailing slash; saved as an archive it shows ".zip"
  // instead.
  EXPECT_EQ(download_row_label("photos", true, false), "Downloading photos/");
  EXPECT_EQ(download_row_label("photos", true, true), "Downloading photos.zip");
  EXPECT_EQ(download_row_label("a.txt", false, false), "Downloading a.txt");
}

TEST(DownloadNames, TakenCountsLinks) {
  kavri::test::TempDir dir;
  EXPECT_FALSE(local_path_taken(dir.path / "none"));
  // A missing parent folder also counts as free, not as an error.
  EXPECT_FALSE(local_path_taken(dir.path / "none" / "deeper"));
  touch(dir.path / "f");
  EXPECT_TRUE(local_path_taken(dir.path / "f"));
  fs::create_directory(dir.path / "d");
  EXPECT_TRUE(local_path_taken(dir.path / "d"));
  // The link's target does not exist, so a check that follows links, as fs::exists does, would
  // call this name free.
  fs::create_symlink(dir.path / "gone", dir.path / "dangling");
  EXPECT_TRUE(local_path_taken(dir.path / "dangling"));  // a dangling link is never free
}

TEST(DownloadNames, StagingPath) {
  kavri::test::TempDir dir;
  fs::path target = dir.path / "report.pdf";
  // The name is a dot, the target's file name, ".kavri-", the id and ".partial", in the target's
  // own folder.
  EXPECT_EQ(download_staging_path(target, 7), dir.path / ".report.pdf.kavri-7.partial");
  // Two downloads of one entry get different names through their ids.
  EXPECT_NE(download_staging_path(target, 7), download_staging_path(target, 8));

  touch(dir.path / ".report.pdf.kavri-7.partial");
  // With the plain name held by a file and suffix 1 by a dangling link, the search has to go on to
  // suffix 2.
  fs::create_symlink(dir.path / "nowhere", dir.path / ".report.pdf.kavri-7-1.partial");
  EXPECT_EQ(download_staging_path(target, 7), dir.path / ".report.pdf.kavri-7-2.partial");

  // A target without a folder part is staged in ".".
  EXPECT_EQ(download_staging_path("plain", 3), fs::path(".") / ".plain.kavri-3.partial");
  // Joining "" leaves a trailing separator and thus an empty file name, for which "download"
  // stands in.
  EXPECT_EQ(download_staging_path(dir.path / "", 3), dir.path / ".download.kavri-3.partial");
}

TEST(DownloadNames, StagingPathAllTaken) {
  kavri::test::TempDir dir;
  touch(dir.path / ".x.kavri-1.partial");
  // Together with the plain name this takes 10000 names, after which the function falls back to
  // the fixed suffix "-new".
  for (int k = 1; k <= 9999; ++k) touch(dir.path / (".x.kavri-1-" + std::to_string(k) + ".partial"));
  EXPECT_EQ(download_staging_path(dir.path / "x", 1), dir.path / ".x.kavri-1-new.partial");
}

TEST(DownloadNames, PartialSibling) {
  // The suffix is appended even to a name that already ends in ".partial", so the sibling differs
  // from the staging path.
  EXPECT_EQ(partial_sibling("/d/.a.kavri-1.partial"), fs::path("/d/.a.kavri-1.partial.partial"));
  EXPECT_EQ(partial_sibling("/d/"), fs::path("/d/archive.zip.partial"));
}

TEST(DownloadNames, RemoveNeverFollowsLinks) {
  kavri::test::TempDir dir;
  fs::path outside = dir.path / "keep";
  fs::create_directory(outside);
  touch(outside / "precious");

  // A link at the staging path goes as a link; the folder it points to stays.
  fs::path staging = dir.path / ".x.kavri-1.partial";
  // Removal must unlink this entry itself; going through it would delete "precious".
  fs::create_directory_symlink(outside, staging);
  // The sibling is a folder holding a link to the same folder: removed, the target kept.
  fs::path sibling = partial_sibling(staging);
  fs::create_directory(sibling);
  touch(sibling / "part");
  // This link sits one level down, so the recursive removal must not descend through links either.
  fs::create_directory_symlink(outside, sibling / "link");
  // A file that merely shares the target's name is never touched.
  touch(dir.path / "x");

  EXPECT_TRUE(remove_staging_leftovers(staging));
  EXPECT_FALSE(local_path_taken(staging));
  EXPECT_FALSE(local_path_taken(sibling));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(dir.path / "x"));

  // The call must also not throw, as an exception would fail the test.
  remove_local_entry(dir.path / "nothing");  // nothing there: nothing to do
  fs::create_symlink(dir.path / "gone", dir.path / "dangling");
  remove_local_entry(dir.path / "dangling");
  EXPECT_FALSE(local_path_taken(dir.path / "dangling"));
}

TEST(DownloadNames, UploadNamesAndSplit) {
  EXPECT_EQ(upload_display_name("/home/u/a.txt"), "a.txt");
  // The root has no last component, so a fixed name is used.
  EXPECT_EQ(upload_display_name("/"), "upload.bin");
  // The byte FF is not valid UTF-8 and comes out as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(upload_display_name(std::string("/tmp/b\xff.txt")), "b\xEF\xBF\xBD.txt");
  EXPECT_EQ(upload_row_label("pics", true), "Uploading pics/");
  EXPECT_EQ(upload_row_label("a.txt", false), "Uploading a.txt");

  std::vector<Entry> entries{{.name = "b.txt", .size = 2048, .is_dir = false, .modified = 0},
                             {.name = "Report.pdf", .size = 1, .is_dir = false, .modified = std::nullopt}};
  std::vector<UploadSource> sources{{"/x/a.txt", false}, {"/x/b.txt", false}, {"/y/report.pdf", false}};
  auto split = split_upload_sources(sources, entries);
  // Names are compared with case: "report.pdf" does not match the listed "Report.pdf" and stays
  // fresh.
  EXPECT_EQ(split.fresh, (std::vector<UploadSource>{{"/x/a.txt", false}, {"/y/report.pdf", false}}));
  EXPECT_EQ(split.existing, (std::vector<UploadSource>{{"/x/b.txt", false}}));
  ASSERT_EQ(split.infos.size(), 1u);
  EXPECT_EQ(split.infos[0].name, "b.txt");
  // The size comes from the listing entry, since an UploadSource given here carries only a path
  // and a flag.
  EXPECT_EQ(split.infos[0].size, 2048u);

  EXPECT_TRUE(split_upload_sources(sources, {}).existing.empty());
  // The fill is one pass: a name holding "{size}" stays as it is.
  EXPECT_EQ(overwrite_item_text({.name = "{size}", .size = 0, .is_dir = false, .modified = std::nullopt}),
            "• {size} — " + format_byte_count(0) + ", modified —");
  // A time of 0 is a real time and gets formatted; only a missing one prints as a dash.
  EXPECT_EQ(overwrite_item_text({.name = "b.txt", .size = 2048, .is_dir = false, .modified = 0}),
            "• b.txt — " + format_byte_count(2048) + ", modified " + format_unix_datetime(0));
}

}  // namespace
}  // namespace kavri::gui
