// What the user sees of the account: the account and profile section of the settings page,
// the reset-profile window with its frame host, and the account menu of the sidebar's account
// popup. The section and the menu draw from a view of their own (`AccountView`, read from the
// shared records anew each frame) and return what the user asked for (`AccountIntent`), which
// the account's host applies after drawing; slow work starts there as tasks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "account/account_rules.hpp"
#include "account/account_tasks.hpp"
#include "shell/app.hpp"

namespace kavri::gui {

// What the section and the menu show, read once per frame.
struct AccountView {
  std::optional<std::string> line;   // the account line; none: signed out
  std::optional<std::string> error;  // the last failed sign-in or set-up
  std::optional<std::string> notice; // the outcome of the last two-factor set-up
  bool busy = false;                 // a sign-in or two-factor task runs
  KeychainNote keychain = KeychainNote::None;
  std::optional<PlanLine> plan;      // the plan line, from the server's limit or the stored plan
  std::optional<std::string> own_tag;
  bool tag_choice_offered = false;   // signed in without a tag, the service reachable
  bool receive_by_tag = false;       // the setting
  bool inbox_connected = false;
  bool reset_offered = false;        // the locked profile may be started over
  std::optional<ImTextureID> picture;
};

// What the user asked for in the section or the menu this frame.
struct AccountIntent {
  bool sign_in = false;
  bool sign_out = false;
  bool two_factor = false;
  bool choose_tag = false;      // the claim window
  bool reset_profile = false;   // the reset-profile window
  std::optional<bool> receive_by_tag;
  std::optional<std::string> copy_tag;  // "@tag", to the clipboard with its toast
  std::optional<std::string> open_url;  // an account page, in the user's browser
  std::optional<std::chrono::milliseconds> repaint_after;  // a spinner turns
};

AccountView account_view(AccountHost& h);
// The Profile section (heading included) and the account menu's body, from the view alone.
AccountIntent account_profile_body(const AccountView& view);
AccountIntent account_menu_body(const AccountView& view);
void apply_account_intent(AccountHost& h, const AccountIntent& intent);

// The section and the menu in the frame: the view, the body, then what was asked for.
void account_profile_section(AccountHost& h);
void account_menu(AccountHost& h);

// The reset-profile window's body: 460 wide, the text, Cancel and the red Start over.
void reset_profile_body(bool& cancel, bool& confirm);

// The frame's host of the reset window (after the stop window): Cancel or Escape closes it,
// Start over closes it and runs the reset.
void profile_reset_step(AccountHost& h, bool escape_pressed);

// The account pages of the product's site.
inline constexpr const char* kAccountPageUrl = "https://kavri.app/account";
inline constexpr const char* kSignInMethodsUrl = "https://kavri.app/account#sign-in";

}  // namespace kavri::gui
