// The page state, its client, the listing and status requests and the drain of the results.
#include "cloud_tab/cloud_state.hpp"

#include "cloud_tab/share_dialogs.hpp"

#include <algorithm>

#include <kavri/cloud/ops.hpp>

#include "cloud_tab/cloud_transfers.hpp"
#include "cloud_tab/paste_task.hpp"
#include "format/format.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

// The client is not made here but on first use, through make_client, which can be replaced to
// supply another client.
CloudTab cloud_tab_new(std::string download_dir) {
  CloudTab tab(runtime::unbounded_channel<CloudTabMsg>());
  tab.make_client = [](std::string_view url) { return cloud::cloud_client_new(url); };
  tab.download_dir = std::move(download_dir);
  return tab;
}

CloudClient cloud_tab_client(CloudTab& tab, std::string_view url) {
  // One client is kept per url. A new url replaces it and asks for the stored speed record again,
  // because that record is looked up by the client's base url.
  if (!tab.client || tab.client_url != url) {
    tab.client = tab.make_client ? tab.make_client(url) : cloud::cloud_client_new(url);
    tab.client_url = std::string(url);
    tab.reload_speed_record = true;
  }
  CloudClient& c = *tab.client;
  // Without an override the mode is kHttp1. Mode and QUIC setting are written to the kept client
  // on every call, so a changed setting reaches the next request; the caller then gets a copy.
  const auto mode = tab.http_mode_override == kNoHttpMode ? cloud::HttpMode::kHttp1
                                                          : static_cast<cloud::HttpMode>(tab.http_mode_override);
  c.quic_enabled = tab.quic_uploads;
  // A new lane gets its own HTTP client and an empty label; the same lane keeps both.
  c.set_http_mode(mode);
  return c;
}

// The parameters are taken by value because the coroutine outlives the call that spawned it. The
// path is moved into the message only after the await, since the request still reads it until
// then.
runtime::Task<void> cloud_listing_task(CloudSender tx, CloudClient client, std::string path, std::uint64_t request) {
  auto r = co_await cloud::list_folder(client, path);
  post_cloud(tx, cmsg::Listing{std::move(path), request, std::move(r)});
}

runtime::Task<void> cloud_status_task(CloudSender tx, CloudClient client) {
  auto r = co_await cloud::fetch_status(client);
  post_cloud(tx, cmsg::Status{std::move(r)});
}

runtime::Task<void> list_shares_task(CloudSender tx, CloudClient client) {
  auto r = co_await cloud::list_shares(client);
  // The error travels as text here, while Listing and Status keep the typed error so that the
  // applier can recognise NotSignedIn.
  cmsg::Shares m;
  if (r)
    m.result = std::move(*r);
  else
    m.result = std::unexpected(r.error().text());
  post_cloud(tx, std::move(m));
}

void spawn_cloud_listing(CloudTab& tab, const runtime::Executor& ex, std::string_view url) {
  CloudClient c = cloud_tab_client(tab, url);
  tab.listing_busy = true;
  tab.list_when_connected = false;
  // Each request gets the next number, and only the answer carrying the newest one clears
  // listing_busy. The task receives its own copy of the path, so a later folder change does not
  // alter what was asked.
  const std::uint64_t request = ++tab.listing_request;
  runtime::spawn(ex, cloud_listing_task(tab.results_tx, std::move(c), tab.current_path, request));
}

void spawn_status_refresh(CloudTab& tab, const runtime::Executor& ex, std::string_view url) {
  CloudClient c = cloud_tab_client(tab, url);
  runtime::spawn(ex, cloud_status_task(tab.results_tx, std::move(c)));
}

void spawn_list_shares(CloudTab& tab, const runtime::Executor& ex, std::string_view url) {
  CloudClient c = cloud_tab_client(tab, url);
  tab.shares_busy = true;
  runtime::spawn(ex, list_shares_task(tab.results_tx, std::move(c)));
}

// Rows are indices, so the selection and the anchor are carried over by name. With a, b, c listed
// and row 1 selected, a new listing of b, c selects row 0. Names that are gone drop out of the
// selection.
void replace_entries(CloudTab& tab, std::vector<Entry> entries) {
  std::set<std::string> names;
  // The names have to be copied before the old entries are overwritten below.
  for (std::size_t i : tab.selection)
    if (i < tab.entries.size()) names.insert(tab.entries[i].name);
  std::optional<std::string> anchor_name;
  if (tab.anchor && *tab.anchor < tab.entries.size()) anchor_name = tab.entries[*tab.anchor].name;
  tab.entries = std::move(entries);
  tab.selection.clear();
  tab.anchor.reset();
  for (std::size_t i = 0; i < tab.entries.size(); ++i) {
    if (names.contains(tab.entries[i].name)) tab.selection.insert(i);
    if (anchor_name && !tab.anchor && tab.entries[i].name == *anchor_name) tab.anchor = i;
  }
  if (tab.rename_row && *tab.rename_row >= tab.entries.size()) tab.rename_row.reset();
}

namespace {

// Applies one message to the page: std::visit picks the overload for its kind, so a new message
// kind needs an overload here to compile. The members are borrowed references, so it must not
// outlive the call that builds it.
struct Applier {
  CloudTab& tab;
  const runtime::Executor& ex;
  std::string_view url;
  CloudClock::time_point now;

  void listing() { spawn_cloud_listing(tab, ex, url); }
  void status() { spawn_status_refresh(tab, ex, url); }
  void shares() { spawn_list_shares(tab, ex, url); }

  void operator()(cmsg::Status& m) {
    tab.status_busy = false;
    if (m.result) {
      // Read before the flag is set: only the change from not loaded to loaded fetches the shares,
      // so the refresh after a transfer does not fetch them again.
      const bool was_loaded = tab.status_loaded;
      tab.status = std::move(*m.result);
      tab.not_signed_in = false;
      tab.status_loaded = true;
      tab.error.reset();
      if (!was_loaded) {
        shares();
        // A folder opened from elsewhere before the page was connected is listed now.
        if (tab.list_when_connected) listing();
      }
    } else if (m.result.error().is<cloud::NotSignedIn>()) {
      tab.not_signed_in = true;
      // Clearing status_loaded puts the page back to connecting and lets cloud_auto_connect try
      // again.
      tab.status_loaded = false;
    } else {
      tab.status_loaded = false;
      tab.error = m.result.error().text();
    }
  }

  void operator()(cmsg::Listing& m) {
    // This comes before the path check, because the newest request may be for a folder already
    // left while not connected, and its answer must still end the busy state.
    if (m.request == tab.listing_request) tab.listing_busy = false;
    // A listing of a folder that is no longer shown never reaches the view.
    if (m.path != tab.current_path) return;
    if (m.result) {
      replace_entries(tab, std::move(*m.result));
      tab.error.reset();
      tab.listing_failed = false;
    } else if (m.result.error().is<cloud::NotSignedIn>()) {
      tab.not_signed_in = true;
      tab.status_loaded = false;
    } else {
      tab.error = m.result.error().text();
      tab.listing_failed = true;
    }
  }

  // Uploads meant for `path` go ahead only while it is still the folder shown and uploads are
  // allowed; otherwise the notice says why.
  bool uploads_may_go_into(const std::string& path) {
    if (path != tab.current_path) {
      tab.notice = tr_or_text("cloud.pending_cancelled", "Pending action cancelled — the folder changed.");
      return false;
    }
    if (auto refused = cloud_upload_refusal(tab)) {
      tab.notice = std::move(*refused);
      return false;
    }
    return true;
  }

  void operator()(cmsg::UploadsPicked& m) {
    // Cleared before any return, so a failed or cancelled dialog does not leave the flag set.
    tab.upload_dialog_open = false;
    if (m.error) {
      tab.notice = tr_or_text("cloud.no_upload_dialog",
                              "No file dialog could be opened. Drop the files on the window to upload them instead.");
      return;
    }
    if (m.picked.empty()) return;
    // The folder changed while the dialog was open: nothing goes into another folder than
    // the one the user picked for.
    if (!uploads_may_go_into(m.path)) return;
    std::vector<UploadSource> sources;
    for (auto& p : m.picked) sources.push_back(UploadSource{std::move(p), m.folder});
    queue_cloud_uploads(tab, CloudEnv{ex, std::string(url), now}, sources);
  }

  void operator()(cmsg::DownloadPrepared& m) { apply_download_prepared(tab, CloudEnv{ex, std::string(url), now}, std::move(m)); }

  void operator()(cmsg::UploadsDropped& m) {
    // Counted down before the folder check, so a refused drop is finished too.
    if (tab.local_looks > 0) --tab.local_looks;
    // Nothing goes into another folder than the one the files were dropped on.
    if (!uploads_may_go_into(m.path)) return;
    queue_cloud_uploads(tab, CloudEnv{ex, std::string(url), now}, m.sources);
  }

  // Size and start time are read from the transfer's row before the row is erased. If the row is
  // already gone, the message is shown without a speed.
  void operator()(cmsg::TransferDone& m) {
    std::optional<std::uint64_t> bytes;
    double elapsed = 0;
    auto it = std::find_if(tab.transfers.begin(), tab.transfers.end(),
                           [&](const CloudTransfer& t) { return t.id == m.transfer_id; });
    if (it != tab.transfers.end()) {
      const auto [done, total] = it->progress->get();
      // The larger value is used, so progress last seen at 90 of 100 counts as 100, and an unknown
      // total of 0 falls back to the bytes done.
      bytes = std::max(done, total);
      if (it->started < now) elapsed = std::chrono::duration<double>(now - it->started).count();
    }
    std::erase_if(tab.transfers, [&](const CloudTransfer& t) { return t.id == m.transfer_id; });
    if (m.failed) {
      tab.error = m.text;
      return;
    }
    // Times of 0.05 s or less show no speed, which also keeps a zero out of the division.
    // 10,000,000 bytes in 2 s pass 5,000,000 to format_rate.
    if (bytes && *bytes > 0 && elapsed > 0.05) {
      const std::string speed = format_rate(static_cast<double>(*bytes) / elapsed);
      tab.notice = tr_fill("cloud.done_speed2", "{msg} · {speed}", {{"msg", m.text}, {"speed", speed}});
    } else {
      tab.notice = m.text;
    }
    listing();
    status();
  }

  // Only a success refreshes the listing and the status; a failure leaves the last notice and the
  // entries as they were.
  void operator()(cmsg::OpDone& m) {
    tab.op_busy = false;
    if (m.failed) {
      tab.error = m.text;
      return;
    }
    tab.notice = m.text;
    tab.error.reset();
    listing();
    status();
  }

  void operator()(cmsg::ShareCreateDone& m) {
    tab.share_busy = false;
    if (m.result) {
      tab.created_share = std::move(*m.result);
      tab.error.reset();
      shares();
    } else {
      tab.error = m.result.error();
    }
  }

  void operator()(cmsg::Shares& m) {
    tab.shares_busy = false;
    if (m.result)
      tab.shares = std::move(*m.result);
    else
      tab.error = m.result.error();
  }

  void operator()(cmsg::ShareRevoked& m) {
    // Revoking shares op_busy with the operations that end in OpDone.
    tab.op_busy = false;
    if (m.error) {
      tab.error = *m.error;
      return;
    }
    tab.notice = tr_or_text("cloud.share_revoked", "Share revoked.");
    shares();
  }

  void operator()(cmsg::ShareUpdated& m) {
    // The edit is closed and its password wiped before the error is looked at, so both outcomes
    // end the same way.
    tab.edit_busy = false;
    tab.edit_share.reset();
    wipe_secret(tab.edit_password);
    if (m.error) {
      tab.error = *m.error;
      return;
    }
    tab.notice = tr_or_text("cloud.share_updated", "Link updated.");
    shares();
  }

  void operator()(cmsg::SpeedTestDone& m) {
    tab.speedtest_running = false;
    if (m.result) {
      tab.speedtest_result = std::move(*m.result);
      tab.error.reset();
      // The record is read at the start of the next drain, not here.
      tab.reload_speed_record = true;
    } else {
      tab.speedtest_open = false;
      tab.error = m.result.error();
    }
  }

  void operator()(cmsg::PasteDone& m) {
    // The row goes first, so apply_paste_result already sees the transfers without this paste.
    std::erase_if(tab.transfers, [&](const CloudTransfer& t) { return t.id == m.transfer_id; });
    apply_paste_result(tab, std::move(m.outcome), ex, url);
  }

  void operator()(cmsg::PickerListing& m) {
    // The picker may have been closed while the request ran; a late answer is then dropped.
    if (!tab.picker) return;
    auto& p = *tab.picker;
    if (m.result) {
      std::vector<std::string> names;
      for (const auto& e : *m.result)
        if (e.is_dir) names.push_back(e.name);
      std::sort(names.begin(), names.end());
      p.children[m.path] = std::move(names);
    } else {
      // After a failure the folder has no entry and is collapsed, so it is not mistaken for one
      // known to be empty.
      p.children.erase(m.path);
      p.expanded.erase(m.path);
      p.error = m.result.error();
    }
  }

  void operator()(cmsg::PickerFolderCreated& m) {
    if (!tab.picker) return;
    auto& p = *tab.picker;
    p.creating = false;
    // On an error new_folder_name is kept, so the typed name is still there for another try.
    if (m.error) {
      p.error = *m.error;
      return;
    }
    p.new_folder_name.reset();
    p.error.reset();
    const std::string path = join_cloud_path(m.parent, m.name);
    // The name is added only to a parent list that has been loaded; starting a list with this one
    // name would make it look complete.
    if (auto it = p.children.find(m.parent); it != p.children.end() && it->second) {
      auto& list = *it->second;
      if (std::find(list.begin(), list.end(), m.name) == list.end()) {
        list.push_back(m.name);
        std::sort(list.begin(), list.end());
      }
    }
    // A folder just created is recorded as having no subfolders, without a request, and becomes
    // the target.
    p.children[path] = std::vector<std::string>{};
    p.expanded.insert(m.parent);
    p.target = path;
    if (m.parent == tab.current_path) listing();
  }
};

}  // namespace

void apply_cloud_msg(CloudTab& tab, CloudTabMsg msg, const runtime::Executor& ex, std::string_view url,
                     CloudClock::time_point now) {
  Applier a{tab, ex, url, now};
  std::visit(a, msg);
}

void drain_cloud_results(CloudTab& tab, const runtime::Executor& ex, std::string_view url, CloudClock::time_point now) {
  if (tab.reload_speed_record) {
    const CloudClient c = cloud_tab_client(tab, url);
    tab.stored_speedtest = cloud::get_speedtest_record(c.base_url);
    // Cleared after the client is fetched, because cloud_tab_client may set the flag itself when
    // the url changed; clearing it earlier would read the record twice.
    tab.reload_speed_record = false;
  }
  while (auto msg = tab.results_rx.try_recv()) apply_cloud_msg(tab, std::move(*msg), ex, url, now);
}

// Meant to run after the drain in a frame, so that a "not signed in" answer just applied is
// cleared before the page is drawn.
void cloud_auto_connect(CloudTab& tab, const runtime::Executor& ex, std::string_view url, bool signed_in,
                        CloudClock::time_point now) {
  if (!signed_in) return;
  // While the application holds an account the page keeps trying: a "not signed in" answer
  // from a status or listing is cleared at the next frame, and the next attempt comes 5 s
  // after the last one. The sign-in prompt is for an application that holds no account.
  tab.not_signed_in = false;
  if (tab.status_loaded || tab.status_busy) return;
  if (tab.last_status_request) {
    // A time earlier than the last attempt waits as well. Below, whole seconds are compared: 4.9 s
    // counts as 4 and waits, 5.0 s goes ahead.
    if (now < *tab.last_status_request) return;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *tab.last_status_request);
    if (whole.count() < 5) return;
  }
  tab.last_status_request = now;
  // Stays set until a Status message arrives, so two attempts never overlap here.
  tab.status_busy = true;
  spawn_status_refresh(tab, ex, url);
  // The listing is sent without waiting for the status. It also clears list_when_connected, so the
  // first good status does not list the same folder again.
  spawn_cloud_listing(tab, ex, url);
}

CloudPageState cloud_page_state(const CloudTab& tab, bool signed_in) {
  if (!signed_in) return CloudPageState::SignIn;
  if (!tab.status_loaded) return CloudPageState::Connecting;
  return CloudPageState::Connected;
}

void cancel_pending_cloud_action(CloudTab& tab) {
  tab.selection.clear();
  tab.anchor.reset();
  tab.rename_row.reset();
  tab.rename_text.clear();
  // The folder's entries are never shown or acted on under another folder's path.
  tab.entries.clear();
  // The notice appears only when a question was really open; dropping a selection or a rename is
  // silent.
  const bool any = tab.delete_confirm || tab.download_conflict || tab.upload_overwrite;
  tab.delete_confirm.reset();
  tab.download_conflict.reset();
  tab.upload_overwrite.reset();
  if (!any) return;
  // The focus request is dropped only if it points to one of the dialogs just closed; one for
  // another control is kept.
  if (tab.focus_request == focus::kDownloadConflict || tab.focus_request == focus::kUploadOverwrite ||
      tab.focus_request == focus::kDelete)
    tab.focus_request = focus::kNone;
  tab.notice = tr_or_text("cloud.pending_cancelled", "Pending action cancelled — the folder changed.");
}

void open_cloud_folder(CloudTab& tab, const runtime::Executor& ex, std::string_view url, std::string path) {
  cancel_pending_cloud_action(tab);
  // The path must be set before the listing is spawned, because the request takes its folder from
  // current_path.
  tab.current_path = std::move(path);
  tab.entries.clear();
  tab.listing_failed = false;
  if (tab.status_loaded)
    spawn_cloud_listing(tab, ex, url);
  else
    tab.list_when_connected = true;
}

// Ends every transfer and returns the cleanup paths for the caller to deal with, since the rows
// that held them are gone afterwards. A paste also has its stop flag set before its task is
// aborted.
std::vector<std::string> stop_cloud_rows(CloudTab& tab) {
  std::vector<std::string> cleanups;
  for (auto& t : tab.transfers) {
    if (t.kind == TransferKind::Paste) t.stop->store(true);
    t.task.abort();
    if (t.cleanup_path) cleanups.push_back(*t.cleanup_path);
  }
  tab.transfers.clear();
  tab.picker.reset();
  tab.clipboard.clear();
  tab.clipboard_cut = false;
  tab.selection.clear();
  tab.anchor.reset();
  return cleanups;
}

}  // namespace kavri::gui
