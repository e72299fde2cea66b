/*
 * Draws one frame of the Contacts overlay and gathers what the user asked for. The server's
 * capability words become a number, the gate turns that and the account's state into one of four
 * cases, and the overlay draws the matching card or the page. The deletion window comes last, over
 * whichever was drawn.
 */
#include "contacts_tab/contacts_overlay.hpp"

#include <algorithm>

#include <imgui.h>

#include "contacts_tab/contacts_page.hpp"
#include "i18n/i18n.hpp"
#include "kit/modal.hpp"
#include "shell/notices.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

// A missing list means unknown (2), while an empty list is an answer without "chat" (0).
int chat_capability(const std::optional<std::vector<std::string>>& words) {
  if (!words) return 2;
  return std::find(words->begin(), words->end(), "chat") != words->end() ? 1 : 0;
}

ContactsGate contacts_gate(bool is_signed_in, bool has_tag, int capability) {
  if (!is_signed_in) return ContactsGate::SignIn;
  if (!has_tag) return ContactsGate::ClaimTag;
  // Only a definite 0 blocks the page; 2 passes, so the page opens before the server's words are
  // known.
  if (capability == 0) return ContactsGate::Unsupported;
  return ContactsGate::Page;
}

ActionList contacts_overlay(const ContactsView& view) {
  // The banners every page shares.
  update_required_banner(view.upgrade);
  notices_panel(view.notices);
  ActionList actions;
  const ConversationContext& ctx = view.conversation;
  // The gate: first match wins.
  switch (contacts_gate(ctx.signed_in, ctx.has_tag, ctx.chat_capability)) {
    case ContactsGate::SignIn: gate_notice(tr("chat.signin"), tr("settings.sign_in"), actions); break;
    case ContactsGate::ClaimTag: gate_notice(tr("chat.claim_first"), tr("tag.claim_cta"), actions); break;
    case ContactsGate::Unsupported: gate_notice(tr("chat.unsupported"), std::nullopt, actions); break;
    case ContactsGate::Page: {
      ImGui::BeginChild("##contacts_page", ImVec2(0, 0), false, ImGuiWindowFlags_NoScrollbar);
      contacts_page_body(view.chats, view.contacts, view.contacts_loading, ctx, actions, view.now);
      // ImGui requires EndChild after every BeginChild, whatever BeginChild returned.
      ImGui::EndChild();
      break;
    }
  }
  // The delete window: Escape drops the pending deletion.
  ChatsState& s = view.chats;
  if (s.pending_delete) {
    bool open = true;
    ModalForm form{"##chat_delete_backdrop", kWindowBackdropAlpha, "chat.delete_title", nullptr, true};
    ModalShown shown = modal_window(form, [&] { open = delete_message_dialog(s, actions); });
    // Escape counts only if the dialog did not close itself in this same frame.
    if (shown.escape && open) s.pending_delete.reset();
  }
  return actions;
}

}  // namespace kavri::gui
