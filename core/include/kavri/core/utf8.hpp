// Strict UTF-8 decoding shared by the name, path and plan checks.
#pragma once

#include "kavri/runtime/text.hpp"

namespace kavri::core {

using runtime::decode_utf8;
using runtime::valid_utf8;

}  // namespace kavri::core
