/*
 * Turns events of the account side into changes of the shared sign-in and key-fetch records, and
 * leaves starting tasks to the callers. A sign-in task takes the current generation at its start
 * and hands it back with its outcome; a sign-out raises the number, so an outcome that comes late
 * is recognised and dropped. The periodic poll goes through the same sign-in record and may re-arm
 * a key fetch that ended without a key, while the watch compares what the per-user state was built
 * under with what holds now. Most functions take records without locking them, so the caller must
 * hold the lock; the poll pass locks both itself, sign-in before fetch.
 */
#include "account/account_rules.hpp"

#include <kavri/core/keychain.hpp>

#include <fmt/format.h>

#include <cstdio>

#include <kavri/core/strict_json.hpp>
#include <kavri/core/plan.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/signal/dial.hpp>
#include <kavri/signal/service_hosts.hpp>
#include <kavri/tag/client.hpp>

#include "i18n/i18n.hpp"
#include "format/error_words.hpp"
#include "format/format.hpp"

namespace kavri::gui {

std::optional<std::uint64_t> begin_account_task(SignInState& s) {
  // The test and the marking below must happen under one hold of the caller's lock, or two clicks
  // could both start a task.
  if (s.in_flight) return std::nullopt;
  s.in_flight = true;
  s.error.reset();
  s.notice.reset();
  return s.generation;
}

const char* two_factor_note_key(const std::optional<std::string>& status) {
  if (status && *status == "success") return "settings.twofa_done";
  if (status && *status == "cancelled") return "settings.twofa_cancelled";
  return "settings.twofa_unknown";
}

bool apply_account_outcome(SignInState& s, std::uint64_t captured, const AccountTaskOutcome& o) {
  // Cleared before the generation test because a sign-out leaves the flag set; otherwise a stale
  // outcome would block every later begin_account_task.
  s.in_flight = false;
  // A task that captured 4 and meets 5 after a sign-out stops here, with the account fields and
  // the error untouched.
  if (s.generation != captured) return false;
  if (o.result) {
    s.account_line = o.result->line;
    s.account_id = o.result->subject;
    s.picture = o.result->picture;
    s.plan = o.result->plan;
    s.error.reset();
    if (o.two_factor) s.notice = tr(two_factor_note_key(o.action_status));
  } else {
    // Only the error is set, so a failed two-factor set-up leaves the account that was already
    // signed in on display.
    s.error = o.result.error().message;
  }
  return true;
}

void clear_signed_in(SignInState& s) {
  s.account_line.reset();
  s.account_id.reset();
  s.picture.reset();
  s.plan.reset();
  s.error.reset();
  s.notice.reset();
  // This step makes a running task's captured number stale. It also rejects a poll result whose
  // keychain read began before the sign-out.
  ++s.generation;
}

std::optional<PlanLine> plan_line(const std::optional<std::pair<std::string, std::uint64_t>>& server_limit,
                                  const std::optional<std::string>& stored_plan) {
  // The server's limit wins even when a stored plan exists; its name is passed through without
  // lower-casing.
  if (server_limit) {
    std::string limit = server_limit->second != 0 ? format_bytes(static_cast<std::int64_t>(server_limit->second))
                                                  : tr("plan.unlimited");
    return PlanLine{server_limit->first, std::move(limit)};
  }
  if (!stored_plan) return std::nullopt;
  const int tier = core::plan_tier(*stored_plan);
  // Tier 0 or below covers a stored name that counts as no paid plan, so it is shown as the free
  // plan.
  if (tier <= 0) return PlanLine{"free", "500 MB"};
  const auto names = core::paid_plan_names();
  // Paid tiers count from 1 and the names from 0: tier 2 reads names[1].
  std::string name = names[static_cast<std::size_t>(tier - 1)];
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return PlanLine{std::move(name), tr("plan.unlimited")};
}

// An absent value and an empty one differ: absent gives the built-in names, while an empty string
// yields one empty part and so an error.
Result<std::array<std::string, 3>> paid_plans_from(std::optional<std::string_view> value) {
  std::array<std::string, 3> out;
  if (!value) {
    for (std::size_t i = 0; i < 3; ++i) out[i] = std::string(kBuiltInPaidPlans[i]);
    return out;
  }
  std::size_t n = 0;
  std::string_view rest = *value;
  // Each round takes the text up to the next comma. "Plus, PRO,team" gives "plus", "pro" and
  // "team"; without a comma, substr(0, npos) takes all that is left.
  while (true) {
    const auto comma = rest.find(',');
    std::string_view part = runtime::trim(rest.substr(0, comma));
    // Must come before the store below: a fourth part would otherwise be written past the end of
    // the three-element array.
    if (n == 3) return fail("three plan names separated by commas are expected, not \"{}\"", *value);
    if (part.empty() || part.find_first_of(" \t\r\n\v\f") != std::string_view::npos)
      return fail("\"{}\" is not a plan name", part);
    std::string name(part);
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out[n++] = std::move(name);
    // Leaving only after the part was stored means a trailing comma still brings one more round,
    // whose empty part is refused.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached with too few names: "plus,pro" ends the loop with n at 2.
  if (n != 3) return fail("three plan names separated by commas are expected, not \"{}\"", *value);
  return out;
}

void install_paid_plan_names() {
  auto value = runtime::knob(runtime::Knob::paid_plans);
  // The value is trimmed as a whole first, and an unset knob is passed on as nullopt to select the
  // built-in names.
  auto names = paid_plans_from(value ? std::optional<std::string_view>(runtime::trim(*value)) : std::nullopt);
  if (!names) {
    runtime::log_raw(runtime::LogLevel::warn,
                     fmt::format("kavri: KAVRI_PAID_PLANS: {}; using the built-in plan names", names.error().message));
    // This second call cannot fail, since without a value no parsing takes place; the dereference
    // below relies on that.
    names = paid_plans_from(std::nullopt);
  }
  core::set_paid_plan_names(std::move(*names));
}

bool PollSchedule::take(TimePoint now) {
  if (now < next_) return false;
  // Advances from the due time and not from `now`, so the ticks keep their grid. With a start at 0
  // s and a pass lasting until 50 s, the ticks of 15, 30 and 45 are taken at once and the next is
  // due at 60.
  next_ += period_;
  return true;
}

bool rearm_fetch(ProfileKeyFetch& f, bool sealed) {
  // NotStarted, Running and Done are left alone: a running fetch must not be started twice, and a
  // finished one has its key.
  if (std::holds_alternative<ProfileKeyFetch::Failed>(f.state) ||
      (std::holds_alternative<ProfileKeyFetch::Unavailable>(f.state) && sealed)) {
    f.state = ProfileKeyFetch::NotStarted{};
    return true;
  }
  return false;
}

KeychainNote keychain_note_of(std::string_view failure_text) {
  switch (core::keychain_trouble_of(failure_text)) {
    case core::KeychainTrouble::Locked: return KeychainNote::Locked;
    case core::KeychainTrouble::NoAnswer: return KeychainNote::NoAnswer;
    default: return KeychainNote::None;
  }
}

const char* sign_in_failure_key(std::string_view error) {
  // The keychain is asked about first; only a text that names no keychain trouble is tested for an
  // unreachable service.
  switch (core::keychain_trouble_of(error)) {
    case core::KeychainTrouble::Locked: return "settings.sign_in_failed_locked";
    case core::KeychainTrouble::NoAnswer: return "settings.sign_in_failed_no_answer";
    case core::KeychainTrouble::Unavailable:
      // The Secret Service refuses to write into a locked collection when its unlock prompt
      // was dismissed or could not be shown.
      if (error.find("locked collection") != std::string_view::npos) return "settings.sign_in_failed_locked";
      return "settings.sign_in_failed_no_keychain";
    case core::KeychainTrouble::None: break;
  }
  if (service_error_words_key(error) == "error.service_unreachable") return "settings.sign_in_failed_unreachable";
  return "settings.sign_in_failed";
}

SignInLine sign_in_line(const SignInState& s) {
  // An account on display hides both the running and the failed state, so a two-factor set-up of a
  // signed-in user shows no line here.
  if (s.account_line) return {};
  if (s.in_flight) return {SignInLine::Running, {}};
  if (s.error) return {SignInLine::Failed, *s.error};
  return {};
}

PollPassResult account_poll_pass(Guarded<SignInState>& sign_in, Guarded<ProfileKeyFetch>& fetch,
                                 const PollOutcome& outcome, const std::function<bool()>& sealed,
                                 std::optional<std::uint64_t> read_generation) {
  PollPassResult out;
  // Held to the end of the pass, also while `sealed` runs, so the callback must not take the
  // sign-in lock itself.
  std::unique_lock lk(sign_in.m);
  SignInState& s = sign_in.value;
  // What the keychain said is named in the window; a keychain failure never signs out.
  const KeychainNote note =
      std::holds_alternative<std::string>(outcome) ? keychain_note_of(std::get<std::string>(outcome)) : KeychainNote::None;
  // Any outcome other than an error text gives None, so the note disappears on the first pass the
  // keychain answers.
  if (note != s.keychain) {
    s.keychain = note;
    out.repaint = true;
  }
  // Returns after the note is updated but before the account is touched, which is what keeps a
  // failing keychain from signing the user out.
  if (std::holds_alternative<std::string>(outcome)) return out;
  const auto* acc = std::get_if<PolledAccount>(&outcome);
  // The running task will set the account itself through apply_account_outcome.
  if (s.in_flight) return out;
  if (s.signing_out || (read_generation && *read_generation != s.generation)) return out;
  // Nothing stored becomes nullopt, so the comparison below covers sign-in, sign-out and a change
  // of account alike.
  std::optional<std::string> id = acc ? std::optional<std::string>(acc->subject) : std::nullopt;
  if (id != s.account_id) {
    s.account_id = id;
    if (acc) {
      // The e-mail is added in angle brackets only when it says more than the user name; if both
      // are equal the name stands alone.
      if (acc->email && !acc->email->empty() && *acc->email != acc->username)
        s.account_line = fmt::format("{} <{}>", acc->username, *acc->email);
      else
        s.account_line = acc->username;
      s.picture = acc->picture;
      s.plan = acc->plan;
    } else {
      s.account_line.reset();
      s.picture.reset();
      s.plan.reset();
    }
    out.repaint = true;
    return out;
  }
  // Signed out before and still signed out: there is no fetch to re-arm.
  if (!acc) return out;
  // Unchanged and signed in: re-arm a fetch that ended without the key (sign-in state still
  // held, then the fetch state: the order every holder of both keeps).
  const bool is_sealed = sealed ? sealed() : false;
  out.rearm_checked = true;
  std::lock_guard fk(fetch.m);
  if (rearm_fetch(fetch.value, is_sealed)) out.repaint = true;
  return out;
}

WatchDecision account_watch(const std::optional<std::string>& built_for, const std::optional<std::uint32_t>& built_gen,
                            const WatchInputs& now) {
  WatchDecision d;
  // Tested before the key generation, because a new account needs the fetch state reset even if
  // the generation number happens to be equal.
  if (now.signed_in_id != built_for) {
    d.reload = true;
    d.account_changed = true;
    // After the reload the state is built for the new id and the key now in force.
    d.fetch_check = now.signed_in_id.has_value() && !now.key_gen.has_value();
    return d;
  }
  if (now.key_gen != built_gen) {
    d.reload = true;
    d.fetch_check = now.signed_in_id.has_value() && !now.key_gen.has_value();
    return d;
  }
  // Nothing changed, yet the check is asked for on each call while an account has no key; that is
  // how a re-armed fetch gets started.
  d.fetch_check = !built_gen.has_value() && built_for.has_value();
  return d;
}

FetchAction fetch_check(const ProfileKeyFetch& f) {
  if (std::holds_alternative<ProfileKeyFetch::NotStarted>(f.state)) return FetchAction::Start;
  if (std::holds_alternative<ProfileKeyFetch::Unavailable>(f.state) ||
      std::holds_alternative<ProfileKeyFetch::Failed>(f.state))
    return FetchAction::MaybeNotice;
  return FetchAction::Nothing;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> decode_hex(std::string_view s) {
  // All digits are checked before any is decoded, so the loop below never computes with -1. "a3"
  // becomes 10 * 16 + 3 = 163.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (hex_value(s[i]) < 0) return fail("invalid character {:?} at position {}", s[i], i);
  }
  if (s.size() % 2 != 0) return fail("odd number of digits");
  std::string out(s.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(hex_value(s[2 * i]) * 16 + hex_value(s[2 * i + 1]));
  return out;
}

}  // namespace

Result<ProfileKeyReply> parse_profile_key_reply(std::string_view body) {
  auto parsed = core::parse_strict_json(body);
  if (!parsed) return fail("bad response: {}", parsed.error().message);
  std::string key_hex;
  std::uint64_t gen = 0;
  if (parsed->is_array()) {
    if (parsed->size() != 2) return fail("bad response: expected an array of 2 elements");
    if (!(*parsed)[0].is_string()) return fail("bad response: invalid type for element 0: expected a string");
    key_hex = (*parsed)[0].get<std::string>();
    auto g = core::as_u64((*parsed)[1], "element 1");
    if (!g) return fail("bad response: {}", g.error().message);
    gen = *g;
  } else if (parsed->is_object()) {
    auto k = core::req_string(*parsed, "key");
    if (!k) return fail("bad response: {}", k.error().message);
    auto g = core::req_u64(*parsed, "gen");
    if (!g) return fail("bad response: {}", g.error().message);
    key_hex = std::move(*k);
    gen = *g;
  } else {
    return fail("bad response: expected an object with `key` and `gen`");
  }
  // Checked while the value still has 64 bits; the cast below would silently turn 4294967296 into
  // 0.
  if (gen > 0xFFFFFFFFull) return fail("bad response: `gen` out of range");
  auto bytes = decode_hex(key_hex);
  if (!bytes) return fail("bad profile key encoding: {}", bytes.error().message);
  // 64 hex digits make the 32 bytes that exactly fill r.key, so the copy below cannot overrun it.
  if (bytes->size() != 32) return fail("bad profile key length ({})", bytes->size());
  ProfileKeyReply r;
  std::copy(bytes->begin(), bytes->end(), r.key.begin());
  std::fill(bytes->begin(), bytes->end(), '\0');
  r.gen = static_cast<std::uint32_t>(gen);
  return r;
}

bool key_service_url_allowed(std::string_view signal_url) {
  auto u = signal::parse_signal_url(signal_url);
  if (!u) return false;
  std::string scheme = u->scheme;
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme == "wss" || scheme == "https") {
    // https is looked up as wss, so the host rule sees one scheme for both; the copy leaves the
    // parsed URL as it was.
    signal::SignalUrl as_wss = *u;
    as_wss.scheme = "wss";
    return signal::is_trusted_signal_host(as_wss);
  }
  if (scheme == "ws" || scheme == "http") {
    std::string h = u->host;
    for (char& c : h)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A bracketed IPv6 host loses its brackets before the loopback test.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return signal::is_loopback_host(h);
  }
  return false;
}

FetchUrlChoice choose_fetch_url(const std::optional<std::string>& marker_signal,
                                const std::optional<std::string>& meta_signal) {
  FetchUrlChoice c;
  // The order is the preference: an allowed marker ends the search and the meta file's hint is not
  // examined. A refused marker is recorded and the second hint gets its turn.
  for (const auto* hint : {&marker_signal, &meta_signal}) {
    if (!*hint) continue;
    if (key_service_url_allowed(**hint)) {
      c.url = **hint;
      return c;
    }
    c.refused.push_back(**hint);
  }
  c.url = signal::kDefaultSignalUrl;
  return c;
}

}  // namespace kavri::gui
