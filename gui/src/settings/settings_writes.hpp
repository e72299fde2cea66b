// When the frame's settings changes reach the disk: a changed snapshot is held until the
// settings have been left alone for a short quiet time (a slider dragged across a hundred
// frames is written once), then handed to one write job off the GUI thread. The jobs of the
// settings file run in one lane, so a newer text is never overwritten by an older one, and each
// job checks again, just before it writes, that the account and the profile key are still the
// ones the settings were loaded under.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings_load.hpp"
#include "settings/settings_save.hpp"
#include "offthread/off_thread.hpp"

namespace kavri::gui {

inline constexpr std::chrono::milliseconds kSettingsQuietTime{400};

// What the read of a reload found for the account and profile key it was begun under: the
// settings (none when the account or the key changed while it ran: it may have read another
// folder), whether the account's folder is sealed, and whether it is locked (sealed while no
// key is active).
struct SettingsRead {
  std::optional<LoadedSettings> loaded;
  bool sealed = false;
  bool locked = false;
};
using SettingsReader =
    std::function<SettingsRead(const std::optional<std::string>& owner, const std::optional<std::uint32_t>& key_gen)>;
// The real read: the settings file (load_gui_settings_reporting) and the seal marker of the
// account signed in now, given up when that is not `owner` under `key_gen`.
SettingsRead read_settings_of(const std::optional<std::string>& owner, const std::optional<std::uint32_t>& key_gen);

class SettingsWrites {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes the text into the folder of the account it belongs to (found when the job starts,
  // right after its check of the account, so an account changed meanwhile never gets it).
  using Writer = std::function<WriteResult(std::string_view canonical, const std::filesystem::path& folder)>;

  // One frame, with this frame's snapshot (built once): the gates and the comparison of the
  // save. `write` is the text to hand to a write job now; `wake` is when a frame is needed to
  // hand over the held text. A change of account or key drops a held text: it belonged to the
  // settings that were in force before; so does a book whose settings are being read.
  struct Step {
    std::optional<std::string> write;
    std::optional<Clock::time_point> wake;
    SaveOutcome outcome = SaveOutcome::Unchanged;
  };
  Step frame(SettingsBook& book, std::string snapshot, Clock::time_point now);

  // A text held back that no write has taken yet.
  bool holding() const { return held_.has_value(); }

  // The exit's save: the held text, or this last snapshot when it differs (the gates as
  // always); none when nothing is left to write.
  std::optional<std::string> take_last(SettingsBook& book, std::string snapshot);

  // Before the settings are read again (a change of account, the exit): what is left of the
  // book's settings is written on this thread, after the write under way, if any, has ended;
  // a held text of another account or key is dropped, as a save would be.
  std::optional<WriteResult> flush(SettingsBook& book, std::string snapshot);

  // The job that writes `text` for the book's account and key: runs `writer` unless the
  // account or the key changed meanwhile (then OtherOwner, nothing written).
  std::function<WriteResult()> job(const SettingsBook& book, std::string text) const;

  // The off-thread job of a reload, made before the book takes its new account and key (the
  // owner and key the read is for): what is left of the book's settings is written first
  // (after the write under way, if any: the job waits for the lane, and the lane's queued
  // writes, older than it, are then skipped, as `flush` does), then `reader` reads.
  std::function<SettingsRead()> reload_job(SettingsBook& book, std::string snapshot,
                                           std::optional<std::string> owner,
                                           std::optional<std::uint32_t> key_gen);

  // The lane of the settings file's writes, and the writer the jobs call (the file by default;
  // tests hold it at a step of their own).
  std::shared_ptr<WorkLane> lane = std::make_shared<WorkLane>();
  Writer writer = write_settings_file_in;
  // The read of a reload (tests hold it at a step of their own).
  SettingsReader reader = read_settings_of;
  // How long the settings must be left alone before a write (tests that read the file after
  // each change set it to zero).
  std::chrono::milliseconds quiet = kSettingsQuietTime;

 private:
  std::optional<std::string> held_;
  Clock::time_point changed_at_{};  // the last change of the held text
};

}  // namespace kavri::gui
