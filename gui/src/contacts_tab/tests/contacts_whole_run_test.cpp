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
#include <thread>

#include <gtest/gtest.h>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_gui/two_accounts.hpp>

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_gui;

// The y of the first text item with this label, or none.
std::optional<float> y_of(const WindowItems& items, std::string_view label) {
  for (const auto& it : items.items)
    if (it.label == label && it.kind == 1) return it.cy();
  return std::nullopt;
}

TEST(ContactsWholeRun, TwoAccountsExchangeARequestAndThreeMessagesThatSurviveARestart) {
  test_gui::signed_in_run([](runtime::Runtime&, test::TagService& svc) {

    test_gui::TwoAccounts sides;
    ASSERT_NO_FATAL_FAILURE(sides.set_up(svc, KAVRI_EXE, "contacts-"));
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "contacts";
    fs::create_directories(shots);

    auto open_contacts = [&](KavriWindow& w) {
      ASSERT_TRUE(w.click("Contacts", "##sidebar")) << w.log();
      auto page = w.wait_until([](const WindowItems& i) { return i.has("add_contact"); }, "the contacts page");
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

    std::unique_ptr<KavriWindow> ann, bob;
    ASSERT_NO_FATAL_FAILURE(sides.start_signed_in(ann, bob));

    // Ann asks bob; bob's page lists the request and he accepts it.
    open_contacts(*ann);
    ASSERT_TRUE(ann->click("add_contact", "##central"));
    ASSERT_TRUE(ann->type("@bob"));
    ASSERT_TRUE(ann->key("Return"));
    auto sent = ann->wait_until([](const WindowItems& i) { return i.has("Request sent to @bob."); }, "the request");
    ASSERT_TRUE(sent) << sent.error().message << "\n" << ann->log();
    open_contacts(*bob);
    auto asked = bob->wait_until([](const WindowItems& i) { return i.has("Wants to connect:"); }, "ann's request");
    ASSERT_TRUE(asked) << asked.error().message << "\n" << bob->log();
    ASSERT_TRUE(bob->click("Accept", "##central"));

    // Ann's list turns bob trusted (its refresh runs every 15 s while the page is open).
    ASSERT_TRUE(ann->click("@bob", "##central"));
    auto trusted = ann->wait_until([](const WindowItems& i) { return i.has("composer"); }, "bob trusted");
    ASSERT_TRUE(trusted) << trusted.error().message << "\n" << ann->log();
    send(*ann, "first from ann");

    ASSERT_TRUE(bob->click("@ann", "##central"));
    auto first = bob->wait_until([](const WindowItems& i) { return i.has("first from ann"); }, "ann's message");
    ASSERT_TRUE(first) << first.error().message << "\n" << bob->log();
    send(*bob, "second from bob");
    send(*bob, "third from bob");
    in_order(*bob, "bob's window in order");
    EXPECT_TRUE(bob->screenshot(shots / "whole_run_bob.png"));

    // Ann's window restarts: signed in from the keychain, the history in order.
    ann->stop();
    auto restarted = KavriWindow::start(sides["ann"].options);
    ASSERT_TRUE(restarted) << restarted.error().message;
    ann = std::move(*restarted);
    // The sidebar's account row names the claimed tag once the account is signed in again.
    auto restored = ann->wait_until([](const WindowItems& i) { return i.find("@ann", "##sidebar") != nullptr; },
                                       "ann signed in after the restart");
    ASSERT_TRUE(restored) << restored.error().message;
    open_contacts(*ann);
    ASSERT_TRUE(ann->click("@bob", "##central"));
    in_order(*ann, "ann's window in order after the restart");
    EXPECT_TRUE(ann->screenshot(shots / "whole_run_ann.png"));
    in_order(*bob, "bob's window still in order");
    ann->stop();
    bob->stop();
  });
}

}  // namespace
}  // namespace kavri
