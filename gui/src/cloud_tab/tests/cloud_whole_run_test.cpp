// Whole run in the real window under Xvfb: kavri signed in at its identity provider (oidc-provider
// on loopback, the test playing the browser) opens Skyvel against the cloud service double, makes
// a folder, renames a file and deletes the folder, all through the window's input; the double's
// tree is checked after each step, and the page after each step is kept as a screenshot.
#include <filesystem>

#include <gtest/gtest.h>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_gui/two_accounts.hpp>

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace test_gui;

TEST(CloudWholeRun, MakeAFolderRenameAFileDeleteTheFolder) {
  if (auto why = test::CloudService::missing()) GTEST_SKIP() << *why;
  test_gui::signed_in_run([](runtime::Runtime&, test::TagService& svc) {
    test::CloudService::Options o;
    o.plain_http = true;  // loopback: the token may go over plain HTTP there
    o.token = "*";        // the access token the provider gave the window
    auto cloud = test::CloudService::start(o);
    ASSERT_TRUE(cloud) << cloud.error().message;
    auto& service = **cloud;
    service.put_file("memo.txt", "hello");

    TwoAccounts sides;
    ASSERT_NO_FATAL_FAILURE(sides.set_up(svc, KAVRI_EXE, "cloud-"));
    Account& ann = sides["ann"];
    ann.options.env["KAVRI_CLOUD_URL"] = service.base_url();
    auto w = KavriWindow::start(ann.options);
    ASSERT_TRUE(w) << w.error().message;
    KavriWindow& win = **w;
    ASSERT_NO_FATAL_FAILURE(sides.sign_in(win, ann));
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "cloud";
    fs::create_directories(shots);
    auto shot = [&](const char* name, const WindowItems& seen) {
      ASSERT_TRUE(win.settled_screenshot(shots / name, seen.frame));
    };

    ASSERT_TRUE(win.click("Skyvel", "##sidebar")) << win.log();
    auto listed = win.wait_until([](const WindowItems& i) { return i.find_containing("memo.txt"); }, "the listing");
    ASSERT_TRUE(listed) << listed.error().message << "\n" << win.log();
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_listed.png", *listed));
    bool bearer = false;
    for (const auto& r : service.requests())
      if (auto a = r.header("authorization"); a && a->starts_with("Bearer ") && a->size() > 7) bearer = true;
    EXPECT_TRUE(bearer);

    // New folder.
    ASSERT_TRUE(win.click("New folder", "##central")) << win.log();
    auto editor = win.wait_until([](const WindowItems& i) { return i.has("cloud_new_folder_name"); }, "the editor");
    ASSERT_TRUE(editor);
    // The field takes the keys from the frame after it first shows.
    const auto shown_at = editor->frame;
    ASSERT_TRUE(win.wait_until([&](const WindowItems& i) { return i.frame > shown_at + 2; }, "the field focused"));
    ASSERT_TRUE(win.type("Reports"));
    ASSERT_TRUE(win.key("Return"));
    auto made = win.wait_until([](const WindowItems& i) { return i.find_containing("Created folder Reports"); },
                               "the folder made");
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(service.stat("Reports"));
    EXPECT_TRUE(service.stat("Reports")->dir);
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.find_containing("\xF0\x9F\x93\x81 Reports"); }, "the new row"));

    // Rename the file: select its row, F2, a new name, Return.
    const auto* memo = win.items().find_containing("memo.txt");
    ASSERT_TRUE(memo);
    ASSERT_TRUE(win.click_at(memo->cx(), memo->cy()));
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.has("1 selected"); }, "the selection"));
    ASSERT_TRUE(win.key("F2"));
    auto field = win.wait_until([](const WindowItems& i) { return i.has("cloud_rename"); }, "the rename field");
    ASSERT_TRUE(field);
    const auto field_at = field->frame;
    ASSERT_TRUE(win.wait_until([&](const WindowItems& i) { return i.frame > field_at + 2; }, "the rename field focused"));
    ASSERT_TRUE(win.key("ctrl+a"));
    ASSERT_TRUE(win.type("final.txt"));
    ASSERT_TRUE(win.key("Return"));
    auto renamed = win.wait_until([](const WindowItems& i) { return i.find_containing("Renamed to final.txt"); },
                                  "the rename");
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_FALSE(service.stat("memo.txt"));
    ASSERT_TRUE(service.stat("final.txt"));
    EXPECT_EQ(service.stat("final.txt")->bytes, "hello");
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_renamed.png", *renamed));

    // Delete the folder: select it, Delete, confirm in the question.
    auto rows = win.wait_until([](const WindowItems& i) { return i.find_containing("\xF0\x9F\x93\x81 Reports") != nullptr; }, "rows");
    ASSERT_TRUE(rows);
    const auto* folder = rows->find_containing("\xF0\x9F\x93\x81 Reports");
    ASSERT_TRUE(win.click_at(folder->cx(), folder->cy()));
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.has("1 selected"); }, "the folder selected"));
    ASSERT_TRUE(win.key("Delete"));
    auto asked = win.wait_until(
        [](const WindowItems& i) { return i.has("The folder and everything inside it will be permanently deleted."); },
        "the delete question");
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_delete.png", *asked));
    ASSERT_TRUE(win.click("Delete", "Delete \u201cReports\u201d?###cloud_delete")) << win.log();
    auto deleted = win.wait_until([](const WindowItems& i) { return i.find_containing("Deleted Reports"); },
                                  "the deletion");
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_FALSE(service.stat("Reports"));
    EXPECT_TRUE(service.stat("final.txt"));
  });
}

}  // namespace
}  // namespace kavri
