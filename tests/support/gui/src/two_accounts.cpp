#include "kavri/test_gui/two_accounts.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <kavri/runtime/runtime.hpp>

namespace kavri::test_gui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened gives an empty string, which StandInOpener::sign_in takes as "not
// yet".
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string offer_event(const std::string& id, const std::string& from, const std::string& file,
                        std::uint64_t size) {
  // The extra braces make files an array of one object: "a.txt" with size 5 gives
  // [{"n":"a.txt","s":5}] and a totalBytes of 5.
  const nlohmann::json event = {{"type", "tagEvent"},
                                {"code", ""},
                                {"payload",
                                 {{"kind", "offer"},
                                  {"id", id},
                                  {"from", from},
                                  {"files", {{{"n", file}, {"s", size}}}},
                                  {"totalBytes", size}}}};
  return event.dump();
}

// libcurl: the service double asks from its own thread and waits for the answer.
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
  // Keeps libcurl from using signals for its timeouts, which isn't safe off the main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  // The plus turns the lambda into a plain function pointer, which the variadic call needs.
  // Returning fewer bytes than were offered would abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t n, std::size_t m, void* to) -> std::size_t {
    static_cast<std::string*>(to)->append(p, n * m);
    return n * m;
  });
  CURLcode rc = curl_easy_perform(h);
  // libcurl doesn't copy the header list, so it is freed only after the request.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value that fails is_object. The HTTP status
  // isn't looked at: an error answer is refused for having no string "sub".
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_object() || !j.contains("sub") || !j["sub"].is_string()) return std::nullopt;
  return j["sub"].get<std::string>();
}

StandInOpener::StandInOpener(const fs::path& dir) : bin_(dir / "bin"), opened_(dir / "opened-url") {
  fs::create_directories(bin_);
  {
    // The inner scope closes the script, so it is complete on disk before it can be run.
    std::ofstream sh(bin_ / "xdg-open");
    // The URL goes to a .tmp file that is then renamed, so a polling reader never sees half of it.
    // printf '%s' adds no newline and leaves percent signs alone. The path sits in single quotes
    // and must not contain one.
    sh << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened_.string() << ".tmp' && mv '" << opened_.string() << ".tmp' '"
       << opened_.string() << "'\n";
  }
  fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
}

std::string StandInOpener::path() const {
  const char* path_env = std::getenv("PATH");
  // Our directory comes first, so this xdg-open is found before the system's.
  return bin_.string() + ":" + (path_env ? path_env : "/usr/bin:/bin");
}

void StandInOpener::forget() const {
  std::error_code ec;
  fs::remove(opened_, ec);
}

void StandInOpener::sign_in(const KavriWindow& w, const std::string& user) const {
  std::string url;
  // Polls up to 600 times, 100 ms apart: about a minute.
  for (int i = 0; i < 600 && url.empty(); ++i) {
    if (fs::exists(opened_)) url = read_all(opened_);
    if (url.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(url.empty()) << "the browser was never asked to open the sign-in page\n" << w.log();
  runtime::Runtime browser(2, 2);
  auto page = browser.spawn(test_oidc::play_browser(url, user, "wonderland")).wait();
  // A failed assert leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(page) << page.error().message;
}

void signed_in_run(const std::function<void(runtime::Runtime& rt, test::TagService& svc)>& body) {
  // The skip returns from this function only; code after the call in the test still runs.
  if (auto why = test_oidc::Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
  test::run_in_child([&body] {
    runtime::Runtime rt(2, 2);
    // Declared after the runtime it uses, so it is destroyed first.
    test::TagService svc(rt);
    body(rt, svc);
  });
}

void TwoAccounts::set_up(test::TagService& svc, const std::string& exe, const std::string& name_prefix) {
  svc.add_account("unused-ann", "sub-ann", "ann");
  svc.add_account("unused-bob", "sub-bob", "bob");
  for (std::string user : {"ann", "bob"}) {
    Account s;
    s.user = user;
    s.session = std::make_unique<test::PrivateSession>(true);
    ASSERT_TRUE(s.session->ready());
    // Read right after this account's session is ready, before the next round creates another
    // session.
    s.bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    s.idp = std::make_unique<test_oidc::Provider>(
        std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}, {"OIDC_USER", user}});
    ASSERT_FALSE(s.idp->issuer.empty()) << "the provider did not start";
    const fs::path root = s.session->dir() / "run";
    s.opener = std::make_unique<StandInOpener>(root);
    s.options.exe = exe;
    s.options.name = name_prefix + user;
    s.options.root = root / "kavri";
    s.options.env = {{"PATH", s.opener->path()},
                     {"DBUS_SESSION_BUS_ADDRESS", s.bus},
                     {"KAVRI_OIDC_ISSUER", s.idp->issuer},
                     {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
                     {"KAVRI_TAG_URL", svc.base()},
                     {"KAVRI_GUI_PAGE", "settings"}};
    accounts_[user] = std::move(s);
  }
  // Plain copies, captured by value: the resolver runs on the service's thread and doesn't touch
  // accounts_.
  std::map<std::string, std::string> issuers = {{"ann", accounts_["ann"].idp->issuer},
                                                {"bob", accounts_["bob"].idp->issuer}};
  // The providers are asked in turn, ann's first, so bob's token is resolved only after ann's has
  // refused it. With 20 seconds allowed for each request, an unknown token can take up to 40.
  svc.set_token_resolver([issuers](const std::string& token) -> std::optional<std::string> {
    for (const auto& [user, issuer] : issuers)
      if (auto sub = subject_of(issuer, token)) return sub;
    return std::nullopt;
  });
}

void TwoAccounts::sign_in(KavriWindow& w, Account& s) {
  // Must come before the click on "Sign in", or the URL of an earlier sign-in would be taken for
  // the new one.
  s.opener->forget();
  // A window started with files opens on the Send page: the settings first.
  if (!w.items().has("Profile")) {
    ASSERT_TRUE(w.click("Settings", "##sidebar")) << w.log();
  }
  auto profile = w.click("Profile");
  ASSERT_TRUE(profile) << profile.error().message << "\n" << w.log();
  ASSERT_TRUE(w.click("Sign in", "##central")) << w.log();
  ASSERT_NO_FATAL_FAILURE(s.opener->sign_in(w, s.user));
  // The browser's part ends before the window has dealt with the answer, so wait until it shows
  // the account.
  auto seen = w.wait_until([&](const WindowItems& i) { return i.find_containing("Signed in: ") != nullptr; },
                           "the signed-in account");
  ASSERT_TRUE(seen) << seen.error().message;
}

void TwoAccounts::start_signed_in(std::unique_ptr<KavriWindow>& ann, std::unique_ptr<KavriWindow>& bob) {
  auto a = KavriWindow::start(accounts_.at("ann").options);
  ASSERT_TRUE(a) << a.error().message;
  // Handed over at once, so the caller owns ann's window even if bob's fails to start.
  ann = std::move(*a);
  auto b = KavriWindow::start(accounts_.at("bob").options);
  ASSERT_TRUE(b) << b.error().message;
  bob = std::move(*b);
  ASSERT_NO_FATAL_FAILURE(sign_in(*ann, accounts_.at("ann")));
  ASSERT_NO_FATAL_FAILURE(sign_in(*bob, accounts_.at("bob")));
}

}  // namespace kavri::test_gui
