// The storage page's reads and writes of the integrations file, off the GUI thread. Each runs
// as the window's off-thread work in the page's ordered lane: one at a time, in the order asked
// for, so a save and a removal made one after the other each start from what the other left and
// both land. Each is for the account and profile key in force when it was asked for; one that
// finds them changed touches nothing (the folder and the key it would use are another
// account's). Answers come back as events on the page's channel: a page state replaced
// meanwhile, for another account, never gets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "offthread/off_thread.hpp"
#include "s3_tab/s3_state.hpp"

namespace kavri::gui {

// Who a step of the file is for: the account signed in and the profile key's generation.
struct FileOwner {
  std::optional<std::string> user;
  std::optional<std::uint32_t> key_gen;
  bool operator==(const FileOwner&) const = default;
};
FileOwner file_owner_now();

// Starts reading the list for the account signed in now; the page shows it as loading until
// the read answers (ProfilesRead). A read that found the account changed under it is started
// again by the page's next frame (read_step is then 0).
void start_profiles_read(S3TabState& st, OffThread& work);

// Starts the editor's save (save_integration, then the list read again); IntegrationSaved
// answers.
void start_integration_save(S3TabState& st, OffThread& work, Profile profile, std::optional<std::string> secret,
                            bool is_new, std::uint64_t editor_epoch);

// Removes the integration at `index` of the page's list: the page disconnects from it first
// when connected; then, off the GUI thread, the file is written without it and its secret
// deleted (IntegrationRemoved answers). An index beyond the list does nothing (false).
bool remove_integration(S3TabState& st, OffThread& work, std::size_t index);

// The window closes: every step of the file not run yet runs now, on this thread, after the
// one under way.
void finish_profiles_work_here(S3TabState& st);

// The answers, applied by the page (s3_apply).
void apply_profiles_read(S3TabState& st, s3ev::ProfilesRead& ev);
void apply_integration_removed(S3TabState& st, s3ev::IntegrationRemoved& ev);
// The list an answer brings, when no later step's list has been applied yet.
void take_file_list(S3TabState& st, std::uint64_t step, std::vector<Profile> list);

}  // namespace kavri::gui
