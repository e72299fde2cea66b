// Two accounts, ann and bob, for whole runs of two kavri windows that sign in: each has an
// account at the tag-service double (subjects "sub-ann" and "sub-bob"), a private D-Bus
// session with its own gnome-keyring, an identity provider of its own on loopback
// (oidc-provider, password "wonderland") and a stand-in xdg-open that hands the sign-in
// address to the test, which then plays the browser. The service resolves an access token to
// its subject by asking each provider's userinfo endpoint.
//
//   test::TagService svc(rt);
//   test_gui::TwoAccounts accounts;
//   ASSERT_NO_FATAL_FAILURE(accounts.set_up(svc, KAVRI_EXE, "contacts-"));
//   auto ann = KavriWindow::start(accounts["ann"].options);
//   ASSERT_NO_FATAL_FAILURE(accounts.sign_in(**ann, accounts["ann"]));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test/tag_service.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_oidc/provider.hpp>

namespace kavri::test_gui {

// A stand-in xdg-open in <dir>/bin that writes the address it is given to <dir>/opened-url,
// for the test to play the browser on: a window with `path()` as its PATH runs it instead of a
// browser.
class StandInOpener {
 public:
  explicit StandInOpener(const std::filesystem::path& dir);
  // The folder of the stand-in, then the test's own PATH.
  std::string path() const;
  // Drops an address handed over before (called before the click that asks for a new one).
  void forget() const;
  // Whether an address was handed over since the last forget().
  bool opened() const { return std::filesystem::exists(opened_); }
  // Waits (a minute at most) for the address the window `w` asked to open, then plays the
  // browser on it as `user` (password "wonderland"). Fails the test (fatally) when no address
  // comes or the provider's page does not take the login.
  void sign_in(const KavriWindow& w, const std::string& user) const;

 private:
  std::filesystem::path bin_, opened_;
};

struct Account {
  std::string user;
  std::unique_ptr<test::PrivateSession> session;
  std::string bus;  // the private session's D-Bus address
  std::unique_ptr<test_oidc::Provider> idp;
  KavriOptions options;      // the window: its own root, the account's bus, provider and tag service
  std::unique_ptr<StandInOpener> opener;  // the stand-in xdg-open on the window's PATH
};

class TwoAccounts {
 public:
  // Makes both accounts; windows named <name_prefix><user>, started on the settings page.
  // Fails the test (fatally) when a keyring or a provider does not start.
  void set_up(test::TagService& svc, const std::string& exe, const std::string& name_prefix);
  Account& operator[](const std::string& user) { return accounts_.at(user); }

  // Signs the window in from its settings page's Profile section (opened from the sidebar when
  // the window shows another page): clicks "Sign in", plays the browser on the address the
  // window asked to open, and waits for the signed-in account.
  void sign_in(KavriWindow& w, Account& a);
  // Starts ann's window and bob's, then signs each in. Fails the test (fatally) when a window
  // does not start or a sign-in does not complete.
  void start_signed_in(std::unique_ptr<KavriWindow>& ann, std::unique_ptr<KavriWindow>& bob);

 private:
  std::map<std::string, Account> accounts_;
};

// A whole run of signed-in windows: `body` runs in a child process (the D-Bus client keeps one
// session bus a process, and each account's keyring has a bus of its own) with a runtime and
// the tag-service double on it. The test is skipped where no identity provider can start.
void signed_in_run(const std::function<void(runtime::Runtime& rt, test::TagService& svc)>& body);

// The event the tag service sends the recipient's inbox (through the signalling server) when
// `from` offers it one file: the offer's id, the file's name and size.
std::string offer_event(const std::string& id, const std::string& from, const std::string& file,
                        std::uint64_t size);

// The whole file as bytes (empty when it cannot be read).
std::string read_all(const std::filesystem::path& p);

// The subject a provider's userinfo endpoint names for an access token (none when it does not
// answer or names none).
std::optional<std::string> subject_of(const std::string& issuer, const std::string& token);

}  // namespace kavri::test_gui
