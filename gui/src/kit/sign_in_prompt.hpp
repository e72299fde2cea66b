// The account pages' prompt while signed out: the page's heading over a sign-in button,
// centred in a block of its own.
#pragma once

namespace kavri::gui {

// 32 px down, a block at least 150 px high in a child area `id`: 24 px, the heading
// (`heading_key`) centred when it fits, 12 px, the centred sign-in button. True on the frame
// the button was clicked.
bool sign_in_prompt(const char* id, const char* heading_key);

}  // namespace kavri::gui
