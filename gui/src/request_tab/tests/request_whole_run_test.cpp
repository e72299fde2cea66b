// Whole run in a real window under Xvfb: kavri signed in from its settings page against its
// identity provider, with the cloud service double as its Skyvel (any bearer token taken) and
// python-dbusmock's notification daemon on its session bus. The user creates a portal on the
// request page; the test then sends two packages "from outside" while another page is shown
// and the window has no focus: each is announced once by a desktop notification; the page
// lists both, and the incomplete one is deleted with its folder through the row menu and the
// confirmation. The double's records are checked.
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/unix_time.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_gui/two_accounts.hpp>

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_gui;

int count_lines_with(const fs::path& log, std::string_view a, std::string_view b) {
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  return n;
}

TEST(RequestWholeRun, PortalPackagesNotificationsAndDeletion) {
  if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-dbusmock is not installed";
  if (auto why = test::CloudService::missing()) GTEST_SKIP() << *why;
  test_gui::signed_in_run([](runtime::Runtime&, test::TagService& svc) {
    test::CloudService::Options co;
    co.plain_http = true;
    co.token = "*";
    auto cloud = test::CloudService::start(co);
    ASSERT_TRUE(cloud) << cloud.error().message;
    test::CloudService& double_ = **cloud;
    double_.set_status({{"plan", "pro"},
                        {"limits", {{"storageBytes", 1099511627776}, {"ingressBytes", 0}, {"egressBytes", 0}}},
                        {"usage", {{"bytes", 0}, {"objects", 0}}},
                        {"traffic", {{"month", "2026-12"}, {"ingress", 0}, {"egress", 0}}}});

    test_gui::TwoAccounts sides;
    ASSERT_NO_FATAL_FAILURE(sides.set_up(svc, KAVRI_EXE, "requests-"));
    Account& ann = sides["ann"];
    ann.options.env["KAVRI_CLOUD_URL"] = double_.base_url();
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "requests";
    fs::create_directories(shots);

    // The notification daemon on ann's session bus, logging every call.
    const fs::path notes = ann.session->dir() / "notifications.log";
    auto daemon = ChildProcess::spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l",
                                       notes.string()},
                                      {{"DBUS_SESSION_BUS_ADDRESS", ann.bus}}, ann.session->dir() / "dbusmock.log");
    ASSERT_TRUE(daemon) << daemon.error().message;

    auto started = KavriWindow::start(ann.options);
    ASSERT_TRUE(started) << started.error().message;
    KavriWindow& w = **started;
    ASSERT_NO_FATAL_FAILURE(sides.sign_in(w, ann));

    // A portal from the page's dialog.
    ASSERT_TRUE(w.click("Request files", "##sidebar")) << w.log();
    ASSERT_TRUE(w.click("New portal", "##central")) << w.log();
    ASSERT_TRUE(w.wait_until([](const WindowItems& i) { return i.has("Create portal"); }, "the portal dialog"));
    ASSERT_TRUE(w.type("Team"));
    ASSERT_TRUE(w.click("Create portal")) << w.log();
    auto created = w.wait_until([](const WindowItems& i) { return i.find_containing("Portal created: ") != nullptr; },
                                "the created portal");
    ASSERT_TRUE(created) << created.error().message << "\n" << w.log();
    auto listed = w.wait_until([](const WindowItems& i) { return i.has("Team"); }, "the portal in the table");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE(w.settled_screenshot(shots / "whole_run_portal.png", listed->frame));
    auto portals = double_.command({{"op", "portals"}});
    ASSERT_TRUE(portals);
    ASSERT_EQ((*portals)["portals"].size(), 1u);
    const std::string token = (*portals)["portals"][0]["token"];
    EXPECT_EQ((*portals)["portals"][0]["body"], nlohmann::json::parse(R"({"name":"Team","requireEmail":true})"));

    // The package list once, which sets the page's watermark; then another page, and the
    // keyboard focus away from the window.
    ASSERT_TRUE(w.click("Received packages", "##central")) << w.log();
    ASSERT_TRUE(w.wait_until([](const WindowItems& i) { return i.has("No packages received yet."); }, "no packages"));
    ASSERT_TRUE(w.click("Send", "##sidebar")) << w.log();
    auto root = run_command("xwininfo -root | awk '/Window id:/{print $4}'", w.display());
    ASSERT_EQ(root.status, 0) << root.output;
    std::string root_id = root.output.substr(0, root.output.find('\n'));
    ASSERT_EQ(run_command("xdotool windowfocus --sync " + root_id, w.display()).status, 0);

    // Two packages from outside, completed after the page's first look.
    const std::int64_t later = runtime::unix_seconds() + 5;
    for (auto [who, status, at] : {std::tuple{"Ann Sender", "complete", later}, std::tuple{"Bob Sender", "abandoned", later + 1}}) {
      auto r = double_.command({{"op", "add_package"}, {"portal", token}, {"senderName", who}, {"packageName", who},
                                {"status", status}, {"completedAt", at},
                                {"files", {{{"name", "note.txt"}, {"data_base64", "aGVsbG8gZnJvbSBvdXRzaWRl"}}}}});
      ASSERT_TRUE(r) << r.error().message;
    }
    // The poll runs every 120 s while the page is hidden: both announced, once each.
    bool both = false;
    for (int i = 0; i < 2100 && !both; ++i) {
      both = count_lines_with(notes, "Notify", "New package from Ann Sender") >= 1 &&
             count_lines_with(notes, "Notify", "New package from Bob Sender") >= 1;
      if (!both) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(both) << "notifications:\n" << read_all(notes) << "\n" << w.log();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count_lines_with(notes, "Notify", "New package from Ann Sender"), 1) << read_all(notes);
    EXPECT_EQ(count_lines_with(notes, "Notify", "New package from Bob Sender"), 1) << read_all(notes);

    // The page, still on its packages tab, lists both; the incomplete one (the newest, first) is
    // deleted with its folder.
    ASSERT_TRUE(w.click("Request files", "##sidebar")) << w.log();
    auto rows = w.wait_until([](const WindowItems& i) { return i.has("Ann Sender") && i.has("Bob Sender"); }, "both rows");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_TRUE(w.settled_screenshot(shots / "whole_run_packages.png", rows->frame));
    auto packages = double_.command({{"op", "packages"}});
    ASSERT_TRUE(packages);
    std::string bob_path;
    for (const auto& p : (*packages)["packages"])
      if (p["senderName"] == "Bob Sender") bob_path = p["path"];
    ASSERT_FALSE(bob_path.empty());
    ASSERT_TRUE(double_.stat(bob_path));
    ASSERT_TRUE(w.click("\u2022\u2022\u2022", "##central")) << w.log();
    ASSERT_TRUE(w.click("Delete")) << w.log();
    auto confirm = w.wait_until(
        [&](const WindowItems& i) {
          return i.has("Its files are removed from your Skyvel and the package disappears from this list.") &&
                 i.has("The folder “" + bob_path + "” is deleted with everything in it.");
        },
        "the confirmation naming the folder");
    ASSERT_TRUE(confirm) << confirm.error().message;
    EXPECT_TRUE(w.settled_screenshot(shots / "whole_run_delete.png", confirm->frame));
    ASSERT_TRUE(w.click("Delete", "Delete package “Bob Sender”?###delete_package")) << w.log();
    auto deleted = w.wait_until([](const WindowItems& i) { return i.find_containing("Package deleted.") != nullptr; },
                                "the deletion");
    ASSERT_TRUE(deleted) << deleted.error().message << "\n" << w.log();
    auto left = double_.command({{"op", "packages"}});
    ASSERT_TRUE(left);
    ASSERT_EQ((*left)["packages"].size(), 1u);
    EXPECT_EQ((*left)["packages"][0]["senderName"], "Ann Sender");
    EXPECT_FALSE(double_.stat(bob_path));
    EXPECT_TRUE(double_.stat((*left)["packages"][0]["path"].get<std::string>() + "/note.txt"));
  });
}

}  // namespace
}  // namespace kavri
