// The OAuth access token of one connection to a Google service (a Cloud Storage store's
// service account, a Drive session's refresh token), kept until shortly before it ends and
// shared by every request of the connection. One refresh runs at a time: a request that
// finds the token ended while another refreshes waits for that refresh and takes its token.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kavri/runtime/async_mutex.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/task_clock.hpp"

namespace kavri::objstore {

struct IssuedToken {
  std::string access_token;
  // How long it is used from when it came: while the clock reads strictly before then. The
  // issuer takes its own margin off the lifetime the service gave.
  runtime::Duration use_for{};
};

class AccessTokenCache {
 public:
  using Refresh = std::function<runtime::Task<Result<IssuedToken>>()>;

  // Lifetimes are read on `clock` (the machine's when null), so a test steps past them.
  explicit AccessTokenCache(runtime::TaskClockPtr clock = nullptr);

  // The kept token while it may be used, else (or when `force`: the service refused it) a
  // fresh one from `refresh`, kept for its `use_for`. A failed refresh leaves the kept one as
  // it was: the token endpoint failing says nothing of the token.
  runtime::Task<Result<std::string>> get(Refresh refresh, bool force = false);

 private:
  struct Kept {
    std::string access_token;
    runtime::TaskClock::TimePoint until;
  };
  runtime::TaskClockPtr clock_;
  runtime::AsyncMutex mutex_;
  std::optional<Kept> kept_;  // touched only while `mutex_` is held
};

}  // namespace kavri::objstore
