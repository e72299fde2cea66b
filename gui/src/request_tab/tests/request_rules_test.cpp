// The request page's rules: gigabyte fields, paths, the mail link, the form's check and its
// bodies, and the page state driven through its results, automatic load and background check
// on a clock the test sets (tasks are counted, not run).
#include <gtest/gtest.h>

#include <kavri/cloud/portals.hpp>

#include "i18n/i18n.hpp"
#include "request_tab/request_rules.hpp"

namespace kavri::gui {
namespace {

using namespace std::chrono_literals;
namespace msg = cloud::request_msg;

// A gigabyte is 2^30 bytes: "1,5" gives 1.5 × 1073741824 = 1610612736, with comma or point
// accepted and outer spaces ignored. Blank is kept apart from invalid because a blank limit means
// the default, while zero, negative numbers and text after the number must stop the form. "1e30"
// is a readable number too large for 64 bits, so it is clamped to the maximum; "1e400" is beyond
// even a double and is refused.
TEST(GbField, ParseAndText) {
  const struct {
    const char* text;
    GbField want;
  } cases[] = {
      {"", GbBlank{}},          {"   ", GbBlank{}},         {"1", std::uint64_t{1073741824}},
      {"1,5", std::uint64_t{1610612736}}, {" 1.5 ", std::uint64_t{1610612736}}, {"0,5", std::uint64_t{536870912}},
      {"0", GbInvalid{}},       {"-1", GbInvalid{}},        {"abc", GbInvalid{}},
      {"inf", GbInvalid{}},     {"1e400", GbInvalid{}},     {"nan", GbInvalid{}},
      {"1.5 GB", GbInvalid{}},  {"1e30", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gb_field(c.text), c.want) << c.text;

  // The way back, used to fill a form from stored limits. Zero bytes become an empty field, so an
  // unset limit reads as blank. The text is rounded and drops trailing zeros: 1288490189 bytes is
  // just over 1.2 gigabytes and gives "1.2", while 4294967 is about 0.004 and gives "0".
  const struct {
    std::uint64_t bytes;
    const char* want;
  } texts[] = {{0, ""}, {1073741824, "1"}, {1610612736, "1.5"}, {2147483648, "2"}, {4294967, "0"}, {1288490189, "1.2"}};
  for (const auto& t : texts) EXPECT_EQ(gb_text(t.bytes), t.want) << t.bytes;
}

TEST(RequestTexts, PathsEncodingAndMailLink) {
  EXPECT_EQ(normalize_folder_path(" /A/B/ "), "A/B");
  EXPECT_EQ(normalize_folder_path(" "), "");
  EXPECT_EQ(normalize_folder_path("//"), "");
  // Encoding works on UTF-8 bytes, so é becomes two escapes. A space must be %20, since mail links
  // do not read "+" as a space, and a literal "+" is escaped as well.
  EXPECT_EQ(percent_encode("a b&c+d/é~-._\n"), "a%20b%26c%2Bd%2F%C3%A9~-._%0A");

  // The expected strings are the English translations, so the language is fixed before anything is
  // compared.
  resolve_ui_language("en");
  Portal p{.token = "t", .url = "https://x.invalid/p/t", .name = "Q&A"};
  EXPECT_EQ(request_mailto(p),
            "mailto:?subject=Please%20send%20me%20files%3A%20Q%26A&body=Upload%20here%3A%20https%3A%2F%2Fx.invalid%2Fp%2Ft");
  p.message = "   ";
  // A message of spaces adds nothing before the upload line: the body text starts right after
  // "&body=". If both searches failed, npos would be compared with npos + 1, which wraps to 0, so
  // the check cannot pass by accident.
  EXPECT_EQ(request_mailto(p).find("body=Upload"), request_mailto(p).find("&body=") + 1);
  p.message = " hi ";
  // A real message is trimmed and set off from the link by an empty line, the two %0A.
  EXPECT_NE(request_mailto(p).find("&body=hi%0A%0AUpload%20here"), std::string::npos);
  p.name = "";
  EXPECT_NE(request_mailto(p).find("subject=Please%20send%20me%20files%3A%20&"), std::string::npos);
}

TEST(PortalFormRules, ValidationInOrder) {
  resolve_ui_language("en");
  // Starts from a form that is valid once it has a name, applies one change and returns the
  // check's message, or nullopt when the form may be sent. A failure therefore comes from the
  // change alone.
  auto form = [](auto change) {
    PortalForm f = new_portal_form();
    f.name = "Team";
    change(f);
    return validate_portal_form(f);
  };
  EXPECT_EQ(form([](PortalForm&) {}), std::nullopt);
  EXPECT_EQ(form([](PortalForm& f) { f.name = "   "; }), "Give the portal a name.");
  EXPECT_EQ(form([](PortalForm& f) { f.name = std::string(101, 'a'); }), "Name: at most 100 characters");
  // 102 characters as typed but 100 after trimming: the limit applies to the trimmed name.
  EXPECT_EQ(form([](PortalForm& f) { f.name = " " + std::string(100, 'a') + " "; }), std::nullopt);
  // Characters, not bytes: 100 two-byte letters are allowed.
  EXPECT_EQ(form([](PortalForm& f) {
              // The helper has already put "Team" in the name; without clearing it the total would
              // be 104 characters and the check would fail.
              f.name.clear();
              for (int i = 0; i < 100; ++i) f.name += "é";
            }),
            std::nullopt);
  EXPECT_EQ(form([](PortalForm& f) { f.message = std::string(1000, 'm'); }), std::nullopt);
  EXPECT_EQ(form([](PortalForm& f) { f.message = std::string(1001, 'm'); }), "Message: at most 1000 characters");
  EXPECT_EQ(form([](PortalForm& f) { f.recipients = std::string(1001, 'r'); }), "Recipients: at most 1000 characters");
  const char* number = "Enter a number of gigabytes, or leave the field blank for the default.";
  EXPECT_EQ(form([](PortalForm& f) { f.max_package_gb = "0"; }), number);
  EXPECT_EQ(form([](PortalForm& f) { f.daily_cap_gb = "x"; }), number);
  // Blank passes where "0" fails, because parsing tells "use the default" from a bad number.
  EXPECT_EQ(form([](PortalForm& f) { f.daily_cap_gb = " "; }), std::nullopt);
  // The first failure wins.
  EXPECT_EQ(form([](PortalForm& f) {
              f.name = "";
              f.max_package_gb = "-1";
            }),
            "Give the portal a name.");
}

// The choices are positions in a list, and the edit list has "keep current" in front, so the same
// position means different things in the two tables: 1 is 7 days (7 × 86400 = 604800) when
// creating but "never" when editing. Positions past the end give no expiry.
TEST(PortalFormRules, ExpiryTables) {
  EXPECT_EQ(create_expiry_secs(0), std::nullopt);
  EXPECT_EQ(create_expiry_secs(1), 604800u);
  EXPECT_EQ(create_expiry_secs(2), 2592000u);
  EXPECT_EQ(create_expiry_secs(3), 7776000u);
  EXPECT_EQ(create_expiry_secs(4), std::nullopt);
  EXPECT_EQ(edit_expiry_secs(0), std::nullopt);
  // Zero and nullopt differ here: zero is sent and removes the stored expiry, nullopt leaves the
  // field out of the patch so the expiry stays as it is.
  EXPECT_EQ(edit_expiry_secs(1), 0u);
  EXPECT_EQ(edit_expiry_secs(2), 604800u);
  EXPECT_EQ(edit_expiry_secs(4), 7776000u);
  EXPECT_EQ(edit_expiry_secs(5), std::nullopt);
  // A position outside the list gets the label of the last create choice instead of reading past
  // the end.
  EXPECT_STREQ(expiry_choice_key(9, false), "request.expiry_90d");
  EXPECT_STREQ(expiry_choice_key(0, true), "cloud.keep_current");
  EXPECT_EQ(expiry_choice_keys(true).size(), 5u);
}

TEST(PortalFormRules, CreateBodyAndPatchOfChanges) {
  PortalForm f = new_portal_form();
  f.name = " Team ";
  // Fields left at their defaults are absent from the body; the name is trimmed and requireEmail
  // is sent even when untouched.
  EXPECT_EQ(cloud::new_portal_body(portal_create_request(f)), R"({"name":"Team","requireEmail":true})");
  f.max_package_gb = "1,5";
  f.dest_path = "  ";
  f.expiry_choice = 2;
  f.recipients = " a@x ";
  // The destination of two spaces is left out like an empty one, and expiry choice 2 becomes 30 ×
  // 86400 = 2592000 seconds.
  EXPECT_EQ(cloud::new_portal_body(portal_create_request(f)),
            R"({"name":"Team","requireEmail":true,"maxPackageBytes":1610612736,"notifyEmails":"a@x","expiresSecs":2592000})");

  // The stored message keeps its outer spaces on purpose: the cases below show that comparison is
  // done on trimmed text, so typing "hi" over " hi " is no change.
  Portal stored{.token = "t", .url = "https://u", .name = "Team", .message = " hi ", .dest_path = "Requests/Team",
                .has_password = true, .max_package_bytes = 1610612736, .notify_emails = "a@x"};
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits the
    // form it is given.
    void (*change)(PortalForm&);
    const char* body;
  } cases[] = {
      {"nothing", [](PortalForm&) {}, "{}"},
      {"remove password", [](PortalForm& f) { f.remove_password = true; }, R"({"password":""})"},
      {"new password", [](PortalForm& f) { f.password = " pw "; }, R"({"password":"pw"})"},
      {"cleared limit", [](PortalForm& f) { f.max_package_gb = ""; }, R"({"maxPackageBytes":0})"},
      {"same limit typed differently", [](PortalForm& f) { f.max_package_gb = " 1.5 "; }, "{}"},
      {"blank destination", [](PortalForm& f) { f.dest_path = " "; }, "{}"},
      {"root destination", [](PortalForm& f) { f.dest_path = "/"; }, R"({"destPath":"/"})"},
      {"never expires", [](PortalForm& f) { f.expiry_choice = 1; }, R"({"expiresSecs":0})"},
      {"emptied message", [](PortalForm& f) { f.message = ""; }, R"({"message":""})"},
      {"message trimmed equal", [](PortalForm& f) { f.message = "hi"; }, "{}"},
      {"name", [](PortalForm& f) { f.name = "Team 2 "; }, R"({"name":"Team 2"})"},
      {"require e-mail", [](PortalForm& f) { f.require_email = false; }, R"({"requireEmail":false})"},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh form, so changes do not add up. The patch is built from the form
    // alone, which therefore has to carry the stored values it is compared with. A limit is
    // compared as bytes, so " 1.5 " equals the stored 1610612736.
    PortalForm e = portal_form_from(stored);
    c.change(e);
    EXPECT_EQ(cloud::portal_patch_body(portal_patch_from(e)), c.body) << c.what;
  }
  PortalForm e = portal_form_from(stored);
  // Filling the form turns stored bytes into text and an unset cap into a blank field, and starts
  // at "keep current"; an untouched form then yields an empty patch.
  EXPECT_EQ(e.max_package_gb, "1.5");
  EXPECT_EQ(e.daily_cap_gb, "");
  EXPECT_EQ(e.expiry_choice, 0u);
}

cloud::CloudStatus pro_status() {
  cloud::CloudStatus s;
  s.plan = "pro";
  return s;
}

cloud::Entry dir_entry(std::string name, bool dir) {
  cloud::Entry e;
  e.name = std::move(name);
  e.is_dir = dir;
  return e;
}

// The status is Complete even when no completion time is given; tests that need another status set
// it afterwards.
Package pkg(std::string id, std::int64_t created, std::optional<std::int64_t> completed) {
  Package p;
  p.id = std::move(id);
  p.portal_token = "t";
  p.status = PackageStatus::Complete;
  p.created_at = created;
  p.completed_at = completed;
  return p;
}

// Page state plus an environment whose spawn counts the task and lets it go. No task ever answers,
// so a test plays the service by posting the result itself. The spawn callback captures this, so a
// Harness must stay where it was built.
struct Harness {
  RequestTab tab;
  RequestEnv env;
  int spawned = 0;
  Harness() {
    tab.client_factory = [](std::string_view) { return cloud::CloudClient{}; };
    env.spawn = [this](runtime::Task<void>) { ++spawned; };
    // Time moves only when a test writes env.now. Starting well above zero leaves room to set the
    // clock back.
    env.now = RequestClock::time_point{} + 1000s;
  }
  // Queues a result as a finished task would; nothing changes until apply_request_results or a
  // background check drains the queue. The assertion fails if the page's receiving end is gone,
  // but returns from post only, not from the test.
  void post(RequestTabMsg m) { ASSERT_TRUE(tab.results_tx.try_send(std::move(m))); }
};

TEST(RequestState, AutoLoadOneFetchPerKindWithBackOff) {
  Harness h;
  // The package list is fetched only for its own tab, so this makes the third fetch beside the
  // account status and the portal list.
  h.tab.packages_tab = true;
  request_auto_load(h.tab, h.env, true);
  EXPECT_EQ(h.spawned, 3);
  for (int i = 0; i < 5; ++i) {
    h.env.now += 1s;
    request_auto_load(h.tab, h.env, true);
  }
  EXPECT_EQ(h.spawned, 3);  // all three still in flight
  // With fetches in flight the page asks for quick frames, so that replies are picked up soon
  // after they arrive.
  EXPECT_EQ(request_repaint_delay(h.tab, true), 120ms);

  h.post(msg::Status{pro_status()});
  h.post(msg::Portals{cloud::cloud_fail_other("503: down")});
  h.post(msg::Packages{cloud::PackagesSince{}});
  apply_request_results(h.tab);
  EXPECT_EQ(h.tab.error, "503: down");
  EXPECT_FALSE(h.tab.portals_busy);
  // After the failure the portal list waits 5 whole seconds from the last attempt.
  auto failed_at = *h.tab.last_attempt;
  h.env.now = failed_at + 4999ms;
  request_auto_load(h.tab, h.env, true);
  EXPECT_EQ(h.spawned, 3);
  h.env.now = failed_at + 5s;
  request_auto_load(h.tab, h.env, true);
  // One more, not three: the status and the packages arrived, so only the failed list is fetched
  // again.
  EXPECT_EQ(h.spawned, 4);
  EXPECT_TRUE(h.tab.portals_busy);

  // A rejected sign-in retries every 2 s and asks for a frame every 2 s.
  h.post(msg::Portals{cloud::cloud_fail(cloud::CloudError::not_signed_in("expired"))});
  apply_request_results(h.tab);
  // Clears any error shown, so the steps below depend on the rejected sign-in alone, which has the
  // shorter wait.
  h.tab.error.reset();
  EXPECT_TRUE(h.tab.signin_rejected);
  EXPECT_EQ(request_repaint_delay(h.tab, true), 2000ms);
  auto at = *h.tab.last_attempt;
  h.env.now = at + 1999ms;
  request_auto_load(h.tab, h.env, true);
  EXPECT_EQ(h.spawned, 4);
  h.env.now = at + 2s;
  request_auto_load(h.tab, h.env, true);
  EXPECT_EQ(h.spawned, 5);
  // A clock that reads earlier counts as no time passed.
  h.post(msg::Portals{cloud::cloud_fail(cloud::CloudError::not_signed_in("expired"))});
  apply_request_results(h.tab);
  // The last attempt was at at + 2 s, so this clock reads 12 s before it. Elapsed time counts as
  // zero and the wait goes on.
  h.env.now = at - 10s;
  request_auto_load(h.tab, h.env, true);
  EXPECT_EQ(h.spawned, 5);
  // Retry starts at once.
  RequestNav nav;
  // Retry ignores the waiting time even though the clock is still set back, and it clears the
  // rejection.
  carry_out_request_action(h.tab, h.env, {.kind = RequestAction::Kind::Retry}, nav);
  EXPECT_EQ(h.spawned, 7);  // the portal list and, on the packages tab, the packages
  EXPECT_FALSE(h.tab.signin_rejected);
  // Signed out: nothing starts.
  Harness out;
  request_auto_load(out.tab, out.env, false);
  EXPECT_EQ(out.spawned, 0);
}

TEST(RequestState, WatermarkNotifiedIdsAndOrder) {
  resolve_ui_language("en");
  Harness h;
  // The watermark becomes the latest created or completed time in the first load: the maximum of
  // 100, 150 and 200. The cursor for the next poll is the reply's own now, 300. Nothing in a first
  // load is announced.
  h.post(msg::Packages{cloud::PackagesSince{{pkg("a", 100, 150), pkg("b", 200, std::nullopt)}, 300}});
  apply_request_results(h.tab);
  EXPECT_EQ(h.tab.watermark, 200);
  EXPECT_EQ(h.tab.since, 300);
  ASSERT_EQ(h.tab.packages.size(), 2u);
  // The sort key is the completion time, or the creation time while there is none: b counts as 200
  // and a as 150.
  EXPECT_EQ(h.tab.packages[0].id, "b");

  // A poll: c completed after the watermark is announced once; a's new status replaces it in
  // place, then the list is sorted newest first (stable for equal keys).
  auto a2 = pkg("a", 100, 150);
  a2.status = PackageStatus::Abandoned;
  auto c = pkg("c", 250, 260);
  // A sender name of spaces is treated as missing, so the notice falls back to the trimmed e-mail
  // address.
  c.sender_name = "  ";
  c.sender_email = " e@x ";
  c.files = 2;
  c.bytes = 2048;
  // The false marks a reply holding changes since the cursor; true would mark a full load. Of the
  // two packages, a completed at 150, below the watermark of 200, and stays silent, while c at 260
  // is new.
  h.post(msg::PackagePoll{cloud::PackagesSince{{a2, c}, 400}, false});
  apply_request_results(h.tab);
  EXPECT_EQ(h.tab.since, 400);
  // A poll moves the cursor but not the watermark, so c stays above it in later replies. The
  // remembered ids are what stop a second announcement.
  EXPECT_EQ(h.tab.watermark, 200);
  EXPECT_EQ(h.tab.new_package_ids, std::vector<std::string>{"c"});
  ASSERT_EQ(h.tab.packages.size(), 3u);
  EXPECT_EQ(h.tab.packages[0].id, "c");
  // Order after the merge: c (260), b (200), a (150), with a carrying its new status.
  EXPECT_EQ(h.tab.packages[2].status, PackageStatus::Abandoned);
  h.post(msg::PackagePoll{cloud::PackagesSince{{c}, 500}, false});
  apply_request_results(h.tab);
  EXPECT_EQ(h.tab.new_package_ids.size(), 1u);
  // The check hands over the queued notices and empties the queue, so the caller must show what it
  // gets; the next check returns none.
  auto check = request_background_check(h.tab, h.env, true, false);
  ASSERT_EQ(check.notices.size(), 1u);
  EXPECT_EQ(check.notices[0].title, "New package from e@x");
  EXPECT_EQ(check.notices[0].body.substr(0, 8), "2 files,");
  EXPECT_TRUE(request_background_check(h.tab, h.env, true, false).notices.empty());
  RequestNav nav;
  carry_out_request_action(h.tab, h.env, {.kind = RequestAction::Kind::ShowPackages}, nav);
  EXPECT_TRUE(h.tab.new_package_ids.empty());

  // An empty first load takes the reply's now as the watermark; a failed poll says nothing.
  Harness e;
  e.post(msg::PackagePoll{cloud::PackagesSince{{}, 77}, true});
  // Both replies are applied by one call in the order they were posted, so the failure must also
  // leave the loaded state intact.
  e.post(msg::PackagePoll{cloud::cloud_fail_other("500: x"), false});
  apply_request_results(e.tab);
  EXPECT_EQ(e.tab.watermark, 77);
  EXPECT_TRUE(e.tab.packages_loaded);
  EXPECT_FALSE(e.tab.error);
}

TEST(RequestState, PollIntervalsShownHiddenAndWithoutLivePortals) {
  Harness h;
  // Not loaded: the list is fetched, then not again for 600 s while it stays unloaded.
  request_background_check(h.tab, h.env, true, true);
  EXPECT_EQ(h.spawned, 1);
  Portal live{.token = "t", .url = "u", .name = "n"};
  h.post(msg::Portals{std::vector<Portal>{live}});
  request_background_check(h.tab, h.env, true, false);  // applies; 30 s not yet passed
  EXPECT_EQ(h.spawned, 1);
  // Intervals run from the last check the page recorded. Shown, the limit is 30 s; hidden, the
  // last argument, it is 120 s.
  auto t0 = *h.tab.last_check;
  h.env.now = t0 + 29s;
  request_background_check(h.tab, h.env, true, false);
  EXPECT_EQ(h.spawned, 1);
  h.env.now = t0 + 30s;
  request_background_check(h.tab, h.env, true, false);
  EXPECT_EQ(h.spawned, 2);
  EXPECT_TRUE(h.tab.poll_busy);
  h.env.now += 60s;
  request_background_check(h.tab, h.env, true, false);
  EXPECT_EQ(h.spawned, 2);  // one poll at a time
  // Only queued here: the next check applies it first, which ends the running poll, and then
  // decides by the clock, so 119 s still starts nothing.
  h.post(msg::PackagePoll{cloud::PackagesSince{{}, 5}, true});
  auto t1 = *h.tab.last_check;
  h.env.now = t1 + 119s;
  request_background_check(h.tab, h.env, true, true);
  EXPECT_EQ(h.spawned, 2);
  h.env.now = t1 + 120s;
  request_background_check(h.tab, h.env, true, true);
  EXPECT_EQ(h.spawned, 3);

  // Only deleted portals: the list every 600 s, never a poll.
  Harness r;
  // The list is loaded but no portal in it can receive packages, so a poll would be pointless; the
  // list is fetched instead, to notice a new portal.
  live.revoked = true;
  r.post(msg::Portals{std::vector<Portal>{live}});
  request_background_check(r.tab, r.env, true, false);
  EXPECT_EQ(r.spawned, 1);
  EXPECT_TRUE(r.tab.portals_busy);
  EXPECT_FALSE(r.tab.poll_busy);
  r.post(msg::Portals{std::vector<Portal>{live}});
  // The reply is applied by this check, so at 599 s it is the interval, not a fetch in flight,
  // that holds the next one back.
  r.env.now += 599s;
  request_background_check(r.tab, r.env, true, false);
  EXPECT_EQ(r.spawned, 1);
  r.env.now += 1s;
  request_background_check(r.tab, r.env, true, false);
  EXPECT_EQ(r.spawned, 2);

  // Hidden with an error: a failed list is not retried.
  Harness f;
  f.tab.error = "boom";
  request_background_check(f.tab, f.env, true, true);
  EXPECT_EQ(f.spawned, 0);
  // Signed out: nothing starts, the rejection is cleared, queued notices still go out.
  f.tab.signin_rejected = true;
  f.tab.notify_queue.push_back(pkg("z", 1, 2));
  auto check = request_background_check(f.tab, f.env, false, false);
  EXPECT_EQ(f.spawned, 0);
  EXPECT_FALSE(f.tab.signin_rejected);
  EXPECT_EQ(check.notices.size(), 1u);
}

TEST(RequestState, DialogPickerAndStaleResults) {
  resolve_ui_language("en");
  Harness h;
  RequestNav nav;
  using K = RequestAction::Kind;
  carry_out_request_action(h.tab, h.env, {.kind = K::NewPortal}, nav);
  ASSERT_TRUE(h.tab.dialog);
  EXPECT_EQ(h.tab.focus_target, FocusTarget::PortalDialog);
  h.tab.dialog->dest_path = " /A/B/ ";
  carry_out_request_action(h.tab, h.env, {.kind = K::OpenPicker}, nav);
  ASSERT_TRUE(h.tab.picker);
  // The picker starts in the typed destination, brought to the form without outer spaces and
  // slashes.
  EXPECT_EQ(h.tab.picker->path, "A/B");
  EXPECT_TRUE(h.tab.picker->loading);
  carry_out_request_action(h.tab, h.env, {.kind = K::PickerOpen, .text = "A"}, nav);
  // The listing of A/B arrives after the user moved to A: dropped.
  h.post(msg::Folders{"A/B", std::vector<cloud::Entry>{dir_entry("x", true)}});
  // This listing matches the folder now open and is taken; the plain file f is left out, as only
  // folders can be chosen.
  h.post(msg::Folders{"A", std::vector<cloud::Entry>{dir_entry("f", false), dir_entry("y", true)}});
  apply_request_results(h.tab);
  EXPECT_FALSE(h.tab.picker->loading);
  EXPECT_EQ(h.tab.picker->folders, std::vector<std::string>{"y"});
  carry_out_request_action(h.tab, h.env, {.kind = K::PickerOpen, .text = ""}, nav);
  carry_out_request_action(h.tab, h.env, {.kind = K::PickerChoose}, nav);
  EXPECT_FALSE(h.tab.picker);
  // The root must be written as "/" because an empty destination means "not given" and would be
  // left out of the request.
  EXPECT_EQ(h.tab.dialog->dest_path, "/");  // the storage root, chosen explicitly

  // Saving: Close is refused; a failure shows inside the dialog; success closes it.
  h.tab.dialog->name = "Team";
  carry_out_request_action(h.tab, h.env, {.kind = K::SubmitDialog}, nav);
  EXPECT_TRUE(h.tab.dialog->saving);
  EXPECT_TRUE(h.tab.op_busy);
  carry_out_request_action(h.tab, h.env, {.kind = K::CloseDialog}, nav);
  EXPECT_TRUE(h.tab.dialog);
  h.post(msg::Created{cloud::cloud_fail_other("409: taken")});
  apply_request_results(h.tab);
  EXPECT_EQ(h.tab.dialog->error, "409: taken");
  EXPECT_FALSE(h.tab.dialog->saving);
  // While the dialog is open the failure belongs to it, so the page's banner stays empty and the
  // typed values are kept for another try.
  EXPECT_FALSE(h.tab.error);
  // Set by hand so that the success below can be seen to clear it; the next automatic load then
  // fetches the list with the new portal.
  h.tab.portals_loaded = true;
  h.post(msg::Created{cloud::PortalCreated{"p9", "https://x/p9"}});
  apply_request_results(h.tab);
  EXPECT_FALSE(h.tab.dialog);
  EXPECT_EQ(h.tab.notice, "Portal created: https://x/p9");
  EXPECT_FALSE(h.tab.portals_loaded);
  // A failed duplicate without a dialog goes to the banner.
  h.post(msg::Created{cloud::cloud_fail_other("500: dup")});
  apply_request_results(h.tab);
  EXPECT_EQ(h.tab.error, "500: dup");

  // An edit without changes closes at once and calls nothing.
  Portal p{.token = "t", .url = "https://u", .name = "n", .dest_path = "d"};
  h.tab.portals = {p};
  int before = h.spawned;
  carry_out_request_action(h.tab, h.env, {.kind = K::EditPortal, .text = "t"}, nav);
  ASSERT_TRUE(h.tab.dialog);
  carry_out_request_action(h.tab, h.env, {.kind = K::SubmitDialog}, nav);
  EXPECT_FALSE(h.tab.dialog);
  // The patch would be empty, so no task is started.
  EXPECT_EQ(h.spawned, before);

  // A replaced page state never sees the old state's results.
  auto old_tx = h.tab.results_tx;
  h.tab = RequestTab();
  ASSERT_FALSE(old_tx.try_send(msg::Status{pro_status()}));
  apply_request_results(h.tab);
  EXPECT_FALSE(h.tab.status);
  EXPECT_FALSE(h.tab.status_busy);
}

TEST(RequestState, PackageDeleteOutcomesAndLinks) {
  resolve_ui_language("en");
  Harness h;
  h.post(msg::PackageDeleted{cloud::PackageDeleteOutcome{cloud::PackageKept{"Requests/A/x"}}});
  apply_request_results(h.tab);
  ASSERT_TRUE(h.tab.warning);
  EXPECT_NE(h.tab.warning->find("“Requests/A/x”"), std::string::npos);
  h.post(msg::PackageDeleted{cloud::PackageDeleteOutcome{cloud::PackageRemoved{}}});
  apply_request_results(h.tab);
  EXPECT_EQ(h.tab.notice, "Package deleted.");
  // A later outcome replaces the earlier one: the warning about the kept files must not stay
  // beside a successful deletion.
  EXPECT_FALSE(h.tab.warning);
  h.post(msg::PackageDeleted{cloud::PackageDeleteOutcome{cloud::PackageFolderKept{"/", true}}});
  apply_request_results(h.tab);
  ASSERT_TRUE(h.tab.warning);
  EXPECT_NE(h.tab.warning->find("“/”"), std::string::npos);

  // Links open only when they are web links; the mail link is opened and the link copied.
  std::vector<std::string> opened, copied;
  h.env.open_url = [&](std::string_view u) { opened.emplace_back(u); };
  h.env.set_clipboard = [&](std::string_view u) { copied.emplace_back(u); };
  h.tab.portals = {Portal{.token = "w", .url = "https://ok/p", .name = "n"},
                   Portal{.token = "j", .url = "javascript:alert(1)", .name = "n"}};
  RequestNav nav;
  using K = RequestAction::Kind;
  carry_out_request_action(h.tab, h.env, {.kind = K::OpenUrl, .text = "javascript:alert(1)"}, nav);
  // The action carries a portal token, so the link being checked is the stored one, not the text
  // of the action.
  carry_out_request_action(h.tab, h.env, {.kind = K::SendRequest, .text = "j"}, nav);
  EXPECT_TRUE(opened.empty());
  carry_out_request_action(h.tab, h.env, {.kind = K::SendRequest, .text = "w"}, nav);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("mailto:?subject="));
  // What is copied is the portal's link, not the mail link, so it can be pasted if no mail program
  // opens.
  EXPECT_EQ(copied.back(), "https://ok/p");
  EXPECT_EQ(h.tab.toast_text, "Link copied to clipboard");
  carry_out_request_action(h.tab, h.env, {.kind = K::OpenInCloud, .text = "Requests/A"}, nav);
  carry_out_request_action(h.tab, h.env, {.kind = K::SignIn}, nav);
  // Both actions write to the same nav, and the folder set by the first is still there after the
  // second.
  EXPECT_EQ(nav, (RequestNav{"Requests/A", std::nullopt}));

  // The folder a deletion removes is only one strictly below the owning portal's destination.
  h.tab.portals = {Portal{.token = "t", .url = "https://u", .name = "n", .dest_path = "Requests/T"}};
  Package in = pkg("k", 1, 2);
  in.path = "Requests/T/k";
  EXPECT_EQ(package_folder_to_delete(h.tab, in), "Requests/T/k");
  // Equal to the destination itself: deleting it would take the other packages in that folder too,
  // so no folder is offered.
  in.path = "Requests/T";
  EXPECT_EQ(package_folder_to_delete(h.tab, in), std::nullopt);
  // Without the owning portal there is no destination to compare with, so even a path that was
  // accepted above gives nothing.
  in.portal_token = "unknown";
  in.path = "Requests/T/k";
  EXPECT_EQ(package_folder_to_delete(h.tab, in), std::nullopt);
}

// The display name falls back from package name to sender to "(untitled)", while package_label
// skips the sender. Text of spaces counts as missing; a sender's e-mail is trimmed, but a package
// name is shown with its spaces.
TEST(RequestState, DisplayNames) {
  resolve_ui_language("en");
  Package p = pkg("k", 1, std::nullopt);
  EXPECT_EQ(package_display_name(p), "(untitled)");
  EXPECT_EQ(package_sender(p), "anonymous");
  p.sender_email = "  a@x  ";
  EXPECT_EQ(package_display_name(p), "a@x");
  p.sender_name = " ";
  EXPECT_EQ(package_sender(p), "a@x");
  p.package_name = "  ";
  EXPECT_EQ(package_label(p), "(untitled)");
  p.package_name = " Box ";
  EXPECT_EQ(package_display_name(p), " Box ");
  Portal portal{.token = "t", .url = "u", .name = "n", .expires_at = 100};
  // The expiry second itself counts as expired: at 100 the portal is closed, at 99 still open.
  EXPECT_TRUE(portal_expired(portal, 100));
  EXPECT_FALSE(portal_expired(portal, 99));
  EXPECT_FALSE(portal_active(portal, 100));
  EXPECT_TRUE(portal_active(portal, 99));
  portal.expires_at.reset();
  portal.enabled = false;
  // With no expiry left, being disabled is enough to make the portal inactive.
  EXPECT_FALSE(portal_active(portal, 0));
}

}  // namespace
}  // namespace kavri::gui
