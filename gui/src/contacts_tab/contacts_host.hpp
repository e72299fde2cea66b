// The contacts page's host: the chat events of every frame, and the page's slot: it prepares
// the overlay's view (contacts_overlay.hpp) from the parts it reads and carries out the
// actions the overlay returned, after drawing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contacts_tab/chat_events.hpp"
#include "contacts_tab/contacts_overlay.hpp"
#include "contacts_tab/contacts_state.hpp"
#include "kavri/window/window.hpp"
#include "offthread/window_work.hpp"
#include "shell/app.hpp"
#include "shell/page_registry.hpp"
#include "shell/toasts.hpp"

namespace kavri::gui {

struct ContactsHost {
  ContactsPage& contacts;
  TagPageState& tag;                               // contacts, chats, offers and the tag service's client
  const SettingsState& settings;                   // the signalling server
  std::shared_ptr<Guarded<SignInState>> sign_in;  // signed in or not
  Navigation& nav;                                 // the page shown; the Activity overlay
  TransferState& transfer;                         // the session, its peer and progress; the send list
  std::vector<std::string>& notices;
  WindowWork work;
  Notifier notify;
  // What other page families carry out: the interactive sign-in, files added to the Send
  // page's list, the tag offer of that list to the contact picked, an own offer cancelled.
  std::function<void()> start_sign_in;
  std::function<void(const std::vector<std::string>& paths)> add_send_items;
  std::function<void()> send_tag_offer;
  std::function<void(const std::string& offer_id)> cancel_tag_offer;

  // Frame step after the offer events: sign-out cleanup, the contact list kept fresh while
  // the page is open, and the chat queues of the tag state applied to the page.
  void chat_events_step(window::Frame& frame);

  // The view of this frame (the values from elsewhere copied under their locks).
  ContactsView view();
  // The overlay's slot in the central panel: the view, the body, then its actions carried out.
  PageSlot page_slot();

  // Carries out the page's actions in order (tag-service tasks, offers, navigation).
  void carry_out(ActionList actions);

  // Opens the chat of a notification: the page, the chat, its history the first time.
  void open_chat_from_notification(const std::string& chat);

  // Hands changed chat preferences to a write off the GUI thread (once per frame, after
  // drawing).
  void prefs_save_step();
  // Writes changed chat preferences on this thread, after the write under way: at exit.
  void prefs_flush_now();
  // The chat page of the account signed in now, with empty chat views. One job in the prefs
  // lane, off the GUI thread, writes the previous account's preferences when they changed or
  // a write of them may still be queued (the job supersedes it), then reads the new
  // account's; they are applied at a later frame (choices made meanwhile win over the file's).
  void reload_prefs();
};

}  // namespace kavri::gui
