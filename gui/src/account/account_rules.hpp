// The account side of the window as plain rules over plain records: starting a sign-in or
// two-factor task and applying its outcome under the generation check, signing out, the plan
// line, the 15-second account poll (its schedule and one pass), the profile-key fetch state
// with the watch that starts it, the reply of the key service and the choice of the URL the
// account token may travel to. The tasks and the draw code call these; tests call them with
// their own clock and records.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <functional>
#include <variant>
#include <vector>

#include <kavri/runtime/result.hpp>

#include "shell/app.hpp"

namespace kavri::gui {

// ---- Sign-in and two-factor tasks ----

// The starter's rule: refused (nullopt) while a task is in flight; otherwise the task is
// marked in flight, the last error and note are cleared, and the generation the task must
// find again is returned.
std::optional<std::uint64_t> begin_account_task(SignInState& s);

// What a finished sign-in or two-factor attempt hands back.
struct AccountTaskOutcome {
  // The account line, subject, picture and plan of the signed-in account, or the error text.
  struct Account {
    std::string line;
    std::string subject;
    std::optional<std::string> picture;
    std::optional<std::string> plan;
  };
  Result<Account> result;
  bool two_factor = false;
  std::optional<std::string> action_status;  // kc_action_status of a two-factor set-up
};

// Applies the outcome: busy is always cleared; the account fields (or the error) change only
// while the generation is the captured one. False when the user signed out meanwhile: the
// caller then removes the stored sign-in and the signalling token again.
bool apply_account_outcome(SignInState& s, std::uint64_t captured, const AccountTaskOutcome& o);

// The key of the two-factor note: "success" and "cancelled" exactly, anything else unknown.
const char* two_factor_note_key(const std::optional<std::string>& status);

// The key of the words a failed sign-in or two-factor set-up is shown with (its own text goes to
// the tooltip and the log): the keychain locked, not answering in time or missing, the sign-in
// service out of reach, or the sign-in not finished for another reason.
const char* sign_in_failure_key(std::string_view error);

// What the pages show of a sign-in above their content: nothing, a sign-in running while
// signed out, or the failure of the last one (its own text, for the words and the tooltip).
struct SignInLine {
  enum Kind { None, Running, Failed } kind = None;
  std::string error;
};
SignInLine sign_in_line(const SignInState& s);

// The GUI's part of a sign-out: the account fields, error and note absent, generation + 1;
// busy is left as it is.
void clear_signed_in(SignInState& s);

// ---- Plan line ----

struct PlanLine {
  std::string plan;
  std::string limit;
  bool operator==(const PlanLine&) const = default;
};
// The server's limit (name as sent; max formatted, or the translated "unlimited" for 0)
// before the stored plan's tier ("free"/"500 MB", or the paid plan's lower-case name and
// "unlimited"); nothing without either.
std::optional<PlanLine> plan_line(const std::optional<std::pair<std::string, std::uint64_t>>& server_limit,
                                  const std::optional<std::string>& stored_plan);

// ---- Paid plans ----

// The service's three paid plans, in ascending order, as this build knows them (deployment
// values); KAVRI_PAID_PLANS, three names separated by commas, names them for another
// deployment.
inline constexpr std::array<std::string_view, 3> kBuiltInPaidPlans{"plus", "pro", "team"};
// The names a value of KAVRI_PAID_PLANS gives, each trimmed and ASCII-lower-cased; none
// given: the built-in ones; an error for anything but three non-empty names without blanks.
Result<std::array<std::string, 3>> paid_plans_from(std::optional<std::string_view> value);
// Start-up: sets the process-wide paid plan names from KAVRI_PAID_PLANS (a bad value is
// reported and the built-in names are used).
void install_paid_plan_names();

// ---- Account poll ----

inline constexpr std::chrono::seconds kAccountPollPeriod{15};

// The poll's ticks on a clock the caller supplies: the first is due at once, the following
// every period after the start, and ticks missed while a pass ran are due at once.
class PollSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit PollSchedule(TimePoint start, std::chrono::steady_clock::duration period = kAccountPollPeriod)
      : next_(start), period_(period) {}
  // True (and the tick taken) when a tick is due at `now`.
  bool take(TimePoint now);
  TimePoint next() const { return next_; }

 private:
  TimePoint next_;
  std::chrono::steady_clock::duration period_;
};

// What the keychain gave on one pass: an account, nothing stored, or an error.
struct PolledAccount {
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
};
using PollOutcome = std::variant<PolledAccount, std::monostate, std::string>;  // account, none, error

// What a keychain failure text says for the window: the keyring is locked, or the keychain did
// not answer within its deadline; any other failure is not named.
KeychainNote keychain_note_of(std::string_view failure_text);

struct PollPassResult {
  bool repaint = false;
  bool rearm_checked = false;  // the fetch state was looked at
};
// One pass on the shared records (sign-in state first, then the fetch state, as the poll
// task locks them). `sealed` is asked only when an unchanged account is signed in.
// `read_generation` is the sign-in generation when the outcome's keychain read began: an
// outcome read before a sign-out, or while one deletes the stored sign-in, sets no account.
PollPassResult account_poll_pass(Guarded<SignInState>& sign_in, Guarded<ProfileKeyFetch>& fetch,
                                 const PollOutcome& outcome, const std::function<bool()>& sealed,
                                 std::optional<std::uint64_t> read_generation = std::nullopt);

// Re-arms a fetch that ended without the key: Failed always, Unavailable while sealed.
bool rearm_fetch(ProfileKeyFetch& f, bool sealed);

// ---- Account watch and the profile-key fetch ----

struct WatchInputs {
  std::optional<std::string> signed_in_id;  // the sign-in state's account id
  std::optional<std::uint32_t> key_gen;     // the active profile key's generation
};
struct WatchDecision {
  bool reload = false;         // rebuild the per-user state
  bool account_changed = false;  // then: fetch back to NotStarted, notice flag cleared
  bool fetch_check = false;    // signed in and no key after the reload
};
// `built_for` and `built_gen` are what the per-user state was built under.
WatchDecision account_watch(const std::optional<std::string>& built_for, const std::optional<std::uint32_t>& built_gen,
                            const WatchInputs& now);

// The fetch check's outcome for the frame.
enum class FetchAction { Nothing, Start, MaybeNotice };
FetchAction fetch_check(const ProfileKeyFetch& f);

// ---- Key service reply and URL ----

struct ProfileKeyReply {
  std::array<std::uint8_t, 32> key{};
  std::uint32_t gen = 0;
};
// {"key": 64 hex digits, "gen": u32} (other members ignored), or ["key", gen]. Errors are the
// texts users see: "bad response: …", "bad profile key encoding: …", "bad profile key length (n)".
Result<ProfileKeyReply> parse_profile_key_reply(std::string_view body);

// True when the account token may be sent to the key service behind this signalling URL:
// wss/https to a built-in host or one in KAVRI_SIGNAL_TRUSTED_HOSTS, or any of ws/wss/http/
// https to a loopback host.
bool key_service_url_allowed(std::string_view signal_url);

// The first allowed of: the marker's signal, the meta file's signal, the built-in endpoint.
// Hints that fail the host rule are passed over (and reported by the caller).
struct FetchUrlChoice {
  std::string url;
  std::vector<std::string> refused;  // hints passed over
};
FetchUrlChoice choose_fetch_url(const std::optional<std::string>& marker_signal,
                                const std::optional<std::string>& meta_signal);

}  // namespace kavri::gui
