// The contacts page's record the App holds: the chat views and preferences, the files chosen
// for a contact, and the lane of the preferences' file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contacts_tab/chat_state.hpp"
#include "offthread/off_thread.hpp"
#include "transfer_tab/pages_state.hpp"

namespace kavri::gui {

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

}  // namespace kavri::gui
