/*
 * Draws the account, firewall, connection and clear-diagnostics windows and the start page's
 * firewall indicator. A window is shown while its flag in `modals` is set. The step functions run
 * each frame: they copy shared state under its lock, release the lock, and pass the copy to a body
 * function drawn inside modal_window. Bodies answer through references, such as `open` or an
 * answer record, and the step then clears the flag and acts on the request. Two bodies act
 * directly: the connection one writes the transport choice and the firewall one starts the rule
 * change.
 */
#include "settings_tab/settings_windows.hpp"

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include <kavri/agent/diagnostics.hpp>
#include <kavri/core/userdirs.hpp>

#include "account/account_tasks.hpp"
#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "format/format.hpp"
#include "settings_tab/diagnostics_summary.hpp"
#include "kit/setting_widgets.hpp"
#include "settings_tab/settings_page.hpp"
#include "settings_tab/settings_rules.hpp"
#include "shell/app.hpp"
#include "kit/common_widgets.hpp"
#include "kit/modal.hpp"
#include "shell/notices.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

constexpr float kConnectionWidth = 400;
constexpr float kFirewallWidth = 420;
constexpr float kClearWidth = 420;
constexpr float kAccountWidth = 400;

// An item of zero height still counts towards the content size, so an auto-sized window becomes at
// least this wide.
void min_width(float w) { ImGui::Dummy(ImVec2(w, 0)); }

// Text wrapped at a fixed width from the cursor. The window's own edge does not serve: an
// auto-sized window has no width in its first frame, and text wrapped there would make it
// very tall and place it far too high.
void wrapped(std::string_view t, float width, bool weak = false) {
  if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // The wrap position is an x coordinate in the window, not a width, so the cursor's x is added;
  // text beside an avatar or a dot then wraps in its own column.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopTextWrapPos();
  if (weak) ImGui::PopStyleColor();
  // Must come before another item is submitted, since it records the last one; popping the wrap
  // position and colour adds none.
  window::note_last_item(window::ItemKind::Text, t);
}

// A status dot (11 wide, a disc of radius 4.5) in the middle of the first text line, then
// the text; `width` 0 leaves the text unwrapped.
void dotted_line(Rgb colour, std::string_view text, float width, bool weak = false) {
  // Read before Dummy, which moves the cursor on. The disc is drawn straight into the draw list
  // and takes no layout space, so Dummy reserves its place.
  ImVec2 p = ImGui::GetCursorScreenPos();
  float th = ImGui::GetTextLineHeight();
  ImGui::Dummy(ImVec2(11, th));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5.5f, p.y + th / 2), 4.5f, to_u32(colour));
  ImGui::SameLine(0, 6);
  if (width > 0) {
    // 17 is the 11 of the dot plus the gap of 6, so dot and text together fill `width`.
    wrapped(text, width - 17, weak);
  } else {
    if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (weak) ImGui::PopStyleColor();
    window::note_last_item(window::ItemKind::Text, text);
  }
}

// The false turns key repeat off, so holding Escape down counts as one press and does not close a
// window opened a moment later.
bool escape_pressed() { return ImGui::IsKeyPressed(window::key_index(window::Key::Escape), false); }

std::int64_t as_size(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// The account host: the cloud page's last account status. The cloud pages are not part of
// this program yet, so no status is ever held.
std::optional<AccountWindowInputs> account_inputs(const ToolWindowsHost& h) {
  const auto& status = h.cloud.status;
  // Without a status there are no figures to show, and the empty result makes the caller clear the
  // window's flag.
  if (!status) return std::nullopt;
  AccountWindowInputs in;
  {
    // The scope ends the lock right after the copy, so the rest of the record is filled without
    // holding the sign-in mutex.
    std::lock_guard lk(h.shared.sign_in->m);
    in.display = h.shared.sign_in->value.account_line;
  }
  // This is the texture's id, not the texture, so it must not outlive the avatar; the record is
  // rebuilt each frame.
  if (h.avatar.texture) in.avatar = h.avatar.texture->id();
  in.own_tag = h.tag.own_tag;
  in.tag_claim_offered = tag_choice_offered(h.tag);
  in.plan = status->plan;
  in.storage_used = status->usage.bytes;
  in.storage_cap = status->limits.storage_bytes;
  in.month = status->traffic.month;
  in.upload_used = status->traffic.ingress;
  in.upload_cap = status->limits.ingress_bytes;
  in.download_used = status->traffic.egress;
  in.download_cap = status->limits.egress_bytes;
  in.shared_links = h.cloud.shares.size();
  return in;
}

}  // namespace

void connection_window_body(const std::string& path_text, bool transfer_running, TransportChoice& transport,
                            bool& open) {
  min_width(400);
  wrapped(tr_fill("net.current", "", {{"path", path_text}}), kConnectionWidth);
  vspace(8);
  wrapped(tr("settings.transport"), kConnectionWidth);
  ImGui::BeginDisabled(transfer_running);
  const auto& keys = transport_option_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The loop index is compared with the enum value and cast back to it, so the key order must
    // follow TransportChoice. The extra test on transfer_running keeps the choice unchanged during
    // a transfer even if a click were reported.
    if (setting_radio(tr(keys[i]), static_cast<std::size_t>(transport) == i, keys[i]) && !transfer_running)
      transport = static_cast<TransportChoice>(i);
  }
  ImGui::EndDisabled();
  if (transfer_running) wrapped(tr("settings.applies_next_transfer"), kConnectionWidth, true);
  vspace(8);
  ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.5f, 0.5f));
  std::string ok = tr("common.ok");
  // The part after ## is used for the ImGui id and not shown, which keeps it distinct from other
  // buttons with the same text. The button is at least 120 wide and grows with a longer
  // translation: a text 110 wide gives 134.
  bool clicked = ImGui::Button((ok + "##conn_ok").c_str(), ImVec2(std::max(120.0f, ImGui::CalcTextSize(ok.c_str()).x + 24), 32));
  window::note_last_item(window::ItemKind::Button, ok);
  ImGui::PopStyleVar();
  if (clicked) open = false;
}

std::optional<std::string> executable_display_path() {
  std::error_code ec;
  // The error_code overload reports failure without throwing. An unreadable link then gives no
  // path, and the firewall window leaves that line out.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  // Linux file names are plain bytes and need not be UTF-8, while ImGui expects UTF-8 text, hence
  // the conversion; the result is for display, not for opening the file.
  return core::utf8_lossy(p.string());
}

void firewall_window_body(const std::optional<std::string>& status, const FirewallRecord& record,
                          const SharedFirewall& fw, OffThread& work, const std::optional<std::string>& exe_path,
                          bool& open) {
  min_width(kFirewallWidth);
  FirewallRows rows = firewall_rows(record.enabled, record.rule_present);
  auto dot_row = [](Rgb colour, const std::string& text) { dotted_line(colour, text, kFirewallWidth); };
  dot_row(rows.firewall_dot, tr(rows.firewall_key));
  dot_row(rows.rule_dot, tr(rows.rule_key));
  if (exe_path) {
    // The monospace font may be null, so push and pop test the same condition; a push without its
    // pop would leave the font stack unbalanced.
    if (text_styles().monospace) ImGui::PushFont(text_styles().monospace);
    wrapped(*exe_path, kFirewallWidth, true);
    if (text_styles().monospace) ImGui::PopFont();
  }
  vspace(6);
  wrapped(tr("firewall.ports_note"), kFirewallWidth);
  if (status && !status->empty()) {
    vspace(4);
    wrapped(*status, kFirewallWidth);
  }
  vspace(8);
  FirewallButton b = firewall_button(record.enabled, record.rule_present, record.busy);
  // While a change runs, text takes the place of the button, so this window cannot start a second
  // one. Wrapping 120 short of the full width leaves room for Close on the same row.
  if (record.busy) {
    ImGui::AlignTextToFramePadding();
    wrapped(tr(b.key), kFirewallWidth - 120, true);
  } else if (button(tr(b.key), "fw_action", b.enabled)) {
    // The direction comes from the same snapshot as the button's label, so a click does what the
    // label said even if the shared record has changed since.
    if (b.remove)
      remove_firewall_rule(work, fw);
    else
      add_firewall_rule(work, fw);
  }
  // Close at the right edge of the row.
  std::string close = tr("common.close");
  float w = std::max(kMinWidgetWidth, ImGui::CalcTextSize(close.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x);
  // SameLine takes an x from the window's left edge: with the content edge at 428 and a button 80
  // wide, Close starts at 348. The max keeps it from starting left of the row when the window is
  // too narrow.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  if (button(close, "fw_close")) open = false;
}

void firewall_start_indicator(const SharedFirewall& fw, bool& window_open) {
  std::optional<FirewallIndicator> v;
  {
    // The rule is worked out under the lock and its result kept, so drawing and the hover text
    // below do not hold up a thread that updates the record.
    std::lock_guard lk(fw->m);
    v = firewall_indicator(fw->r.checked, fw->r.enabled, fw->r.busy, fw->r.rule_present);
  }
  if (!v) return;
  // The group joins the dot and the text into one item, so the hover text and the click test below
  // cover both. Without it they would apply to the text alone.
  ImGui::BeginGroup();
  dotted_line(v->colour, tr(v->key), 0, true);
  ImGui::EndGroup();
  hover_text(tr("firewall.prompt"));
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) window_open = true;
}

void diagnostics_clear_body(std::uint64_t records, std::uint64_t bytes, ClearAnswer& answer) {
  min_width(kClearWidth);
  wrapped(diagnostics_clear_text(records, bytes), kClearWidth);
  vspace(12);
  // The buttons only set fields of the answer; clearing data and closing the window are left to
  // diagnostics_clear_step.
  if (button(tr("common.cancel"), "diag_cancel")) answer.cancel = true;
  ImGui::SameLine();
  // The red colours mark the destructive choice and are pushed after Cancel is drawn, so that one
  // keeps its normal look. Four pushes here match the PopStyleColor(4) below.
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(185, 45, 55, 255));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(205, 60, 70, 255));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(165, 35, 45, 255));
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_WHITE);
  if (button(tr("settings.diagnostics_clear"), "diag_confirm")) answer.confirm = true;
  ImGui::PopStyleColor(4);
}

void account_window_body(const AccountWindowInputs& in, bool& open, AccountWindowOutputs& out) {
  min_width(400);
  // Without an account line the whole identity block, the tag claim button included, is left out
  // and the window starts with the plan.
  if (in.display) {
    ImGui::BeginGroup();
    std::string ini = initials(*in.display);
    avatar_circle(ini, avatar_colour(*in.display), in.avatar, 36);
    ImGui::SameLine(0, 8);
    // The inner group stacks name, tag and e-mail in a column to the right of the avatar; without
    // it the lines after the name would start again under the circle.
    ImGui::BeginGroup();
    DisplayParts parts = split_display_text(*in.display);
    // 44 is the avatar's 36 plus the gap of 8, which keeps the column within the window's 400.
    wrapped(parts.name, kAccountWidth - 44);
    std::string copied;
    if (in.own_tag) tag_chip(*in.own_tag, copied);
    if (parts.email) wrapped(*parts.email, kAccountWidth - 44, true);
    ImGui::EndGroup();
    ImGui::EndGroup();
    // `copied` stays empty unless the chip was used in this frame, so the output is set just then
    // and the caller does not copy again each frame.
    if (!copied.empty()) out.copied_tag = copied;
    // The claim is offered only to an account without a tag. Clearing `open` as well closes this
    // window, so the claim window is not opened under it.
    if (!in.own_tag && in.tag_claim_offered) {
      vspace(4);
      if (button(tr("tag.choose_menu"), "acct_claim")) {
        out.claim_requested = true;
        open = false;
      }
    }
    vspace(8);
    ImGui::Separator();
    vspace(4);
  }
  std::string plan = in.plan;
  // The unsigned char parameter matters: std::toupper is undefined for negative values other than
  // EOF, which a plain char from non-ASCII text can be.
  std::transform(plan.begin(), plan.end(), plan.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  wrapped(tr_fill("cloud.plan_line", "", {{"plan", plan}}), kAccountWidth);
  if (in.max_file_size) {
    ImGui::SameLine();
    wrapped("· " + tr_fill("host.max_file_size", "", {{"limit", *in.max_file_size}}), kAccountWidth, true);
  }
  vspace(6);
  std::string used = format_bytes(as_size(in.storage_used));
  std::string cap = cap_text(in.storage_cap);
  wrapped(tr_fill("cloud.storage_line", "", {{"used", used}, {"cap", cap}}), kAccountWidth);
  // A cap of 0 means unlimited, so there is no share to draw; the line above already names the cap
  // in words. The traffic bars below follow the same rule.
  if (in.storage_cap != 0) {
    std::string pct = format_percent(in.storage_used, in.storage_cap);
    // The fill has a lower bound for visibility but the percentage is formatted from the raw
    // numbers, so a tiny use can show a wider bar than its text says.
    ImGui::ProgressBar(storage_fill(in.storage_used, in.storage_cap), ImVec2(-1, 0), pct.c_str());
  }
  vspace(8);
  std::string up = format_bytes(as_size(in.upload_used)), upc = cap_text(in.upload_cap);
  std::string down = format_bytes(as_size(in.download_used)), downc = cap_text(in.download_cap);
  wrapped(tr_fill("cloud.traffic_line", "",
                  {{"month", in.month}, {"up", up}, {"up_cap", upc}, {"down", down}, {"down_cap", downc}}),
          kAccountWidth);
  if (in.upload_cap != 0) usage_bar(in.upload_used, in.upload_cap, "⬆", true);
  if (in.download_cap != 0) usage_bar(in.download_used, in.download_cap, "⬇", true);
  vspace(8);
  wrapped(tr_fill("cloud.shared_links_count", "", {{"n", std::to_string(in.shared_links)}}), kAccountWidth, true);
  vspace(4);
  std::string close = tr("common.close");
  float w = std::max(kMinWidgetWidth, ImGui::CalcTextSize(close.c_str()).x + 24);
  // Half of the spare width goes to the left: 400 available and a button 100 wide shift it by 150.
  // The max stops a wide button from being moved left of the cursor.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) / 2));
  if (button(close, "acct_close")) open = false;
}

void ToolWindowsHost::diagnostics_clear_step() {
  if (!modals.diagnostics_clear) return;
  const auto& summary = page.diagnostics;
  // With no summary computed yet the window still opens and names 0 records and 0 bytes;
  // confirming clears the stored data all the same.
  std::uint64_t n = summary ? summary->total_rows() : 0;
  std::uint64_t bytes = summary ? summary->ledger_bytes : 0;
  ClearAnswer answer;
  ModalShown shown = modal_window({"diagnostics_clear", kWindowBackdropAlpha, "settings.diagnostics_clear_title", nullptr,
                                   true},
                                  [&] { diagnostics_clear_body(n, bytes, answer); });
  if (answer.confirm) {
    modals.diagnostics_clear = false;
    // The recorder's rows, its cached salt and the files (under the lock its ledger writes hold),
    // then the summary's row-count cache, off the GUI thread; a scan still running is not taken.
    page.diagnostics.reset();
    // The generation goes up here and again when the work has finished. The first step outdates
    // scans already running, the second those started while the clearing was under way, which may
    // have counted rows since removed.
    ++page.diagnostics_generation;
    work.run(
        [] {
          // The failure text, if there is one, replaces the success message in the notice; the
          // result of removing the files is not reported.
          auto failure = agent::diag::clear_diagnostics();
          (void)clear_diagnostic_files(std::nullopt);
          return failure;
        },
        [this](std::optional<std::string> failure) {
          append_notices_capped(messages.notices, {failure ? *failure : tr("settings.diagnostics_cleared")});
          page.diagnostics.reset();
          ++page.diagnostics_generation;
        });
  } else if (answer.cancel || shown.escape) {
    modals.diagnostics_clear = false;
  }
}

void ToolWindowsHost::tool_windows_step() {
  ModalFlags& m = modals;
  // 1. Account: shown only while the cloud page holds the account's status.
  if (m.account_window) {
    // The inputs are gathered anew each frame, so the figures follow the status while the window
    // is open.
    auto in = account_inputs(*this);
    if (!in) {
      m.account_window = false;
    } else {
      AccountWindowOutputs out;
      // Starts true in each frame and can be cleared by the body or through the pointer given to
      // modal_window; the lasting state is the flag in `modals`, updated at the end.
      bool open = true;
      ModalShown shown = modal_window({"account_window", kWindowBackdropAlpha, "cloud.account_title", &open, false},
                                      [&] { account_window_body(*in, open, out); });
      if (out.copied_tag) {
        window::set_clipboard_text(*out.copied_tag);
        set_flash(messages.flash_message, tr("tag.copy_toast"), FlashClock::now());
      }
      // "Choose your @tag…": the account window gives way to the tag claim window.
      if (out.claim_requested) {
        // The request is left as a mark for the claim window's own step, and the flag is cleared
        // so the two are not shown together.
        tag.claim_marks.claim_requested = true;
        m.account_window = false;
      }
      if (!open || shown.closed || escape_pressed()) m.account_window = false;
    }
  }
  // 2. Firewall.
  if (m.firewall_window) {
    FirewallRecord rec;
    {
      std::lock_guard lk(shared.firewall->m);
      // A copy lets the body draw without the lock. Its buttons get the shared record itself, so
      // their calls do not run with this mutex already held.
      rec = shared.firewall->r;
    }
    // Static, so the link is read once, when the window is first shown, and not each frame; an
    // empty result is kept as well.
    static const std::optional<std::string> exe = executable_display_path();
    bool open = true;
    ModalShown shown = modal_window({"firewall_window", kWindowBackdropAlpha, "firewall.modal_title", &open, false},
                                    [&] { firewall_window_body(rec.status, rec, shared.firewall, work, exe, open); });
    if (!open || shown.closed || escape_pressed()) m.firewall_window = false;
  }
  // 3. Connection.
  if (m.connection_window) {
    // This idle label stands when there is no session, so the window still has a path to show.
    PathLabel path{"statusbar.net_idle", false};
    if (session) {
      // The fields are read together under the lock, so the label does not mix two states of the
      // session. The lock ends with this block, before session_busy is given the same session.
      std::lock_guard lk(session->m);
      const auto& s = *session;
      path = connection_path_label(s.status, s.lan, s.relayed, s.route_kind, s.ipv6 == 1);
    }
    std::string text = connection_path_text(path);
    bool running = session_busy(session);
    bool open = true;
    ModalShown shown = modal_window({"connection_window", kWindowBackdropAlpha, "settings.sec_connection", &open, false},
                                    [&] { connection_window_body(text, running, settings.transport, open); });
    if (!open || shown.closed || escape_pressed()) m.connection_window = false;
  }
}

}  // namespace kavri::gui
