// Whole run in the real window under Xvfb: kavri signed in at its identity provider (the test
// playing the browser) against the cloud service double shares a file with a password, an expiry
// and a download limit, edits the link, revokes it, and runs the speed test to its result, all
// through the window's input; the double's share records are checked after each step and the
// window kept as screenshots.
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

constexpr const char* kDots = "\u2022\u2022\u2022";

TEST(CloudShareWholeRun, ShareEditRevokeAndMeasure) {
  if (auto why = test::CloudService::missing()) GTEST_SKIP() << *why;
  test_gui::signed_in_run([](runtime::Runtime&, test::TagService& svc) {
    test::CloudService::Options o;
    o.plain_http = true;  // loopback: the token may go over plain HTTP there
    o.token = "*";        // the access token the provider gave the window
    o.record_limit = 4096;
    auto cloud = test::CloudService::start(o);
    ASSERT_TRUE(cloud) << cloud.error().message;
    auto& service = **cloud;
    service.put_file("board/report.pdf", "the report");

    TwoAccounts sides;
    ASSERT_NO_FATAL_FAILURE(sides.set_up(svc, KAVRI_EXE, "cloud-share-"));
    Account& ann = sides["ann"];
    ann.options.env["KAVRI_CLOUD_URL"] = service.base_url();
    auto w = KavriWindow::start(ann.options);
    ASSERT_TRUE(w) << w.error().message;
    KavriWindow& win = **w;
    ASSERT_NO_FATAL_FAILURE(sides.sign_in(win, ann));
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "cloud_shares";
    fs::create_directories(shots);
    auto shot = [&](const char* name, const WindowItems& seen) {
      ASSERT_TRUE(win.settled_screenshot(shots / name, seen.frame));
    };
    // Waits until the window drew `label` and then two further frames (it takes keys from the
    // frame after it first shows).
    auto settled_on = [&](std::string_view label, const char* what) {
      auto seen = win.wait_until([&](const WindowItems& i) { return i.has(label); }, what);
      ASSERT_TRUE(seen) << seen.error().message << "\n" << win.log();
      const auto at = seen->frame;
      ASSERT_TRUE(win.wait_until([&](const WindowItems& i) { return i.frame > at + 2; }, what));
    };
    // Clicks into a field, waits for the frames that focus it, and types.
    auto type_into = [&](std::string_view field, std::string_view text) {
      ASSERT_TRUE(win.click(field)) << win.log();
      const auto at = win.items().frame;
      ASSERT_TRUE(win.wait_until([&](const WindowItems& i) { return i.frame > at + 2; }, "the field focused"));
      ASSERT_TRUE(win.key("ctrl+a"));
      ASSERT_TRUE(win.type(text));
    };
    auto share = [&]() -> nlohmann::json {
      auto s = service.shares();
      return s.size() == 1 ? s[0] : nlohmann::json();
    };

    ASSERT_TRUE(win.click("Skyvel", "##sidebar")) << win.log();
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.find_containing("board"); }, "the listing"));
    ASSERT_TRUE(win.click("\u203A", "##central")) << win.log();  // open the folder
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.find_containing("report.pdf"); }, "the folder"));

    // The share form: package name, password, 24 hours, a limit of 3.
    ASSERT_TRUE(win.click(kDots, "##central")) << win.log();
    ASSERT_TRUE(win.click("Share")) << win.log();
    ASSERT_NO_FATAL_FAILURE(settled_on("share_name", "the share form"));
    ASSERT_TRUE(win.type("Board pack"));
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.has("10 / 100"); }, "the name typed"));
    ASSERT_NO_FATAL_FAILURE(type_into("share_password", "pw-123"));
    ASSERT_TRUE(win.click("share_expiry")) << win.log();
    ASSERT_TRUE(win.click("in 24 hours")) << win.log();
    ASSERT_NO_FATAL_FAILURE(type_into("share_limit", "3"));
    auto form = win.wait_until([](const WindowItems& i) { return i.has("Create link"); }, "the form filled");
    ASSERT_TRUE(form);
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_share_form.png", *form));
    ASSERT_TRUE(win.click("Create link")) << win.log();
    auto created = win.wait_until(
        [](const WindowItems& i) { return i.has("Link created \u2014 anyone with it can download:"); }, "the link");
    ASSERT_TRUE(created) << created.error().message << "\n" << win.log();
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_share_created.png", *created));
    nlohmann::json s = share();
    ASSERT_TRUE(s.is_object()) << service.shares().dump();
    EXPECT_EQ(s["path"], "board/report.pdf");
    EXPECT_EQ(s["name"], "Board pack");
    EXPECT_EQ(s["password"], "pw-123");
    EXPECT_EQ(s["maxDownloads"], 3);
    ASSERT_TRUE(s["expiresAt"].is_number());
    EXPECT_EQ(s["expiresAt"].get<std::int64_t>() - s["createdAt"].get<std::int64_t>(), 86400);
    EXPECT_TRUE(created->has(s["url"].get<std::string>()));
    ASSERT_TRUE(win.click("Close")) << win.log();

    // The shares table, then the edit-link dialog: a new name and limit 7.
    ASSERT_TRUE(win.click("Shared links (1)", "##central")) << win.log();
    auto table = win.wait_until([](const WindowItems& i) { return i.has("\xF0\x9F\x93\x84 Board pack"); }, "the table");
    ASSERT_TRUE(table) << table.error().message << "\n" << win.log();
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_shares_table.png", *table));
    ASSERT_TRUE(win.click(kDots, "##central")) << win.log();
    ASSERT_TRUE(win.click("Edit link")) << win.log();
    ASSERT_NO_FATAL_FAILURE(settled_on("edit_name", "the edit dialog"));
    ASSERT_TRUE(win.key("ctrl+a"));
    ASSERT_TRUE(win.type("Board pack v2"));
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.has("13 / 100"); }, "the new name typed"));
    ASSERT_NO_FATAL_FAILURE(type_into("edit_limit", "7"));
    auto edit = win.wait_until([](const WindowItems& i) { return i.has("Save"); }, "the edit filled");
    ASSERT_TRUE(edit);
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_edit_link.png", *edit));
    ASSERT_TRUE(win.click("Save")) << win.log();
    auto updated = win.wait_until([](const WindowItems& i) { return i.find_containing("Link updated."); }, "the update");
    ASSERT_TRUE(updated) << updated.error().message << "\n" << win.log();
    s = share();
    EXPECT_EQ(s["name"], "Board pack v2");
    EXPECT_EQ(s["maxDownloads"], 7);
    EXPECT_EQ(s["password"], "pw-123") << "the password was left as it is";
    EXPECT_EQ(s["expiresAt"].get<std::int64_t>() - s["createdAt"].get<std::int64_t>(), 86400);

    // Revoke it through the question.
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return i.has("\xF0\x9F\x93\x84 Board pack v2"); }, "renamed row"));
    ASSERT_TRUE(win.click(kDots, "##central")) << win.log();
    ASSERT_TRUE(win.click("Revoke")) << win.log();
    auto asked = win.wait_until(
        [](const WindowItems& i) { return i.find_containing("will no longer be able to download it."); }, "the question");
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_revoke.png", *asked));
    ASSERT_TRUE(win.click("Revoke", "Revoke shared link?###cloud_revoke")) << win.log();
    auto revoked = win.wait_until([](const WindowItems& i) { return i.find_containing("Share revoked."); }, "the revoke");
    ASSERT_TRUE(revoked) << revoked.error().message << "\n" << win.log();
    EXPECT_EQ(share()["revoked"], true);
    bool deleted = false;
    for (const auto& r : service.requests())
      if (r.method == "DELETE" && r.path == "/storage/share/" + share()["token"].get<std::string>()) deleted = true;
    EXPECT_TRUE(deleted);

    // The speed test from the Files view, to its result.
    ASSERT_TRUE(win.click("Files", "##central")) << win.log();
    ASSERT_TRUE(win.click("\u26A1 Speedtest", "##central")) << win.log();
    auto result = win.wait_until([](const WindowItems& i) { return i.has("QUIC \u00B7 UDP"); }, "the speed test result",
                                 std::chrono::seconds(240));
    ASSERT_TRUE(result) << result.error().message << "\n" << win.log();
    ASSERT_NO_FATAL_FAILURE(shot("whole_run_speedtest.png", *result));
    EXPECT_TRUE(result->find_containing("Speedtest \u00B7 "));
    ASSERT_TRUE(win.click("OK")) << win.log();
    ASSERT_TRUE(win.wait_until([](const WindowItems& i) { return !i.has("OK"); }, "the panel closed"));
    EXPECT_FALSE(service.stat(".kavri-speedtest")) << "the test's files are removed";
  });
}

}  // namespace
}  // namespace kavri
