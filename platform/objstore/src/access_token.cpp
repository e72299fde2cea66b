/*
 * Keeps one access token until its time of use ends; the lock is held across the refresh, so
 * callers arriving meanwhile wait and then share the new token unless they force another.
 */
#include "kavri/objstore/access_token.hpp"

namespace kavri::objstore {

AccessTokenCache::AccessTokenCache(runtime::TaskClockPtr clock)
    : clock_(clock ? std::move(clock) : runtime::machine_clock()) {}

runtime::Task<Result<std::string>> AccessTokenCache::get(Refresh refresh, bool force) {
  auto guard = co_await mutex_.lock();
  if (!force && kept_ && clock_->now() < kept_->until) co_return kept_->access_token;
  auto fresh = co_await refresh();
  if (!fresh) co_return fail(fresh.error());
  kept_ = Kept{fresh->access_token, clock_->now() + fresh->use_for};
  co_return std::move(fresh->access_token);
}

}  // namespace kavri::objstore
