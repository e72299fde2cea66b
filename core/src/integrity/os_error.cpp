#include "kavri/core/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace kavri::core {

ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::kNotFound;
    case EACCES:
    case EPERM: return ErrorKind::kDenied;
    case EROFS: return ErrorKind::kReadOnly;
    case ENOSPC:
    case EDQUOT: return ErrorKind::kNoSpace;
    case ETIMEDOUT: return ErrorKind::kTimedOut;
    default: return ErrorKind::kOther;
  }
}

Error errno_error(int err) { return Error(errno_kind(err), std::strerror(err)); }

}  // namespace kavri::core
