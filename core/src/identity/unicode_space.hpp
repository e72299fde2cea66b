// Trimming of Unicode White_Space around stored texts and account ids.
#pragma once

#include <string_view>

namespace kavri::core {

// s without leading and trailing characters of the Unicode White_Space property (UTF-8).
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace kavri::core
