// The integrations file's steps off the GUI thread, and the page's side of their answers.
#include "s3_tab/profiles_work.hpp"

#include <algorithm>
#include <utility>

#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

// A write that found another account (or key) in force: nothing was touched.
Error owner_changed() {
  // The save and removal steps put this error in their answer before comparing owners, so their
  // early return already carries it.
  return Error("the signed-in account changed before the integrations file was written; nothing was changed");
}

}  // namespace

FileOwner file_owner_now() {
  FileOwner o;
  o.user = core::current_user_id();
  // With no key held the generation stays empty, and empty differs from any number. Gaining or
  // losing a key therefore counts as a change of owner, just as a new generation does.
  if (auto key = core::active_profile_key()) o.key_gen = key->gen;  // the copy wipes itself
  return o;
}

void start_profiles_read(S3TabState& st, OffThread& work) {
  // One counter numbers reads, saves and removals alike, in the order they are asked for, so that
  // take_file_list can tell which of two lists is newer.
  const std::uint64_t step = ++st.file_steps;
  st.read_step = step;
  st.profiles_loading = true;
  work.run_in_order(
      st.file.lane,
      [owner = file_owner_now(), load = st.file.io.load, step] {
        // The answer starts out stale with an empty list, and only a load with the same owner
        // before and after it clears the flag.
        s3ev::ProfilesRead r{std::vector<Profile>{}, step, true};
        // The owner was captured when the read was asked for, not when the lane reached it, so a
        // switch of account while it waited is noticed here.
        if (file_owner_now() != owner) return r;
        auto list = load();
        // Read in another account's folder, or with another key: not this page's list.
        if (file_owner_now() != owner) return r;
        r.list = std::move(list);
        r.stale = false;
        return r;
      },
      [tx = st.tx](s3ev::ProfilesRead r) mutable { post_event(tx, std::move(r)); });
}

void start_integration_save(S3TabState& st, OffThread& work, Profile profile, std::optional<std::string> secret,
                            bool is_new, std::uint64_t editor_epoch) {
  const std::uint64_t step = ++st.file_steps;
  work.run_in_order(
      st.file.lane,
      [owner = file_owner_now(), io = st.file.io, profile = std::move(profile), secret = std::move(secret), is_new,
       editor_epoch, step]() mutable {
        s3ev::IntegrationSaved r{fail(owner_changed()), editor_epoch, std::vector<Profile>{}, step};
        if (file_owner_now() != owner) return r;
        r.saved = save_integration(std::move(profile), std::move(secret), is_new, io);
        // The list is read back only after a successful save. Should this read fail, r.saved still
        // reports success and r.list carries the error.
        if (r.saved) r.list = io.load();
        return r;
      },
      [tx = st.tx](s3ev::IntegrationSaved r) mutable { post_event(tx, std::move(r)); });
}

bool remove_integration(S3TabState& st, OffThread& work, std::size_t index) {
  if (index >= st.profiles.size()) return false;
  // A copy, because the step runs later, when the page's list may have been replaced.
  Profile removed = st.profiles[index];
  if (st.connected_id && *st.connected_id == removed.id) reset_transfer_state(st);
  const std::uint64_t step = ++st.file_steps;
  work.run_in_order(
      st.file.lane,
      [owner = file_owner_now(), io = st.file.io, removed, step] {
        s3ev::IntegrationRemoved r{removed, fail(owner_changed()), step};
        if (file_owner_now() != owner) return r;
        // Starts from the file instead of the page's list, since steps ahead in the lane may have
        // changed it. The row number means nothing there, so the entry is found by id.
        auto list = io.load();
        if (!list) {
          // Nothing is written after a failed read; saving without the list would lose the other
          // integrations.
          r.list = std::move(list);
          return r;
        }
        std::erase_if(*list, [&](const Profile& p) { return p.id == removed.id; });
        if (auto saved = io.save(*list); !saved) {
          r.list = fail(std::move(saved.error()));
          return r;
        }
        // Comes after the save: if the save fails, the integration is still in the file and still
        // has its secret.
        delete_profile_secret(removed.id);  // a best effort: its failures are reported nowhere
        r.list = std::move(list);
        return r;
      },
      [tx = st.tx](s3ev::IntegrationRemoved r) mutable { post_event(tx, std::move(r)); });
  return true;
}

void finish_profiles_work_here(S3TabState& st) { OffThread::finish_in_order_here(*st.file.lane); }

void take_file_list(S3TabState& st, std::uint64_t step, std::vector<Profile> list) {
  // With list_step at 4, a list from step 3 is dropped and one from step 5 is shown.
  if (step <= st.list_step) return;  // a later step's list is shown already
  st.list_step = step;
  st.profiles = std::move(list);
}

void apply_profiles_read(S3TabState& st, s3ev::ProfilesRead& ev) {
  if (ev.step != st.read_step) return;  // a read that was started again since
  st.read_step = 0;
  if (ev.stale) return;  // still loading: the next frame reads for the account in force
  st.profiles_loading = false;
  if (!ev.list) {
    st.load_error = ev.list.error().message;
    st.profiles.clear();
    // A failed read counts as a step applied, so an older list cannot refill the page afterwards.
    st.list_step = ev.step;
    return;
  }
  st.load_error.reset();
  take_file_list(st, ev.step, std::move(*ev.list));
  if (!st.profiles.empty()) st.selected_id = st.profiles.front().id;
}

void apply_integration_removed(S3TabState& st, s3ev::IntegrationRemoved& ev) {
  if (!ev.list) {
    st.error_line = ev.list.error().message;
    return;
  }
  take_file_list(st, ev.step, std::move(*ev.list));
  // Takes the row away even when take_file_list turned this answer's list down as the older one.
  std::erase_if(st.profiles, [&](const Profile& p) { return p.id == ev.removed.id; });
  if (st.selected_id && *st.selected_id == ev.removed.id) {
    // The selection moves to the first integration left, or to none when the list is empty.
    st.selected_id = st.profiles.empty() ? std::nullopt : std::optional<std::string>(st.profiles.front().id);
  }
  st.status_line = tr_fill("s3.removed", "Removed “{name}”.", {{"name", ev.removed.name}});
}

}  // namespace kavri::gui
