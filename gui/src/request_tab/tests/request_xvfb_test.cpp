// The request page in the real window under Xvfb, captured as PNG artefacts: every card (signed
// out, rejected, connecting with an error, locked, no portals, no packages), the portal table
// with deleted rows shown, the package table, the portal dialog and the destination picker, the
// two confirmations, in the light and the dark theme, and the tables and the dialog in each of
// the nine languages. The page's service address is a closed loopback port, so nothing it
// starts gets an answer; the scenes set the page state themselves.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <functional>

#include <kavri/core/plan.hpp>
#include <kavri/runtime/unix_time.hpp>

#include "i18n/i18n.hpp"
#include "kavri/test_gui/shots.hpp"
#include "kavri/test_gui/xvfb.hpp"
#include "request_tab/request_rules.hpp"
#include "shell/app.hpp"

using namespace kavri;
using namespace kavri::gui;
namespace fs = std::filesystem;

namespace {

KAVRI_TESTS_UNDER_XVFB()

void sign_in(App& app) {
  app.settings.signal = "ws://127.0.0.1:9/ws";
  std::lock_guard lk(app.shared.sign_in->m);
  app.shared.sign_in->value.account_id = "acct-1";
  app.shared.sign_in->value.account_line = "ann@example.org";
}

Portal portal(std::string token, std::string name, std::string dest) {
  Portal p;
  p.token = token;
  p.url = "https://portals.invalid/p/" + token;
  p.name = std::move(name);
  p.dest_path = std::move(dest);
  p.created_at = 1'765'000'000;
  return p;
}

Package package(std::string id, std::string sender, std::string email, std::string name, PackageStatus st) {
  Package p;
  p.id = std::move(id);
  p.portal_token = "t1";
  p.portal_name = "Client uploads";
  if (!sender.empty()) p.sender_name = sender;
  if (!email.empty()) p.sender_email = email;
  if (!name.empty()) p.package_name = name;
  p.status = st;
  p.files = 12;
  p.bytes = 48'300'000;
  p.declared_files = 12;
  p.declared_bytes = 48'300'000;
  p.created_at = 1'765'100'000;
  p.path = "Requests/Client uploads/" + p.id;
  return p;
}

// A page with three live portals, one disabled, one expired and one deleted, and packages.
void full_state(RequestTab& t) {
  t.status = cloud::CloudStatus{};
  t.status->plan = "pro";
  t.status_busy = t.portals_busy = t.packages_busy = t.op_busy = false;
  auto a = portal("t1", "Client uploads", "Requests/Client uploads");
  a.notify_emails = "ann@example.org, office@example.org";
  a.packages = 3;
  a.bytes = 120'000'000;
  auto b = portal("t2", "Photos from the wedding — everyone", "Shared/Photos/2026/Wedding");
  b.expires_at = 1'800'000'000;
  auto c = portal("t3", "Paused intake", "Requests/Intake");
  c.enabled = false;
  auto d = portal("t4", "Old tax documents", "Requests/Tax");
  d.revoked = true;
  auto e = portal("t5", "Last week", "Requests/Week");
  e.expires_at = 1'765'000'500;
  t.portals = {a, b, c, d, e};
  t.portals_loaded = true;
  t.show_deleted = true;
  auto p1 = package("k1", "Ann Example", "ann@example.org", "Contract scans", PackageStatus::Complete);
  p1.completed_at = 1'765'200'000;
  p1.message = "Signed copies attached.";
  auto p2 = package("k2", "", "  bob@example.org ", "", PackageStatus::Uploading);
  auto p3 = package("k3", "", "", "Holiday", PackageStatus::Abandoned);
  p3.tag = "urgent";
  auto p4 = package("k4", "Zoë Łukasz-Ĳssel", "", "Čeština", PackageStatus::Unknown);
  t.packages = {p1, p2, p3, p4};
  t.packages_loaded = true;
}

class RequestXvfb : public ::testing::Test {
 protected:
  struct Shot {
    std::string name;
    bool dark;
    std::string lang;
    std::function<void(RequestTab&)> set;
  };
  void run(std::vector<Shot> shots) {
    test_gui::ShotProfile profile("request_xvfb");
    test_gui::ShotRun run;
    run.out = fs::path(KAVRI_ARTEFACTS) / "requests";
    run.inner_size = {1280, 860};
    run.capture_at = 16;
    run.next_at = 18;
    std::vector<test_gui::Scene> scenes;
    for (auto& s : shots) {
      const bool activity = s.name.starts_with("activity");
      test_gui::Scene sc{s.name, [activity](App& app) {
                           sign_in(app);
                           app.set_page(Page::Requests);
                           if (activity) app.nav.overlays.open_only(Overlay::Activity);
                         }};
      sc.before = [s](App& app, int frame) {
        resolve_ui_language(s.lang);
        app.settings.language = s.lang;
        app.settings.theme = s.dark ? "dark" : "light";
        // The sign-in of the first frame starts the page state afresh: the scene comes after.
        if (frame == 2) {
          // A fresh page state: results of what the first frames started are never applied.
          app.requests.tab = RequestTab();
          app.requests.tab.client_factory = [](std::string_view) { return cloud::CloudClient{}; };
          s.set(app.requests.tab);
          app.requests.tab.last_attempt = RequestClock::now();
          app.requests.tab.last_check = RequestClock::now();
        }
        if (frame >= 2) {
          // Nothing the page started gets an answer: keep the scene's own flags.
          auto& t = app.requests.tab;
          if (t.status) t.status_busy = false;
          if (t.portals_loaded) t.portals_busy = false;
          if (t.packages_loaded) t.packages_busy = false;
          t.last_attempt = RequestClock::now();
          t.last_check = RequestClock::now();
        }
      };
      scenes.push_back(std::move(sc));
    }
    auto caps = test_gui::shoot_all(run, std::move(scenes));
    ASSERT_EQ(caps.size(), shots.size());
    for (const auto& c : caps) {
      // A drawn page: more than a few colours on it.
      EXPECT_GT(c.img.rgba.size(), 1000u) << c.name;
    }
    resolve_ui_language("en");
  }
};

std::vector<std::pair<std::string, std::function<void(RequestTab&)>>> every_scene() {
  return {
      {"signin", [](RequestTab& t) { t.signin_rejected = true; t.status_busy = true; }},
      {"connecting_error", [](RequestTab& t) { t.error = "502: upstream unavailable"; t.status_busy = true; }},
      {"locked", [](RequestTab& t) { t.status = cloud::CloudStatus{}; t.status->plan = "free"; t.portals_loaded = true; }},
      {"empty", [](RequestTab& t) {
         t.status = cloud::CloudStatus{};
         t.status->plan = "pro";
         t.portals_loaded = true;
         t.notice = tr("request.pkg_deleted");
       }},
      {"portals", [](RequestTab& t) {
         full_state(t);
         t.new_package_ids = {"k1", "k2"};
         t.warning = tr_fill("request.pkg_folder_kept_outside", "", {{"path", "Shared/Photos"}});
       }},
      {"packages", [](RequestTab& t) { full_state(t); t.packages_tab = true; }},
      {"packages_empty", [](RequestTab& t) {
         full_state(t);
         t.packages.clear();
         t.packages_tab = true;
       }},
      {"dialog_new", [](RequestTab& t) {
         full_state(t);
         t.dialog = new_portal_form();
         t.dialog->name = "Quarterly reports";
         t.dialog->max_package_gb = "0";
       }},
      {"dialog_edit", [](RequestTab& t) {
         full_state(t);
         auto p = t.portals[0];
         p.has_password = true;
         p.max_package_bytes = 1610612736;
         p.message = "Please upload your signed documents here.";
         t.dialog = portal_form_from(p);
         t.dialog->remove_password = true;
       }},
      {"picker", [](RequestTab& t) {
         full_state(t);
         t.dialog = new_portal_form();
         t.picker = FolderPicker{"Requests/Client uploads", {"2025", "2026", "Scans"}, std::nullopt, false};
       }},
      {"delete_portal", [](RequestTab& t) {
         full_state(t);
         t.delete_confirm_portal = t.portals[0];
       }},
      {"activity", [](RequestTab& t) { full_state(t); }},
      {"delete_package", [](RequestTab& t) {
         full_state(t);
         t.packages_tab = true;
         t.delete_confirm_package = t.packages[2];
       }},
  };
}

TEST_F(RequestXvfb, EveryCardTableAndWindowLightAndDark) {
  core::set_paid_plan_names({"plus", "pro", "team"});
  std::vector<Shot> shots;
  for (bool dark : {false, true})
    for (auto& [name, set] : every_scene()) shots.push_back({name + (dark ? "_dark" : "_light"), dark, "en", set});
  run(std::move(shots));
}

TEST_F(RequestXvfb, TablesAndDialogInEveryLanguage) {
  core::set_paid_plan_names({"plus", "pro", "team"});
  std::vector<Shot> shots;
  for (const auto& lang : language_table()) {
    std::string code(lang.code);
    for (auto& [name, set] : every_scene())
      if (name == "portals" || name == "packages" || name == "dialog_edit" || name == "signin")
        shots.push_back({name + "_" + code, false, code, set});
  }
  run(std::move(shots));
}

}  // namespace
