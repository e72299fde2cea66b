// Opening web and mail links in the user's programs: the desktop portal's OpenURI, or
// `xdg-open` where no portal answers. Only http, https and mailto links are opened
// (`check_link`): a link that came from outside must not start arbitrary handlers or open
// local files.
#pragma once

#include <chrono>
#include <string_view>

#include "kavri/dbus/uri.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::dbus {

// How long the portal may take to accept the link before `xdg-open` is tried instead.
inline constexpr std::chrono::milliseconds kOpenLinkTimeout{10'000};
// How long `xdg-open` is waited for; one still running then (a browser it started in the
// foreground) is left to run and counts as success.
inline constexpr std::chrono::milliseconds kXdgOpenWait{5'000};

// Checks the link, then hands it to the portal (blocking up to kOpenLinkTimeout) or, when no
// portal is on the bus or it does not answer, runs `xdg-open` with the link as its single
// argument (no shell, no inherited descriptors; blocking up to kXdgOpenWait). It may block
// for seconds: call it off the GUI thread. Errors start with "open link: ".
Result<void> open_link(std::string_view uri, std::string_view parent_window = {});

}  // namespace kavri::dbus
