/*
 * Draws the state of one transfer session from a copied view, top to bottom: path trouble,
 * progress of the file in flight, rates per link, receivers, and last the failure text. Most
 * blocks depend on one flag that counts a busy session as connected while its path is being
 * rebuilt, so the numbers stay on screen during a reconnect. The failure block depends on the
 * Error status instead and tries the most specific wording first. Nothing here takes the session's
 * locks; only the receivers' counters are read live.
 */
#include "transfer_tab/progress_line.hpp"

#include <imgui.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "format/format.hpp"
#include "transfer_tab/session_pace.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "kavri/window/peer_text.hpp"
#include "kavri/window/record.hpp"
#include "session/session_words.hpp"
#include "kit/common_widgets.hpp"
#include "kit/rows.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui {

using agent::SessionStatus;
using namespace transfer_parts;

void draw_progress_line(const ProgressLineView& v) {
  const SessionStatus status = v.status;
  const std::string& text = v.text;
  const ProgressBlock& block = v.block;
  const std::uint64_t total = block.total, done = block.done;
  const double rate = v.rate;
  // A session whose path is being rebuilt keeps its block, and says so.
  const bool connected = status == SessionStatus::Connected || (v.reconnecting && agent::is_busy(status));

  // Reconnecting wins over paused, so a paused session whose path is being rebuilt shows one of
  // the two lines, not both.
  if (connected && v.reconnecting) {
    coloured_label(Rgb{220, 160, 60}, tr("status.reconnecting"));
    // The engine's reason, when it gave one ("reconnecting… (connection lost: …)").
    if (status == SessionStatus::Connecting && !text.empty()) hover_line(text);
  } else if (connected && v.paused) {
    coloured_label(Rgb{220, 160, 60}, tr("client.paused_line"));
  }
  if (connected && v.relay_limited) {
    coloured_label(Rgb{220, 160, 60}, tr("status.relay_limited"));
    hover_line(tr("status.relay_limited_tip"));
  }
  // A total of 0 means there is no file to measure, so the bar, the counts and the bottleneck hint
  // are all left out.
  if (connected && total > 0) {
    ImGui::ProgressBar(progress_fraction(done, total), ImVec2(420, 0), "");
    window::note_last_item(window::ItemKind::Other, "progress");
    std::string d = format_byte_count(done), t = format_byte_count(total);
    std::string dc = std::to_string(block.done_chunks), tc = std::to_string(block.total_chunks);
    label(tr_fill("status.progress", "{done} / {total}  ({dc} / {tc} chunks)",
                  {{"done", d}, {"total", t}, {"dc", dc}, {"tc", tc}}));
    // The elapsed time is cut to whole seconds: 12.9 is passed on as 12.
    std::string speed = format_rate(rate), eta = eta_text(total, done, rate), el = time_text(std::floor(v.elapsed));
    label(tr_fill("status.rate_line2", "{speed}   \u00B7   ETA {eta}   \u00B7   elapsed {elapsed}",
                  {{"speed", speed}, {"eta", eta}, {"elapsed", el}}));
    if (v.bottleneck) {
      std::string what = tr(bottleneck_key(*v.bottleneck));
      label(tr_fill("bn.line", "Likely bottleneck: {what}", {{"what", what}}));
    }
  }
  if (connected && !v.links.empty()) {
    vspace(2);
    for (const auto& l : v.links) {
      // Links moving less than one byte per second are left out, so an idle path takes no row.
      if (l.bytes_per_sec < 1.0) continue;
      row_label("  " + link_words(l.label));
      ImGui::SameLine();
      row_label(format_rate(l.bytes_per_sec));
    }
  }
  if (v.sending && v.fanout && connected) {
    vspace(6);
    ImGui::Separator();
    std::string n = std::to_string(v.receivers.size());
    label(tr_fill("status.receivers", "Receivers ({n})", {{"n", n}}));
    if (v.receivers.empty()) label(tr("status.waiting_receivers_join"));
    for (std::size_t i = 0; i < v.receivers.size(); ++i) {
      const auto& r = v.receivers[i];
      // The index keeps ImGui ids apart between receivers, whose rows draw the same widgets.
      ImGui::PushID(static_cast<int>(i));
      ImGui::AlignTextToFramePadding();
      row_label(receiver_label(r.room));
      ImGui::SameLine();
      row_label(tr("status.sas_short"));
      ImGui::SameLine();
      row_label(r.sas);
      if (r.relayed) {
        ImGui::SameLine();
        row_label(tr("status.via_relay"));
      }
      ImGui::SameLine();
      // A receiver may have no progress record yet. It then counts as total 0 and takes the idle
      // branch, which also keeps the pointer from being used below.
      std::uint64_t rt = r.progress ? r.progress->total_bytes.load() : 0;
      if (rt < 1) {
        row_label(tr("status.idle_lower"));
      } else {
        // The counters are atomics read one after the other, so they may come from slightly
        // different moments; the bar needs no exact pair.
        ImGui::ProgressBar(progress_fraction(r.progress->done_bytes.load(), rt), ImVec2(140, 0), "");
        ImGui::SameLine();
        row_label(format_rate(r.rate));
      }
      ImGui::PopID();
    }
  }
  // The order of the tests matters: the user's own refusal, then a refused catalog name, then the
  // known error kinds, then relay refusals, and the raw text only when none of them matches.
  if (status == SessionStatus::Error && !text.empty()) {
    // A system failure in words; the system's own text on hover.
    if (own_code_refusal(text)) {
      // The user's own answer, said as such: no error.
      label(tr("status.code_refused_here"));
    } else if (auto refused = catalog_refusal_words(text)) {
      // The refused name is cut to one line before it is put into the sentence, so a long name or
      // one with line breaks cannot spread over the page.
      std::string name = window::one_line_text(refused->name, ImGui::GetFont(), 120);
      coloured_label(kErrorText, tr_fill(refused->key, "", {{"name", name}}));
      hover_line(window::one_line_text(text, ImGui::GetFont(), 400));
    } else if (auto key = session_error_words_key(status, v.error_kind).or_else([&] { return relay_refusal_words_key(text); })) {
      coloured_label(kErrorText, tr(*key));
      hover_line(text);
    } else {
      // With no wording for this failure the session's text is the message itself, so there is no
      // hover line to add.
      coloured_label(kErrorText, text);
    }
  }
}

}  // namespace kavri::gui
