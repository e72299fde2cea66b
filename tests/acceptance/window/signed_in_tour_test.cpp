// The tour's windows that need a signed-in account: kavri under Xvfb signs in from its settings
// against a test identity provider (with its own keyring on a private session bus) and the
// tag-service double, with the test signalling server as its inbox. The profile of the account
// is sealed on this device and the service holds no key for it, so the profile is locked: the
// account menu offers to start it over. The account has no @tag yet: the claim window invites
// it to choose one, and the menu offers it again. Each window is kept as a PNG artefact and
// checked: its title drawn, nothing past the right edge, the screen not empty, and it closes by
// its own answer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/runtime/runtime.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_gui/two_accounts.hpp>
#include <kavri/test_oidc/provider.hpp>

#include "tour_checks.hpp"

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_gui;
using test_oidc::Provider;
using tour::Catalog;

class SignedInTour : public ::testing::TestWithParam<std::string> {};

// From the settings (shown in English), the General section's language box set to `lang`.
void choose_language(KavriWindow& win, const std::string& lang) {
  const Catalog en("en"), t(lang);
  ASSERT_TRUE(win.click(en("settings.sec_general"), "##central", 60s)) << win.log();
  if (lang == "en") return;
  auto combo = win.wait_until(
      [&](const WindowItems& i) { return i.find("English", "##central") || i.find(en("settings.language_auto"), "##central"); },
      "the language box", 60s);
  ASSERT_TRUE(combo) << combo.error().message;
  const std::string closed = combo->find("English", "##central") ? "English" : en("settings.language_auto");
  ASSERT_TRUE(win.click(closed, "##central", 60s)) << win.log();
  ASSERT_TRUE(win.click(tour::native_name(lang), {}, 60s)) << win.log();
  auto switched = win.wait_until([&](const WindowItems& i) { return i.has(t("settings.sec_general")); },
                                 "the settings in the chosen language", 60s);
  ASSERT_TRUE(switched) << switched.error().message;
}

// Settings > General: the light theme.
void choose_light_theme(KavriWindow& win, const Catalog& t) {
  ASSERT_TRUE(win.click(t("settings.title"), "##sidebar", 60s)) << win.log();
  ASSERT_TRUE(win.click(t("settings.sec_general"), "##central", 60s)) << win.log();
  ASSERT_TRUE(win.click(t("settings.theme_light_opt"), "##central", 60s)) << win.log();
}

TEST_P(SignedInTour, ResetAndClaimWindowsInBothThemes) {
  const std::string lang = GetParam();
  test_gui::signed_in_run([lang](runtime::Runtime&, test::TagService& svc) {
    const Catalog t(lang);
    svc.add_account("unused-ann", "sub-ann");  // no @tag claimed yet, no profile key held
    support::SignalServerOptions so;
    so.on_connect = {R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag"]}})"};
    auto sig = support::SignalServer::start(so);
    ASSERT_TRUE(sig) << sig.error().message;
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    Provider idp({{"OIDC_CLIENT_ID", "kavri-test"}, {"OIDC_USER", "ann"}});
    ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
    const std::string issuer = idp.issuer;
    svc.set_token_resolver([issuer](const std::string& token) { return subject_of(issuer, token); });
    const fs::path dir = fs::path(KAVRI_ARTEFACTS) / "tour" / lang;

    for (const std::string theme : {"dark", "light"}) {
      SCOPED_TRACE(theme);
      const fs::path root = session.dir() / ("run_" + theme);
      const test_gui::StandInOpener opener(root);
      // The account's profile was sealed on this device at an earlier start.
      fs::create_directories(root / "kavri" / "config" / "users" / "sub-ann");
      std::ofstream(root / "kavri" / "config" / "users" / "sub-ann" / ".sealed") << "";

      KavriOptions o = tour::tour_options(fmt::format("tour_signed_in_{}_{}", lang, theme), lang, theme);
      o.root = root / "kavri";
      o.settings.push_back("\"share_usage\": false");
      o.signal_url = (*sig)->url();
      // A locked profile's own settings cannot be read: its language is the system's.
      o.env = {{"PATH", opener.path()},
               {"DBUS_SESSION_BUS_ADDRESS", bus},
               {"LANGUAGE", lang},
               {"KAVRI_OIDC_ISSUER", issuer},
               {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
               {"KAVRI_TAG_URL", svc.base()},
               {"KAVRI_GUI_PAGE", "settings"}};
      auto started = KavriWindow::start(o);
      ASSERT_TRUE(started) << started.error().message;
      auto& win = **started;
      auto size = win.size();
      ASSERT_TRUE(size) << size.error().message;
      const tour::Stops stops(win, t, dir, theme);

      // Sign in from the profile section; the test's browser answers the provider's page.
      ASSERT_TRUE(win.click(t("settings.sec_profile"), "##central", 60s)) << win.log();
      ASSERT_TRUE(win.click(t("settings.sign_in"), "##central", 60s)) << win.log();
      ASSERT_NO_FATAL_FAILURE(opener.sign_in(win, "ann"));
      // The account row at the foot of the sidebar names the account (the last item that does).
      auto account_row = [](const WindowItems& i) {
        const WindowItem* row = nullptr;
        for (const auto& it : i.items)
          if (it.window.find("##sidebar") != std::string::npos && it.label.starts_with("ann")) row = &it;
        return row;
      };
      auto signed_in = win.wait_until([&](const WindowItems& i) { return account_row(i) != nullptr; },
                                      "the signed-in account row", 120s);
      ASSERT_TRUE(signed_in) << signed_in.error().message << win.log();
      const WindowItem* row = account_row(*signed_in);
      ASSERT_NE(row, nullptr);
      const std::string row_label = row->label;

      // No @tag yet: the claim window invites the account to choose one; Later closes it.
      auto claim = stops.shown("tag.claim_title", "tag.later", "the tag claim window");
      ASSERT_TRUE(claim) << claim.error().message;
      stops.check("tag_claim", *claim);
      auto claim_closed = stops.answer("tag.claim_title", "tag.later", "tag.later", "Later");
      ASSERT_TRUE(claim_closed) << claim_closed.error().message;

      // The account menu of a locked profile offers to start it over: the reset window.
      auto open_menu_item = [&](const std::string& key) -> Result<void> {
        if (auto r = win.click(row_label, "##sidebar", 60s); !r) return r;
        return win.click(t(key), {}, 120s);
      };
      ASSERT_TRUE(open_menu_item("account.reset_profile")) << win.log();
      auto reset = stops.shown("account.reset_profile_title", "account.reset_profile_confirm", "the reset-profile window");
      ASSERT_TRUE(reset) << reset.error().message;
      stops.check("profile_reset", *reset);
      // Centred on the screen once its text has its final wrap (the window first comes up
      // taller than the screen, then fits).
      auto off = tour::off_centre(win.items(), t("account.reset_profile_title"), size->first, size->second);
      ASSERT_TRUE(off);
      EXPECT_LT(off->first, 40.0f) << "the reset-profile window is off the middle";
      EXPECT_LT(off->second, 40.0f) << "the reset-profile window is off the middle";
      auto reset_closed = stops.escape("account.reset_profile_title", "account.reset_profile_confirm");
      ASSERT_TRUE(reset_closed) << reset_closed.error().message;
      EXPECT_TRUE(fs::exists(o.root / "config" / "users" / "sub-ann" / ".sealed")) << "Escape reset the profile";
      ASSERT_TRUE(open_menu_item("account.reset_profile")) << win.log();
      reset_closed = stops.answer("account.reset_profile_title", "account.reset_profile_confirm", "common.cancel", "Cancel");
      ASSERT_TRUE(reset_closed) << reset_closed.error().message;

      // The account menu's choice opens the claim window again; Escape closes it.
      ASSERT_TRUE(open_menu_item("tag.choose_menu")) << win.log();
      claim = stops.shown("tag.claim_title", "tag.later", "the tag claim window from the menu");
      ASSERT_TRUE(claim) << claim.error().message;
      claim_closed = stops.escape("tag.claim_title", "tag.later");
      EXPECT_TRUE(claim_closed) << claim_closed.error().message;

      // Signed out again (the keyring is the next theme's too).
      ASSERT_TRUE(open_menu_item("settings.sign_out")) << win.log();
      auto out = win.wait_until([&](const WindowItems& i) { return account_row(i) == nullptr; }, "signed out", 60s);
      EXPECT_TRUE(out) << out.error().message;

      win.stop();
    }
  });
}

// Bob, signed in with his @tag, ann a trusted contact who wrote to him: the incoming offer
// window (ann offers a file through the service, whose event reaches bob's inbox over the
// signalling server) and the chat's delete-message window (the message's menu > Delete). The
// sign-in runs in English (the two-account fixture finds its controls by their English text);
// then the settings' language and theme are switched.
TEST_P(SignedInTour, OfferAndDeleteMessageWindowsInBothThemes) {
  const std::string lang = GetParam();
  test_gui::signed_in_run([lang](runtime::Runtime&, test::TagService& svc) {
    const Catalog t(lang);
    svc.set_offer_expiry(4102444800);
    test_gui::TwoAccounts sides;
    ASSERT_NO_FATAL_FAILURE(sides.set_up(svc, KAVRI_EXE, "tour-offer-" + lang + "-"));
    svc.add_contact("unused-bob", "ann", "trusted", true);
    svc.add_contact("unused-ann", "bob", "trusted", true);
    const std::string message = "Tomorrow at 10?";
    svc.add_message("ann", "bob", message);
    support::SignalServerOptions so;
    so.on_connect = {R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag","chat"]}})"};
    auto sig = support::SignalServer::start(so);
    ASSERT_TRUE(sig) << sig.error().message;
    auto& bob = sides["bob"];
    bob.options.signal_url = (*sig)->url();
    bob.options.settings = {"\"theme\": \"dark\"", "\"share_usage\": false"};
    const fs::path dir = fs::path(KAVRI_ARTEFACTS) / "tour" / lang;

    auto started = KavriWindow::start(bob.options);
    ASSERT_TRUE(started) << started.error().message;
    auto& win = **started;
    ASSERT_NO_FATAL_FAILURE(sides.sign_in(win, bob));
    auto size = win.size();
    ASSERT_TRUE(size) << size.error().message;

    // The settings' General section: the language, then the theme of each round.
    ASSERT_NO_FATAL_FAILURE(choose_language(win, lang));

    // The right button on a point of the window (the pointer's move drawn first).
    auto right_click = [&](float x, float y) -> bool {
      const auto before = win.items().frame;
      auto moved = test_gui::run_command(
          fmt::format("timeout 60 xdotool search --onlyvisible --class kavri mousemove --window %1 {} {}",
                      static_cast<int>(x), static_cast<int>(y)),
          win.display());
      if (moved.status != 0) return false;
      if (!win.wait_until([&](const WindowItems& i) { return i.frame > before; }, "a frame after the move", 30s))
        return false;
      return test_gui::run_command("timeout 60 xdotool click 3", win.display()).status == 0;
    };

    for (const std::string theme : {"dark", "light"}) {
      SCOPED_TRACE(theme);
      const tour::Stops stops(win, t, dir, theme);
      // Closes the window that shows the text of `key`: by Escape in the dark round, by its
      // button (`button_key`, `how`) in the light one.
      auto close = [&](const std::string& title_key, const std::string& key, const std::string& button_key,
                       const std::string& how) {
        auto gone = theme == "dark" ? stops.escape(title_key, key) : stops.answer(title_key, key, button_key, how);
        ASSERT_TRUE(gone) << gone.error().message;
      };
      if (theme == "light") {
        ASSERT_NO_FATAL_FAILURE(choose_light_theme(win, t));
      }

      // Ann's message in the chat with her; its menu's Delete asks first.
      ASSERT_TRUE(win.click(t("nav.contacts"), "##sidebar", 60s)) << win.log();
      ASSERT_TRUE(win.click("@ann", "##central", 60s)) << win.log();
      auto chat = win.wait_until([&](const WindowItems& i) { return i.find(message, "##central") != nullptr; },
                                 "ann's message in the chat", 60s);
      ASSERT_TRUE(chat) << chat.error().message << win.log();
      const WindowItem* bubble = chat->find(message, "##central");
      Result<WindowItems> asked = fail("no menu");
      for (int i = 0; i < 4 && !asked; ++i) {
        ASSERT_TRUE(right_click(bubble->cx(), bubble->cy()));
        // The menu's Delete (a right click on a window that has just drawn its chat may go
        // unseen: then the menu never comes and the click is made again).
        if (!win.click(t("chat.delete_message"), {}, 30s)) continue;
        asked = stops.shown("chat.delete_title", "common.cancel", "the delete-message window");
      }
      ASSERT_TRUE(asked) << asked.error().message << win.log();
      stops.check("chat_delete", *asked);
      ASSERT_NO_FATAL_FAILURE(close("chat.delete_title", "common.cancel", "common.cancel", "Cancel"));
      EXPECT_TRUE(win.items().find(message, "##central")) << "the message went with the window";

      // Ann offers a file (ann is in the contact list by now, so the window offers her as
      // trusted): the service's event reaches bob's inbox (sent again until his
      // inbox is connected and shows it; the window knows an offer once by its id).
      const std::string id = svc.add_offer("ann", "bob");
      const std::string offer = offer_event(id, "ann", "holiday-photos.zip", 48213504);
      Result<WindowItems> shown = fail("no offer pushed");
      for (int i = 0; i < 60 && !shown; ++i) {
        (*sig)->push_all(offer);
        shown = stops.shown("offer.incoming_title", "offer.later", "the incoming offer window", 5s);
      }
      ASSERT_TRUE(shown) << shown.error().message << win.log();
      // One offer, one card in the chat, however often its event came.
      const std::string card = t("chat.offer_card_incoming");
      EXPECT_EQ(
          std::count_if(shown->items.begin(), shown->items.end(), [&](const WindowItem& i) { return i.label == card; }),
          1)
          << "the offer's cards in the chat";
      stops.check("tag_offer", *shown);
      ASSERT_NO_FATAL_FAILURE(close("offer.incoming_title", "offer.later", "offer.decline", "Decline"));
      if (theme == "dark") {
        // Escape put the offer off: its card stays in the chat until declined there, so the
        // light round starts with no offer waiting.
        ASSERT_TRUE(win.click(t("chat.decline"), "##central", 60s)) << win.log();
        auto declined = win.wait_until([&](const WindowItems& i) { return i.find(card, "##central") == nullptr; },
                                       "the put-off offer declined", 60s);
        ASSERT_TRUE(declined) << declined.error().message << win.log();
      }
    }
    win.stop();
  });
}

// English, a language of long words, and one in Cyrillic: the sign-in set-up is long.
INSTANTIATE_TEST_SUITE_P(Languages, SignedInTour, ::testing::Values("en", "de", "uk"),
                         [](const auto& info) { return info.param; });


// The cloud and storage pages signed in, in all nine languages: the Skyvel page against the
// cloud service double (a file and a folder listed) with its new-folder editor, the share window
// and the delete question; the Request files page with its new-portal window; the Storages page
// with the editor of a new integration. Signed in in English (the two-account fixture finds its
// controls by their English text), then the settings' language and theme are switched.
class CloudTour : public ::testing::TestWithParam<std::string> {};

TEST_P(CloudTour, CloudRequestAndStoragePagesInBothThemes) {
  const std::string lang = GetParam();
  if (auto why = test::CloudService::missing()) GTEST_SKIP() << *why;
  test_gui::signed_in_run([lang](runtime::Runtime&, test::TagService& svc) {
    const Catalog t(lang);
    test::CloudService::Options co;
    co.plain_http = true;  // loopback: the token may go over plain HTTP there
    co.token = "*";        // the access token the provider gave the window
    auto cloud = test::CloudService::start(co);
    ASSERT_TRUE(cloud) << cloud.error().message;
    test::CloudService& service = **cloud;
    service.put_file("memo.txt", "hello");
    service.put_file("Reports/plan.txt", "plan");
    service.set_status({{"plan", "pro"},
                        {"limits", {{"storageBytes", 1099511627776}, {"ingressBytes", 0}, {"egressBytes", 0}}},
                        {"usage", {{"bytes", 9}, {"objects", 2}}},
                        {"traffic", {{"month", "2026-12"}, {"ingress", 0}, {"egress", 0}}}});

    test_gui::TwoAccounts sides;
    ASSERT_NO_FATAL_FAILURE(sides.set_up(svc, KAVRI_EXE, "tour-cloud-" + lang + "-"));
    auto& ann = sides["ann"];
    ann.options.env["KAVRI_CLOUD_URL"] = service.base_url();
    ann.options.settings = {"\"theme\": \"dark\"", "\"share_usage\": false"};
    const fs::path dir = fs::path(KAVRI_ARTEFACTS) / "tour" / lang;
    auto started = KavriWindow::start(ann.options);
    ASSERT_TRUE(started) << started.error().message;
    auto& win = **started;
    ASSERT_NO_FATAL_FAILURE(sides.sign_in(win, ann));
    ASSERT_NO_FATAL_FAILURE(choose_language(win, lang));
    const std::string dots = "\u2022\u2022\u2022";

    for (const std::string theme : {"dark", "light"}) {
      SCOPED_TRACE(theme);
      const tour::Stops stops(win, t, dir, theme);
      if (theme == "light") {
        ASSERT_NO_FATAL_FAILURE(choose_light_theme(win, t));
      }
      auto until = [&](const std::function<bool(const WindowItems&)>& pred, const std::string& what) {
        auto seen = win.wait_until(pred, what, 120s);
        EXPECT_TRUE(seen) << seen.error().message << win.log();
        return seen;
      };
      // Presses Escape and waits until `shown` no longer holds.
      auto escape = [&](const std::function<bool(const WindowItems&)>& shown, const std::string& what) {
        ASSERT_TRUE(win.key("Escape"));
        auto gone = win.wait_until([&](const WindowItems& i) { return !shown(i); }, what + " closed by Escape", 60s);
        ASSERT_TRUE(gone) << gone.error().message;
      };

      // Skyvel: the listing.
      ASSERT_TRUE(win.click(t("cloud.title"), "##sidebar", 60s)) << win.log();
      auto memo_row = [](const WindowItems& i) -> const WindowItem* {
        for (const auto& it : i.items)
          if (it.label.ends_with(" memo.txt") && it.window.find("##central") != std::string::npos) return &it;
        return nullptr;
      };
      auto listed = until([&](const WindowItems& i) { return memo_row(i) && i.find_containing("Reports"); }, "the listing");
      ASSERT_TRUE(listed);
      stops.check("cloud_listed", *listed);

      // The new-folder editor; its Cancel closes it.
      ASSERT_TRUE(win.click(t("s3.new_folder"), "##central", 60s)) << win.log();
      auto editor_open = [](const WindowItems& i) { return i.has("cloud_new_folder_name"); };
      auto editor = until(editor_open, "the new-folder editor");
      ASSERT_TRUE(editor);
      stops.check("cloud_new_folder", *editor);
      ASSERT_TRUE(win.click(t("common.cancel"), "##central", 60s)) << win.log();
      auto editor_gone = win.wait_until([&](const WindowItems& i) { return !editor_open(i); }, "the editor closed", 60s);
      ASSERT_TRUE(editor_gone) << editor_gone.error().message;

      // The file's row menu > Share: the share window.
      {
        auto rows = until([&](const WindowItems& i) { return memo_row(i) != nullptr; }, "the file's row");
        ASSERT_TRUE(rows);
        const WindowItem* row = memo_row(*rows);
        const WindowItem* more = nullptr;
        for (const auto& it : rows->items)
          if (it.label == dots && it.y0 <= row->cy() && it.y1 >= row->cy()) more = &it;
        ASSERT_TRUE(more) << "no menu button on the file's row";
        // The first click on the page may only give the window the keyboard: the button is
        // clicked again (a few times at most) until its menu shows.
        Result<void> shared = fail("no menu");
        for (int attempt = 0; attempt < 4 && !shared; ++attempt) {
          ASSERT_TRUE(win.click_at(more->cx(), more->cy()));
          shared = win.click(t("cloud.share"), {}, 15s);
        }
        ASSERT_TRUE(shared) << shared.error().message;
        auto share_open = [&](const WindowItems& i) { return i.has(t("cloud.share_create")); };
        auto share = until(share_open, "the share window");
        ASSERT_TRUE(share);
        stops.check("cloud_share", *share);
        ASSERT_NO_FATAL_FAILURE(escape(share_open, "the share window"));
      }

      // The file selected, Delete: the question.
      {
        auto rows = until([&](const WindowItems& i) { return memo_row(i) != nullptr; }, "the file's row");
        ASSERT_TRUE(rows);
        const WindowItem* row = memo_row(*rows);
        ASSERT_TRUE(win.click_at(row->cx(), row->cy()));
        auto asked_open = [&](const WindowItems& i) { return i.has(t("cloud.delete_file_body")); };
        Result<WindowItems> asked = fail("not asked");
        for (int attempt = 0; attempt < 4 && !asked; ++attempt) {
          ASSERT_TRUE(win.key("Delete"));
          asked = win.wait_until(asked_open, "the delete question", 15s);
        }
        ASSERT_TRUE(asked) << asked.error().message << win.log();
        stops.check("cloud_delete", *asked);
        ASSERT_NO_FATAL_FAILURE(escape(asked_open, "the delete question"));
        EXPECT_TRUE(service.stat("memo.txt")) << "Escape on the delete question deleted the file";
      }

      // Request files: the page, then the new-portal window.
      ASSERT_TRUE(win.click(t("request.title"), "##sidebar", 60s)) << win.log();
      auto portals = until([&](const WindowItems& i) {
        const WindowItem* b = i.find(t("request.new_portal"), "##central");
        return b && b->enabled;
      }, "the New portal button");
      ASSERT_TRUE(portals);
      stops.check("requests_signed_in", *portals);
      ASSERT_TRUE(win.click(t("request.new_portal"), "##central", 60s)) << win.log();
      auto portal_open = [&](const WindowItems& i) { return i.has(t("request.create")); };
      auto portal = until(portal_open, "the new-portal window");
      ASSERT_TRUE(portal);
      stops.check("request_new_portal", *portal);
      ASSERT_NO_FATAL_FAILURE(escape(portal_open, "the new-portal window"));

      // Storages: the page, then the editor of a new integration.
      ASSERT_TRUE(win.click(t("nav.connections"), "##sidebar", 60s)) << win.log();
      auto storages = until([&](const WindowItems& i) { return i.find(t("s3.new_integration_button"), "##central"); },
                            "the New integration button");
      ASSERT_TRUE(storages);
      stops.check("storages_signed_in", *storages);
      ASSERT_TRUE(win.click(t("s3.new_integration_button"), "##central", 60s)) << win.log();
      auto integration = until([&](const WindowItems& i) { return i.has(t("s3.test_connection")); }, "the editor");
      ASSERT_TRUE(integration);
      stops.check("storages_new_integration", *integration);
      ASSERT_TRUE(win.click(t("common.cancel"), "##central", 60s)) << win.log();
      auto closed = until([&](const WindowItems& i) { return !i.has(t("s3.test_connection")); }, "the editor closed");
      ASSERT_TRUE(closed);
    }

    // No dead button on these pages signed in (once: a button acts the same in every language
    // and theme): each visible enabled button of each, pressed on a fresh visit of its page.
    if (lang == "en") {
      // The file choosers are the desktop portal's, which the test's session bus does not run.
      const std::map<std::string, std::string> not_pressed = {
          {t("s3.upload_file"), "the file chooser is the desktop portal's, not on the test's bus"},
          {t("s3.upload_folder"), "the file chooser is the desktop portal's, not on the test's bus"},
      };
      tour::ButtonPress press{[&]() -> KavriWindow& { return win; }, {}, *ann.opener, not_pressed, false, dir / "buttons",
                              [&] { return service.requests().size(); }, 0, {}};
      const std::pair<std::string, std::string> visits[] = {
          {"cloud.title", "s3.new_folder"}, {"request.title", "request.new_portal"}, {"nav.connections", "s3.new_integration_button"}};
      for (const auto& [page, marker] : visits) {
        SCOPED_TRACE(page);
        auto visit = [&, page = page, marker = marker]() -> Result<WindowItems> {
          (void)win.key("Escape");
          if (auto r = win.click(t(page), "##sidebar", 60s); !r) return std::unexpected(r.error());
          // An editor an earlier press opened is closed first (Escape leaves them open).
          const WindowItems now = win.items();
          if (now.has("cloud_new_folder_name") || now.has(t("s3.test_connection")))
            if (auto r = win.click(t("common.cancel"), "##central", 60s); !r) return std::unexpected(r.error());
          return win.wait_until([&](const WindowItems& i) { return i.find(t(marker), "##central") != nullptr; },
                                t(marker), 60s);
        };
        ASSERT_NO_FATAL_FAILURE(press.every_button(page, visit));
      }
      press.report("en, light, signed in");
    }
    win.stop();
  });
}

INSTANTIATE_TEST_SUITE_P(Languages, CloudTour,
                         ::testing::Values("en", "de", "es", "fr", "it", "pl", "ru", "sv", "uk"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kavri
