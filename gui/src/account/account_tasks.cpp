/*
 * Runs the account work behind the window: sign-in, sign-out, the periodic keychain poll, fetching
 * the profile key and sealing the profile with it, and resetting a locked profile. Slow steps run
 * as coroutines or blocking jobs, which write their results into shared records under a short lock
 * and then ask for a repaint. The watch step reads those records, rebuilds the per-user state when
 * account or key changed, and starts a fetch if a key is missing. Results are matched against a
 * generation number, so work overtaken by a sign-out or a newer reload is discarded.
 */
#include "account/account_tasks.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <kavri/auth/session.hpp>
#include <kavri/auth/signin.hpp>
#include <kavri/core/identity.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/signal/state.hpp>
#include <kavri/tag/client.hpp>
#include <kavri/tag/tasks.hpp>

#include "cloud_tab/cloud_transfers.hpp"
#include "i18n/i18n.hpp"
#include "settings/settings_cycle.hpp"
#include "speedtest/speedtest_page.hpp"
#include "shell/notices.hpp"
#include "settings/settings_apply.hpp"
#include "settings/settings_snapshot.hpp"

namespace kavri::gui {

namespace {

// Guards g_test_ops, which tasks may read on runtime threads while a test replaces it.
std::mutex g_ops_mutex;
std::optional<AccountOps> g_test_ops;
std::atomic<bool> g_poll_enabled{true};

AccountTaskOutcome::Account account_of(const auth::SignedInAccount& a) {
  return {auth::account_display_name(a), a.subject, a.picture, a.plan};
}

void report(std::string_view prefix, std::string_view message) {
  runtime::log_raw(runtime::LogLevel::warn, fmt::format("kavri: {}{}", prefix, message));
}

// The shared state and the repaint handle are taken by value, so they live in the coroutine frame
// for as long as the task is suspended.
runtime::Task<void> account_task(SharedSignIn state, window::RepaintHandle repaint, std::uint64_t generation,
                                 bool two_factor) {
  AccountOps ops = system_account_ops();
  // The initial failure is a placeholder, since the outcome needs some result; both branches below
  // replace it.
  AccountTaskOutcome o{fail("sign-in did not run"), two_factor, std::nullopt};
  // Only the two-factor branch fills action_status, from which apply_account_outcome picks the
  // note.
  if (two_factor) {
    auto r = co_await ops.configure_totp();
    if (r) {
      o.result = std::move(r->first);
      o.action_status = std::move(r->second);
    } else {
      o.result = std::unexpected(std::move(r.error()));
    }
  } else {
    o.result = co_await ops.login();
  }
  // The token is set before the generation is tested, so it may belong to a sign-in that is
  // already void; the clean-up further down takes it back.
  if (o.result) {
    // A token that cannot be refreshed now leaves the sign-in standing.
    if (auto t = co_await ops.fresh_token()) ops.set_signal_token(std::move(*t));
  }
  if (!o.result) report(two_factor ? "two-factor set-up failed: " : "sign-in failed: ", o.result.error().message);
  bool current = false;
  {
    // Taken after the last co_await: the lock is never held across a suspension, where the
    // coroutine could resume on another thread.
    std::lock_guard lk(state->m);
    current = apply_account_outcome(state->value, generation, o);
  }
  // This also runs after a failed attempt if the generation moved, since the test does not look at
  // the result.
  if (!current) {
    // Signed out while the browser step ran: nothing of this sign-in may stay behind.
    ops.sign_out();
    ops.set_signal_token(std::nullopt);
  }
  repaint.request_repaint();
}

}  // namespace

void AccountHost::start_task(bool two_factor) {
  std::optional<std::uint64_t> gen;
  {
    std::lock_guard lk(shared.sign_in->m);
    gen = begin_account_task(shared.sign_in->value);
  }
  // Another task is in flight, and it will clear the flag and repaint when it ends.
  if (!gen) return;
  runtime::spawn(work.runtime, account_task(shared.sign_in, work.repaint, *gen, two_factor));
  // Shows the running state now; the task's own repaint comes only at its end.
  work.repaint.request_repaint();
}

AccountOps system_account_ops() {
  {
    // Test operations replace the whole set, not single functions. They are returned as a copy, so
    // a task keeps the ones it began with even if they are replaced later.
    std::lock_guard lk(g_ops_mutex);
    if (g_test_ops) return *g_test_ops;
  }
  AccountOps ops;
  ops.login = []() -> runtime::Task<Result<AccountTaskOutcome::Account>> {
    auto r = co_await auth::login(false);
    // The error is passed on unchanged, so its text reaches the log and sign_in_failure_key.
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return account_of(*r);
  };
  ops.configure_totp =
      []() -> runtime::Task<Result<std::pair<AccountTaskOutcome::Account, std::optional<std::string>>>> {
    std::optional<std::string> action("CONFIGURE_TOTP");
    auto r = co_await auth::interactive_login(std::move(action), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::make_pair(account_of(r->account), r->kc_action_status);
  };
  ops.fresh_token = []() -> runtime::Task<Result<std::string>> { co_return co_await auth::fresh_access_token(); };
  ops.sign_out = [] { (void)auth::sign_out(); };
  ops.set_signal_token = [](std::optional<std::string> t) { signal::set_signal_token(std::move(t)); };
  return ops;
}

void set_account_ops_for_tests(std::optional<AccountOps> ops) {
  std::lock_guard lk(g_ops_mutex);
  // Passing nullopt brings the system operations back for tasks that start afterwards.
  g_test_ops = std::move(ops);
}

runtime::Task<void> sign_in_task(SharedSignIn state, window::RepaintHandle repaint, std::uint64_t generation) {
  // Not a coroutine itself: it hands on the task that account_task creates, with the flag for
  // plain sign-in.
  return account_task(std::move(state), std::move(repaint), generation, false);
}

runtime::Task<void> two_factor_task(SharedSignIn state, window::RepaintHandle repaint, std::uint64_t generation) {
  return account_task(std::move(state), std::move(repaint), generation, true);
}

void AccountHost::start_sign_in() { start_task(false); }
void AccountHost::start_two_factor() { start_task(true); }

void AccountHost::sign_out() {
  AccountOps ops = system_account_ops();
  // The token, the server's plan data and the identity seed are dropped at once, without waiting
  // for the keychain.
  ops.set_signal_token(std::nullopt);
  signal::clear_plan_limit();
  signal::clear_server_state();
  core::set_identity_seed(std::nullopt);
  {
    // Clearing the account and setting signing_out share one lock, so the poll cannot see the
    // account gone while the flag is still down and put it back from the keychain.
    std::lock_guard lk(shared.sign_in->m);
    clear_signed_in(shared.sign_in->value);
    shared.sign_in->value.signing_out = true;
  }
  // The keychain delete may wait for the keychain's deadline: off the GUI thread. Until it has
  // ended the account poll sets no account (a read before it would still find the sign-in).
  work.work.run([sign_out = std::move(ops.sign_out), state = shared.sign_in] {
    sign_out();
    // Taken only after the delete has returned; lowering the flag earlier would let the poll read
    // the old sign-in again.
    std::lock_guard lk(state->m);
    state->value.signing_out = false;
  });
}

runtime::Task<void> restore_account_task(SharedSignIn state) {
  AccountOps ops = system_account_ops();
  auto token = co_await ops.fresh_token();
  // Without a token the task ends quietly; the account itself is left to the poll.
  if (!token) co_return;
  ops.set_signal_token(std::move(*token));
  auto job = [] { return auth::load_stored_session(); };
  auto stored = co_await runtime::spawn_blocking(std::move(job));
  if (!stored || !*stored) co_return;
  auto account = auth::account_from_stored(**stored);
  std::lock_guard lk(state->m);
  // Only the plan is written here; the id, line and picture come from account_poll_pass.
  state->value.plan = account.plan;
}

runtime::Task<std::optional<std::string>> account_token_provider() {
  AccountOps ops = system_account_ops();
  auto token = co_await ops.fresh_token();
  // The reason is dropped: callers see only that there is no token.
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

// ---- Account poll ----

PollDeps system_poll_deps() {
  PollDeps d;
  d.restore = []() -> PollOutcome {
    auto r = auth::restore_session();
    // The outer test is a keychain failure, the inner one an empty keychain. Keeping them apart
    // matters, because account_poll_pass signs out on the second but not on the first.
    if (!r) return r.error().message;
    if (!*r) return std::monostate{};
    const auto& a = **r;
    return PolledAccount{a.subject, a.username, a.email, a.picture, a.plan};
  };
  d.sealed = [] { return core::profile_is_sealed(); };
  return d;
}

void set_account_poll_enabled(bool on) { g_poll_enabled.store(on); }
bool account_poll_enabled() { return g_poll_enabled.load(); }

runtime::Task<void> account_poll_task(SharedSignIn sign_in, SharedKeyFetch fetch, window::RepaintHandle repaint,
                                      PollDeps deps) {
  // The first tick is due at the start time, so the first pass runs without waiting 15 seconds.
  PollSchedule schedule(deps.clock->now());
  for (;;) {
    while (!schedule.take(deps.clock->now())) co_await deps.clock->sleep_until(schedule.next());
    // The generation the read starts under; none while a sign-out deletes the stored sign-in.
    std::optional<std::uint64_t> read_generation;
    {
      // Released before the blocking read, so the window can use the record while the keychain is
      // slow.
      std::lock_guard lk(sign_in->m);
      if (!sign_in->value.signing_out) read_generation = sign_in->value.generation;
    }
    PollOutcome outcome;
    try {
      // A fresh copy for each pass, because the job is moved away and deps.restore is needed
      // again.
      auto job = deps.restore;
      outcome = co_await runtime::spawn_blocking(std::move(job));
    } catch (...) {
      continue;  // the blocking job failed: this pass changes nothing
    }
    if (!read_generation) continue;  // read while the stored sign-in was being deleted
    // The generation is compared once more inside the pass: if the read began under 3 and a
    // sign-out made it 4, the account found is ignored.
    auto r = account_poll_pass(*sign_in, *fetch, outcome, deps.sealed, read_generation);
    if (r.repaint) repaint.request_repaint();
  }
}

// ---- Profile-key fetch ----

runtime::Task<void> profile_key_task(std::string signal_url, SharedKeyFetch fetch, window::RepaintHandle repaint) {
  // Captures by reference, which holds because it is called only from this coroutine, whose frame
  // keeps `fetch` alive. It does not repaint, so each caller does.
  auto store = [&](ProfileKeyFetch::Failed f) {
    std::lock_guard lk(fetch->m);
    fetch->value.state = std::move(f);
  };
  // 1. The marker's URL, when it passes the host rule, else the one chosen by the frame.
  std::string base = signal_url;
  // The marker is read again here although start_fetch has looked at it, so one written in between
  // still takes precedence.
  if (auto marker = core::read_seal_signal()) {
    if (key_service_url_allowed(*marker))
      base = *marker;
    else
      report("profile key: ", fmt::format("ignoring the untrusted key service address {}", *marker));
  }
  // 2. The account.
  auto account = core::current_user_id();
  if (!account) {
    // Nothing is sent. Stored as "ended without a key" rather than "not started", so a frame
    // that still shows an account cannot start the fetch again at once, frame after frame.
    {
      std::lock_guard lk(fetch->m);
      fetch->value.state = ProfileKeyFetch::Unavailable{};
    }
    repaint.request_repaint();
    co_return;
  }
  // Tests the address finally chosen, including a signal_url passed in by the caller, before any
  // request is made.
  if (!key_service_url_allowed(base)) {
    store({fmt::format("refusing to send the sign-in token to {}: the key service must be reached over wss or "
                       "https on a trusted host",
                       base)});
    repaint.request_repaint();
    co_return;
  }
  // 3. GET {tag base}/profile-key with the account's bearer token.
  auto client = tag::tag_client_new(base);
  // Named, not temporaries inside the co_await: g++ 12 destroys those twice.
  tag::TagCall call{"GET", "/profile-key", std::nullopt};
  auto reply = co_await tag::tag_request(client, std::move(call));
  if (!reply) {
    const auto& e = reply.error();
    // Kept apart from Failed because rearm_fetch treats them differently: Unavailable is tried
    // again only while the profile is sealed, Failed on any poll pass with an unchanged account.
    if (e.kind == tag::TagError::Kind::Unsupported) {
      std::lock_guard lk(fetch->m);
      fetch->value.state = ProfileKeyFetch::Unavailable{};
    } else if (e.kind == tag::TagError::Kind::NotSignedIn) {
      store({"not signed in (or the token could not be refreshed)"});
    } else {
      store({tag::tag_error_text(e)});
    }
    repaint.request_repaint();
    co_return;
  }
  // A reply that does not parse ends as Failed, with the parser's text as the reason.
  auto parsed = parse_profile_key_reply(reply->body);
  if (!parsed) {
    store({parsed.error().message});
    repaint.request_repaint();
    co_return;
  }
  // Takes its own copy of the key, so the parsed one can be wiped on the next line.
  SealInputs in{*account, base, parsed->key, parsed->gen};
  core::wipe_key32(parsed->key);
  // Read before `in` is moved into the job, since Done needs the number afterwards.
  const std::uint32_t gen = in.gen;
  Result<void> sealed;
  try {
    auto job = [in = std::move(in)]() mutable {
      auto r = seal_profile_task(in);
      core::wipe_key32(in.key);
      return r;
    };
    sealed = co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    sealed = fail("seal task: {}", e.what());
  }
  {
    std::lock_guard lk(fetch->m);
    if (sealed)
      fetch->value.state = ProfileKeyFetch::Done{gen};
    else
      fetch->value.state = ProfileKeyFetch::Failed{sealed.error().message};
  }
  repaint.request_repaint();
}

// ---- Frame ----

namespace {

// A missing folder, an unreadable file, bad JSON and a missing or non-string member all give
// nullopt, so choose_fetch_url simply goes on to its default.
std::optional<std::string> meta_signal() {
  auto dir = core::user_state_dir();
  if (!dir) return std::nullopt;
  std::FILE* f = std::fopen((*dir / "profile.meta.json").c_str(), "rb");
  if (!f) return std::nullopt;
  std::string text;
  // The file is read in blocks of 4096 bytes, and the text stops growing once it reaches 1 MiB.
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
  std::fclose(f);
  // With exceptions switched off, bad JSON comes back as a discarded value, tested on the next
  // line.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("signal");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint32_t> active_key_gen() {
  auto k = core::active_profile_key();  // the copy wipes itself
  if (!k) return std::nullopt;
  return k->gen;
}

}  // namespace

void AccountHost::start_fetch() {
  {
    // Testing for Running and setting it under one lock lets only one of two callers spawn the
    // task.
    std::lock_guard lk(shared.profile_key_fetch->m);
    if (std::holds_alternative<ProfileKeyFetch::Running>(shared.profile_key_fetch->value.state)) return;
    shared.profile_key_fetch->value.state = ProfileKeyFetch::Running{};
  }
  // Done after the lock is released, because both hints are read from storage.
  auto choice = choose_fetch_url(core::read_seal_signal(), meta_signal());
  for (const auto& r : choice.refused)
    report("profile key: ", fmt::format("ignoring the untrusted key service address {}", r));
  runtime::spawn(work.runtime, profile_key_task(choice.url, shared.profile_key_fetch, work.repaint));
}

void sweep_profile_leftovers(OffThread& work) {
  // Runs off the calling thread, as it goes through files on disk.
  work.run([] {
    for (const auto& p : core::remove_profile_leftovers())
      runtime::log("settings", "removed {}, left behind by an interrupted write", p.string());
  });
}

void AccountHost::reload_settings() {
  SettingsReloadStart start = start_settings_reload(settings, book, writes);
  profile.sealed.reset();  // known again when the read has looked
  work.work.run(std::move(start.job), [this, generation = start.generation](SettingsRead read) {
    // If reloads 7 and 8 are both started, the result of 7 is dropped here, even when it arrives
    // last.
    if (generation != book.load_generation) return;  // a later reload is under way
    if (!read.loaded) {
      // The account or the key changed while the file was read: read again for the one now.
      reload_settings();
      return;
    }
    auto finish = finish_settings_reload(settings, book, generation, std::move(*read.loaded), read.locked);
    // Not applied: the account changed since the read ended; the frame reloads for the new one.
    if (!finish.applied) return;
    // Set only once the settings were applied. Until then `sealed` stays empty, which the reset
    // offer and the locked notice both treat as not sealed.
    profile.sealed = read.sealed;
    profile.locked = read.locked;
    if (finish.notice) append_notices_capped(messages.notices, {*finish.notice});
    // The storage page takes the storage settings just read.
    storage.apply_settings();
  });
}

void AccountHost::watch_step() {
  WatchInputs now;
  {
    // The records are locked one after the other, never nested, so this step cannot clash with the
    // poll's order of sign-in before fetch.
    std::lock_guard lk(shared.sign_in->m);
    now.signed_in_id = shared.sign_in->value.account_id;
  }
  now.key_gen = active_key_gen();
  auto d = account_watch(profile.last_account_id, book.key_gen, now);
  if (d.reload) {
    reload_user_state(now.signed_in_id);
    if (d.account_changed) {
      {
        std::lock_guard lk(shared.profile_key_fetch->m);
        // A result fetched for the previous account must not count for the new one; NotStarted
        // lets the check below start a fetch in this same step.
        shared.profile_key_fetch->value.state = ProfileKeyFetch::NotStarted{};
      }
      profile.locked_notice_shown = false;
    } else if (book.key_gen) {
      // The account stayed and a key is in force, so the notice may appear again if the profile is
      // locked later.
      profile.locked_notice_shown = false;
    }
  }
  if (!d.fetch_check) return;
  FetchAction a = FetchAction::Nothing;
  {
    std::lock_guard lk(shared.profile_key_fetch->m);
    // Only the decision is made under the lock; start_fetch takes the same lock itself.
    a = fetch_check(shared.profile_key_fetch->value);
  }
  if (a == FetchAction::Start) {
    start_fetch();
  } else if (a == FetchAction::MaybeNotice && !profile.locked_notice_shown && profile.sealed.value_or(false)) {
    // The flag limits the notice to one, although this step would reach the same decision again
    // while the profile stays locked.
    profile.locked_notice_shown = true;
    append_notices_capped(messages.notices, {tr("account.profile_locked")});
  }
}

// ---- Receive by tag ----

bool tag_choice_offered(const TagPageState& t) {
  return !t.own_tag && t.tag_account_id && t.profile_loaded && !t.tag_service_unavailable;
}

void AccountHost::set_receive_by_tag(bool on) {
  TagPageState& t = tag;
  settings.tag_enabled = on;
  t.enabled_on_server = on;
  // Without a tag of one's own there is nothing to tell the service, so only the local choice
  // changes.
  if (!t.own_tag) return;
  // Switching off while the inbox task runs raises the tag generation and drops the offers already
  // shown, along with their unseen count.
  if (!on && t.inbox_task) {
    bump_tag_generation(t);
    t.offer_cards.clear();
    t.incoming_offers.clear();
    t.unseen_offer_count = 0;
  }
  // The callback gets its own handle and not `this`, as it runs when the spawned task reports
  // back.
  window::RepaintHandle repaint = work.repaint;
  runtime::spawn(work.runtime, tag::tag_settings_task(tag_client_for(t, settings.signal),
                                                         tag_post(t, [repaint] { repaint.request_repaint(); }), on));
}

// ---- Profile reset ----

bool profile_reset_offered(const ProfileState& profile) {
  if (!core::current_user_id()) return false;
  if (active_key_gen()) return false;
  // False also while a reload has yet to find out whether the profile is sealed.
  return profile.sealed.value_or(false);
}

Result<void> remove_profile_files(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // The .sealed marker and profile.meta.json come last: a failure at an earlier file returns at
  // once and leaves both in place.
  static constexpr const char* kFiles[] = {"gui_settings.json", "s3_profiles.json", "tag_pins.json",
                                           "chat_prefs.json",   "cloud_uploads.json", "secrets.json.enc",
                                           ".sealed",           "profile.meta.json"};
  for (const char* name : kFiles) {
    const fs::path p = dir / name;
    std::error_code ec;
    fs::remove(p, ec);
    // A file that is already gone is no failure, so a reset that stopped halfway can be repeated.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("remove {}: {}", p.string(), ec.message());
  }
  for (const char* name : {"s3_multipart", "diagnostics"}) {
    const fs::path p = dir / name;
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("remove {}: {}", p.string(), ec.message());
  }
  std::error_code ec;
  // Clearing temporary files is best effort: a folder that cannot be listed skips the loop, and a
  // failed removal does not change the result.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto ends = [&](std::string_view suf) {
      // The name must be longer than the suffix: "secrets.json.enc.tmp" matches, a file called
      // just ".tmp" does not.
      return name.size() > suf.size() && name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
    };
    if (ends(".kvtmp") || ends(".tmp")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  return {};
}

void AccountHost::reset_locked_profile() {
  // The files go off the GUI thread; the state is rebuilt when that is done.
  work.work.run(
      []() -> std::optional<std::string> {
        static constexpr const char* kNotLocked = "the profile is not locked — nothing to reset";
        // Tested again inside the job, just before deleting, because a key may have arrived or the
        // user signed out since the reset was offered.
        if (!core::current_user_id() || active_key_gen() || !core::profile_is_sealed()) return kNotLocked;
        auto dir = core::user_state_dir();
        if (!dir) return dir.error().message;
        auto removed = remove_profile_files(*dir);
        if (!removed) return removed.error().message;
        return std::nullopt;
      },
      [this](std::optional<std::string> failure) {
        // On failure only the notice is added; the fetch state and the loaded user state stay as
        // they are.
        if (failure) {
          append_notices_capped(messages.notices, {std::move(*failure)});
          return;
        }
        {
          // Back to NotStarted so that watch_step can fetch a key for the emptied profile.
          std::lock_guard lk(shared.profile_key_fetch->m);
          shared.profile_key_fetch->value.state = ProfileKeyFetch::NotStarted{};
        }
        profile.locked_notice_shown = false;
        // The account is the same, so account_watch would see no change of id; the rebuild has to
        // be asked for here.
        reload_user_state(profile.last_account_id);
      });
}

}  // namespace kavri::gui
