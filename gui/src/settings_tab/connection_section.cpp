// The Connection section: route policy, transport, cipher, the advanced items, multiconnect,
// the upload speed limit and compression. Locked (drawn, greyed) while a transfer runs; the
// values are read when the next session starts. The controls edit the settings the view
// holds; the cipher's process-wide choice follows after drawing.
#include <imgui.h>

#include <algorithm>

#include <kavri/transport/cipher.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "settings_tab/option_controls.hpp"
#include "kit/setting_widgets.hpp"
#include "settings_tab/settings_page.hpp"
#include "settings_tab/settings_rules.hpp"
#include "settings/settings_state.hpp"
#include "kit/common_widgets.hpp"
#include "kit/widgets.hpp"

namespace kavri::gui {

namespace {

// A separator line limited to the section's width.
void section_rule(float width) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  float w = std::min(width, ImGui::GetContentRegionAvail().x);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 0.5f), ImVec2(p.x + w, p.y + 0.5f),
                                      ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::Dummy(ImVec2(w, 1));
}

void speed_limit_row(double& mbps) {
  ImGui::AlignTextToFramePadding();
  label(tr("settings.speed_limit"));
  ImGui::SameLine();
  // The same unit as every rate the window shows, in the language's own words.
  setting_drag("speed_limit", mbps, 0, kSpeedLimitMax, " " + tr("unit.mbps"));
  hover_text(tr("settings.speed_limit_tip"));
  if (speed_limit_unlimited(mbps)) {  // the value as it is after this frame's drag
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    secondary_line(tr("settings.unlimited"));
  }
}

void compress_row(SettingsState& s) {
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  label(tr("settings.compress"));
  ImGui::SameLine();
  bool on = s.compress_codec != agent::Codec::kNone;
  // The 22-high switch in the middle of the row's frame height.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (ImGui::GetFrameHeight() - 22) / 2));
  Response r = toggle_switch(on, false, "compress_row_switch");
  window::note_last_item(window::ItemKind::Checkbox, tr("settings.compress"));
  if (r.hovered) hover_text(tr("settings.compress_tip"));
  if (r.changed) s.compress_codec = codec_after_flip(on, s.remembered_codec);
  // Codec and level: greyed while compression is off.
  ImGui::SameLine();
  ImGui::BeginDisabled(!connection_controls(false, s).codec_enabled);
  agent::Codec shown = codec_shown(s.compress_codec, s.remembered_codec);
  setting_combo("codec", shown == agent::Codec::kLz4 ? "lz4" : "zstd", 90, [&] {
    if (setting_selectable("zstd", s.compress_codec == agent::Codec::kZstd, "codec_zstd"))
      s.compress_codec = agent::Codec::kZstd;
    if (setting_selectable("lz4", s.compress_codec == agent::Codec::kLz4, "codec_lz4"))
      s.compress_codec = agent::Codec::kLz4;
  });
  if (s.compress_codec != agent::Codec::kNone) s.remembered_codec = s.compress_codec;
  ImGui::SameLine();
  const auto& levels = level_option_keys();
  auto li = std::min<std::size_t>(static_cast<std::size_t>(s.compress_level), 2);
  // Wide enough for the longest level name of the language, beside the arrow.
  float level_w = 120;
  for (const char* key : levels)
    level_w = std::max(level_w, ImGui::CalcTextSize(tr(key).c_str()).x + ImGui::GetFrameHeight() +
                                    2 * ImGui::GetStyle().FramePadding.x);
  setting_combo("level", tr(levels[li]), level_w, [&] {
    for (std::size_t i = 0; i < levels.size(); ++i)
      if (setting_selectable(tr(levels[i]), li == i, levels[i])) s.compress_level = static_cast<CompressLevel>(i);
  });
  ImGui::EndDisabled();
  ImGui::EndGroup();
  hover_text(tr("settings.compress_tip"));
}

void connection_section(bool enabled, RoutePolicy& policy, const ConnectionView& view, ConnectionIntent& intent) {
  SettingsState& s = view.settings;
  ImGui::BeginDisabled(!enabled);
  ImGui::PushItemWidth(620);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 620);
  label(tr("settings.route_policy"));
  vspace(4);
  const auto& pk = route_policy_keys();
  setting_combo("route_policy", tr(pk[static_cast<std::size_t>(policy)]), 320, [&] {
    for (std::size_t i = 0; i < pk.size(); ++i)
      if (setting_selectable(tr(pk[i]), static_cast<std::size_t>(policy) == i, pk[i]))
        policy = static_cast<RoutePolicy>(i);
  });
  hover_text(tr("settings.route_policy_tip"));
  // The flags follow the policy every frame, so a combination it cannot express is
  // normalised the first time the section is drawn.
  RouteFlags3 f = route_flags_for(policy);
  s.relay = f.relay;
  s.no_fallback = f.no_fallback;
  s.force_turn = f.force_turn;

  vspace(8);
  label(tr("settings.transport"));
  setting_combo("transport", tr(transport_key(s.transport)), 320, [&] {
    const auto& tk = transport_option_keys();
    for (std::size_t i = 0; i < tk.size(); ++i)
      if (setting_selectable(tr(tk[i]), static_cast<std::size_t>(s.transport) == i, tk[i]))
        s.transport = static_cast<TransportChoice>(i);
  });
  hover_text(tr("settings.transport_tip"));

  vspace(8);
  label(tr("settings.encryption"));
  setting_combo("cipher", cipher_label(s.cipher), 320, [&] {
    const auto& cl = cipher_labels();
    for (std::size_t i = 0; i < cl.size(); ++i) {
      auto c = static_cast<transport::CipherChoice>(i);
      if (setting_selectable(cipher_label(c), s.cipher == c, cl[i]) && s.cipher != c) {
        s.cipher = c;
        intent.cipher = c;
      }
    }
  });
  hover_text(tr("settings.encryption_tip"));

  vspace(18);
  section_rule(620);
  vspace(14);
  label(tr("settings.advanced"));
  vspace(6);
  label(tr("settings.signal_url"));
  setting_text_field("signal_url", s.signal, 420);
  vspace(8);
  setting_checkbox(tr("settings.allow_fanout"), s.allow_fanout, "allow_fanout");
  hover_text(tr("settings.allow_fanout_tip"));
  vspace(8);
  label(tr("settings.mirror_s3"));
  setting_text_field("mirror_s3", s.web_seed_s3, 420, tr("settings.mirror_s3"));
  hover_text(tr("settings.mirror_s3_tip"));
  vspace(12);
  multiconnect_toggle(s, view.interfaces);
  vspace(12);
  speed_limit_row(s.bandwidth_mbps);
  vspace(8);
  compress_row(s);
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndDisabled();
}

}  // namespace

ConnectionIntent connection_settings(const ConnectionView& view) {
  ConnectionIntent intent;
  const SettingsState& s = view.settings;
  heading(tr("settings.sec_connection"));
  vspace(6);
  ConnectionControls cc = connection_controls(view.busy, s);
  if (cc.locked_line) {
    coloured_line(tr("settings.locked_during_transfer"), 205, 145, 35);
    vspace(8);
  }
  RoutePolicy policy = derive_route_policy(s.relay, s.no_fallback, s.force_turn);
  ImGui::PushID("connection_section");
  connection_section(cc.enabled, policy, view, intent);
  ImGui::PopID();
  return intent;
}

void apply_connection_intent(const ConnectionIntent& intent) {
  if (intent.cipher) transport::set_cipher_choice(*intent.cipher);
}

}  // namespace kavri::gui
