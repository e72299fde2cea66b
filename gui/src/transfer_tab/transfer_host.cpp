// The transfer pages' host on the App.
#include "transfer_tab/transfer_host.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <kavri/core/code.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/signal/service_hosts.hpp>
#include <kavri/signal/state.hpp>

#include "cloud_tab/cloud_transfers.hpp"
#include "kavri/window/peer_text.hpp"
#include "kavri/window/record.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/text.hpp"
#include "kit/widgets.hpp"
#include "i18n/i18n.hpp"
#include "session/address_lookup.hpp"
#include "session/session_control.hpp"
#include "shell/app.hpp"
#include "shell/app_icon.hpp"
#include "shell/notices.hpp"
#include "shell/router.hpp"
#include "tag_ui/recipient_picker.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_receive.hpp"
#include "transfer_tab/activity_overlay.hpp"
#include "transfer_tab/header_row.hpp"
#include "transfer_tab/page_parts.hpp"
#include "transfer_tab/progress_line.hpp"
#include "transfer_tab/receive_rows.hpp"
#include "transfer_tab/send_items.hpp"
#include "transfer_tab/send_page.hpp"
#include "transfer_tab/start_page.hpp"
#include "transfer_tab/transfer_page.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

using agent::SessionStatus;
using namespace transfer_parts;

namespace {

// ---- The App's records the pages read (each copied or read under its lock) ------------------

TransferPagesState& pages(TransferHost& h) { return h.session.transfer.pages; }

// In this file 0 stands for the Send page and 1 for the Receive page. Other values are pages with
// neither list, so code that tests for 0 or 1 skips them.
std::uint8_t page_byte(const TransferHost& h) { return static_cast<std::uint8_t>(h.session.nav.page); }
// Empty while no page owns a session. Dismissing the session in apply_activity_intent empties it
// again.
std::optional<std::uint8_t> session_kind(const TransferHost& h) {
  if (!h.session.nav.session_page) return std::nullopt;
  return static_cast<std::uint8_t>(*h.session.nav.session_page);
}
// The side is worked out from the session's own page and the page on screen together. Callers read
// 0 as sending and 1 as receiving.
std::uint8_t side_of(const TransferHost& h) { return session_side(session_kind(h), page_byte(h)); }

// Idle stands in when there is no session object. The function takes the session's lock itself, so
// callers call it outside their own locked blocks.
SessionStatus status_of(const TransferHost& h) {
  if (!h.session.transfer.session) return SessionStatus::Idle;
  std::lock_guard lk(h.session.transfer.session->m);
  return h.session.transfer.session->status;
}

// The finished page may be null, and then a null pointer is passed on. With no session the list is
// empty.
std::vector<ReceiveListRow> receive_rows(const TransferHost& h) {
  if (!h.session.transfer.session) return {};
  return receive_rows_copy(*h.session.transfer.session, h.session.transfer.control.finished_page.get());
}

// A missing slot and a slot without a value both read as "no tag". The tag is copied out under the
// slot's lock, the same lock under which a dismissal empties the value.
std::optional<std::string> peer_tag(const TransferHost& h) {
  const auto& slot = h.session.transfer.control.peer_identity;
  if (!slot) return std::nullopt;
  std::lock_guard lk(slot->m);
  if (!slot->value) return std::nullopt;
  return slot->value->peer_tag;
}

// The name is a string with a mutex of its own, unlike the atomic byte counters beside it, so it
// is copied under that mutex.
std::string current_file(const TransferHost& h) {
  if (!h.session.transfer.progress) return {};
  std::lock_guard lk(h.session.transfer.progress->current_file_m);
  return h.session.transfer.progress->current_file;
}

// The catalog does not exist until add_send_items first creates it, so a null catalog is simply an
// empty list.
std::vector<agent::CatalogDisplay> send_rows(const TransferHost& h) {
  if (!h.session.transfer.live_catalog) return {};
  return agent::live_catalog_snapshot(*h.session.transfer.live_catalog);
}

// The number of listed files, counted under the list's lock (no copy).
std::size_t send_entry_count(const TransferHost& h) {
  if (!h.session.transfer.live_catalog) return 0;
  std::lock_guard lk(h.session.transfer.live_catalog->entries_m);
  return h.session.transfer.live_catalog->entries.size();
}

// Whether a receive row is being downloaded, read from the rows' states alone.
bool any_row_downloading(const TransferHost& h) {
  // Only Requested counts. A row marked Paused does not, so a paused file alone does not keep
  // header_view from offering the speed test.
  const auto& page = h.session.transfer.control.finished_page;
  if (!page || !page->rows) return false;
  std::lock_guard lk(page->rows->mu);
  return std::any_of(page->rows->rows.begin(), page->rows->rows.end(),
                     [](const agent::FileRow& r) { return r.state == static_cast<std::uint8_t>(ReceiveState::Requested); });
}

// A notice of the Send (0) or Receive (1) page, once in a row.
void page_notice(TransferPagesState& p, std::uint8_t page, std::string text) {
  // `page` is an index into own_notices and has to be 0 or 1; notice() sends larger values
  // elsewhere. Only the last entry is compared, so A, A, B, A is kept as A, B, A.
  auto& own = p.own_notices[page];
  if (own.empty() || own.back() != text) append_notices_capped(own, {std::move(text)});
}

// Pages above 1 have no notice list of their own. Their text goes to the App's shared notices,
// where a repeated text is not held back.
void notice(TransferHost& h, std::uint8_t page, std::string text) {
  if (page > 1) {
    append_notices_capped(h.session.notices, {std::move(text)});
    return;
  }
  page_notice(pages(h), page, std::move(text));
}

// Closes the speed test and contacts overlays as it opens this one. The start overlay is left as
// it is; apply_start_intent, which opens the activity from there, closes it itself.
void open_activity(TransferHost& h) {
  h.session.nav.overlays.activity = true;
  h.session.nav.overlays.speed_test = false;
  h.session.nav.overlays.contacts = false;
}

// Only raises the confirmation dialog. The session runs on until that dialog is answered.
void request_stop(TransferHost& h) { h.session.nav.modals.stop_confirm = true; }

// ---- File dialogs: one at a time, its answer taken by the page family's step ------------------

void open_dialog(TransferPagesState& pages, const window::RepaintHandle& repaint, DialogKind kind) {
  // A shared copy of the slot, so it stays alive for a dialog that finishes after this call. The
  // opener is checked before the slot is marked open: without one, nothing would ever close the
  // slot again and later dialogs would be refused.
  auto slot = pages.dialog;
  if (!pages.open_dialog) return;
  {
    // The check and the mark are made under one lock, so two requests cannot both pass. Dropping
    // the old answer here keeps transfer_pages_step from taking it for the new dialog's.
    std::lock_guard lk(slot->m);
    if (slot->open) return;  // one dialog at a time
    slot->open = true;
    slot->answer.reset();
  }
  // The repaint handle is captured by value because the dialog may end after this function has
  // returned. The repaint gives transfer_pages_step a frame in which to pick up the answer.
  auto done = [repaint] { repaint.request_repaint(); };
  // Called after the lock is released, since the opener gets the slot itself and may need to lock
  // it.
  pages.open_dialog(kind, slot, done);
}

bool dialog_open(TransferHost& h) {
  std::lock_guard lk(pages(h).dialog->m);
  return pages(h).dialog->open;
}

// The clipboard's text, ends trimmed, as the code; false (the code unchanged) when the
// clipboard holds no text.
bool paste_code(TransferHost& h) {
  // Text made of nothing but white space counts as no text, and the code then stays as it was.
  auto t = clipboard_text();
  if (!t || trim_whitespace(*t).empty()) return false;
  bool dropped = false;
  // pasted_code reports through `dropped`. The flag is stored on each successful paste, false
  // included, so a good paste takes back the refusal of an earlier one.
  h.session.transfer.code = pasted_code(trim_whitespace(*t), dropped);
  pages(h).code_input_refused = dropped;
  return true;
}

// ---- The Send page's list ---------------------------------------------------------------------

std::optional<std::string> limit_text(TransferHost& h) {
  // The plan is filled in only for a signed-in account, and is copied under the sign-in lock so
  // that the limit is worked out after the lock is released. No limit value means no line on the
  // page.
  std::optional<std::string> plan;
  {
    std::lock_guard lk(h.session.sign_in->m);
    if (h.session.sign_in->value.account_id) plan = h.session.sign_in->value.plan;
  }
  auto value = plan_limit_value(signal::current_plan_limit(), plan);
  if (!value) return std::nullopt;
  return tr_fill("host.max_file_size", "Max file size: {limit}", {{"limit", *value}});
}


void apply_send_list(TransferHost& h, const SendListIntent& r) {
  if (!h.session.transfer.live_catalog) return;
  auto& cat = *h.session.transfer.live_catalog;
  // Entries and empty folders have separate locks, taken one after the other and never nested. The
  // catalog is bumped once, after both lists are empty and both locks are free.
  if (r.clear) {
    {
      std::lock_guard lk(cat.entries_m);
      cat.entries.clear();
    }
    {
      std::lock_guard lk(cat.dirs_m);
      cat.empty_dirs.clear();
    }
    cat.bump();
    h.session.transfer.send_list.clear();
    // Failures stay in the catalog; only their number is remembered. transfer_view starts listing
    // at this index, so after a clear with 3 old failures the next one, at index 3, is the first
    // to be shown.
    pages(h).failures_cleared = agent::live_catalog_failures(cat).size();
  }
  // Runs after a clear, so if both were asked for there is no entry left to find.
  if (r.remove_id) {
    bool removed = false;
    {
      std::lock_guard lk(cat.entries_m);
      // An entry is a variant of several types; the visit reads the id from whichever one it
      // holds.
      auto it = std::find_if(cat.entries.begin(), cat.entries.end(), [&](const agent::CatalogEntry& e) {
        return std::visit([](const auto& x) { return x.id; }, e) == *r.remove_id;
      });
      if (it != cat.entries.end()) {
        cat.entries.erase(it);
        removed = true;
      }
    }
    // An id that is no longer listed changes nothing, so the catalog is not bumped for it.
    if (removed) cat.bump();
  }
}



// ---- The Receive page's list ------------------------------------------------------------------

// A request that went out marks its row; one that did not says why.
bool send_download(TransferHost& h, std::size_t index) {
  // The row's index is also the request's index. The row is marked Requested only after the
  // request was accepted; a refused one keeps its state and puts the reason on the Receive page,
  // with NoSession standing in if no reason can be read.
  auto r = request_file_download(h.session.transfer.control.download_requests, index);
  if (!r) {
    notice(h, 1, request_refusal_text(request_refusal(r).value_or(RequestRefusal::NoSession)));
    return false;
  }
  if (h.session.transfer.control.finished_page) set_row_state(*h.session.transfer.control.finished_page, index, ReceiveState::Requested);
  return true;
}

// `rows` must be the list the intent was made from, because download_all_indices turns it into
// indices that are sent to the session and used to mark the rows.
void apply_receive(TransferHost& h, const std::vector<ReceiveListRow>& rows, const ReceiveListIntent& r) {
  const std::optional<std::size_t> in_flight = r.in_flight;
  // A pause needs a file in flight, and without one it is ignored. It is handled before new
  // requests, so pausing one row and requesting another in the same frame go out in that order.
  if (r.pause && in_flight) {
    auto sent = request_file_pause(h.session.transfer.control);
    if (!sent)
      notice(h, 1, request_refusal_text(request_refusal(sent).value_or(RequestRefusal::NoSession)));
    else if (h.session.transfer.control.finished_page)
      set_row_state(*h.session.transfer.control.finished_page, *in_flight, ReceiveState::Paused);
  }
  if (r.request) send_download(h, *r.request);
  if (r.download_all) {
    // One request for every wanted row: a request per row would fill the session's request
    // queue after a few dozen rows and leave the rest of a large folder unrequested.
    const auto wanted = download_all_indices(rows);
    auto sent = request_files_download(h.session.transfer.control, std::vector<std::uint64_t>(wanted.begin(), wanted.end()));
    if (!sent) {
      notice(h, 1, request_refusal_text(request_refusal(sent).value_or(RequestRefusal::NoSession)));
    } else if (h.session.transfer.control.finished_page) {
      // The rows are marked only once the whole request was accepted. After a refusal they keep
      // their states and can be asked for again.
      for (std::size_t i : wanted) set_row_state(*h.session.transfer.control.finished_page, i, ReceiveState::Requested);
    }
  }
}


// ---- The header row ---------------------------------------------------------------------------

// The header row's view of the App.
HeaderView header_view(TransferHost& h, bool busy) {
  // Collects what start_enabled needs to decide whether the start button works, then what the row
  // shows. Only the number of listed files is needed here, so the list itself is not copied.
  const std::uint8_t page = page_byte(h);
  StartInputs si;
  si.busy = busy;
  si.page = page;
  si.code = h.session.transfer.code;
  si.out_dir = h.settings.out_dir;
  si.send_entries = send_entry_count(h);
  const auto& offers = h.tag.tag.offers;
  const auto& accepted = h.session.transfer.control.accepted_offer;
  // Tag mode needs three things at once: the Send page on screen, the tag features switched on,
  // and the picker set to a tag. On the Receive page it is off whatever the picker says.
  si.tag_mode = page == 0 && tag_features_on(h.tag.tag, h.settings) && h.tag.tag.picker.target_is_tag;
  si.offer_request_pending = offers.offer_request;
  // An outgoing offer counts as unsettled until it has been answered; after that start_enabled no
  // longer sees it as waiting.
  si.outgoing_offer_unsettled = offers.outgoing_offer && !offers.outgoing_offer->answered;
  si.recipient_chosen = offers.recipient.has_value();
  si.accepted_offer = accepted.has_value();
  si.accepted_incoming = accepted && accepted->side == OfferSide::Receive;

  HeaderView v;
  v.busy = busy;
  v.on_send_page = page == 0;
  v.sending = side_of(h) == 0;
  v.can_start = start_enabled(si);
  v.tag_mode = si.tag_mode;
  v.no_files = page == 0 && si.send_entries == 0;
  v.lan_mode = h.session.transfer.control.lan_mode;
  // Without a running session the speed test fields keep their defaults.
  if (busy) {
    const SessionStatus status = status_of(h);
    const auto& p = h.session.transfer.progress;
    const bool running = p && p->speedtest_running.load();
    // The receiving side can test when connected, with no row downloading and no test running. The
    // sending side needs the receiver to have said it accepts tests, and peer_too_old is raised
    // only once connected, as before that a missing acceptance says nothing about the peer.
    if (side_of(h) == 1) {
      v.speed_test_enabled = status == SessionStatus::Connected && !any_row_downloading(h) && !running;
    } else {
      const bool accepts = p && p->peer_accepts_speedtest.load();
      v.speed_test_enabled = status == SessionStatus::Connected && !running && accepts;
      v.peer_too_old = status == SessionStatus::Connected && !accepts;
    }
  }
  return v;
}

// What the header row asked for, after it was drawn.
void apply_header(TransferHost& h, const HeaderView& v, const HeaderIntent& in) {
  if (in.stop) request_stop(h);
  if (in.start) {
    const auto& accepted = h.session.transfer.control.accepted_offer;
    const bool accepted_incoming = accepted && accepted->side == OfferSide::Receive;
    // In tag mode the start button sends an offer if none was accepted yet, or if the accepted one
    // is for receiving, which has no bearing on this send. With an accepted outgoing offer, or
    // outside tag mode, it starts the session.
    if (v.tag_mode && (!accepted || accepted_incoming)) {
      send_tag_offer(h.tag);
    } else {
      // The offer has done its work once the session starts, and leaving it would keep it in the
      // state that the header and the activity view read.
      if (v.tag_mode) h.tag.tag.offers.outgoing_offer.reset();
      start_session(h.session);
    }
  }
  if (in.send_and_copy) {
    // The code is copied after start_session, so the clipboard gets it as it stands once the
    // session was started.
    start_session(h.session);
    ImGui::SetClipboardText(h.session.transfer.code.c_str());
    push_toast(h.toasts, tr("common.copied"), "", NotifyTarget::activity(), ToastClock::now());
  }
  // The session starts only if the pasted code is usable and a Save to folder is set. Otherwise
  // the code stays in the field and nothing is started.
  if (in.paste_and_receive) {
    // An empty clipboard says so instead of doing nothing.
    if (!paste_code(h))
      notice(h, 1, tr("client.clipboard_empty"));
    else if (receive_code_usable(h.session.transfer.code, false) && !h.settings.out_dir.empty())
      start_session(h.session);
  }
  // A change of LAN mode is dropped while a session is busy, judged by the view the row was drawn
  // from.
  if (in.lan_mode && !v.busy) h.session.transfer.control.lan_mode = *in.lan_mode;
  if (in.speed_test) {
    // The receiver asks through the same channel as its downloads, with a reserved index instead
    // of a row's. The sender has no such channel and raises the request on the progress record.
    if (!v.sending) {
      (void)request_file_download(h.session.transfer.control.download_requests, agent::kSpeedTestRequest);
    } else if (const auto& p = h.session.transfer.progress) {
      agent::progress_request_speedtest(*p);
    }
    start_ip_lookup(h.session);
  }
}


// ---- The progress line ------------------------------------------------------------------------

ProgressLineView progress_line_view(TransferHost& h) {
  ProgressLineView v;
  if (h.session.transfer.session) {
    auto& s = *h.session.transfer.session;
    // Status, text, links and receivers are copied under one lock, so the line shows them as they
    // stood at one moment.
    std::lock_guard lk(s.m);
    v.status = s.status;
    v.text = s.status_line;
    v.error_kind = s.status_kind;
    v.links = s.link_rows;
    v.receivers = s.receiver_rows;
    v.relay_limited = s.session_flag && s.session_flag->load();
  }
  const auto& p = h.session.transfer.progress;
  const PathWatch& path = h.session.transfer.control.path;
  // The block of the file in flight; a paused file keeps the block it last showed, though the
  // session has set its counters aside for the next file.
  if (p) v.block = {p->done_bytes.load(), p->total_bytes.load(), p->done_chunks.load(), p->total_chunks.load()};
  // For example, a file paused at 40 of 100 bytes still shows 40 of 100 after the session has set
  // its counters to 0 of 0. Once a new total arrives, the live counters are shown again.
  if (path.paused && v.block.total == 0 && path.last_block) v.block = *path.last_block;
  v.reconnecting = path.reconnecting;
  v.paused = path.paused;
  const RateMeter& meter = h.session.transfer.control.rate_meter;
  v.rate = meter.smoothed_bps;
  // A finished transfer keeps its final time. A running one is measured from its start, and a
  // start that lies in the future leaves the time unset instead of giving a negative one.
  if (meter.finished)
    v.elapsed = meter.elapsed_secs;
  else if (meter.start && *meter.start <= SessionClock::now())
    v.elapsed = std::chrono::duration<double>(SessionClock::now() - *meter.start).count();
  v.sending = side_of(h) == 0;
  v.fanout = h.settings.allow_fanout;
  // The hint uses the block, rate and side filled in above, so it has to come after them. Bytes
  // resumed from an earlier attempt are passed along with the done bytes.
  if (p && bottleneck_hint_due(v.block.done, p->resumed_bytes.load(), v.rate))
    v.bottleneck = bottleneck_kind(!v.sending, stage_counters(*p), v.rate);
  return v;
}

// ---- The start page ---------------------------------------------------------------------------

StartView start_view(TransferHost& h, bool busy) {
  StartView v;
  v.icon = app_icon_texture(h.app_icon);
  v.busy = busy;
  v.dark_mode = h.settings.dark_mode;
  // A session's own page decides the side; without one, the page on screen does.
  v.session_side = session_kind(h).value_or(page_byte(h));
  for (const auto& i : h.session.transfer.interfaces) v.interface_names.push_back(i.name);
  v.vpn_banner_dismissed = pages(h).vpn_banner_dismissed;
  return v;
}

// The intent fields are independent and more than one may be set. Past the card check only a
// clicked card matters.
void apply_start_intent(TransferHost& h, const StartView& v, const StartIntent& in) {
  if (in.open_activity) {
    h.session.nav.overlays.activity = true;
    h.session.nav.overlays.start = false;
    h.session.nav.overlays.speed_test = false;
    h.session.nav.overlays.contacts = false;
  }
  if (in.stop) request_stop(h);
  if (in.dismiss_vpn) pages(h).vpn_banner_dismissed = true;
  if (!in.card) return;
  const std::uint8_t clicked = *in.card;
  const bool busy = v.busy;
  // These two cards only switch the page, their numbers being cast straight to Page.
  if (clicked == 0 || clicked == 4) {
    h.set_page(static_cast<Page>(clicked));
  } else if (clicked == 1) {
    h.set_page(Page::Receive);
    // The Receive card can also start at once from the clipboard. The page is switched first, so
    // if the session is busy, no folder is set or the text is not a code, the user still lands on
    // the Receive page.
    if (!busy && !h.settings.out_dir.empty()) {
      if (auto t = clipboard_text()) {
        std::string code = trim_whitespace(*t);
        // The clipboard may hold unrelated text, so the current code is replaced only by something
        // that looks like a transfer code.
        if (looks_like_transfer_code(code)) {
          h.session.transfer.code = code;
          start_session(h.session);
        }
      }
    }
  }
}

void apply_start_footer(TransferHost& h, const StartFooterIntent& in) {
  // The optional is set only when the choice was changed in this frame, so an untouched checkbox
  // leaves the setting alone.
  if (in.show_at_start) h.settings.show_start_page = *in.show_at_start;
  if (in.open_firewall) h.session.nav.modals.firewall_window = true;
}

// ---- The activity overlay ---------------------------------------------------------------------

ActivityView activity_view(TransferHost& h, window::Frame& frame) {
  // Most fields are copies taken under the locks they need, but the cloud transfers and request
  // packages are pointers into the host and storage_section refers to the frame. The view is
  // therefore for use within the frame that built it.
  ActivityView v;
  if (h.session.transfer.session) {
    std::lock_guard lk(h.session.transfer.session->m);
    v.status = h.session.transfer.session->status;
    v.status_line = h.session.transfer.session->status_line;
    v.error_kind = h.session.transfer.session->status_kind;
    v.connected_since = h.session.transfer.session->connected_since;
  }
  v.now = agent::ShareClock::now();
  v.frame_now = frame.now;
  v.session_kind = session_kind(h);
  v.page = page_byte(h);
  v.session_running = session_busy(h.session.transfer.session);
  // Set only while the own offer is unanswered, so the activity stops naming the recipient as
  // awaited once an answer is there.
  if (const auto& own = h.tag.tag.offers.outgoing_offer; own && !own->answered) v.waiting_offer_to = own->offer.to;
  v.peer_tag = peer_tag(h);
  v.code = h.session.transfer.code;
  v.lan_session = h.session.transfer.control.lan_session;
  v.current_file = current_file(h);
  if (const auto& p = h.session.transfer.progress) {
    v.total_bytes = p->total_bytes.load();
    v.done_bytes = p->done_bytes.load();
  }
  v.reconnecting = h.session.transfer.control.path.reconnecting;
  // The session's page decides which list to show, with the page on screen as the fallback. The
  // rows are copied only while the session is busy, and only for that one side.
  const std::uint8_t k = v.session_kind.value_or(v.page);
  if (agent::is_busy(v.status)) {
    if (k == 1) v.receive_rows = receive_rows(h);
    if (k == 0) v.send_rows = send_rows(h);
  }
  v.progress = progress_line_view(h);
  v.request_packages = &h.requests.tab.packages;
  v.cloud_transfers = &h.cloud.transfers;
  v.storage_running = h.storage_running && h.storage_running();
  // The host's storage hook needs the frame, which the view's callback does not pass, so it is
  // captured here. Without a hook the callback stays empty.
  if (h.storage_section) v.storage_section = [&h, &frame] { h.storage_section(frame); };
  return v;
}

void apply_activity_intent(TransferHost& h, window::Frame& frame, const ActivityIntent& in) {
  if (in.repaint_after) frame.request_repaint_after(*in.repaint_after);
  if (in.cancel_offer) {
    // Withdrawn at once (the service's answer to the withdrawal is the shell's).
    if (auto& own = h.tag.tag.offers.outgoing_offer) {
      // The id is copied first because reset() destroys the offer it belongs to, and
      // cancel_tag_offer still needs it.
      const std::string id = own->offer.id;
      own.reset();
      cancel_tag_offer(h.tag, id);
    }
  }
  if (in.open_send) h.set_page(Page::Send);
  if (in.stop) request_stop(h);
  if (in.open_requests) h.set_page(Page::Requests);
  if (!in.package_folders.empty() && h.open_package_folders) h.open_package_folders(in.package_folders);
  if (in.cancel_cloud) cancel_cloud_transfer(h.cloud, h.session.rt.handle(), *in.cancel_cloud);
  // Dismissing takes away what activity_view shows of a past session: its page, the peer's tag and
  // the status with its text. The session object itself is kept. Each value is cleared under its
  // own lock.
  if (in.dismiss) {
    h.session.nav.session_page.reset();
    if (auto& slot = h.session.transfer.control.peer_identity) {
      std::lock_guard lk(slot->m);
      slot->value.reset();
    }
    if (h.session.transfer.session) {
      std::lock_guard lk(h.session.transfer.session->m);
      h.session.transfer.session->status = SessionStatus::Idle;
      h.session.transfer.session->status_line.clear();
    }
  }
}

// ---- The Send and Receive pages' body ---------------------------------------------------------

// What the tag parts of the page asked for while the page was drawn.
struct TagPartsDrawn {
  // Both fields are written by callbacks that transfer_view stores and that run while the page is
  // drawn. A part that was not drawn leaves its intent at the default.
  TagCellIntent cell;
  PendingOffersIntent pending;
};

// Builds what the page body draws from. The callbacks stored in the view refer to `h` and `drawn`,
// so both must outlive it.
TransferPageView transfer_view(TransferHost& h, PageContext& c, TagPartsDrawn& drawn) {
  const bool busy = c.session_busy;
  TransferPageView v{.code = h.session.transfer.code,
                     .gen_words = h.settings.gen_words,
                     .out_dir = h.settings.out_dir,
                     .state = pages(h),
                     .inputs = {},
                     .side = 0,
                     .peer_tag = {},
                     .notices = c.notices};
  const std::uint8_t page = page_byte(h);
  const SessionStatus status = status_of(h);
  const bool reconnecting = h.session.transfer.control.path.reconnecting;
  std::vector<ReceiveListRow> rows;
  // The rows are read only on the Receive page, while connected or while a busy session is
  // reconnecting, so the list does not vanish when the connection drops for a moment. In other
  // states it stays empty and catalog_rows is 0.
  if (page == 1 && (status == SessionStatus::Connected || (reconnecting && busy))) rows = receive_rows(h);

  PageInputs& in = v.inputs;
  in.page = page;
  in.busy = busy;
  in.session_kind = session_kind(h);
  in.kept_session_kind = pages(h).kept_session_kind;
  in.status = status;
  // Counted here because the rows are moved into receive_list further down and `rows` must not be
  // relied on after that.
  in.catalog_rows = rows.size();
  in.tag_features = tag_features_on(h.tag.tag, h.settings);
  in.target_is_tag = h.tag.tag.picker.target_is_tag;
  // A refused paste is not shown during a session, but the flag is kept.
  in.input_refused = pages(h).code_input_refused && !busy;
  in.reconnecting = reconnecting;
  v.peer_tag = peer_tag(h);
  // The offer is held until its session starts; the running session then knows its peer's tag.
  const auto& accepted = h.session.transfer.control.accepted_offer;
  in.incoming_offer = (accepted && accepted->side == OfferSide::Receive) || (busy && v.peer_tag.has_value());
  v.side = side_of(h);

  if (h.session.transfer.session) {
    // The status is read again together with the notice so that the two match; `status` above was
    // read under an earlier lock and may be a moment older.
    std::lock_guard lk(h.session.transfer.session->m);
    v.wait.notice = h.session.transfer.session->notice;
    v.wait.since = h.session.transfer.session->notice_since;
    v.wait.status = h.session.transfer.session->status;
    v.wait_detail = h.session.transfer.session->notice_detail;
  }
  // An empty session kind equals no page, so without a session this is false.
  v.wait.sessions_page = in.session_kind == page;
  const auto& p = h.session.transfer.progress;
  // With one complete delivery and a total of 0 bytes the page says delivered; as soon as the next
  // transfer sets a total, say 100, the line goes away.
  if (p && page == 0) v.wait.delivered = p->complete_deliveries.load() > 0 && p->total_bytes.load() == 0;
  v.now = c.frame.now;
  if (p) {
    v.done_bytes = p->done_bytes.load();
    v.total_bytes = p->total_bytes.load();
  }
  v.rate = h.session.transfer.control.rate_meter.smoothed_bps;
  v.progress = progress_line_view(h);
  v.dialog_open = dialog_open(h);

  if (page == 0) {
    SendListView& s = v.send_list;
    s.rows = send_rows(h);
    if (h.session.transfer.live_catalog) {
      std::vector<std::string> failures = agent::live_catalog_failures(*h.session.transfer.live_catalog);
      // Failures up to the count stored by the last clear are passed over, and later ones are
      // listed.
      for (std::size_t i = pages(h).failures_cleared; i < failures.size(); ++i) s.failures.push_back(failures[i]);
    }
    s.limit = limit_text(h);
    s.dialog_open = v.dialog_open;
    s.busy = busy;
    if (h.compress_toggle) s.compress_toggle = [&h](bool running) { h.compress_toggle(running); };
    // Called by the page body while it draws, with the width it has for the cell. The result waits
    // in `drawn` and is applied after drawing.
    v.tag_target_cell = [&h, &drawn](float w) { drawn.cell = tag_target_cell(h.tag.tag, h.session.repaint, w); };
  } else if (page == 1) {
    ReceiveListView& r = v.receive_list;
    // The rows end up in the view, and apply_transfer_intent later reads them from there, so
    // indices in the intent match the list that was on screen.
    r.rows = std::move(rows);
    r.done_bytes = v.done_bytes;
    r.total_bytes = v.total_bytes;
    r.current_file = current_file(h);
    r.reconnecting = reconnecting;
    if (accepted && accepted->side == OfferSide::Receive) v.accepted_from = accepted->peer_tag;
    v.pending_offers = [&drawn, &tag = h.tag.tag] { drawn.pending = pending_offers_block(tag); };
  }
  return v;
}

// Runs after drawing is over, so lists and settings do not change under the page while it is
// drawn. An intent in which nothing was asked for changes nothing.
void apply_transfer_intent(TransferHost& h, PageContext& c, const TransferPageView& v, const TransferPageIntent& in) {
  if (in.repaint_after) c.frame.request_repaint_after(*in.repaint_after);
  if (in.open_activity) open_activity(h);
  if (in.keep_session) pages(h).kept_session_kind = *in.keep_session;
  if (in.disconnect) {
    // The job queue is emptied before the session is disconnected, so no queued job is left when
    // it ends.
    clear_job_queue(h.session.transfer.control);
    disconnect_session(h.session);
  }
  if (in.paste_code && !paste_code(h)) notice(h, 1, tr("client.clipboard_empty"));
  if (in.dialog) open_dialog(pages(h), h.session.repaint, *in.dialog);
  if (in.target_is_tag) h.tag.tag.picker.target_is_tag = *in.target_is_tag;
  apply_send_list(h, in.send_list);
  apply_receive(h, v.receive_list.rows, in.receive_list);
}

}  // namespace

// Wraps the overload that does the adding. That one reports through pointers to the local lists,
// which are moved into the transfer state once it has returned.
void add_send_items(TransferState& transfer, const std::vector<std::string>& paths) {
  if (!transfer.live_catalog) transfer.live_catalog = agent::live_catalog_new();
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> added;
  SendItemsTarget t;
  t.catalog = transfer.live_catalog;
  t.notices = &notices;
  t.added_items = &added;
  t.plan_limit = signal::current_plan_limit();
  add_send_items(t, paths);
  // The pairs hold name then path, while SendItem takes path then name.
  for (auto& [name, path] : added) transfer.send_list.push_back(SendItem{std::move(path), std::move(name)});
  for (auto& n : notices) page_notice(transfer.pages, 0, std::move(n));
}

void launch_problem_notices(TransferHost& h, const LaunchProblems& problems) {
  // A text from the command line goes into the notice on one line and bounded.
  auto shown = [](const std::string& arg) { return window::one_line_text(arg, nullptr, 300); };
  if (problems.bad_link) {
    h.set_page(Page::Receive);
    notice(h, 1, tr_fill("launch.bad_link",
                           "{link} holds no receive code: a code has 26 to 256 letters A\u2013Z, digits, "
                           "\u201c-\u201d or \u201c_\u201d.",
                           {{"link", shown(*problems.bad_link)}}));
    // A bad link is reported alone: missing paths from the same launch are not mentioned and the
    // Receive page stays in front.
    return;
  }
  // Without missing paths the page is not switched.
  if (problems.missing_paths.empty()) return;
  h.set_page(Page::Send);
  for (const auto& path : problems.missing_paths)
    notice(h, 0, tr_fill("launch.missing_path", "{path} does not exist, so it was not added.",
                           {{"path", shown(path)}}));
}

void drop_hint_step(Page page, const window::Frame& frame) {
  // The hint appears only on the Send page, the one where transfer_pages_step takes dropped files.
  if (frame.hovered_files.empty() || page != Page::Send) return;
  // The foreground list is drawn over all windows, so the shade covers open overlays too.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  ImVec2 size = ImGui::GetIO().DisplaySize;
  dl->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 160));
  std::string hint = tr("host.drop_hint");
  text_at_size(dl, 22, ImVec2(size.x / 2, size.y / 2), IM_COL32_WHITE, hint);
  // Text put straight on a draw list is no widget, so it is entered by hand in the draw record
  // when one is being kept.
  if (auto* rec = window::draw_record()) rec->items.push_back({window::ItemKind::Text, hint, "##drop_hint", {}, true});
}

void install_transfer_pages(TransferHost& h) {
  // Run on the inputs of a transfer to fill two hooks. It reads the shared state, the finished
  // page, the progress and the repaint hook from those inputs, so they have to be set before it is
  // called.
  h.session.transfer.control.prepare_inputs = [](agent::TransferInputs& in) {
    in.hooks.on_catalog_files = on_catalog_files_hook(in.shared, in.finished_page, in.hooks.repaint);
    in.hooks.on_reconnecting = session_event_hook(in.shared, in.hooks, in.progress, in.options.lan);
  };
  // An opener that is already set is kept, so one put in before this call replaces the real
  // dialogs. The default holds a reference to the runtime's work object, which must outlive it.
  if (!h.session.transfer.pages.open_dialog) {
    h.session.transfer.pages.open_dialog = [&work = h.session.rt.work()](DialogKind kind, std::shared_ptr<DialogSlot> slot,
                                                             std::function<void()> done) {
      portal_dialog(work, kind, std::move(slot), std::move(done));
    };
  }
}

// The pages' work that does not depend on what is drawn: renewing a short code, taking a dialog's
// answer and taking dropped files.
void transfer_pages_step(TransferHost& h, const window::Frame& frame, bool busy) {
  // The kept kind belongs to a running session, so it is forgotten as soon as none is busy.
  if (!busy) pages(h).kept_session_kind.reset();
  // A short code left from the Receive page's field is no code to send with: the Send page
  // does not show its code before the start, so it would only warn about a code the user
  // cannot see and keep Send disabled. A fresh one takes its place, as switching does.
  if (h.session.nav.page == Page::Send && !busy && !h.session.transfer.control.queue_running &&
      h.session.transfer.code.size() < kMinCodeBytes && !h.session.transfer.code.starts_with("t#"))
    h.session.transfer.code = h.settings.gen_words ? core::random_word_code() : core::random_transfer_code();
  // The answer is swapped out under the lock, which leaves the slot empty, so it is handled once.
  // The handling comes after the lock is released, as adding files may take longer and takes other
  // locks.
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lk(pages(h).dialog->m);
    answer.swap(pages(h).dialog->answer);
  }
  if (answer) {
    // The page says what failed in words; the system's own text goes to the log.
    if (answer->error) runtime::log("gui", "file dialog: {}", *answer->error);
    if (answer->error && answer->kind == DialogKind::OutDir) {
      // Dropping files does not choose a folder: the Save to field takes a typed path.
      notice(h, 1, tr_or("host.no_folder_dialog",
                           "No folder dialog could be opened. Type the folder's path into Save to instead."));
    } else if (answer->error) {
      notice(h, 0, tr_or("host.no_file_dialog",
                           "No file dialog could be opened. Drop files on the window or pass them on the command "
                           "line instead."));
    } else if (!answer->paths.empty()) {
      // Reached only with at least one path, so front() is valid. An answer with neither an error
      // nor a path changes nothing. A folder choice uses just the first path, while files are all
      // added.
      if (answer->kind == DialogKind::OutDir)
        h.settings.out_dir = answer->paths.front();
      else
        add_send_items(h.session.transfer, answer->paths);
    }
  }
  // Files dropped on the Send page go to the send list, whatever overlay is open.
  if (h.session.nav.page == Page::Send && !frame.dropped_files.empty()) {
    // Empty paths are skipped, and a drop made of nothing else is ignored.
    std::vector<std::string> paths;
    for (const auto& f : frame.dropped_files)
      if (!f.empty()) paths.push_back(f);
    if (!paths.empty()) {
      add_send_items(h.session.transfer, paths);
      if (h.session.nav.overlays.start) h.set_page(Page::Send);
    }
  }
}

void open_out_dir_dialog(TransferPagesState& pages, const window::RepaintHandle& repaint) {
  open_dialog(pages, repaint, DialogKind::OutDir);
}

// Stays true after the dialog has closed until transfer_pages_step takes the answer, whereas
// dialog_open turns false as soon as the slot is no longer open.
bool file_dialog_busy(const TransferPagesState& pages) {
  std::lock_guard lk(pages.dialog->m);
  return pages.dialog->open || pages.dialog->answer.has_value();
}

// ---- The slots --------------------------------------------------------------------------------

PageSlot start_page_slot(TransferHost& host) {
  return {NavTarget::Start, "nav.start", PageHead::None, [&host](PageContext& c) {
            // The two style values apply to the scrolling part alone: PopStyleVar(2) takes both
            // off before the footer is drawn, and the two counts must match.
            ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
            ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12);
            // Leaves room below for the footer, one frame height and one item spacing: with 500
            // available, a frame of 20 and a spacing of 4, the child gets 476. The lower bound
            // keeps a very small window from giving a negative height.
            float h = std::max(0.0f, ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeight() - ImGui::GetStyle().ItemSpacing.y);
            ImGui::BeginChild("##start_scroll", ImVec2(0, h), false, 0);
            const StartView view = start_view(host, c.session_busy);
            const StartIntent intent = start_page_body(view, h);
            ImGui::EndChild();
            ImGui::PopStyleVar(2);
            // Applied after the child is closed and the styles are popped, since a clicked card
            // can switch the page and start a session.
            apply_start_intent(host, view, intent);
            apply_start_footer(host, start_page_footer({host.settings.show_start_page, host.firewall}));
            return PageIntent{};
          }};
}

PageSlot activity_page_slot(TransferHost& h) {
  return {NavTarget::Activity, "nav.activity", PageHead::Title, [&h](PageContext& c) {
            ImGui::BeginChild("##activity_scroll", ImVec2(0, 0), false, 0);
            // The view lives only for this expression, within the frame its storage callback
            // refers to. The intent it yields is applied once the child is closed.
            const ActivityIntent intent = activity_page(activity_view(h, c.frame));
            ImGui::EndChild();
            apply_activity_intent(h, c.frame, intent);
            return PageIntent{};
          }};
}

// The Send and Receive pages share this slot and differ in target and title. title_key is kept as
// a bare pointer, so the string must live as long as the slot.
PageSlot transfer_page_slot(TransferHost& h, NavTarget target, const char* title_key) {
  return {target, title_key, PageHead::None, [&h, title_key](PageContext& c) {
            ImGui::Dummy(ImVec2(0, 4));
            if (page_header_title_only(h.session.nav, c.session_busy)) {
              page_title(tr(title_key));
              ImGui::Dummy(ImVec2(0, 10));
            } else {
              const HeaderView header = header_view(h, c.session_busy);
              // The header's intent is applied before the body's view is built, so a code pasted
              // from the header is in this frame's body already. c.session_busy keeps its value
              // from before, even if the header has just started a session.
              apply_header(h, header, header_row(header));
              ImGui::Dummy(ImVec2(0, 10));
            }
            ImGui::BeginChild("page-scroll", ImVec2(0, 0), false, 0);
            update_required_banner(signal::upgrade_notice());
            // Declared before the view because the view's callbacks write into it while
            // transfer_page_body runs. It is read only after that.
            TagPartsDrawn drawn;
            const TransferPageView view = transfer_view(h, c, drawn);
            const TransferPageIntent intent = transfer_page_body(view);
            ImGui::EndChild();
            apply_transfer_intent(h, c, view, intent);
            // What the tag parts asked for while they were drawn: tasks started, an offer withdrawn.
            apply_tag_cell(h.tag, drawn.cell);
            apply_pending_offers(h.tag, drawn.pending);
            return PageIntent{};
          }};
}

}  // namespace kavri::gui
