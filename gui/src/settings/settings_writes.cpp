/*
 * Holds a changed settings text until it has stood unchanged for the `quiet` time, then hands it
 * out for writing. frame passes each snapshot through check_settings_change and keeps the newest
 * changed text; take_last gives that text up early, for flush and reload_job. job binds a text to
 * the account and key generation in the book and checks both again when it runs. flush and the
 * reload run in the same lane, and a reload writes the pending text before it reads.
 */
#include "settings/settings_writes.hpp"

#include <kavri/core/userdirs.hpp>

namespace kavri::gui {

SettingsWrites::Step SettingsWrites::frame(SettingsBook& book, std::string snapshot, Clock::time_point now) {
  Step step;
  if (book.loading) {  // nothing is saved before the owner's settings are applied
    held_.reset();
    return step;
  }
  auto check = check_settings_change(book, std::move(snapshot));
  step.outcome = check.outcome;
  if (check.outcome == SaveOutcome::OtherOwner) {
    held_.reset();
    return step;
  }
  if (check.changed) {
    // A newer text replaces the held one and restarts the wait. With a quiet time of 500 ms,
    // changes at 0 and 300 ms give one write, at 800 ms.
    held_ = std::move(check.changed);
    changed_at_ = now;
  }
  if (!held_) return step;
  if (now < changed_at_ + quiet) {
    step.wake = changed_at_ + quiet;
    return step;
  }
  step.write = std::move(held_);
  // Moving from an optional leaves it engaged, so without the reset the next frame would hand out
  // a moved-from string.
  held_.reset();
  return step;
}

std::optional<std::string> SettingsWrites::take_last(SettingsBook& book, std::string snapshot) {
  if (book.loading) {
    held_.reset();
    return std::nullopt;
  }
  auto check = check_settings_change(book, std::move(snapshot));
  if (check.outcome == SaveOutcome::OtherOwner) {
    held_.reset();
    return std::nullopt;
  }
  // With no new change, a text held from an earlier frame still goes out.
  if (check.changed) held_ = std::move(check.changed);
  auto out = std::move(held_);
  held_.reset();
  return out;
}

std::optional<WriteResult> SettingsWrites::flush(SettingsBook& book, std::string snapshot) {
  if (auto text = take_last(book, std::move(snapshot))) return OffThread::run_in_lane_here(*lane, job(book, std::move(*text)));
  OffThread::run_in_lane_here(*lane, [] {});  // the write under way ends first
  return std::nullopt;
}

std::function<WriteResult()> SettingsWrites::job(const SettingsBook& book, std::string text) const {
  return [owner = book.owner, key_gen = book.key_gen, text = std::move(text), write = writer]() -> WriteResult {
    // Checked when the job runs, since the account or key may have changed after it was built; the
    // folder is looked up only after that.
    if (core::current_user_id() != owner || current_profile_key_gen() != key_gen) return {SaveOutcome::OtherOwner, {}};
    auto folder = core::user_state_dir();
    if (!folder) return {SaveOutcome::NotWritten, folder.error().message};
    return write(text, *folder);
  };
}

SettingsRead read_settings_of(const std::optional<std::string>& owner, const std::optional<std::uint32_t>& key_gen) {
  auto same = [&] { return core::current_user_id() == owner && current_profile_key_gen() == key_gen; };
  SettingsRead r;
  if (!same()) return r;
  r.sealed = owner.has_value() && core::profile_is_sealed();
  r.locked = r.sealed && !key_gen;
  LoadedSettings loaded = load_gui_settings_reporting();
  // Checked again because the account or key may change during the read; the result is then
  // dropped for an empty one.
  if (!same()) return SettingsRead{};
  r.loaded = std::move(loaded);
  return r;
}

std::function<SettingsRead()> SettingsWrites::reload_job(SettingsBook& book, std::string snapshot,
                                                         std::optional<std::string> owner,
                                                         std::optional<std::uint32_t> key_gen) {
  std::function<WriteResult()> write;
  // Taken now, on the caller's side, because it changes the book and held_; the returned function
  // works on its own copies.
  if (auto text = take_last(book, std::move(snapshot))) write = job(book, std::move(*text));
  return [lane = lane, write = std::move(write), read = reader, owner = std::move(owner), key_gen]() {
    return OffThread::run_in_lane_here(*lane, [&] {
      // The write's result is ignored, so the read follows even when the write fails.
      if (write) (void)write();
      return read(owner, key_gen);
    });
  };
}

}  // namespace kavri::gui
