// Carrying out the storage page's commands.
#include "s3_tab/s3_actions.hpp"

#include <filesystem>
#include <system_error>

#include <kavri/runtime/text.hpp>
#include <kavri/s3/bucket.hpp>
#include <kavri/s3/providers.hpp>
#include <kavri/s3/tuning.hpp>

#include "i18n/i18n.hpp"
#include "s3_tab/failure_words.hpp"
#include "s3_tab/object_names.hpp"
#include "s3_tab/profiles_work.hpp"
#include "s3_tab/s3_spawn.hpp"
#include "s3_tab/s3_tasks.hpp"

namespace kavri::gui {

namespace fs = std::filesystem;

namespace {

// Merges one lambda per command into a single callable, from which std::visit picks the overload
// for the type the variant holds. The lambdas name their types, so a command without a matching
// one fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string without_trailing_slashes(std::string_view s) {
  // "a/b//" has its last other character at index 2, so three characters are kept: "a/b". Text
  // that is empty or all slashes gives an empty string, the prefix of the top level.
  const auto e = s.find_last_not_of('/');
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

// Pending questions hold an integration's id, not its row, because the list can change before the
// answer comes. This turns the id back into the current row, or into nothing when the integration
// is gone.
std::optional<std::size_t> profile_index(const S3TabState& st, const std::string& id) {
  for (std::size_t i = 0; i < st.profiles.size(); ++i) {
    if (st.profiles[i].id == id) return i;
  }
  return std::nullopt;
}

void select_integration(S3TabState& st, const runtime::Executor& ex, std::size_t index) {
  if (index >= st.profiles.size()) return;
  const std::string id = st.profiles[index].id;
  // While connected, only the connected id decides; a connection still being made is looked at
  // only when there is none. Choosing B while connected or connecting to A resets the state, and
  // choosing A again keeps it.
  if (st.connected_id ? *st.connected_id != id : (st.connecting_id && *st.connecting_id != id)) {
    reset_transfer_state(st);
  }
  st.selected_id = id;
  // The offer to create a bucket belongs to one integration and lasts only while that one stays
  // selected.
  if (st.missing_bucket && *st.missing_bucket != id) st.missing_bucket.reset();
  st.error_line.reset();
  st.status_line.reset();
  // Choosing the connected integration lists it again. Choosing another one does not connect to
  // it; that takes the Connect command.
  if (st.connected_id && *st.connected_id == id) spawn_browse(st, ex);
}

void download(S3TabState& st, const runtime::Executor& ex, std::size_t index) {
  if (index >= st.listing.size()) return;
  // A copy, so that the request does not depend on a listing that may be replaced while the check
  // runs.
  const ObjectEntry entry = st.listing[index];
  const std::string dest_text(runtime::trim_unicode_space(st.save_dir.string()));
  // An empty folder has to stop here: joined with the name it would give a relative path, and the
  // download would land in the process's working directory.
  if (dest_text.empty()) {
    st.error_line = tr_or("s3.err_download_destination", "Choose a download folder before starting the download.");
    return;
  }
  const fs::path dest{dest_text};
  DownloadRequest req;
  req.entry = entry;
  // Only the local name is sanitized. The remote side keeps entry.name unchanged, so the two names
  // can differ and must not be used for one another.
  req.local_target = (dest / s3::sanitize_local_name(entry.name)).string();
  if (entry.is_dir) req.remote_folder = join_under(st.prefix, entry.name);
  // No transfer starts here; the finished request goes through the check of the destination first.
  spawn_check_local_destination(st, ex, dest_text, std::move(req));
}

}  // namespace

runtime::Task<void> speedtest_task(S3EventSender tx, s3::StorageBackend backend, std::string id, std::uint64_t epoch) {
  auto result = co_await s3::storage_speed_test(std::move(backend));
  // Success and failure are posted the same way. The id and epoch go along so that the answer can
  // be matched to the connection it was measured on.
  post_event(tx, s3ev::SpeedTested{std::move(result), std::move(id), epoch});
}

runtime::Task<void> page_create_bucket_task(S3EventSender tx, Profile profile) {
  // The secret is read first on the blocking pool (the keychain call may wait for its
  // deadline), so the bucket step gets it without touching the keychain.
  auto secret = co_await read_secret_off_thread(profile.id);
  // Ignores the id it is asked for and returns the result read above, error included. That holds
  // because this task deals with a single profile.
  s3::SecretReader read = [secret = std::move(secret)](const std::string&) { return secret; };
  std::function<std::string(const std::string&)> secret_failed = [](const std::string& error) {
    return tr_fill("s3.secret_read_failed", "could not read the saved secret: {error}", {{"error", error}});
  };
  auto created = co_await s3::create_bucket_task(std::move(profile), std::move(read), std::move(secret_failed));
  if (created) {
    // The flag tells how to read the text beside it: false comes with the result of the creation,
    // true with the error message.
    post_event(tx, s3ev::BucketCreated{false, std::move(*created)});
  } else {
    post_event(tx, s3ev::BucketCreated{true, created.error().message});
  }
}

bool PickLocalPath::is_open() const {
  // The slot is shared with the dialog's callback, so its fields are read and written only under
  // this lock.
  std::lock_guard lk(slot_->m);
  return slot_->open;
}

void PickLocalPath::open(PickFor what) const {
  // Without a start function no answer would ever come, so the slot must not be marked open.
  if (!start_) return;
  {
    std::lock_guard lk(slot_->m);
    if (slot_->open) return;  // one dialog at a time
    // Test and mark happen under the same lock, so two calls cannot both start a dialog. An answer
    // nobody has taken yet is dropped with it.
    slot_->open = true;
    slot_->answer.reset();
  }
  // Called after the lock is released: the callback takes the same mutex, and a start function
  // that answers at once on this thread would otherwise deadlock. The callback holds the slot
  // instead of this, so it does not need this object to be there still.
  start_(what, [slot = slot_](PickAnswer a) {
    std::lock_guard lk(slot->m);
    // This allows the next dialog. The start function has to call back however the dialog ends, or
    // later calls to open return without doing anything.
    slot->open = false;
    slot->answer = std::move(a);
  });
}

std::optional<PickAnswer> PickLocalPath::take() const {
  std::lock_guard lk(slot_->m);
  // Leaves the slot empty, so an answer is handed out once and repeated polling does not act on it
  // again.
  return std::exchange(slot_->answer, std::nullopt);
}

void apply_pick_answer(S3TabState& st, const runtime::Executor& ex, const PickLocalPath& pick) {
  std::optional<PickAnswer> a = pick.take();
  if (!a) return;
  if (a->error) {
    st.error_line = *a->error;
    return;
  }
  // An answer with neither error nor path changes nothing on the page.
  if (!a->path) return;
  switch (a->what) {
    // For uploads the flag tells a folder from a file, and the destination is checked before
    // anything is sent. A save folder is only remembered, for download to read later.
    case PickFor::UploadFile: spawn_check_destination(st, ex, *a->path, false); break;
    case PickFor::UploadFolder: spawn_check_destination(st, ex, *a->path, true); break;
    case PickFor::SaveDir: st.save_dir = *a->path; break;
  }
}

void apply_action(S3TabState& st, S3Action action, const runtime::Executor& ex, OffThread& work,
                  const PickLocalPath& pick) {
  std::visit(
      Overload{
          [&](const s3act::SaveIntegration&) {
            // Blocks a second save while one is under way. The flag is set only after the form has
            // passed its check, so a refused form can be corrected and saved again.
            if (!st.editor || st.editor->save_busy) return;
            IntegrationForm& f = *st.editor;
            if (auto err = validate_integration_form(f)) {
              f.message = std::move(err);
              f.message_detail.reset();
              return;
            }
            std::optional<std::string> secret;
            // A secret is passed on only when the field was edited and is not empty; otherwise the
            // save gets none, which is different from getting an empty one.
            if (f.secret_edited && !f.secret.empty()) secret = f.secret;
            f.save_busy = true;
            f.message.reset();
            f.message_detail.reset();
            // A form without an editing_id is a new integration. The epoch names this opening of
            // the editor, so the answer can be told from one meant for another.
            start_integration_save(st, work, profile_from_form(f), std::move(secret), !f.editing_id, st.editor_epoch);
          },
          [&](const s3act::NewIntegration&) {
            if (st.profiles_loading) return;  // it would be saved into a list not read yet
            // The epoch goes up whenever an editor is opened or closed. Saves, probes and sign-ins
            // carry the value they started with, which marks late answers as belonging to an
            // earlier editor.
            st.editor_epoch += 1;
            IntegrationForm f;
            f.provider_id = "amazon-s3";
            if (const s3::ProviderPreset* preset = s3::provider_by_id(f.provider_id)) {
              // No region has been entered yet, so the template is expanded with an empty one.
              f.endpoint = s3::expand_endpoint_template(preset->endpoint_template, "");
            }
            f.focus_name = true;
            st.editor = std::move(f);
            st.status_line.reset();
            st.error_line.reset();
          },
          [&](const s3act::EditIntegration& a) {
            if (a.index >= st.profiles.size()) return;
            st.editor_epoch += 1;
            st.editor = form_from_profile(st.profiles[a.index]);
          },
          [&](const s3act::CancelEdit&) {
            // Unsaved changes are not dropped here. The editor stays and a question is raised,
            // which DiscardChanges or KeepEditing answers.
            if (st.editor && st.editor->dirty) {
              st.confirm_discard = true;
              return;
            }
            st.editor_epoch += 1;
            st.editor.reset();
          },
          [&](const s3act::DiscardChanges&) {
            st.editor_epoch += 1;
            st.confirm_discard = false;
            st.editor.reset();
          },
          [&](const s3act::KeepEditing&) { st.confirm_discard = false; },
          [&](const s3act::ProviderChanged&) {
            if (!st.editor) return;
            IntegrationForm& f = *st.editor;
            const s3::ProviderPreset* preset = s3::provider_by_id(f.provider_id);
            // An unknown provider leaves the form untouched.
            if (preset == nullptr) return;
            f.path_style = preset->path_style_default;
            // Fills in the endpoint only when it is blank, so an address the user typed survives a
            // change of provider.
            if (runtime::trim_unicode_space(f.endpoint).empty()) {
              f.endpoint = s3::expand_endpoint_template(preset->endpoint_template, runtime::trim_unicode_space(f.region));
            }
            f.dirty = true;
            // The same value TestConnection sets before a probe, so a result obtained with the
            // previous provider's settings does not stay.
            f.probe_status = 2;
          },
          [&](const s3act::TestConnection&) {
            if (!st.editor) return;
            IntegrationForm& f = *st.editor;
            // Uses the same check as saving, then probes the form's current values, so an
            // integration can be tried before it is stored.
            if (auto err = validate_integration_form(f)) {
              f.message = std::move(err);
              f.message_detail.reset();
              return;
            }
            f.probe_busy = true;
            f.probe_status = 2;
            f.message.reset();
            f.message_detail.reset();
            std::optional<std::string> secret;
            if (f.secret_edited && !f.secret.empty()) secret = f.secret;
            (void)runtime::spawn(ex, probe_task(st.tx, profile_from_form(f), std::move(secret), st.editor_epoch));
          },
          [&](const s3act::DriveSignIn&) {
            // One sign-in at a time; what an earlier attempt left, its message and consent URL, is
            // cleared before the next starts.
            if (!st.editor || st.editor->signin_busy) return;
            st.editor->signin_busy = true;
            st.editor->message.reset();
            st.editor->message_detail.reset();
            st.editor->consent_url.reset();
            (void)runtime::spawn(ex, drive_signin_task(st.tx, st.editor_epoch, nullptr));
          },

          [&](const s3act::SelectIntegration& a) { select_integration(st, ex, a.index); },
          [&](const s3act::AskRemoveIntegration& a) {
            if (a.index < st.profiles.size()) {
              // Keeps the id because the list may be replaced before the user confirms, and the
              // same row could then be another integration.
              st.confirm_remove = st.profiles[a.index].id;
            } else {
              st.confirm_remove.reset();
            }
          },
          [&](const s3act::ConfirmRemoveIntegration&) {
            // Taking the id also closes the question, so a second confirmation finds nothing to
            // do.
            auto id = std::exchange(st.confirm_remove, std::nullopt);
            if (!id) return;
            if (auto i = profile_index(st, *id)) (void)remove_integration(st, work, *i);
          },
          [&](const s3act::CancelRemoveIntegration&) { st.confirm_remove.reset(); },
          [&](const s3act::Connect& a) { spawn_connect(st, ex, a.index); },
          [&](const s3act::Disconnect&) { reset_transfer_state(st); },
          [&](const s3act::DismissError&) { st.error_line.reset(); },

          [&](const s3act::Refresh&) { spawn_browse(st, ex); },
          [&](const s3act::Up&) {
            // "a/b/" is trimmed to "a/b" and cut at the slash to "a". From "a", which has no
            // slash, the result is empty, the top level; going up from there stays there.
            std::string p = without_trailing_slashes(st.prefix);
            const auto slash = p.rfind('/');
            st.prefix = slash == std::string::npos ? std::string() : p.substr(0, slash);
            spawn_browse(st, ex);
          },
          [&](const s3act::OpenFolder& a) {
            // At the top level the name stands alone, since a joined "/" would start the prefix
            // with a slash. Below it, "a/b/" and "c" give "a/b/c".
            st.prefix = st.prefix.empty() ? a.name : without_trailing_slashes(st.prefix) + "/" + a.name;
            spawn_browse(st, ex);
          },
          [&](const s3act::GoToFolder& a) {
            st.prefix = without_trailing_slashes(a.path);
            spawn_browse(st, ex);
          },
          [&](const s3act::AskNewFolder&) {
            st.new_folder_open = true;
            st.new_folder_text.clear();
          },
          [&](const s3act::CreateFolder&) {
            // A refused name returns before the dialog is closed, so the typed text can be
            // corrected.
            if (auto err = validate_object_name(st.new_folder_text)) {
              st.error_line = std::move(*err);
              return;
            }
            st.new_folder_open = false;
            spawn_mkdir(st, ex, st.new_folder_text);
          },
          [&](const s3act::CancelNewFolder&) { st.new_folder_open = false; },
          [&](const s3act::AskRename& a) {
            // The box starts with the current name, or empty when the row is beyond the listing.
            st.rename_text = a.index < st.listing.size() ? st.listing[a.index].name : std::string();
            st.rename_index = a.index;
            // Renaming and deleting exclude each other: asking for one withdraws the other, here
            // and in AskDelete.
            st.confirm_delete.reset();
          },
          [&](const s3act::ConfirmRename&) {
            if (auto err = validate_object_name(st.rename_text)) {
              st.error_line = std::move(*err);
              return;
            }
            // The row is given up only once the name has passed, so a refused name leaves the
            // rename open.
            if (auto i = std::exchange(st.rename_index, std::nullopt)) spawn_rename(st, ex, *i, st.rename_text);
          },
          [&](const s3act::CancelRename&) { st.rename_index.reset(); },
          [&](const s3act::AskDelete& a) {
            st.confirm_delete = a.index;
            st.rename_index.reset();
          },
          [&](const s3act::ConfirmDelete&) {
            // Clearing the question while reading it means that one confirmation starts at most
            // one delete.
            if (auto i = std::exchange(st.confirm_delete, std::nullopt)) spawn_delete(st, ex, *i);
          },
          [&](const s3act::CancelDelete&) { st.confirm_delete.reset(); },

          [&](const s3act::UploadFile&) { pick.open(PickFor::UploadFile); },
          [&](const s3act::UploadFolder&) { pick.open(PickFor::UploadFolder); },
          [&](const s3act::ReplaceRemote&) {
            // Taking the request out closes the conflict question, so a repeated answer cannot
            // start the upload twice.
            if (auto req = std::exchange(st.pending_upload, std::nullopt)) spawn_upload(st, ex, std::move(*req));
          },
          [&](const s3act::KeepBothRemote&) {
            auto req = std::exchange(st.pending_upload, std::nullopt);
            if (!req) return;
            // Picks the name from the listing already in memory: with "report (1).pdf" in it,
            // "report.pdf" goes up as "report (2).pdf".
            req->name = keep_both_remote_name(req->name, req->is_folder, st.listing);
            spawn_upload(st, ex, std::move(*req));
          },
          [&](const s3act::CancelRemoteConflict&) { st.pending_upload.reset(); },

          [&](const s3act::Download& a) { download(st, ex, a.index); },
          [&](const s3act::DownloadFolder& a) { download(st, ex, a.index); },
          [&](const s3act::ReplaceLocal&) {
            if (auto req = std::exchange(st.pending_download, std::nullopt)) spawn_download(st, ex, std::move(*req));
          },
          [&](const s3act::KeepBothLocal&) {
            auto req = std::exchange(st.pending_download, std::nullopt);
            if (!req) return;
            // No name is picked here, unlike in the remote case, where the listing to compare with
            // is at hand.
            spawn_keep_both_download(st, ex, std::move(*req));
          },
          [&](const s3act::CancelLocalConflict&) { st.pending_download.reset(); },

          [&](const s3act::CancelTransfer& a) {
            const std::size_t before = st.transfers.size();
            end_transfer(st, a.job, true, cancelled_words());
            // An unchanged count means that no running transfer had this job, so the status line
            // must not claim a cancellation.
            if (st.transfers.size() == before) return;
            st.status_line = tr_or("s3.canceled", "Transfer canceled");
            give_memory_back_when_idle(st, ex);
          },
          [&](const s3act::RetryTransfer& a) { retry_transfer(st, ex, a.job); },
          [&](const s3act::DismissTransfer& a) {
            // Its kept temporary files go now, though the download that left them may still be
            // winding down.
            std::erase_if(st.ended, [&](const EndedTransfer& e) {
              if (e.job != a.job) return false;
              e.kept.discard();
              return true;
            });
          },
          [&](const s3act::CancelAllTransfers&) {
            while (!st.transfers.empty()) end_transfer(st, st.transfers.front().job, true, cancelled_words());
            // Runs once after the loop, when no transfer is left, instead of after each one.
            give_memory_back_when_idle(st, ex);
            st.status_line = tr_or("s3.canceled_all", "All transfers canceled");
          },
          [&](const s3act::RunSpeedTest&) {
            auto active = active_backend(st);
            if (!active) return;
            // A setting of 0 is raised to 1, so the test has at least one lane; 8 stays 8. Only
            // the backend handed to the test is changed, not the page's setting.
            active->backend.parallelism = st.parallel == 0 ? 1 : st.parallel;
            active->backend.lane_addrs = multiconnect_addrs(st);
            st.speedtest_busy = true;
            st.speedtest_result.reset();
            st.error_line.reset();
            st.status_line.reset();
            (void)runtime::spawn(ex, speedtest_task(st.tx, std::move(active->backend), active->id, active->epoch));
          },
          [&](const s3act::Autotune&) {
            auto active = active_backend(st);
            if (!active) return;
            // Marked busy before the task starts, as its answer arrives later as an event.
            st.autotune_busy = true;
            st.error_line.reset();
            st.status_line.reset();
            (void)runtime::spawn(ex, autotune_task(st.tx, std::move(active->backend), active->id, active->epoch));
          },
          [&](const s3act::CreateBucket&) {
            if (!st.missing_bucket) return;
            auto i = profile_index(st, *st.missing_bucket);
            // The integration may have been removed since its bucket was found missing; then there
            // is nothing to create it for.
            if (!i) return;
            st.bucket_busy = true;
            st.error_line.reset();
            (void)runtime::spawn(ex, page_create_bucket_task(st.tx, s3::clone_profile(st.profiles[*i])));
          },
      },
      action);
}

}  // namespace kavri::gui
