// The contacts page on the App: the page record the App holds, the chat events of every
// frame, and the page's host: it prepares the overlay's view (contacts_overlay.hpp) from the
// App and carries out the actions the overlay returned, after drawing.
#pragma once

#include "offthread/off_thread.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contacts_tab/chat_events.hpp"
#include "contacts_tab/chat_state.hpp"
#include "contacts_tab/contacts_overlay.hpp"
#include "kavri/window/window.hpp"
#include "shell/page_registry.hpp"
#include "transfer_tab/pages_state.hpp"

namespace kavri::gui {

class App;

struct ContactsPage {
  ChatsState chats;
  bool new_message_in_open_chat = false;
  // The files chosen for a contact: the chooser runs on a thread of its own.
  std::shared_ptr<DialogSlot> files_dialog = std::make_shared<DialogSlot>();
  std::optional<std::string> files_for;
  std::uint64_t tag_generation = 0;  // of the tag state the requests in flight were made for
  // The read and the writes of the chat preferences' file, newest wins.
  std::shared_ptr<WorkLane> prefs_lane = std::make_shared<WorkLane>();
  std::uint64_t prefs_load_generation = 0;  // raised by every read begun; a later one supersedes
  // A previous account's last choices not yet in its file. A lane job may be skipped for a
  // newer one, which is another account's: the next job that runs writes these first.
  struct UnsavedPrefs {
    std::filesystem::path path;
    ChatPrefs prefs;
    bool over_file = false;  // made while the file was being read: merged into it, not over it
  };
  struct UnsavedList {
    std::mutex m;
    std::vector<UnsavedPrefs> items;
  };
  std::shared_ptr<UnsavedList> unsaved_prefs = std::make_shared<UnsavedList>();
};

// Frame step after the offer events: sign-out cleanup, the contact list kept fresh while the
// page is open, and the chat queues of the tag state applied to the page.
void chat_events_step(App& app, window::Frame& frame);

// The view of the App's state for this frame (the values from elsewhere copied under their
// locks).
ContactsView contacts_view(App& app);
// The overlay's slot in the central panel: the view, the body, then its actions carried out.
PageSlot contacts_page_slot(App& app);

// Carries out the page's actions in order (tag-service tasks, offers, navigation).
void carry_out_contacts_actions(App& app, ActionList actions);

// Opens the chat of a notification: the page, the chat, its history the first time.
void open_chat_from_notification(App& app, const std::string& chat);

// Hands changed chat preferences to a write off the GUI thread (once per frame, after drawing).
void chat_prefs_save_step(App& app);
// Writes changed chat preferences on this thread, after the write under way: at exit.
void chat_prefs_flush_now(App& app);
// The chat page of the account signed in now, with empty chat views. One job in the prefs
// lane, off the GUI thread, writes the previous account's preferences when they changed or a
// write of them may still be queued (the job supersedes it), then reads the new account's;
// they are applied at a later frame (choices made meanwhile win over the file's).
void reload_chat_prefs(App& app);

}  // namespace kavri::gui
