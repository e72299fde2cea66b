// The account's background work and the App methods that start it: the sign-in and
// two-factor tasks with their starters, the one sign-out both sign-out buttons use, the
// account restore at start-up, the signalling token provider, the 15-second account poll,
// the profile-key fetch, the sealing job, the profile reset and the frame step that watches
// the account and its key.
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

// Starters: ignored while a task runs; else the task is spawned with the generation read
// under the lock, then a repaint is asked for.
void start_sign_in(App& app);
void start_two_factor(App& app);

// Sign-out, the same for the settings section and the account menu: the stored sign-in and
// the signalling token go, the plan limit, the last Limits and the upgrade notice are cleared
// (no account's limits outlive its sign-out), the identity seed is dropped, and the sign-in
// state is emptied with its generation raised.
void sign_out_account(App& app);

// ---- Receive by tag ----

// The user's tag can be chosen here: an account's tag state is kept, its profile answer came
// and the service offers tags.
bool tag_choice_offered(const TagPageState& t);
// The receive-by-tag switch moved to `on`: the setting and the tag state's mirror follow;
// with a claimed tag the live inbox stops when switched off (its pending offers dropped) and
// the service is told (PUT /settings, answered through the tag result channel).
void set_receive_by_tag(App& app, bool on);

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

// ---- Frame ----

// Step 1 of the frame: reloads the per-user state after an account or key change, starts the
// profile-key fetch while signed in without a key, and gives the locked-profile notice once.
void account_watch_step(App& app);

// The per-user reload, the one call on an account change (and after a profile reset): the
// locked flag, the previous account's offers, toasts and idle peer dropped, the settings
// reloaded for the new account, the account picture dropped. Per-user states of other pages
// add their rebuild at the marked place inside.
void reload_user_state(App& app, std::optional<std::string> account_id);
// The settings' part of it, also run when the account or key the settings were loaded under
// changed without the sign-in's noticing: the read off the GUI thread, then, at the frame
// that takes it, the settings applied, the profile's seal and lock noted, the storage page's
// settings set. Tests that look at the settings after a change of account settle the window's
// work first.
void reload_account_settings(App& app);


// Removes, off the GUI thread, what a crash between writing a temporary file and its rename
// left of our own files in the configuration root and the signed-in account's folder.
void sweep_profile_leftovers(OffThread& work);

// ---- Profile reset ----

// Removes the locked profile's files in their order; stops at the first failure that is not
// "not found" ("remove {path}: {error}"). The folder is given (tests use a temporary one).
Result<void> remove_profile_files(const std::filesystem::path& dir);
// The whole reset on confirm: the checks, the removal, and after success the fetch back to
// NotStarted and the reload; a failure becomes a notice.
void reset_locked_profile(App& app);

// Start-over is offered when an account is current, no key is active and the profile is
// sealed (as the last settings load found it: no file is looked at).
bool profile_reset_offered(const ProfileState& profile);

}  // namespace kavri::gui
