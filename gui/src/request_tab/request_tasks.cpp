// The request page's tasks (one call of the cloud client, one message each), the spawners
// that start them with their guards, the automatic load, the background check and the
// actions carried out after drawing.
#include <algorithm>

#include <kavri/cloud/portals.hpp>

#include "i18n/i18n.hpp"
#include "request_tab/request_rules.hpp"
#include "request_tab/request_tasks.hpp"

namespace kavri::gui {

namespace msg = cloud::request_msg;
using cloud::CloudClient;
using Tx = runtime::Sender<RequestTabMsg>;

namespace {

// A post to a page that is gone is dropped.
void post(Tx& tx, RequestTabMsg m) { (void)tx.try_send(std::move(m)); }

// An error is passed on unchanged. On success the value is dropped for a translated text, so calls
// with different result types can all post PortalChanged.
template <class T>
cloud::CloudResult<std::string> with_text(const cloud::CloudResult<T>& r, const char* key) {
  if (!r) return cloud::cloud_fail(r.error());
  return tr(key);
}

}  // namespace

// Like the other tasks, this takes its parameters by value. They are kept in the coroutine's frame
// and stay valid across co_await, even if the page state is replaced while the call runs. The
// result is posted whether it is a value or an error.
runtime::Task<void> status_task(CloudClient client, Tx tx) {
  auto r = co_await cloud::fetch_status(client);
  post(tx, msg::Status{std::move(r)});
}

runtime::Task<void> list_portals_task(CloudClient client, Tx tx) {
  auto r = co_await cloud::list_portals(client);
  post(tx, msg::Portals{std::move(r)});
}

runtime::Task<void> create_portal_task(CloudClient client, Tx tx, cloud::NewPortal portal) {
  auto r = co_await cloud::create_portal(client, std::move(portal));
  post(tx, msg::Created{std::move(r)});
}

// Update, enable and delete all post PortalChanged; on success only the text tells the receiver
// which of them ran.
runtime::Task<void> portal_update_task(CloudClient client, Tx tx, std::string token, cloud::PortalPatch patch) {
  auto r = co_await cloud::update_portal(client, std::move(token), std::move(patch));
  post(tx, msg::PortalChanged{with_text(r, "request.updated")});
}

runtime::Task<void> set_portal_enabled_task(CloudClient client, Tx tx, std::string token, bool enabled) {
  auto r = co_await cloud::set_portal_enabled(client, std::move(token), enabled);
  post(tx, msg::PortalChanged{with_text(r, enabled ? "request.enabled_msg" : "request.disabled_msg")});
}

runtime::Task<void> delete_portal_task(CloudClient client, Tx tx, std::string token) {
  auto r = co_await cloud::delete_portal(client, std::move(token));
  post(tx, msg::PortalChanged{with_text(r, "request.deleted_msg")});
}

// Posts Created just as create_portal_task does, so the code that applies that message serves both
// a submitted dialog and a copy made from a row.
runtime::Task<void> duplicate_portal_task(CloudClient client, Tx tx, std::string token) {
  auto r = co_await cloud::duplicate_portal(client, std::move(token));
  post(tx, msg::Created{std::move(r)});
}

// Passes 0 instead of the stored cursor and posts Packages, not PackagePoll, which lets the
// receiver tell a full load from a poll.
runtime::Task<void> packages_load_task(CloudClient client, Tx tx) {
  auto r = co_await cloud::packages_since(client, 0);
  post(tx, msg::Packages{std::move(r)});
}

// A poll without a cursor also sends 0, so the second field records that there was none: an empty
// since gives true, a stored cursor of 0 gives false.
runtime::Task<void> package_poll_task(CloudClient client, Tx tx, std::optional<std::int64_t> since) {
  auto r = co_await cloud::packages_since(client, since.value_or(0));
  post(tx, msg::PackagePoll{std::move(r), !since.has_value()});
}

runtime::Task<void> folder_list_task(CloudClient client, Tx tx, std::string path) {
  // The path is passed without a move because the message below still needs it: the reply has to
  // name the folder it belongs to.
  auto r = co_await cloud::list_folder(client, path);
  post(tx, msg::Folders{std::move(path), std::move(r)});
}

runtime::Task<void> delete_package_task(CloudClient client, Tx tx, cloud::PackageDeleteInput input) {
  auto r = co_await cloud::delete_package_with_folder(client, std::move(input));
  post(tx, msg::PackageDeleted{std::move(r)});
}

// Delegates to the constructor below, so sender and receiver are set in one place. They must be
// the two ends of one channel: tasks get copies of results_tx, and the page reads results_rx.
RequestTab::RequestTab() : RequestTab(runtime::unbounded_channel<RequestTabMsg>()) {}
RequestTab::RequestTab(std::pair<runtime::Sender<RequestTabMsg>, runtime::Receiver<RequestTabMsg>> channel)
    : results_tx(std::move(channel.first)), results_rx(std::move(channel.second)) {}

cloud::CloudClient request_tab_client(RequestTab& tab, std::string_view signalling_url) {
  // A changed address builds a new client. The caller gets a copy, so tasks already running keep
  // the client they were started with.
  if (!tab.client || tab.client_url != signalling_url) {
    tab.client = tab.client_factory ? tab.client_factory(signalling_url) : cloud::cloud_client_new(signalling_url);
    // Stored only after the client was built. If building throws, the old address stays and the
    // next call tries again.
    tab.client_url = std::string(signalling_url);
  }
  return *tab.client;
}

namespace {

void start(const RequestEnv& env, runtime::Task<void> t) {
  // Calling an empty std::function throws bad_function_call, hence the test; without a spawner the
  // task is dropped.
  if (env.spawn) env.spawn(std::move(t));
}

}  // namespace

void spawn_status_fetch(RequestTab& tab, const RequestEnv& env) {
  // The flag goes up before the task starts, so a second request in the same frame already stops
  // here. The task only posts a message; the code that applies it must lower the flag, or no
  // further status call starts. The portal and package loads work the same way, each with its own
  // flag, so the three can run side by side.
  if (tab.status_busy) return;
  tab.status_busy = true;
  start(env, status_task(request_tab_client(tab, env.signalling_url), tab.results_tx));
}

void spawn_portals_refresh(RequestTab& tab, const RequestEnv& env) {
  if (tab.portals_busy) return;
  tab.portals_busy = true;
  start(env, list_portals_task(request_tab_client(tab, env.signalling_url), tab.results_tx));
}

void spawn_packages_load(RequestTab& tab, const RequestEnv& env) {
  if (tab.packages_busy) return;
  tab.packages_busy = true;
  start(env, packages_load_task(request_tab_client(tab, env.signalling_url), tab.results_tx));
}

// Has no guard of its own: request_background_check tests and sets poll_busy before it calls, and
// any other caller has to do the same.
void spawn_package_poll(RequestTab& tab, const RequestEnv& env) {
  start(env, package_poll_task(request_tab_client(tab, env.signalling_url), tab.results_tx, tab.since));
}

void spawn_folder_list(RequestTab& tab, const RequestEnv& env, std::string path) {
  if (!tab.picker) return;
  // The path is set and the old folders are cleared at once, before the reply. There is no busy
  // test, so another folder can be opened while a listing runs; the path carried by each reply
  // tells them apart.
  tab.picker->path = path;
  tab.picker->folders.clear();
  tab.picker->loading = true;
  tab.picker->error.reset();
  start(env, folder_list_task(request_tab_client(tab, env.signalling_url), tab.results_tx, std::move(path)));
}

void spawn_portal_create(RequestTab& tab, const RequestEnv& env) {
  if (!tab.dialog) return;
  // The body is built from the form before the call starts, so later changes to the form do not
  // reach it. While saving is set, CloseDialog is ignored.
  auto body = portal_create_request(*tab.dialog);
  tab.dialog->saving = true;
  tab.dialog->error.reset();
  tab.op_busy = true;
  start(env, create_portal_task(request_tab_client(tab, env.signalling_url), tab.results_tx, std::move(body)));
}

void spawn_portal_update(RequestTab& tab, const RequestEnv& env) {
  if (!tab.dialog || !tab.dialog->edited_portal) return;
  auto patch = portal_patch_from(*tab.dialog);
  // An edit submitted without changes makes no call and just closes the dialog, together with the
  // picker that serves it.
  if (patch.empty()) {
    tab.dialog.reset();
    tab.picker.reset();
    return;
  }
  tab.dialog->saving = true;
  tab.dialog->error.reset();
  tab.op_busy = true;
  // The token comes from the portal kept in the form, not from the list, so a list refresh while
  // the dialog is open cannot change which portal is updated.
  start(env, portal_update_task(request_tab_client(tab, env.signalling_url), tab.results_tx,
                                tab.dialog->edited_portal->token, std::move(patch)));
}

void spawn_portal_enabled(RequestTab& tab, const RequestEnv& env, std::string token, bool enabled) {
  // The flag is set here but not tested, so keeping a second operation out is up to the caller.
  // While it is up, request_repaint_delay asks for a frame every 120 ms.
  tab.op_busy = true;
  start(env, set_portal_enabled_task(request_tab_client(tab, env.signalling_url), tab.results_tx, std::move(token), enabled));
}

void spawn_portal_duplicate(RequestTab& tab, const RequestEnv& env, std::string token) {
  tab.op_busy = true;
  start(env, duplicate_portal_task(request_tab_client(tab, env.signalling_url), tab.results_tx, std::move(token)));
}

void spawn_portal_delete(RequestTab& tab, const RequestEnv& env, std::string token) {
  tab.op_busy = true;
  start(env, delete_portal_task(request_tab_client(tab, env.signalling_url), tab.results_tx, std::move(token)));
}

void spawn_package_delete(RequestTab& tab, const RequestEnv& env, const Package& p) {
  cloud::PackageDeleteInput in;
  in.id = p.id;
  in.path = p.path;
  in.files = p.files;
  // A package knows only its portal's token, so the destination folder is looked up in the loaded
  // list. If the portal is not there, dest_path keeps its default.
  for (const auto& portal : tab.portals)
    if (portal.token == p.portal_token) in.dest_path = portal.dest_path;
  tab.op_busy = true;
  start(env, delete_package_task(request_tab_client(tab, env.signalling_url), tab.results_tx, std::move(in)));
}

namespace {

// Whole seconds since `then`; a clock that reads earlier counts as none.
std::int64_t whole_secs_since(RequestClock::time_point then, RequestClock::time_point now) {
  if (now < then) return 0;
  // Fractions are cut off: 4.9 s counts as 4, which is still below a wait of 5.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

void request_auto_load(RequestTab& tab, const RequestEnv& env, bool signed_in) {
  if (!signed_in) return;
  // The packages count as missing only while their tab is shown; until then status and portals are
  // enough to end the automatic load.
  const bool wanted = !tab.status || !tab.portals_loaded || (tab.packages_tab && !tab.packages_loaded);
  if (!wanted) return;
  if (tab.last_attempt) {
    // A rejected sign-in takes precedence over an error. After an error at 10.0 s, a frame at 14.9
    // s still returns and one at 15.0 s tries again. With a wait of 0 every frame gets through,
    // and the busy flags alone prevent double calls.
    const std::int64_t wait = tab.signin_rejected ? 2 : tab.error ? 5 : 0;
    if (whole_secs_since(*tab.last_attempt, env.now) < wait) return;
  }
  // While a first call runs without an error this moves on with every frame, so the back-off
  // counts from about the moment of failure, not from the start of the call.
  tab.last_attempt = env.now;
  if (!tab.status) spawn_status_fetch(tab, env);
  if (!tab.portals_loaded) spawn_portals_refresh(tab, env);
  if (tab.packages_tab && !tab.packages_loaded) spawn_packages_load(tab, env);
}

std::optional<std::chrono::milliseconds> request_repaint_delay(const RequestTab& tab, bool signed_in) {
  // A running call wins over the slower rhythm below. poll_busy is left out, so a background poll
  // does not make the page redraw.
  if (tab.status_busy || tab.portals_busy || tab.packages_busy || tab.op_busy) return std::chrono::milliseconds(120);
  // Equals the 2 s wait in request_auto_load, so a frame comes when the next attempt is due.
  if (signed_in && tab.signin_rejected) return std::chrono::milliseconds(2000);
  return std::nullopt;
}

RequestCheck request_background_check(RequestTab& tab, const RequestEnv& env, bool signed_in, bool hidden) {
  RequestCheck out;
  if (tab.toast_text) {
    out.toast = std::move(*tab.toast_text);
    // A moved-from optional still holds a value, so without the reset an emptied toast would be
    // handed out again on the next frame.
    tab.toast_text.reset();
  }
  // Runs before the tests below, so they see the flags and the portal list as this frame's results
  // leave them.
  apply_request_results(tab);
  if (!signed_in) {
    tab.signin_rejected = false;
    // With no last attempt, the automatic load after the next sign-in starts without a wait.
    tab.last_attempt.reset();
  } else if (!tab.portals_loaded && !tab.portals_busy) {
    // last_check is shared with the poll below. If the list is requested here at 0 s and holds a
    // live portal, the first poll with the page shown comes at 30 s.
    const bool waiting = tab.last_check && (env.now < *tab.last_check || whole_secs_since(*tab.last_check, env.now) < 600);
    // After an error nothing is retried while the page is hidden; the error has to be cleared or
    // the page shown first.
    if (!waiting && !(tab.error && hidden)) {
      tab.last_check = env.now;
      spawn_portals_refresh(tab, env);
    }
  } else {
    // Only deleted portals are left out; disabled and expired ones still count as live. This
    // branch is also reached while the first list is on its way: live is then false, and the
    // refresh below returns on portals_busy.
    const bool live = std::any_of(tab.portals.begin(), tab.portals.end(), [](const Portal& p) { return !p.revoked; });
    const std::int64_t interval = !live ? 600 : hidden ? 120 : 30;
    const bool waiting =
        tab.last_check && (env.now < *tab.last_check || whole_secs_since(*tab.last_check, env.now) < interval);
    if (!waiting) {
      if (live) {
        // While a poll is still running last_check stays as it is, so the next poll starts on the
        // first frame after the flag falls instead of a whole interval later.
        if (!tab.poll_busy) {
          tab.poll_busy = true;
          tab.last_check = env.now;
          spawn_package_poll(tab, env);
        }
      } else {
        // Without a live portal the list is fetched instead of the packages, so a portal created
        // elsewhere is noticed after 600 s at the latest.
        tab.last_check = env.now;
        spawn_portals_refresh(tab, env);
      }
    }
  }
  auto queue = std::move(tab.notify_queue);
  // The state of a moved-from vector is unspecified; clearing it makes sure no package is
  // announced twice.
  tab.notify_queue.clear();
  for (const auto& p : queue) out.notices.push_back(package_notice(p));
  return out;
}

namespace {

// The pointer leads into tab.portals and is valid only until that list changes, so callers use or
// copy the record at once. Null means the portal has left the list since its row was drawn.
const Portal* find_portal(const RequestTab& tab, std::string_view token) {
  for (const auto& p : tab.portals)
    if (p.token == token) return &p;
  return nullptr;
}

void copy_link(RequestTab& tab, const RequestEnv& env, std::string_view url) {
  if (env.set_clipboard) env.set_clipboard(url);
  // Only stored here; the next request_background_check hands it on as its toast.
  tab.toast_text = tr("request.link_copied");
}

}  // namespace

void carry_out_request_action(RequestTab& tab, const RequestEnv& env, const RequestAction& a, RequestNav& nav) {
  using K = RequestAction::Kind;
  switch (a.kind) {
    case K::ShowPortals: tab.packages_tab = false; break;
    case K::ShowPackages:
      tab.packages_tab = true;
      // Opening the tab counts as having seen the new packages. The load runs on every visit, even
      // when a list is already there, unless one is in flight.
      tab.new_package_ids.clear();
      spawn_packages_load(tab, env);
      break;
    case K::Refresh:
      tab.error.reset();
      spawn_status_fetch(tab, env);
      spawn_portals_refresh(tab, env);
      if (tab.packages_tab) spawn_packages_load(tab, env);
      break;
    case K::Retry:
      tab.error.reset();
      tab.warning.reset();
      // Unlike Refresh, this also drops the warning and the back-off, and it fetches the status
      // only when there is none yet.
      tab.signin_rejected = false;
      tab.last_attempt.reset();
      if (!tab.status) spawn_status_fetch(tab, env);
      spawn_portals_refresh(tab, env);
      if (tab.packages_tab) spawn_packages_load(tab, env);
      break;
    case K::DismissError:
      tab.error.reset();
      tab.warning.reset();
      break;
    case K::ToggleShowDeleted: tab.show_deleted = !tab.show_deleted; break;
    case K::NewPortal:
      tab.notice.reset();
      tab.dialog = new_portal_form();
      tab.focus_target = FocusTarget::PortalDialog;
      break;
    case K::EditPortal:
      if (const Portal* p = find_portal(tab, a.text)) {
        tab.notice.reset();
        tab.dialog = portal_form_from(*p);
        tab.focus_target = FocusTarget::PortalDialog;
      }
      break;
    case K::SubmitDialog:
      // Without a dialog this also goes to spawn_portal_create, which then returns without a call.
      if (!tab.dialog || !tab.dialog->edited_portal) spawn_portal_create(tab, env);
      else spawn_portal_update(tab, env);
      break;
    case K::CloseDialog:
      // A dialog that is saving stays open, so an error from the call still has a form to be shown
      // in.
      if (tab.dialog && !tab.dialog->saving) {
        tab.dialog.reset();
        tab.picker.reset();
      }
      break;
    case K::SetEnabled:
      tab.notice.reset();
      spawn_portal_enabled(tab, env, a.text, a.value);
      break;
    case K::Duplicate:
      tab.notice.reset();
      spawn_portal_duplicate(tab, env, a.text);
      break;
    case K::CopyLink: copy_link(tab, env, a.text); break;
    case K::OpenUrl:
      if (cloud::is_web_link(a.text) && env.open_url) env.open_url(a.text);
      break;
    case K::SendRequest:
      if (const Portal* p = find_portal(tab, a.text)) {
        // The test is on the portal's url, not on the mail link built from it. If it fails no mail
        // is opened, but the link is still copied.
        if (cloud::is_web_link(p->url) && env.open_url) env.open_url(request_mailto(*p));
        copy_link(tab, env, p->url);
      }
      break;
    case K::AskDeletePortal:
      if (const Portal* p = find_portal(tab, a.text)) {
        // A copy, so the confirmation keeps its portal even if the list is refreshed while the
        // window is open.
        tab.delete_confirm_portal = *p;
        tab.focus_target = FocusTarget::DeletePortal;
      }
      break;
    case K::ConfirmDeletePortal:
      if (auto p = std::move(tab.delete_confirm_portal)) {
        // The move leaves the optional engaged, and it is the reset that closes the confirmation.
        // A second confirm then finds nothing and starts no second deletion.
        tab.delete_confirm_portal.reset();
        tab.notice.reset();
        spawn_portal_delete(tab, env, p->token);
      }
      break;
    case K::CancelDeletePortal: tab.delete_confirm_portal.reset(); break;
    case K::AskDeletePackage:
      for (const auto& p : tab.packages)
        if (p.id == a.text) {
          tab.delete_confirm_package = p;
          tab.focus_target = FocusTarget::DeletePackage;
          // Leaves the loop only; the break after it ends the case.
          break;
        }
      break;
    case K::ConfirmDeletePackage:
      if (auto p = std::move(tab.delete_confirm_package)) {
        tab.delete_confirm_package.reset();
        tab.notice.reset();
        spawn_package_delete(tab, env, *p);
      }
      break;
    case K::CancelDeletePackage: tab.delete_confirm_package.reset(); break;
    case K::OpenPicker: {
      // The picker opens at the folder typed in the form: "/a/b/" becomes "a/b", while "/" becomes
      // "", the top.
      std::string start_at = tab.dialog ? normalize_folder_path(tab.dialog->dest_path) : std::string();
      // Has to exist before the call below, which returns at once when there is no picker.
      tab.picker = FolderPicker{};
      spawn_folder_list(tab, env, std::move(start_at));
      break;
    }
    case K::PickerOpen: spawn_folder_list(tab, env, a.text); break;
    case K::PickerChoose:
      if (tab.picker) {
        // The top folder is the storage root, chosen explicitly.
        if (tab.dialog) tab.dialog->dest_path = tab.picker->path.empty() ? std::string("/") : tab.picker->path;
        tab.picker.reset();
      }
      break;
    case K::PickerClose: tab.picker.reset(); break;
    case K::OpenInCloud: nav.push_back(a.text); break;
    case K::SignIn: nav.push_back(std::nullopt); break;
  }
}

}  // namespace kavri::gui
