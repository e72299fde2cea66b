// The account's background work and the host that starts it: the sign-in and two-factor
// tasks with their starters, the one sign-out both sign-out buttons use, the account restore
// at start-up, the signalling token provider, the 15-second account poll, the profile-key
// fetch, the sealing job, the profile reset and the frame step that watches the account and
// its key.
#pragma once

#include "offthread/off_thread.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/task_clock.hpp>

#include "kavri/window/repaint.hpp"
#include "account/account_rules.hpp"
#include "offthread/window_work.hpp"
#include "s3_tab/s3_host.hpp"
#include "shell/app.hpp"

namespace kavri::gui {

using SharedSignIn = std::shared_ptr<Guarded<SignInState>>;
using SharedKeyFetch = std::shared_ptr<Guarded<ProfileKeyFetch>>;

// ---- Sign-in ----

// The browser operations the tasks await (the OpenID Connect flow; tests put a double here).
struct AccountOps {
  std::function<runtime::Task<Result<AccountTaskOutcome::Account>>()> login;
  std::function<runtime::Task<Result<std::pair<AccountTaskOutcome::Account, std::optional<std::string>>>>()>
      configure_totp;
  std::function<runtime::Task<Result<std::string>>()> fresh_token;
  std::function<void()> sign_out;                                   // keychain and token cache
  std::function<void(std::optional<std::string>)> set_signal_token;  // the signalling bearer token
};
// The real operations (auth/ and signal/).
AccountOps system_account_ops();
// Replaces what system_account_ops returns (tests); empty restores the real ones.
void set_account_ops_for_tests(std::optional<AccountOps> ops);

runtime::Task<void> sign_in_task(SharedSignIn state, window::RepaintHandle repaint, std::uint64_t generation);
runtime::Task<void> two_factor_task(SharedSignIn state, window::RepaintHandle repaint, std::uint64_t generation);

// The user's tag can be chosen here: an account's tag state is kept, its profile answer came
// and the service offers tags.
bool tag_choice_offered(const TagPageState& t);

// ---- Restore and token provider ----

runtime::Task<void> restore_account_task(SharedSignIn state);
runtime::Task<std::optional<std::string>> account_token_provider();

// ---- Account poll ----

struct PollDeps {
  // The stored sign-in, read on the blocking pool.
  std::function<PollOutcome()> restore = nullptr;
  std::function<bool()> sealed = nullptr;
  // The poll's time and waits (tests drive their own clock here).
  runtime::TaskClockPtr clock = runtime::machine_clock();
};
PollDeps system_poll_deps();
runtime::Task<void> account_poll_task(SharedSignIn sign_in, SharedKeyFetch fetch, window::RepaintHandle repaint,
                                      PollDeps deps);
// Whether a window made from now on starts the account poll once its start-up read is in (on
// unless turned off). The window tests turn it off: their scenes set a sign-in state by hand,
// which a poll of their empty keychain would undo at any moment.
void set_account_poll_enabled(bool on);
bool account_poll_enabled();

// ---- Profile-key fetch and sealing ----

runtime::Task<void> profile_key_task(std::string signal_url, SharedKeyFetch fetch, window::RepaintHandle repaint);

// The sealing job (blocking pool): unlock, marker, meta, secret migration, reseal. Returns
// the error "could not derive the profile key (device salt)" or success.
struct SealInputs {
  std::string account;
  std::string signal_url;
  std::array<std::uint8_t, 32> key{};
  std::uint32_t gen = 0;
};
// The storage integrations' ids of s3_profiles.json, in file order (the storage pages' reader).
using IntegrationIds = std::function<Result<std::vector<std::string>>()>;
void set_integration_ids_reader(IntegrationIds reader);
Result<void> seal_profile_task(SealInputs in);
// Test seam: called at the job's crash-consistency points (a test ends the process there).
enum class SealPoint { AfterMarker, AfterSecretStored };
void set_seal_point_hook(std::function<void(SealPoint)> hook);

// ---- The host ----

// What the account's starters, its frame step and its windows work on.
struct AccountHost {
  SharedSlots& shared;      // the sign-in and the profile-key fetch
  ProfileState& profile;    // the account the per-user state was built for, the lock
  SettingsState& settings;  // the settings of the account, and the receive-by-tag switch
  SettingsBook& book;       // the account and key the settings were loaded under
  SettingsWrites& writes;
  MessageState& messages;   // notices of the watch and the reset; the tag-copied message
  TagPageState& tag;
  AvatarGroup& avatar;      // the account picture the section and the menu show
  ModalFlags& modals;       // the reset-profile window
  StorageHost storage;      // takes the storage settings of each settings load
  WindowWork work;
  // The per-user reload, the one call on an account change (and after a profile reset): every
  // page family's state of the account rebuilt, the settings reloaded for it (the shell's,
  // which knows every page).
  std::function<void(std::optional<std::string> account_id)> reload_user_state;

  // Starters: ignored while a task runs; else the task is spawned with the generation read
  // under the lock, then a repaint is asked for.
  void start_sign_in();
  void start_two_factor();

  // Sign-out, the same for the settings section and the account menu: the stored sign-in and
  // the signalling token go, the plan limit, the last Limits and the upgrade notice are
  // cleared (no account's limits outlive its sign-out), the identity seed is dropped, and the
  // sign-in state is emptied with its generation raised.
  void sign_out();

  // The receive-by-tag switch moved to `on`: the setting and the tag state's mirror follow;
  // with a claimed tag the live inbox stops when switched off (its pending offers dropped)
  // and the service is told (PUT /settings, answered through the tag result channel).
  void set_receive_by_tag(bool on);

  // Step 1 of the frame: reloads the per-user state after an account or key change, starts
  // the profile-key fetch while signed in without a key, and gives the locked-profile notice
  // once.
  void watch_step();

  // The settings' part of the per-user reload, also run when the account or key the settings
  // were loaded under changed without the sign-in's noticing: the read off the GUI thread,
  // then, at the frame that takes it, the settings applied, the profile's seal and lock noted,
  // the storage page's settings set. Tests that look at the settings after a change of
  // account settle the window's work first.
  void reload_settings();

  // The whole profile reset on confirm: the checks, the removal (remove_profile_files), and
  // after success the fetch back to NotStarted and the reload; a failure becomes a notice.
  void reset_locked_profile();

 private:
  void start_task(bool two_factor);
  void start_fetch();
};


// Removes, off the GUI thread, what a crash between writing a temporary file and its rename
// left of our own files in the configuration root and the signed-in account's folder.
void sweep_profile_leftovers(OffThread& work);

// ---- Profile reset ----

// Removes the locked profile's files in their order; stops at the first failure that is not
// "not found" ("remove {path}: {error}"). The folder is given (tests use a temporary one).
Result<void> remove_profile_files(const std::filesystem::path& dir);

// Start-over is offered when an account is current, no key is active and the profile is
// sealed (as the last settings load found it: no file is looked at).
bool profile_reset_offered(const ProfileState& profile);

}  // namespace kavri::gui
