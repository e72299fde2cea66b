// Whole run in real windows under Xvfb: two kavri processes, each signed in from its settings
// page against its own identity provider and keychain, use the tag-service double as ann and
// bob and one test signalling server for the inbox and the transfer. Ann offers a file to
// @bob from the Send page; the service's events reach the windows through the signalling
// server (the test forwards them, as the real service does); bob's window shows the offer, he
// accepts it, both confirm the security code, the file arrives in his download folder and his
// pins hold ann's identity key.
#include <unistd.h>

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
#include <kavri/support/signal_server.hpp>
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

TEST(TagWholeRun, AnnOffersAFileToBobWhoAcceptsAndReceivesIt) {
  if (auto why = Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  test::run_in_child([] {
    const char* path_env = std::getenv("PATH");
    const std::string path = path_env ? path_env : "/usr/bin:/bin";
    runtime::Runtime rt(2, 2);
    test::TagService svc(rt);
    svc.add_account("unused-ann", "sub-ann", "ann");
    svc.add_account("unused-bob", "sub-bob", "bob");
    svc.set_offer_expiry(4102444800);
    support::SignalServerOptions so;
    so.on_connect = {R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag"]}})"};
    // Like the service, the server tells a newcomer that the room already has a peer: without
    // that the second side to join the offer's room never starts its half of the connection.
    so.on_join = {R"({"type":"peerJoined","code":""})"};
    auto sig = support::SignalServer::start(so);
    ASSERT_TRUE(sig) << sig.error().message;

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
      s.options.name = "tags-" + user;
      s.options.root = root / "kavri";
      s.options.signal_url = (*sig)->url();
      s.options.env = {{"PATH", bin.string() + ":" + path},
                       {"DBUS_SESSION_BUS_ADDRESS", s.bus},
                       {"KAVRI_OIDC_ISSUER", s.idp->issuer},
                       {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
                       {"KAVRI_TAG_URL", svc.base()},
                       {"KAVRI_GUI_PAGE", "settings"}};
      sides[user] = std::move(s);
    }
    const fs::path file = sides["ann"].session->dir() / "offered.txt";
    std::ofstream(file) << "a file offered to a tag\n";
    sides["ann"].options.args = {file.string()};
    std::map<std::string, std::string> issuers = {{"ann", sides["ann"].idp->issuer}, {"bob", sides["bob"].idp->issuer}};
    svc.set_token_resolver([issuers](const std::string& token) -> std::optional<std::string> {
      for (const auto& [user, issuer] : issuers)
        if (auto sub = subject_of(issuer, token)) return sub;
      return std::nullopt;
    });
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "tag";
    fs::create_directories(shots);

    auto sign_in = [&](KavriWindow& w, Side& s) {
      fs::remove(s.opened);
      // A window started with files opens on the Send page: the settings first.
      if (!w.items().has("Profile")) {
        ASSERT_TRUE(w.click("Settings", "##sidebar")) << w.log();
      }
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

    auto ann = KavriWindow::start(sides["ann"].options);
    ASSERT_TRUE(ann) << ann.error().message;
    auto bob = KavriWindow::start(sides["bob"].options);
    ASSERT_TRUE(bob) << bob.error().message;
    sign_in(**ann, sides["ann"]);
    sign_in(**bob, sides["bob"]);
    // Ann: Send page, "To a @tag", bob, Send.
    ASSERT_TRUE((*ann)->click("Send", "##sidebar")) << (*ann)->log();
    ASSERT_TRUE((*ann)->click("To a @tag", "##central")) << (*ann)->log();
    ASSERT_TRUE((*ann)->click("recipient_input", "##central")) << (*ann)->log();
    ASSERT_TRUE((*ann)->type("bob"));
    auto note = (*ann)->wait_until([](const WindowItems& i) { return i.has("Not one of your contacts yet."); },
                                   "bob found by the lookup");
    ASSERT_TRUE(note) << note.error().message << "\n" << (*ann)->log();
    ASSERT_TRUE((*ann)->click("Send", "##central")) << (*ann)->log();
    auto waiting = (*ann)->wait_until(
        [](const WindowItems& i) { return i.has("Offer sent to @bob — waiting for them to accept…"); }, "the offer");
    ASSERT_TRUE(waiting) << waiting.error().message << "\n" << (*ann)->log();
    std::string id;
    for (int i = 1; i < 20 && id.empty(); ++i)
      if (svc.offer_state("o" + std::to_string(i)) == "pending") id = "o" + std::to_string(i);
    ASSERT_FALSE(id.empty()) << "no pending offer at the service";

    // The service tells bob's inbox (the test forwards the event to every connection; ann's
    // window puts her own offer off with Later).
    nlohmann::json offer = {{"type", "tagEvent"},
                            {"code", ""},
                            {"payload",
                             {{"kind", "offer"},
                              {"id", id},
                              {"from", "ann"},
                              {"files", {{{"n", "offered.txt"}, {"s", fs::file_size(file)}}}},
                              {"totalBytes", fs::file_size(file)}}}};
    (*sig)->push_all(offer.dump());
    auto shown = (*bob)->wait_until(
        [](const WindowItems& i) { return i.find_containing("@ann wants to send you") != nullptr; }, "ann's offer");
    ASSERT_TRUE(shown) << shown.error().message << "\n" << (*bob)->log();
    EXPECT_TRUE((*bob)->screenshot(shots / "whole_run_offer.png"));
    if ((*ann)->items().find_containing("@ann wants to send you")) {
      ASSERT_TRUE((*ann)->click("Later"));
    }
    ASSERT_TRUE((*bob)->click("Accept")) << (*bob)->log();
    for (int i = 0; i < 600 && svc.offer_state(id) != "accepted"; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(svc.offer_state(id), "accepted");
    nlohmann::json accepted = {{"type", "tagEvent"},
                               {"code", ""},
                               {"payload", {{"kind", "offerAccepted"}, {"id", id}, {"from", "bob"}, {"room", "t#" + id}}}};
    (*sig)->push_all(accepted.dump());

    // Both sides meet in the offer's room and show the same security code; each confirms it.
    // Ann's window may show her own offer at any moment (the test server sends the event to
    // every connection): whenever it does, she puts it off with Later.
    auto put_off_own_offer = [&](const WindowItems& i) {
      if (i.find_containing("@ann wants to send you")) (void)(*ann)->click("Later", {}, 10s);
    };
    for (auto* w : {&*ann, &*bob}) {
      auto prompt = (**w).wait_until(
          [&](const WindowItems& i) {
            if (w == &*ann) put_off_own_offer(i);
            return i.has("Codes match — continue");
          },
          "the security-code prompt");
      ASSERT_TRUE(prompt) << prompt.error().message << "\n" << (**w).log();
    }
    EXPECT_TRUE((*bob)->screenshot(shots / "whole_run_security_code.png"));
    ASSERT_TRUE((*bob)->click("Codes match — continue")) << (*bob)->log();
    put_off_own_offer((*ann)->items());
    ASSERT_TRUE((*ann)->click("Codes match — continue")) << (*ann)->log();

    // Bob asks for the host's files; the transfer runs and the file arrives in his download folder.
    auto listed = (*bob)->wait_until([](const WindowItems& i) { return i.has("Download all"); }, "ann's file list");
    ASSERT_TRUE(listed) << listed.error().message << "\n" << (*bob)->log();
    ASSERT_TRUE((*bob)->click("Download all")) << (*bob)->log();
    const fs::path arrived = (*bob)->downloads() / "offered.txt";
    bool same = false;
    for (int i = 0; i < 1800 && !same; ++i) {
      same = fs::exists(arrived) && test_gui::same_file_contents(arrived, file);
      if (!same) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE((*bob)->screenshot(shots / "whole_run_received.png"));
    EXPECT_TRUE((*ann)->screenshot(shots / "whole_run_sent.png"));
    ASSERT_TRUE(same) << "the file never arrived\n" << (*bob)->log() << "\n----\n" << (*ann)->log();
    // Confirming the security code pinned ann's identity key in bob's pins file.
    std::string pins;
    for (const auto& e : fs::recursive_directory_iterator(sides["bob"].options.root))
      if (e.path().filename() == "tag_pins.json") pins = read_all(e.path());
    auto pj = nlohmann::json::parse(pins, nullptr, false);
    ASSERT_TRUE(pj.is_object() && pj.contains("pins") && pj["pins"].contains("ann")) << "bob's pins: " << pins;
    EXPECT_TRUE(pj["pins"]["ann"]["verified"].get<bool>()) << pins;
    EXPECT_FALSE(pj["pins"]["ann"]["pubkey"].get<std::string>().empty()) << pins;
    (*ann)->stop();
    (*bob)->stop();
  });
}

}  // namespace
}  // namespace kavri
