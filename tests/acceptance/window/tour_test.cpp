// A tour of the whole window as a new user meets it: kavri under Xvfb in each of the nine
// languages and in the dark and light themes, driven through its input only. From the start
// page it opens every page of the sidebar (the Storages page with the editor of a new
// integration), each section of the settings and the account menu; each stop is kept as a PNG
// artefact and checked for what a machine can see: the stop's title (or the control that names
// it) is drawn, nothing drawn runs past the window's right edge, the screen is not empty, and no
// text is clipped, drawn with a box for a glyph or in a control on top of another
// (tour_checks.hpp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/runtime/runtime.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/test/fake_http.hpp>

#include "kavri/test_gui/real_window.hpp"
#include "kavri/test_gui/two_accounts.hpp"
#include "tour_checks.hpp"

namespace fs = std::filesystem;
using namespace kavri::test_gui;
using namespace std::chrono_literals;

using namespace kavri::tour;

namespace {

// The account row shows its text cut to 15 characters, the last of them an ellipsis.
std::string account_row_text(const std::string& text) {
  std::size_t chars = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++chars == 15) cut = i;
  }
  if (chars <= 15) return text;
  return text.substr(0, cut) + "\u2026";
}

struct Stop {
  std::string name;
  std::string click_key;     // the control to click, by its text's key
  std::string click_window;  // the ImGui window it is in ("" for any)
  std::string expect_key;    // a text that shows the stop is open
  std::string expect_window;
};

const std::vector<Stop>& pages() {
  static const std::vector<Stop> s = {
      {"contacts", "nav.contacts", "##sidebar", "nav.contacts", "##central"},
      {"send", "lan.send", "##sidebar", "host.add_files", "##central"},
      {"receive", "lan.receive", "##sidebar", "client.paste_receive", "##central"},
      {"requests", "request.title", "##sidebar", "request.signin_needed", "##central"},
      {"cloud", "cloud.title", "##sidebar", "cloud.signin_needed", "##central"},
      {"storages", "nav.connections", "##sidebar", "nav.connections", "##central"},
      {"storages_new_integration", "s3.new_integration_button", "##central", "s3.test_connection", "##central"},
      {"activity", "nav.activity", "##sidebar", "nav.activity", "##central"},
      {"speedtest", "nav.speedtest", "##sidebar", "speedtest.title", "##central"},
      {"settings", "settings.title", "##sidebar", "settings.title", "##central"},
      {"settings_general", "settings.sec_general", "##central", "settings.sec_general", ""},
      {"settings_profile", "settings.sec_profile", "##central", "settings.sec_profile", ""},
      {"settings_branding", "settings.sec_branding", "##central", "settings.sec_branding", ""},
      {"settings_connection", "settings.sec_connection", "##central", "settings.sec_connection", ""},
      {"settings_security", "settings.sec_security", "##central", "settings.sec_security", ""},
      {"settings_update", "settings.sec_update", "##central", "settings.sec_update", ""},
      {"settings_help", "settings.sec_help", "##central", "settings.sec_help", ""},
  };
  return s;
}

// Where a language's stops are kept.
fs::path artefacts(const std::string& lang) { return fs::path(KAVRI_ARTEFACTS) / "tour" / lang; }

// Each test tours the window in one language, found by its catalog's texts.
class Tour : public ::testing::TestWithParam<std::string> {
 protected:
  const std::string lang = GetParam();
  const Catalog t{lang};

  // Runs `body` on a window in the dark theme, then on one in the light theme: the tour's
  // options for <prefix>_<lang>_<theme> (over the signalling server at `signal_url` when one is
  // given), changed by `adjust`. Each window must exit with 0; a fatal failure ends the test.
  void in_both_themes(const std::string& prefix, const std::string& signal_url,
                      const std::function<void(KavriOptions&)>& adjust,
                      const std::function<void(KavriWindow&, const Stops&)>& body) {
    for (const std::string theme : {"dark", "light"}) {
      SCOPED_TRACE(theme);
      KavriOptions o = tour_options(fmt::format("{}_{}_{}", prefix, lang, theme), lang, theme, signal_url);
      if (adjust) adjust(o);
      auto started = KavriWindow::start(o);
      ASSERT_TRUE(started) << started.error().message;
      auto& win = **started;
      body(win, Stops(win, t, artefacts(lang), theme));
      if (HasFatalFailure()) return;
      EXPECT_EQ(win.stop(), 0) << win.log();
    }
  }
};

}  // namespace

TEST_P(Tour, EveryPageSectionAndMenuInBothThemes) {
  auto first_start = [](KavriOptions& o) {
    o.show_start_page = true;
    o.security_profile = "";  // a first start: the security-level chooser comes up first
  };
  in_both_themes("tour", "", first_start, [&](KavriWindow& win, const Stops& stops) {
    // A first start asks for the security level before anything else; Continue takes the
    // level shown and closes the chooser.
    auto chooser = stops.shown("security.title", "security.continue", "the security-level chooser");
    ASSERT_TRUE(chooser) << chooser.error().message;
    stops.check("security_chooser", *chooser);
    auto chosen = stops.answer("security.title", "security.continue", "security.continue", "Continue");
    ASSERT_TRUE(chosen) << chosen.error().message;

    // The start page, as a new user sees it.
    auto start = win.wait_until([&](const WindowItems& i) { return i.has(t("start.title")); }, "the start page", 60s);
    ASSERT_TRUE(start) << start.error().message;
    stops.check("start", *start);

    for (const auto& stop : pages()) {
      SCOPED_TRACE(stop.name);
      ASSERT_TRUE(win.click(t(stop.click_key), stop.click_window, 60s)) << win.log();
      const std::string expect = t(stop.expect_key);
      auto seen = win.wait_until([&](const WindowItems& i) { return i.find(expect, stop.expect_window) != nullptr; },
                                 fmt::format("\"{}\"", expect), 60s);
      ASSERT_TRUE(seen) << seen.error().message;
      stops.check(stop.name, *seen);
    }

    // A menu (an ImGui popup window) is drawn.
    auto popup_open = [](const WindowItems& i) {
      for (const auto& it : i.items)
        if (it.window.starts_with("##Popup")) return true;
      return false;
    };
    // The account menu, from the row at the foot of the sidebar, closed again with Escape.
    auto row = win.click(account_row_text(t("settings.not_signed_in")), "##sidebar", 60s);
    ASSERT_TRUE(row) << row.error().message;
    auto menu = win.wait_until([&](const WindowItems& i) { return popup_open(i) && i.has(t("settings.not_signed_in")); },
                               "the account menu", 60s);
    ASSERT_TRUE(menu) << menu.error().message;
    stops.check("account_menu", *menu);
    ASSERT_TRUE(win.key("Escape"));
    auto menu_closed = win.wait_until([&](const WindowItems& i) { return !popup_open(i); },
                                      "the account menu closed", 60s);
    ASSERT_TRUE(menu_closed) << menu_closed.error().message;
    // That Escape was the menu's: the settings stay open.
    EXPECT_NE(menu_closed->find(t("settings.sec_help"), "##central"), nullptr) << "Escape on the menu closed the settings";

    // The connection window, from the route in the status bar; Escape closes it.
    ASSERT_TRUE(win.click(t("statusbar.net_idle"), "##status_bar", 60s)) << win.log();
    auto conn = stops.shown("settings.sec_connection", "common.ok", "the connection window");
    ASSERT_TRUE(conn) << conn.error().message;
    stops.check("connection_window", *conn);
    auto conn_closed = stops.escape("settings.sec_connection", "common.ok");
    EXPECT_TRUE(conn_closed) << conn_closed.error().message;
  });
}

// The stop window of a running transfer: the Send page hosts a file given on the command line
// (files given at launch open the Send page, so this is its own run), over the test signalling
// server on loopback: no network service is needed.
TEST_P(Tour, StopWindowInBothThemes) {
  const TourFolder folder("stop_" + lang);
  auto sig = SignalServerProcess::start(KAVRI_SIGNAL_SERVER, folder.root);
  ASSERT_TRUE(sig) << sig.error().message;
  auto with_notes = [&](KavriOptions& o) { o.args = {folder.notes().string()}; };
  in_both_themes("tour_stop", (*sig)->url(), with_notes, [&](KavriWindow& win, const Stops& stops) {
    // Stop hosting opens the stop window: Escape cancels it (the hosting goes on), and its
    // Stop button ends the hosting.
    ASSERT_TRUE(win.click(t("lan.send"), "##central", 120s)) << win.log();
    ASSERT_TRUE(win.click(t("host.stop"), "##central", 120s)) << win.log();
    auto stop = stops.shown("activity.stop_wait_title", "activity.stop_wait_confirm", "the stop window");
    ASSERT_TRUE(stop) << stop.error().message;
    stops.check("stop_window", *stop);
    auto kept = stops.escape("activity.stop_wait_title", "activity.stop_wait_confirm");
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_NE(kept->find(t("host.stop"), "##central"), nullptr) << "Escape on the stop window stopped the hosting";
    ASSERT_TRUE(win.click(t("host.stop"), "##central", 60s)) << win.log();
    ASSERT_TRUE(win.click(t("activity.stop_wait_confirm"), t("activity.stop_wait_title"), 60s)) << win.log();
    auto stopped = win.wait_until([&](const WindowItems& i) { return i.find(t("lan.send"), "##central") != nullptr; },
                                  "the Send button back", 60s);
    EXPECT_TRUE(stopped) << stopped.error().message;
  });
}

// The security-code window: two windows on this machine, both at the level that always asks,
// the sender hosting a file and the receiver opening its link; both answer with "codes match",
// and the window closes on both sides.
TEST_P(Tour, SecurityCodeWindowInBothThemes) {
  const TourFolder folder("sas_" + lang);
  auto sig = SignalServerProcess::start(KAVRI_SIGNAL_SERVER, folder.root);
  ASSERT_TRUE(sig) << sig.error().message;
  const std::string title = t("sas.title"), accept = t("sas.accept");
  auto is_code = [](std::string_view s) {
    return s.size() == 30 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
  };
  // Clicks the accept button once it stands still (a window sized to its contents is laid out
  // over its first frames); the items it was seen in.
  auto accept_settled = [&](KavriWindow& w) -> kavri::Result<WindowItems> {
    std::optional<std::pair<float, float>> last;
    std::uint64_t last_frame = 0;
    auto still = w.wait_until(
        [&](const WindowItems& i) {
          const WindowItem* it = i.find(accept, title);
          if (!it || !it->enabled) return false;
          std::pair<float, float> c{it->cx(), it->cy()};
          if (last && *last == c && i.frame > last_frame) return true;
          if (!last || *last != c) last = c, last_frame = i.frame;
          return false;
        },
        "the security-code window standing still", 120s);
    return still;
  };
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    auto options = [&](const std::string& side, std::vector<std::string> args) {
      KavriOptions o = tour_options(fmt::format("tour_sas_{}_{}_{}", side, lang, theme), lang, theme, (*sig)->url());
      o.root = folder.root / fmt::format("{}_{}", side, theme);
      o.security_profile = "paranoid";
      o.args = std::move(args);
      return o;
    };
    auto sender_started = KavriWindow::start(options("sender", {folder.notes().string()}));
    ASSERT_TRUE(sender_started) << sender_started.error().message;
    auto& sender = **sender_started;
    ASSERT_TRUE(sender.click(t("lan.send"), "##central", 120s)) << sender.log();
    std::string code;
    auto hosted = sender.wait_until(
        [&](const WindowItems& i) {
          for (const auto& it : i.items)
            if (is_code(it.label)) code = it.label;
          return !code.empty();
        },
        "the sender's transfer code", 120s);
    ASSERT_TRUE(hosted) << hosted.error().message;
    auto receiver_started = KavriWindow::start(options("receiver", {"kavri://r/" + code}));
    ASSERT_TRUE(receiver_started) << receiver_started.error().message;
    auto& receiver = **receiver_started;
    ASSERT_TRUE(receiver.click(t("lan.receive"), "##central", 120s)) << receiver.log();

    const fs::path dir = artefacts(lang);
    for (auto* w : {&sender, &receiver}) {
      const std::string name = w == &sender ? "security_code_sender" : "security_code_receiver";
      SCOPED_TRACE(name);
      auto seen = accept_settled(*w);
      ASSERT_TRUE(seen) << seen.error().message << w->log();
      ASSERT_NO_FATAL_FAILURE(check_stop(*w, dir, name, theme, *seen));
    }
    for (auto* w : {&sender, &receiver}) {
      auto seen = accept_settled(*w);
      ASSERT_TRUE(seen) << seen.error().message;
      const WindowItem* it = seen->find(accept, title);
      ASSERT_TRUE(it);
      ASSERT_TRUE(w->click_at(it->cx(), it->cy()));
      auto closed = w->wait_until([&](const WindowItems& i) { return i.find(accept, title) == nullptr; },
                                  "the security-code window closed", 120s);
      EXPECT_TRUE(closed) << closed.error().message;
    }

    // Connected: the receiver's speed test to the host opens the peer speed-test window;
    // Escape closes it.
    const std::string st_title = t("speedtest.title"), st_host = t("speedtest.host");
    ASSERT_TRUE(receiver.click(t("client.speedtest"), "##central", 120s)) << receiver.log();
    auto st = receiver.wait_until([&](const WindowItems& i) { return i.find(st_host, st_title) != nullptr; },
                                  "the peer speed-test window", 120s);
    ASSERT_TRUE(st) << st.error().message << receiver.log();
    ASSERT_NO_FATAL_FAILURE(check_stop(receiver, dir, "peer_speedtest", theme, *st));
    ASSERT_TRUE(receiver.key("Escape"));
    auto st_closed = receiver.wait_until([&](const WindowItems& i) { return i.find(st_host, st_title) == nullptr; },
                                         "the peer speed-test window closed", 120s);
    EXPECT_TRUE(st_closed) << st_closed.error().message;

    // The connection left diagnostics rows on the receiver: the security settings' Clear
    // button opens the clearing window; Escape keeps the rows, its Clear button drops them.
    {
      const std::string dc_title = t("settings.diagnostics_clear_title"), dc = t("settings.diagnostics_clear");
      auto dc_open = [&](const WindowItems& i) {
        const WindowItem* it = i.find(dc, dc_title);
        return it != nullptr && it->window.find(dc_title) != std::string::npos;
      };
      auto open_clear_window = [&]() -> kavri::Result<WindowItems> {
        if (auto r = receiver.click(dc, "##central", 120s); !r) return std::unexpected(r.error());
        return receiver.wait_until(dc_open, "the diagnostics-clearing window", 60s);
      };
      ASSERT_TRUE(receiver.click(t("settings.title"), "##sidebar", 60s)) << receiver.log();
      ASSERT_TRUE(receiver.click(t("settings.sec_security"), "##central", 60s)) << receiver.log();
      auto dcw = open_clear_window();
      ASSERT_TRUE(dcw) << dcw.error().message << receiver.log();
      ASSERT_NO_FATAL_FAILURE(check_stop(receiver, dir, "diagnostics_clear", theme, *dcw));
      ASSERT_TRUE(receiver.key("Escape"));
      auto kept = receiver.wait_until([&](const WindowItems& i) { return !dc_open(i); },
                                      "the diagnostics-clearing window closed by Escape", 60s);
      ASSERT_TRUE(kept) << kept.error().message;
      const WindowItem* button = kept->find(dc, "##central");
      ASSERT_NE(button, nullptr);
      EXPECT_TRUE(button->enabled) << "Escape on the clearing window dropped the rows";
      dcw = open_clear_window();
      ASSERT_TRUE(dcw) << dcw.error().message << receiver.log();
      ASSERT_TRUE(receiver.click(dc, dc_title, 60s)) << receiver.log();
      auto cleared = receiver.wait_until(
          [&](const WindowItems& i) {
            const WindowItem* b = i.find(dc, "##central");
            return !dc_open(i) && i.has(t("settings.diagnostics_empty")) && b != nullptr && !b->enabled;
          },
          "the diagnostics cleared", 60s);
      EXPECT_TRUE(cleared) << cleared.error().message;
      // The notice of the clearing goes to the notices list, drawn at the top of the pages
      // (the settings overlay has none): the Receive page shows it.
      ASSERT_TRUE(receiver.click(t("lan.receive"), "##sidebar", 60s)) << receiver.log();
      auto notice = receiver.wait_until(
          [&](const WindowItems& i) {
            const WindowItem* it = i.find_containing(t("settings.diagnostics_cleared"));
            return it != nullptr && it->window.find("##central") != std::string::npos;
          },
          "the diagnostics-cleared notice on the Receive page", 60s);
      ASSERT_TRUE(notice) << notice.error().message;
      ASSERT_NO_FATAL_FAILURE(check_stop(receiver, dir, "diagnostics_cleared", theme, *notice));
    }

    EXPECT_EQ(receiver.stop(), 0) << receiver.log();
    EXPECT_EQ(sender.stop(), 0) << sender.log();
  }
}

// The firewall window. No host firewall is queried on this platform, so the test has the
// start-up check report one as on: the status bar then shows the shield that opens the window.
// Adding the exception turns its button into the remove button; Escape closes the window and
// its Close button does too.
TEST_P(Tour, FirewallWindowInBothThemes) {
  const std::string title = t("firewall.modal_title");
  auto firewall_on = [](KavriOptions& o) { o.env = {{"KAVRI_TEST_FIREWALL_ENABLED", "1"}}; };
  in_both_themes("tour_fw", "", firewall_on, [&](KavriWindow& win, const Stops& stops) {
    auto in_window = [&](const WindowItems& i, const std::string& key) {
      return stops.in_window(i, "firewall.modal_title", key);
    };

    // The first click on a window that has just appeared may only give it the focus: the
    // control is clicked again (a few times at most) until what it does is seen.
    auto click_until = [&](const std::string& label, const std::string& in,
                           const std::function<bool(const WindowItems&)>& done, const std::string& what) {
      kavri::Result<WindowItems> seen = std::unexpected(kavri::Error(what + ": never clicked"));
      for (int attempt = 0; attempt < 4 && !seen; ++attempt) {
        (void)win.click(label, in, 60s);  // nothing to click when the last wait ended just before it held
        seen = win.wait_until(done, what, attempt < 3 ? 15s : 60s);
      }
      return seen;
    };
    auto is_open = [&](const WindowItems& i) {
      return in_window(i, "firewall.enabled_line") && in_window(i, "firewall.add_button");
    };
    auto open = click_until(title, "##status_bar", is_open, "the firewall window");
    ASSERT_TRUE(open) << open.error().message << win.log();
    stops.check("firewall_window", *open);

    ASSERT_TRUE(win.click(t("firewall.add_button"), title, 60s)) << win.log();
    auto added = win.wait_until(
        [&](const WindowItems& i) {
          return in_window(i, "firewall.rule_line_present") && in_window(i, "firewall.remove_button") &&
                 in_window(i, "firewall.added");
        },
        "the exception added", 60s);
    ASSERT_TRUE(added) << added.error().message;
    stops.check("firewall_window_added", *added);

    ASSERT_TRUE(win.key("Escape"));
    auto closed = win.wait_until([&](const WindowItems& i) { return !in_window(i, "firewall.remove_button"); },
                                 "the firewall window closed by Escape", 60s);
    ASSERT_TRUE(closed) << closed.error().message;
    auto reopened = click_until(title, "##status_bar", [&](const WindowItems& i) { return in_window(i, "firewall.remove_button"); },
                                "the firewall window again");
    ASSERT_TRUE(reopened) << reopened.error().message << win.log();
    auto closed_again = click_until(t("common.close"), title,
                                    [&](const WindowItems& i) { return !in_window(i, "firewall.remove_button"); },
                                    "the firewall window closed by its Close button");
    EXPECT_TRUE(closed_again) << closed_again.error().message << win.log();
  });
}

// The update banner and the update rows. The signalling server answers the window's
// connection with the upgrade-required error when it hosts a file: the Send page shows the
// banner. The update site (a loopback https server signed by a test root) offers a newer
// version: Settings > Update shows it with its Install button.
TEST_P(Tour, UpdateBannerAndRowsInBothThemes) {
  const TourFolder folder("update_" + lang);
  const fs::path& root = folder.root;
  kavri::runtime::Runtime rt(2, 2);
  auto cert = kavri::support::make_test_certificate();
  ASSERT_TRUE(cert) << cert.error().message;
  std::ofstream(root / "update-roots.pem") << cert->root_pem;
  std::mutex m;
  std::string manifest;
  kavri::testing::TestServer site(
      rt,
      [&](const kavri::testing::SeenRequest& r) -> std::optional<std::string> {
        std::lock_guard lk(m);
        if (r.target == "/api/latest") return kavri::testing::reply(200, manifest);
        return kavri::testing::reply(404, "no such page");
      },
      kavri::testing::TlsIdentity{cert->cert_pem, cert->key_pem});
  std::string origin = site.url("/");
  origin.pop_back();
  {
    std::lock_guard lk(m);
    manifest = fmt::format(
        R"({{"version":"9.4.0","notes_url":"{0}/notes/9.4.0","assets":[{{"platform":"linux-amd64","kind":"installer",)"
        R"("file":"kavri-9.4.0-linux-amd64.bin","url":"{0}/releases/kavri-9.4.0-linux-amd64.bin","sha256":"{1}"}}]}})",
        origin, std::string(64, 'a'));
  }
  kavri::support::SignalServerOptions so;
  so.on_connect = {R"({"type":"error","code":"","payload":{"message":"","code":"upgradeRequired","minApp":"9.4.0","updateUrl":""}})"};
  auto sig = kavri::support::SignalServer::start(so);
  ASSERT_TRUE(sig) << sig.error().message;

  auto with_site = [&](KavriOptions& o) {
    o.env["KAVRI_TEST_UPDATE_SITE"] = origin;
    o.env["KAVRI_TEST_UPDATE_ROOTS"] = (root / "update-roots.pem").string();
    o.args = {folder.notes().string()};
  };
  in_both_themes("tour_update", (*sig)->url(), with_site, [&](KavriWindow& win, const Stops& stops) {

    // Hosting meets the server's upgrade-required answer: the banner on the Send page.
    ASSERT_TRUE(win.click(t("lan.send"), "##central", 120s)) << win.log();
    auto banner = win.wait_until(
        [&](const WindowItems& i) {
          return i.find(t("update.required_title"), "##central") != nullptr &&
                 i.find(t("update.required_action"), "##central") != nullptr;
        },
        "the update-required banner", 120s);
    ASSERT_TRUE(banner) << banner.error().message << win.log();
    stops.check("update_banner", *banner);

    // Settings > Update: the check finds the newer version on the site.
    ASSERT_TRUE(win.click(t("settings.title"), "##sidebar", 60s)) << win.log();
    ASSERT_TRUE(win.click(t("settings.sec_update"), "##central", 60s)) << win.log();
    const std::string available = kavri::tour::fill(t("update.available"), "version", "9.4.0");
    kavri::Result<WindowItems> rows = kavri::fail("not checked");
    for (int i = 0; i < 3 && !rows; ++i) {
      if (i > 0) {
        ASSERT_TRUE(win.click(t("settings.check_now"), "##central", 60s)) << win.log();
      }
      rows = win.wait_until(
          [&](const WindowItems& w) {
            return w.find(available, "##central") != nullptr && w.find(t("update.install"), "##central") != nullptr;
          },
          "the newer version in the update rows", 60s);
    }
    ASSERT_TRUE(rows) << rows.error().message << win.log();
    stops.check("update_rows", *rows);
  });
}

// No dead button: in a throw-away window (English, dark, signed out; a button acts the same in
// every language and theme), each visible enabled button of each page and settings section is
// pressed on a fresh visit of its stop (press_every_button). The buttons a tour must not press
// are listed with why.
TEST(TourButtons, EveryVisibleEnabledButtonActsOrIsDisabled) {
  const Catalog t("en");
  const TourFolder folder("buttons");
  const StandInOpener opener(folder.root);
  const std::map<std::string, std::string> not_pressed = {
      {t("speedtest.start"), "measures against a public server"},
  };
  std::unique_ptr<KavriWindow> win;
  auto restart = [&]() -> kavri::Result<void> {
    if (win) win->stop();
    win.reset();
    KavriOptions o = tour_options("tour_buttons", "en", "dark");
    o.root = folder.root / "window";
    o.env["PATH"] = opener.path();
    // Nothing listens there: the update check and the sign-in's provider fail at once.
    o.env["KAVRI_TEST_UPDATE_SITE"] = "https://127.0.0.1:9";
    o.env["KAVRI_OIDC_ISSUER"] = "http://127.0.0.1:9";
    auto started = KavriWindow::start(o);
    if (!started) return std::unexpected(started.error());
    win = std::move(*started);
    return {};
  };
  ASSERT_TRUE(restart());
  ButtonPress press{[&]() -> KavriWindow& { return *win; }, restart, opener, not_pressed, true, artefacts("buttons"), {}, 0, {}};
  for (const auto& stop : pages()) {
    SCOPED_TRACE(stop.name);
    // The stop shown afresh: its page from the sidebar (the settings first for a section).
    auto visit = [&]() -> kavri::Result<WindowItems> {
      (void)win->key("Escape");
      if (stop.click_key.starts_with("settings.sec_")) {
        if (auto r = win->click(t("settings.title"), "##sidebar", 60s); !r) return std::unexpected(r.error());
      }
      if (stop.click_key == "s3.new_integration_button") {
        // The Storages page, its editor closed (its New integration button waits for that, and
        // for the integrations to be read).
        if (auto r = win->click(t("nav.connections"), "##sidebar", 60s); !r) return std::unexpected(r.error());
        auto shown = win->wait_until(
            [&](const WindowItems& i) {
              const WindowItem* b = i.find(t(stop.click_key), "##central");
              return b && (b->enabled || i.has(t("s3.test_connection")));
            },
            "the Storages page read", 60s);
        if (!shown) return std::unexpected(shown.error());
        if (shown->has(t("s3.test_connection")))
          if (auto r = win->click(t("common.cancel"), "##central", 60s); !r) return std::unexpected(r.error());
      }
      if (auto r = win->click(t(stop.click_key), stop.click_window, 60s); !r) return std::unexpected(r.error());
      const std::string expect = t(stop.expect_key);
      return win->wait_until([&](const WindowItems& i) { return i.find(expect, stop.expect_window) != nullptr; },
                             fmt::format("\"{}\"", expect), 60s);
    };
    ASSERT_NO_FATAL_FAILURE(press.every_button(stop.name, visit));
  }
  press.report("en, dark");
  if (win) {
    EXPECT_EQ(win->stop(), 0) << win->log();
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, Tour,
                         ::testing::Values("en", "de", "es", "fr", "it", "pl", "ru", "sv", "uk"),
                         [](const auto& info) { return info.param; });
