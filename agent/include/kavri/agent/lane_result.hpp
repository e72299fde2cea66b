// How one data lane of a file's send ended, as the lane reports it to the file's task.
#pragma once

#include <cstdint>

namespace kavri::agent {

enum class LaneResult : std::uint8_t {
  kDone,          // nothing left for it to send
  kStreamFailed,  // its stream failed; another lane may take over its chunks
};

}  // namespace kavri::agent
