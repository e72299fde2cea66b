// Whole run in the real window under Xvfb: kavri signed in at its identity provider against the
// cloud service double. A 200 MiB file and a folder of 100 files are dropped onto the window as
// a file manager drops them (XDND): the file goes up over the multipart upload, the folder file
// by file. Both come back down through the page: the file by a double click, the folder as
// files and as a ZIP from its row menu, and everything matches the sources byte for byte.
// Every wait is for a condition (the double's tree, the files on disk, the rows gone); the
// limits are hang guards only.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test/temp_dir.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_gui/two_accounts.hpp>

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace test_gui;
using std::chrono::seconds;

constexpr std::uint64_t kBig = 200ull << 20;
constexpr int kFiles = 100;

// Deterministic bytes that no compression or zero-page shortcut can fake.
void write_random(const fs::path& p, std::uint64_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = gen();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec) || fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}

// The folder's files equal the source folder's, name by name.
bool same_folder(const fs::path& got, const fs::path& want) {
  std::error_code ec;
  if (!fs::is_directory(got, ec)) return false;
  int n = 0;
  for (const auto& e : fs::directory_iterator(want)) {
    if (!same_bytes(got / e.path().filename(), e.path())) return false;
    ++n;
  }
  int m = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(got)) ++m;
  return n == m;
}

bool no_rows(const WindowItems& i) { return i.find_containing("Transfers (") == nullptr; }
// No transfer rows and no listing under way: the table stays where it is drawn.
bool at_rest(const WindowItems& i) { return no_rows(i) && !i.has("listing\u2026"); }

TEST(CloudTransfersWholeRun, DroppedFileAndFolderUploadAndComeBackEqual) {
  if (auto why = test::CloudService::missing()) GTEST_SKIP() << *why;
  test::TempDir src("cloudsrc");
  const fs::path big = src.path / "big.bin";
  write_random(big, kBig, 7);
  const fs::path batch = src.path / "batch";
  fs::create_directory(batch);
  for (int i = 0; i < kFiles; ++i)
    write_random(batch / fmt::format("file-{:03}.dat", i), 1000 + static_cast<std::uint64_t>(i) * 977, 100 + i);

  test_gui::signed_in_run([&](runtime::Runtime&, test::TagService& svc) {
    test::CloudService::Options o;
    o.plain_http = true;  // loopback: the token may go over plain HTTP there
    o.token = "*";        // the access token the provider gave the window
    auto cloud = test::CloudService::start(o);
    ASSERT_TRUE(cloud) << cloud.error().message;
    auto& service = **cloud;
    service.put_file("readme.txt", "hello");

    TwoAccounts sides;
    ASSERT_NO_FATAL_FAILURE(sides.set_up(svc, KAVRI_EXE, "cloudxfer-"));
    Account& ann = sides["ann"];
    ann.options.env["KAVRI_CLOUD_URL"] = service.base_url();
    auto w = KavriWindow::start(ann.options);
    ASSERT_TRUE(w) << w.error().message;
    KavriWindow& win = **w;
    ASSERT_NO_FATAL_FAILURE(sides.sign_in(win, ann));
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "cloud";
    fs::create_directories(shots);

    ASSERT_TRUE(win.click("Skyvel", "##sidebar")) << win.log();
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.find_containing("readme.txt"); }, "the listing"))
        << win.log();

    // The drop, as a file manager makes it.
    const std::string id = win.window_id();
    const std::string drop = fmt::format("DISPLAY={} timeout 90 {} {} 640 520 '{}' '{}' 2>&1", win.display(), KAVRI_DROP,
                                         id, big.string(), batch.string());
    ASSERT_EQ(std::system(drop.c_str()), 0) << drop;
    auto rows = win.wait_until([](const WindowItems& i) { return i.find_containing("Uploading big.bin"); },
                               "the upload rows", seconds(60));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_TRUE(rows->find_containing("Uploading batch/"));
    ASSERT_TRUE(win.settled_screenshot(shots / "whole_run_uploading.png", rows->frame));

    // Done when both rows are gone (a failed one goes too, with its error on the page).
    auto uploaded = win.wait_until(no_rows, "both uploads done", seconds(600));
    ASSERT_TRUE(uploaded) << uploaded.error().message << "\n" << win.log();
    EXPECT_FALSE(uploaded->find_containing("\xE2\x9C\x95 ")) << "an error line";
    bool multipart = false, completed = false;
    int single_puts = 0;
    for (const auto& r : service.requests()) {
      if (r.path == "/storage/upload/init") multipart = true;
      if (r.path == "/storage/upload/complete") completed = true;
      if (r.method == "PUT" && r.path == "/storage/file" && r.query.find("batch") != std::string::npos) ++single_puts;
    }
    EXPECT_TRUE(completed);
    EXPECT_TRUE(multipart) << "the 200 MiB file went up in one request";
    EXPECT_EQ(single_puts, kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = fmt::format("file-{:03}.dat", i);
      auto node = service.stat("batch/" + name);
      ASSERT_TRUE(node) << name;
      std::ifstream in(batch / name, std::ios::binary);
      std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(node->bytes, want) << name;
    }

    // The file back: a double click on its row.
    auto listed = win.wait_until([](const WindowItems& i) { return at_rest(i) && i.find_containing("\xF0\x9F\x93\x84 big.bin"); },
                                 "the file's row");
    ASSERT_TRUE(listed) << listed.error().message;
    const auto* row = listed->find_containing("\xF0\x9F\x93\x84 big.bin");
    ASSERT_TRUE(win.click_at(row->cx(), row->cy(), 1, 2));
    const fs::path down = win.home() / "Downloads";  // the page's default download folder
    auto fetched = win.wait_until([&](const WindowItems& i) { return no_rows(i) && same_bytes(down / "big.bin", big); },
                                  "the file downloaded", seconds(600));
    ASSERT_TRUE(fetched) << fetched.error().message << "\n" << win.log();

    // The folder back, file by file and as a ZIP, from its row menu.
    auto menu_item = [&](const char* item) {
      // At rest first: a listing running after a transfer shows a line above the table.
      auto seen = win.wait_until([](const WindowItems& i) { return at_rest(i) && i.find_containing("\xF0\x9F\x93\x81 batch"); },
                                 "the folder's row");
      ASSERT_TRUE(seen);
      const auto* f = seen->find_containing("\xF0\x9F\x93\x81 batch");
      ASSERT_TRUE(win.click_at(f->cx(), f->cy(), 3, 1));
      auto menu = win.wait_until([&](const WindowItems& i) { return i.has(item); }, "the row menu");
      ASSERT_TRUE(menu) << menu.error().message;
      ASSERT_TRUE(win.click(item)) << win.log();
    };
    ASSERT_NO_FATAL_FAILURE(menu_item("Download files one by one"));
    auto each = win.wait_until([&](const WindowItems& i) { return no_rows(i) && same_folder(down / "batch", batch); },
                               "the folder downloaded file by file", seconds(300));
    ASSERT_TRUE(each) << each.error().message << "\n" << win.log();

    ASSERT_NO_FATAL_FAILURE(menu_item("\xE2\xAC\x87 Download (ZIP)"));
    auto zipped = win.wait_until(
        [&](const WindowItems& i) { return no_rows(i) && fs::exists(down / "batch.zip") && i.find_containing("Saved batch.zip"); },
        "the ZIP downloaded", seconds(300));
    ASSERT_TRUE(zipped) << zipped.error().message << "\n" << win.log();
    test::TempDir out("cloudzip");
    const std::string unzip = fmt::format("unzip -q '{}' -d '{}'", (down / "batch.zip").string(), out.path.string());
    ASSERT_EQ(std::system(unzip.c_str()), 0) << unzip;
    const fs::path inside = fs::exists(out.path / "batch") ? out.path / "batch" : out.path;
    EXPECT_TRUE(same_folder(inside, batch));
    // Nothing hidden is left in the download folder.
    for (const auto& e : fs::directory_iterator(down))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  });
}

}  // namespace
}  // namespace kavri
