// The page's side of the tasks' results.
#include "s3_tab/s3_apply.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "s3_tab/failure_words.hpp"
#include "s3_tab/profiles_work.hpp"
#include "s3_tab/s3_spawn.hpp"

namespace kavri::gui {

namespace {

// Applies the results of background tasks to the page's state. Results are taken from `st.rx` one
// at a time and handed to the handler for their type. Many handlers first compare the epoch and
// ids in the result with the page's and return if they no longer match; after that they clear a
// busy flag, store the value or the error, and may start a follow-up task. Conflicts that need an
// answer are parked in the state, where `pending_dialog` finds them, and `escape_action` gives the
// matching way out.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Fails whenever nothing is connected, even for an empty id; `same_connection` differs in exactly
// that case.
bool current(const S3TabState& st, std::uint64_t epoch, const std::string& id) {
  return epoch == st.epoch && st.connected_id && *st.connected_id == id;
}

// The same connection, or still none, as when the step was asked for.
bool same_connection(const S3TabState& st, std::uint64_t epoch, const std::string& id) {
  // No connection counts as the empty id, so a download step asked for with id "" still matches
  // while nothing is connected. Once an integration "a" is connected, the same step no longer
  // matches.
  return epoch == st.epoch && st.connected_id.value_or(std::string()) == id;
}

// A true result also means `st.editor` holds a form, so callers may dereference it right after.
bool editor_current(const S3TabState& st, std::uint64_t editor_epoch) {
  return st.editor && editor_epoch == st.editor_epoch;
}

}  // namespace

// Handlers take the event by non-const reference so they can move backends, listings and requests
// out of it. A new event type needs its own handler here, or the visit does not compile.
void apply_event(S3TabState& st, S3Event ev, const runtime::Executor& ex) {
  std::visit(
      Overload{
          [&](s3ev::Connected& e) {
            // Compared with the selection and not with `connected_id`, because `connected_id` is
            // set only further down, once the connection has succeeded.
            if (e.epoch != st.epoch || !st.selected_id || *st.selected_id != e.id) return;
            st.connecting = false;
            st.connecting_id.reset();
            if (e.backend) {
              st.backend = std::move(*e.backend);
              st.connected_id = e.id;
              // Must be settled before `spawn_browse`: the Listed handler drops a listing whose
              // folder differs from `st.prefix`.
              st.prefix.clear();
              st.error_line.reset();
              st.status_line = tr("s3.connected");
              st.sidebar_collapsed = true;
              spawn_browse(st, ex);
            } else {
              if (s3::is_missing_bucket_error(e.backend.error().message)) st.missing_bucket = e.id;
              say_failure(st, storage_failure_words(e.backend.error()));
              // With no connected id, results still under way for a connection fail the `current`
              // check and are dropped.
              st.connected_id.reset();
              st.backend.reset();
            }
          },
          [&](s3ev::Listed& e) {
            // The epoch alone does not tell folders apart. A listing of "a/" that arrives when the
            // prefix is already "a/b/" is dropped, and `listing_busy` stays set for the listing
            // still awaited.
            if (!current(st, e.epoch, e.id) || e.folder != st.prefix) return;
            st.listing_busy = false;
            if (e.entries) {
              st.listing = std::move(*e.entries);
              st.error_line.reset();
            } else {
              if (s3::is_missing_bucket_error(e.entries.error().message)) st.missing_bucket = st.connected_id;
              say_failure(st, storage_failure_words(e.entries.error()));
            }
          },
          [&](s3ev::Probed& e) {
            if (!editor_current(st, e.editor_epoch)) return;
            IntegrationForm& f = *st.editor;
            f.probe_busy = false;
            if (e.result) {
              // 1 is written after a successful probe and 0 after a failed one; a finished sign-in
              // writes 2.
              f.probe_status = 1;
              f.message.reset();
              f.message_detail.reset();
            } else {
              f.probe_status = 0;
              const ErrorWords w = storage_failure_words(e.result.error(), true);
              f.message = w.shown;
              f.message_detail = w.detail;
            }
          },
          [&](s3ev::DestinationChecked& e) {
            if (!current(st, e.epoch, e.id)) return;
            st.checking_destination = false;
            st.status_line.reset();
            // Three outcomes: the check itself failed and nothing is uploaded, the name is taken
            // and the request waits in `pending_upload` for the user's answer, or the name is free
            // and the upload starts at once.
            if (!e.taken) {
              st.error_line = e.taken.error().message;
            } else if (*e.taken) {
              st.pending_upload = std::move(e.request);
            } else {
              spawn_upload(st, ex, std::move(e.request));
            }
          },
          [&](s3ev::LocalDestinationChecked& e) {
            // Uses the looser check, so the step also goes on when it was asked for with no
            // connection and there still is none.
            if (!same_connection(st, e.epoch, e.id)) return;
            st.checking_destination = false;
            st.status_line.reset();
            using V = s3ev::LocalDestinationChecked::Verdict;
            switch (e.verdict) {
              case V::NotAFolder:
                st.error_line = tr_or("s3.err_download_destination_not_folder", "The download destination must be a folder.");
                break;
              // Parked until the user answers; `pending_dialog` reports it as the local conflict.
              case V::Taken: st.pending_download = std::move(e.request); break;
              case V::Free: spawn_download(st, ex, std::move(e.request)); break;
            }
          },
          [&](s3ev::LocalNameChosen& e) {
            if (!same_connection(st, e.epoch, e.id)) return;
            st.checking_destination = false;
            st.status_line.reset();
            spawn_download(st, ex, std::move(e.request));
          },
          [&](s3ev::TransferDone& e) {
            // Compares the id only, not the epoch: a transfer started before a reconnect to the
            // same integration still refreshes the listing, and its row is updated in either case.
            const bool connected = st.connected_id && *st.connected_id == e.id;
            if (!e.failed) {
              std::erase_if(st.transfers, [&](const S3Transfer& t) { return t.job == e.job; });
              st.status_line = e.text;
              if (connected) spawn_browse(st, ex);
            } else {
              if (connected && s3::is_missing_bucket_error(e.text)) st.missing_bucket = st.connected_id;
              // The row stays, said in words, with a way to try again.
              end_transfer(st, e.job, false, storage_failure_words(Error(e.kind, e.text)));
            }
            // Comes after the row was removed or ended, on both outcomes, so it sees the transfers
            // as they now stand.
            give_memory_back_when_idle(st, ex);
          },
          [&](s3ev::SpeedTested& e) {
            if (!current(st, e.epoch, e.id)) return;
            st.speedtest_busy = false;
            if (e.result) {
              st.speedtest_result = *e.result;
              st.error_line.reset();
            } else {
              say_failure(st, storage_failure_words(e.result.error()));
            }
          },
          [&](s3ev::BucketCreated& e) {
            // Cleared with no check of epoch or selection, since the result applies whatever is
            // connected now.
            st.bucket_busy = false;
            if (e.failed) {
              st.error_line = e.text;
              return;
            }
            st.missing_bucket.reset();
            st.error_line.reset();
            // On success `e.text` carries the integration's id, on failure the message shown
            // above. The reconnect happens only if that integration is still the selected one.
            if (st.selected_id && *st.selected_id == e.text) {
              for (std::size_t i = 0; i < st.profiles.size(); ++i) {
                if (st.profiles[i].id == e.text) {
                  spawn_connect(st, ex, i);
                  break;
                }
              }
            }
            // After the reconnect, which clears the lines, so the message is seen.
            st.status_line = tr("s3.bucket_created");
          },
          [&](s3ev::OperationDone& e) {
            // A result of an earlier connection returns before it touches `op_busy`, which may by
            // then belong to an operation of the present one.
            if (!current(st, e.epoch, e.id)) return;
            st.op_busy = false;
            if (e.failed) {
              st.error_line = e.text;
              return;
            }
            st.status_line = e.text;
            st.error_line.reset();
            spawn_browse(st, ex);
          },
          [&](s3ev::Autotuned& e) {
            if (!current(st, e.epoch, e.id)) return;
            st.autotune_busy = false;
            if (!e.result) {
              say_failure(st, storage_failure_words(e.result.error()));
              return;
            }
            // Keeps the setting within 1 to 32: a chosen 0 is stored as 1, and 40 as 32.
            st.parallel = std::clamp<std::uint32_t>(e.result->chosen, 1, 32);
            std::string curve;
            for (const auto& [level, rate] : e.result->curve) {
              // The gap goes before each pair but the first, so the text has none at either end.
              if (!curve.empty()) curve += "  ";
              curve += fmt::format("{}:{}", level, format_rate(rate));
            }
            st.status_line = tr_fill("s3.autotune_result", "Autotune → parallel {n} ({curve})",
                                     {{"n", std::to_string(e.result->chosen)}, {"curve", curve}});
            st.error_line.reset();
          },
          [&](s3ev::DriveSignedIn& e) {
            if (!editor_current(st, e.editor_epoch)) return;
            IntegrationForm& f = *st.editor;
            f.signin_busy = false;
            f.consent_url.reset();
            if (!e.result) {
              f.message = e.result.error().message;
              f.message_detail.reset();
              return;
            }
            // The refresh token takes the place of the secret and the account's email that of the
            // access key. Both flags below mark the form as changed, as if the user had typed the
            // values.
            f.secret = e.result->refresh_token;
            f.secret_edited = true;
            f.access_key = e.result->email;
            f.dirty = true;
            f.probe_status = 2;
            f.message.reset();
            f.message_detail.reset();
          },
          [&](s3ev::DriveConsentAddress& e) {
            // The address is of use only while the sign-in runs. Without the busy check, one that
            // arrives late would put back the address that the DriveSignedIn handler has cleared.
            if (!editor_current(st, e.editor_epoch) || !st.editor->signin_busy) return;
            st.editor->consent_url = std::move(e.url);
          },
          [&](s3ev::IntegrationSaved& e) {
            // Worked out once, up front: the editor is reset below, and after that the same check
            // would give false and the new integration would not be selected.
            const bool own = editor_current(st, e.editor_epoch);
            if (own) st.editor->save_busy = false;
            if (!e.saved) {
              if (own) st.editor->message = e.saved.error().message;
              return;
            }
            // Saved: the file has it, whether or not its editor is still open.
            if (own) {
              st.editor.reset();
              st.confirm_discard = false;
            }
            st.status_line = tr("s3.integration_saved");
            // Saving and reading the list back are reported separately, so the saved message can
            // stand next to an error line. The list in memory is then left as it was.
            if (!e.list) {
              st.error_line = e.list.error().message;
              return;
            }
            take_file_list(st, e.step, std::move(*e.list));
            if (own) st.selected_id = e.saved->id;
            // Applies also when the editor is gone: what counts is that the saved integration is
            // the connected one.
            if (st.connected_id && *st.connected_id == e.saved->id) reset_transfer_state(st);
          },
          [&](s3ev::ProfilesRead& e) { apply_profiles_read(st, e); },
          [&](s3ev::IntegrationRemoved& e) { apply_integration_removed(st, e); },
      },
      ev);
  // Whatever a dropped result carried (an opened connection) goes with `ev` here.
}

// Each result is applied before the next is taken, so a later one is checked against the state the
// earlier one left. A result that arrives meanwhile is taken in the same call.
std::size_t drain_events(S3TabState& st, const runtime::Executor& ex) {
  std::size_t n = 0;
  while (auto ev = st.rx.try_recv()) {
    apply_event(st, std::move(*ev), ex);
    ++n;
  }
  return n;
}

// A confirmation whose target is gone is passed over, and the next one is looked at. With three
// entries listed, a `confirm_delete` of 5 shows no dialog.
std::optional<S3Dialog> pending_dialog(const S3TabState& st) {
  if (st.confirm_remove && std::any_of(st.profiles.begin(), st.profiles.end(),
                                       [&](const Profile& p) { return p.id == *st.confirm_remove; })) {
    return S3Dialog::RemoveIntegration;
  }
  if (st.confirm_delete && *st.confirm_delete < st.listing.size()) return S3Dialog::Delete;
  if (st.confirm_discard) return S3Dialog::UnsavedChanges;
  if (st.pending_upload) return S3Dialog::RemoteConflict;
  if (st.pending_download) return S3Dialog::LocalConflict;
  return std::nullopt;
}

// Each dialog maps to its harmless answer; for unsaved changes that is to go on editing, not to
// discard.
S3Action escape_action(S3Dialog d) {
  switch (d) {
    case S3Dialog::RemoveIntegration: return s3act::CancelRemoveIntegration{};
    case S3Dialog::Delete: return s3act::CancelDelete{};
    case S3Dialog::UnsavedChanges: return s3act::KeepEditing{};
    case S3Dialog::RemoteConflict: return s3act::CancelRemoteConflict{};
    case S3Dialog::LocalConflict: return s3act::CancelLocalConflict{};
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new dialog is not handled.
  return s3act::CancelLocalConflict{};
}

}  // namespace kavri::gui
