// The kind of a failed system call, from its error number, so that callers (and the window's
// words for a failure) tell a missing file, a refusal and a full disk apart without reading
// the message.
#pragma once

#include <string>

#include "kavri/runtime/result.hpp"

namespace kavri::core {

// ENOENT and ENOTDIR: kNotFound; EACCES and EPERM: kDenied; EROFS: kReadOnly; ENOSPC and
// EDQUOT: kNoSpace; ETIMEDOUT: kTimedOut; anything else: kOther.
ErrorKind errno_kind(int err);

// The system's text for `err` ("No such file or directory"), with the kind of `err`.
Error errno_error(int err);

}  // namespace kavri::core
