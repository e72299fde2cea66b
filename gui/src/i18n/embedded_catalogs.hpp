// The catalog texts compiled into the program (generated from the <code>.json files).
#pragma once

#include <string_view>

namespace kavri::gui::detail {

// The catalog text of a language code; empty when the build holds no catalog for it.
std::string_view embedded_catalog(std::string_view code);

}  // namespace kavri::gui::detail
