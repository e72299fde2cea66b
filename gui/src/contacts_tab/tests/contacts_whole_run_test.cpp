// Whole run in real windows under Xvfb: two kavri processes, each signed in from its settings
// page against its own identity provider (oidc-provider on loopback, a stand-in xdg-open
// hands the address to the test, which plays the browser) with its own gnome-keyring, use
// the tag-service double on loopback as ann and bob. Ann asks bob for contact, bob accepts;
// ann writes the first message, bob the second and third. After ann's window restarts (still
// signed in from its keychain), both windows show the three messages in order.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_oidc/provider.hpp>

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_gui::KavriOptions;
using test_gui::KavriWindow;
using test_gui::WindowItems;
using test_oidc::play_browser;
using test_oidc::Provider;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The subject a provider's userinfo endpoint names for an access token (libcurl: the
// service double asks from its own thread and waits for the answer).
std::optional<std::string> subject_of(const std::string& issuer, const std::string& token) {
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  std::string out;
  const std::string url = issuer + "/me";
  const std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t n, std::size_t m, void* to) -> std::size_t {
    static_cast<std::string*>(to)->append(p, n * m);
    return n * m;
  });
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::nullopt;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("sub") || !j["sub"].is_string()) return std::nullopt;
  return j["sub"].get<std::string>();
}

struct Side {
  std::string user;
  std::unique_ptr<test::PrivateSession> session;
  std::string bus;
  std::unique_ptr<Provider> idp;
  KavriOptions options;
  fs::path opened;
};

// The y of the first text item with this label, or none.
std::optional<float> y_of(const WindowItems& items, std::string_view label) {
  for (const auto& it : items.items)
    if (it.label == label && it.kind == 1) return it.cy();
  return std::nullopt;
}

TEST(ContactsWholeRun, TwoAccountsExchangeARequestAndThreeMessagesThatSurviveARestart) {
  if (auto why = Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  test::run_in_child([] {
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env ? path_env : "/usr/bin:/bin";
    runtime::Runtime rt(2, 2);
    test::TagService svc(rt);
    svc.add_account("unused-ann", "sub-ann", "ann");
    svc.add_account("unused-bob", "sub-bob", "bob");

    std::map<std::string, Side> sides;
    for (std::string user : {"ann", "bob"}) {
      Side s;
      s.user = user;
      s.session = std::make_unique<test::PrivateSession>(true);
      ASSERT_TRUE(s.session->ready());
      s.bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      s.idp = std::make_unique<Provider>(
          std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}, {"OIDC_USER", user}});
      ASSERT_FALSE(s.idp->issuer.empty()) << "the provider did not start";
      const fs::path root = s.session->dir() / "run";
      const fs::path bin = root / "bin";
      fs::create_directories(bin);
      s.opened = root / "opened-url";
      {
        std::ofstream sh(bin / "xdg-open");
        sh << "#!/bin/sh\nprintf '%s' \"$1\" > '" << s.opened.string() << ".tmp' && mv '" << s.opened.string()
           << ".tmp' '" << s.opened.string() << "'\n";
      }
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
      s.options.exe = KAVRI_EXE;
      s.options.name = "contacts-" + user;
      s.options.root = root / "kavri";
      s.options.env = {{"PATH", bin.string() + ":" + path},
                       {"DBUS_SESSION_BUS_ADDRESS", s.bus},
                       {"KAVRI_OIDC_ISSUER", s.idp->issuer},
                       {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
                       {"KAVRI_TAG_URL", svc.base()},
                       {"KAVRI_GUI_PAGE", "settings"}};
      sides[user] = std::move(s);
    }
    std::map<std::string, std::string> issuers = {{"ann", sides["ann"].idp->issuer}, {"bob", sides["bob"].idp->issuer}};
    svc.set_token_resolver([issuers](const std::string& token) -> std::optional<std::string> {
      for (const auto& [user, issuer] : issuers)
        if (auto sub = subject_of(issuer, token)) return sub;
      return std::nullopt;
    });
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "contacts";
    fs::create_directories(shots);

    auto sign_in = [&](KavriWindow& w, Side& s) {
      fs::remove(s.opened);
      auto profile = w.click("Profile");
      ASSERT_TRUE(profile) << profile.error().message << "\n" << w.log();
      ASSERT_TRUE(w.click("Sign in", "##central")) << w.log();
      std::string url;
      for (int i = 0; i < 600 && url.empty(); ++i) {
        if (fs::exists(s.opened)) url = read_all(s.opened);
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_FALSE(url.empty()) << "the browser was never asked to open the sign-in page\n" << w.log();
      runtime::Runtime browser(2, 2);
      auto page = browser.spawn(play_browser(url, s.user, "wonderland")).wait();
      ASSERT_TRUE(page) << page.error().message;
      auto seen = w.wait_until([&](const WindowItems& i) { return i.find_containing("Signed in: ") != nullptr; },
                               "the signed-in account");
      ASSERT_TRUE(seen) << seen.error().message;
    };
    auto open_contacts = [&](KavriWindow& w) {
      ASSERT_TRUE(w.click("Contacts", "##sidebar")) << w.log();
      auto page = w.wait_until([](const WindowItems& i) { return i.has("add_contact"); }, "the contacts page", 20s);
      if (!page)
        for (const auto& r : svc.requests())
          std::fprintf(stderr, "seen %s %s %s\n", r.method.c_str(), r.target.c_str(),
                       r.headers.count("authorization") ? r.headers.at("authorization").substr(0, 20).c_str() : "-");
      ASSERT_TRUE(page) << page.error().message << "\n" << w.log();
    };
    auto send = [&](KavriWindow& w, const std::string& text) {
      ASSERT_TRUE(w.click("composer", "##central")) << w.log();
      ASSERT_TRUE(w.type(text));
      ASSERT_TRUE(w.key("Return"));
      auto shown = w.wait_until([&](const WindowItems& i) { return i.has(text); }, "the sent message");
      ASSERT_TRUE(shown) << shown.error().message;
    };
    auto in_order = [](KavriWindow& w, const char* what) {
      auto all = w.wait_until(
          [](const WindowItems& i) {
            auto a = y_of(i, "first from ann"), b = y_of(i, "second from bob"), c = y_of(i, "third from bob");
            return a && b && c && *a < *b && *b < *c;
          },
          what, std::chrono::seconds(120));
      ASSERT_TRUE(all) << all.error().message << "\n" << w.log();
    };

    auto ann = KavriWindow::start(sides["ann"].options);
    ASSERT_TRUE(ann) << ann.error().message;
    auto bob = KavriWindow::start(sides["bob"].options);
    ASSERT_TRUE(bob) << bob.error().message;
    sign_in(**ann, sides["ann"]);
    sign_in(**bob, sides["bob"]);

    // Ann asks bob; bob's page lists the request and he accepts it.
    open_contacts(**ann);
    ASSERT_TRUE((*ann)->click("add_contact", "##central"));
    ASSERT_TRUE((*ann)->type("@bob"));
    ASSERT_TRUE((*ann)->key("Return"));
    auto sent = (*ann)->wait_until([](const WindowItems& i) { return i.has("Request sent to @bob."); }, "the request");
    ASSERT_TRUE(sent) << sent.error().message << "\n" << (*ann)->log();
    open_contacts(**bob);
    auto asked = (*bob)->wait_until([](const WindowItems& i) { return i.has("Wants to connect:"); }, "ann's request");
    ASSERT_TRUE(asked) << asked.error().message << "\n" << (*bob)->log();
    ASSERT_TRUE((*bob)->click("Accept", "##central"));

    // Ann's list turns bob trusted (its refresh runs every 15 s while the page is open).
    ASSERT_TRUE((*ann)->click("@bob", "##central"));
    auto trusted = (*ann)->wait_until([](const WindowItems& i) { return i.has("composer"); }, "bob trusted");
    ASSERT_TRUE(trusted) << trusted.error().message << "\n" << (*ann)->log();
    send(**ann, "first from ann");

    ASSERT_TRUE((*bob)->click("@ann", "##central"));
    auto first = (*bob)->wait_until([](const WindowItems& i) { return i.has("first from ann"); }, "ann's message");
    ASSERT_TRUE(first) << first.error().message << "\n" << (*bob)->log();
    send(**bob, "second from bob");
    send(**bob, "third from bob");
    in_order(**bob, "bob's window in order");
    EXPECT_TRUE((*bob)->screenshot(shots / "whole_run_bob.png"));

    // Ann's window restarts: signed in from the keychain, the history in order.
    (*ann)->stop();
    ann = KavriWindow::start(sides["ann"].options);
    ASSERT_TRUE(ann) << ann.error().message;
    auto restored = (*ann)->wait_until([](const WindowItems& i) { return i.find_containing("ann@") != nullptr; },
                                       "ann signed in after the restart");
    ASSERT_TRUE(restored) << restored.error().message;
    open_contacts(**ann);
    ASSERT_TRUE((*ann)->click("@bob", "##central"));
    in_order(**ann, "ann's window in order after the restart");
    EXPECT_TRUE((*ann)->screenshot(shots / "whole_run_ann.png"));
    in_order(**bob, "bob's window still in order");
    (*ann)->stop();
    (*bob)->stop();
  });
}

}  // namespace
}  // namespace kavri
