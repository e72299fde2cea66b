// What the user sees of the account: the account and profile section of the settings page,
// the reset-profile window with its frame host, and the account menu of the sidebar's account
// popup. None keeps state between frames: each reads the shared records anew and starts slow
// work as tasks.
#pragma once

#include <string_view>

#include "main/shell/app.hpp"

namespace kavri::gui {

// The Profile section of the settings page (heading included).
void account_profile_section(App& app);

// The reset-profile window's body: 460 wide, the text, Cancel and the red Start over.
void reset_profile_body(bool& cancel, bool& confirm);

// The frame's host of the reset window (after the stop window): Cancel or Escape closes it,
// Start over closes it and runs the reset.
void profile_reset_step(App& app, bool escape_pressed);

// The account menu (inside the account popup).
void account_menu(App& app);

// A link in the hyperlink colour; a click opens it in the user's browser (off the GUI thread).
void account_link(std::string_view label, std::string url);

// The account pages of the product's site.
inline constexpr const char* kAccountPageUrl = "https://kavri.app/account";
inline constexpr const char* kSignInMethodsUrl = "https://kavri.app/account#sign-in";

}  // namespace kavri::gui
