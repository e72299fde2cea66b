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
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/runtime/runtime.hpp>
#include <kavri/support/signal_server.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_gui/two_accounts.hpp>

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_gui;

TEST(TagWholeRun, AnnOffersAFileToBobWhoAcceptsAndReceivesIt) {
  test_gui::signed_in_run([](runtime::Runtime&, test::TagService& svc) {
    svc.set_offer_expiry(4102444800);
    support::SignalServerOptions so;
    so.on_connect = {R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag"]}})"};
    // Like the service, the server tells a newcomer that the room already has a peer: without
    // that the second side to join the offer's room never starts its half of the connection.
    so.on_join = {R"({"type":"peerJoined","code":""})"};
    auto sig = support::SignalServer::start(so);
    ASSERT_TRUE(sig) << sig.error().message;

    test_gui::TwoAccounts sides;
    ASSERT_NO_FATAL_FAILURE(sides.set_up(svc, KAVRI_EXE, "tags-"));
    for (const char* user : {"ann", "bob"}) sides[user].options.signal_url = (*sig)->url();
    const fs::path file = sides["ann"].session->dir() / "offered.txt";
    std::ofstream(file) << "a file offered to a tag\n";
    sides["ann"].options.args = {file.string()};
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "tag";
    fs::create_directories(shots);


    std::unique_ptr<KavriWindow> ann, bob;
    ASSERT_NO_FATAL_FAILURE(sides.start_signed_in(ann, bob));
    // Ann: Send page, "To a @tag", bob, Send.
    ASSERT_TRUE(ann->click("Send", "##sidebar")) << ann->log();
    ASSERT_TRUE(ann->click("To a @tag", "##central")) << ann->log();
    ASSERT_TRUE(ann->click("recipient_input", "##central")) << ann->log();
    ASSERT_TRUE(ann->type("bob"));
    auto note = ann->wait_until([](const WindowItems& i) { return i.has("Not one of your contacts yet."); },
                                   "bob found by the lookup");
    ASSERT_TRUE(note) << note.error().message << "\n" << ann->log();
    ASSERT_TRUE(ann->click("Send", "##central")) << ann->log();
    auto waiting = ann->wait_until(
        [](const WindowItems& i) { return i.has("Offer sent to @bob — waiting for them to accept…"); }, "the offer");
    ASSERT_TRUE(waiting) << waiting.error().message << "\n" << ann->log();
    std::string id;
    for (int i = 1; i < 20 && id.empty(); ++i)
      if (svc.offer_state("o" + std::to_string(i)) == "pending") id = "o" + std::to_string(i);
    ASSERT_FALSE(id.empty()) << "no pending offer at the service";

    // The service tells bob's inbox (the test forwards the event to every connection; ann's
    // window puts her own offer off with Later).
    (*sig)->push_all(offer_event(id, "ann", "offered.txt", fs::file_size(file)));
    auto shown = bob->wait_until(
        [](const WindowItems& i) { return i.find_containing("@ann wants to send you") != nullptr; }, "ann's offer");
    ASSERT_TRUE(shown) << shown.error().message << "\n" << bob->log();
    EXPECT_TRUE(bob->screenshot(shots / "whole_run_offer.png"));
    if (ann->items().find_containing("@ann wants to send you")) {
      ASSERT_TRUE(ann->click("Later"));
    }
    ASSERT_TRUE(bob->click("Accept")) << bob->log();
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
      if (i.find_containing("@ann wants to send you")) (void)ann->click("Later", {}, 10s);
    };
    for (KavriWindow* w : {ann.get(), bob.get()}) {
      auto prompt = w->wait_until(
          [&](const WindowItems& i) {
            if (w == ann.get()) put_off_own_offer(i);
            return i.has("Codes match — continue");
          },
          "the security-code prompt");
      ASSERT_TRUE(prompt) << prompt.error().message << "\n" << w->log();
    }
    EXPECT_TRUE(bob->screenshot(shots / "whole_run_security_code.png"));
    ASSERT_TRUE(bob->click("Codes match — continue")) << bob->log();
    put_off_own_offer(ann->items());
    ASSERT_TRUE(ann->click("Codes match — continue")) << ann->log();

    // Bob asks for the host's files; the transfer runs and the file arrives in his download folder.
    auto listed = bob->wait_until([](const WindowItems& i) { return i.has("Download all"); }, "ann's file list");
    ASSERT_TRUE(listed) << listed.error().message << "\n" << bob->log();
    ASSERT_TRUE(bob->click("Download all")) << bob->log();
    const fs::path arrived = bob->downloads() / "offered.txt";
    bool same = false;
    for (int i = 0; i < 1800 && !same; ++i) {
      same = fs::exists(arrived) && test_gui::same_file_contents(arrived, file);
      if (!same) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(bob->screenshot(shots / "whole_run_received.png"));
    EXPECT_TRUE(ann->screenshot(shots / "whole_run_sent.png"));
    ASSERT_TRUE(same) << "the file never arrived\n" << bob->log() << "\n----\n" << ann->log();
    // Confirming the security code pinned ann's identity key in bob's pins file.
    std::string pins;
    for (const auto& e : fs::recursive_directory_iterator(sides["bob"].options.root))
      if (e.path().filename() == "tag_pins.json") pins = read_all(e.path());
    auto pj = nlohmann::json::parse(pins, nullptr, false);
    ASSERT_TRUE(pj.is_object() && pj.contains("pins") && pj["pins"].contains("ann")) << "bob's pins: " << pins;
    EXPECT_TRUE(pj["pins"]["ann"]["verified"].get<bool>()) << pins;
    EXPECT_FALSE(pj["pins"]["ann"]["pubkey"].get<std::string>().empty()) << pins;
    ann->stop();
    bob->stop();
  });
}

}  // namespace
}  // namespace kavri
