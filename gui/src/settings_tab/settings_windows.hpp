// The small tool windows of the frame and their bodies: the connection window (current path
// and transport), the firewall window (state rows, the program's path, the action button),
// the clear-diagnostics confirmation and the account window. The frame's hosts copy each
// window's inputs under their locks, draw the window in the common modal form and close it
// on Escape or its title-bar button.
#pragma once

#include "offthread/off_thread.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <imgui.h>

#include "kavri/window/window.hpp"
#include "settings/settings_state.hpp"
#include "shell/app.hpp"
#include "shell/firewall.hpp"

namespace kavri::gui {

// Bodies.
void connection_window_body(const std::string& path_text, bool transfer_running, TransportChoice& transport,
                            bool& open);
void firewall_window_body(const std::optional<std::string>& status, const FirewallRecord& record,
                          const SharedFirewall& fw, OffThread& work, const std::optional<std::string>& exe_path, bool& open);
// The start page footer's firewall indicator (nothing while the firewall is off); a click
// opens the firewall window.
void firewall_start_indicator(const SharedFirewall& fw, bool& window_open);
struct ClearAnswer {
  bool cancel = false;
  bool confirm = false;
};
void diagnostics_clear_body(std::uint64_t records, std::uint64_t bytes, ClearAnswer& answer);

// What the account window shows, copied by its host.
struct AccountWindowInputs {
  std::optional<std::string> display;  // signed in: a name, optionally " <e-mail>"
  std::optional<ImTextureID> avatar;
  std::optional<std::string> own_tag;
  bool tag_claim_offered = false;  // no own tag, the tag service answered and is available
  std::string plan;
  std::optional<std::string> max_file_size;
  std::uint64_t storage_used = 0, storage_cap = 0;
  std::string month;
  std::uint64_t upload_used = 0, upload_cap = 0;
  std::uint64_t download_used = 0, download_cap = 0;
  std::uint64_t shared_links = 0;
};
struct AccountWindowOutputs {
  std::optional<std::string> copied_tag;  // the tag chip asked for a copy
  bool claim_requested = false;
};
void account_window_body(const AccountWindowInputs& in, bool& open, AccountWindowOutputs& out);

// The program's own path in display form, none when it cannot be read.
std::optional<std::string> executable_display_path();

// The host of these windows in the frame, with what they show and change.
struct ToolWindowsHost {
  ModalFlags& modals;               // each window's open-flag
  SettingsPageState& page;          // the diagnostics summary the clear window empties
  SettingsState& settings;          // the transport the connection window edits
  MessageState& messages;           // the notice of a clear, the tag-copied message
  const SharedSlots& shared;        // the sign-in and the firewall records
  const AvatarGroup& avatar;
  TagPageState& tag;                // the own tag; the claim window asked for
  const CloudTab& cloud;            // the account's status and shared links
  const agent::SharedSession& session;
  OffThread& work;

  // Frame steps: the clear-diagnostics window (after the profile reset), and the account,
  // firewall and connection windows (after the speed-test window).
  void diagnostics_clear_step();
  void tool_windows_step();
};

}  // namespace kavri::gui
