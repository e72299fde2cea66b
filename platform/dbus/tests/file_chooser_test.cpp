// The file chooser client against a dbusmock portal (tests/portal_mock.py) on a private bus.
#include "kavri/dbus/file_chooser.hpp"

#include <atomic>
#include <future>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "mock_bus.hpp"

namespace kavri::dbus {
namespace {

using namespace std::chrono_literals;
using test::MockBus;
using Options = std::map<std::string, sdbus::Variant>;

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// A missed answer then fails the test with an error instead of waiting the full 10 minutes.
DialogOptions bounded() {
  DialogOptions o;
  o.answer_deadline = 60s;
  return o;
}
// Starts from bounded(), so a test that only varies the parent window still ends after 60 s at the
// latest if no answer comes.
DialogOptions with_parent(std::string parent) {
  DialogOptions o = bounded();
  o.parent_window = std::move(parent);
  return o;
}
// Starts from plain DialogOptions rather than bounded(), because the one field bounded() sets is
// the one given here.
DialogOptions with_deadline(std::chrono::milliseconds deadline) {
  DialogOptions o;
  o.answer_deadline = deadline;
  return o;
}
// Keeps the 60 s answer deadline of bounded(), so a call timeout of 300 ms runs out long before it
// and the error can only come from the call itself.
DialogOptions with_call_timeout(std::chrono::milliseconds timeout) {
  DialogOptions o = bounded();
  o.call_timeout = timeout;
  return o;
}

// `parameters` is the text of a JSON object handed to the mock's template. The portal's name is
// owned on return, so a dialog may be opened at once; a mock that fails to start has already been
// recorded as a test failure by MockBus::start().
pid_t start_portal(MockBus& bus, const std::string& parameters) {
  return bus.start({"--template", KAVRI_PORTAL_MOCK, "-p", parameters}, kName);
}

// The options of each recorded call of `method`.
std::vector<Options> options_of(MockBus& bus, const char* method) {
  // OpenFile and SaveFile carry three arguments: parent window, title and options. A call with
  // another count is reported and left out, so args[2] is never read past the end, and the result
  // may then be shorter than the number of calls.
  std::vector<Options> out;
  for (const auto& args : bus.calls(kName, kPath, method)) {
    EXPECT_EQ(args.size(), 3u);
    if (args.size() == 3) out.push_back(args[2].get<Options>());
  }
  return out;
}

// An absent key reads as false, so the tests accept a client that leaves an option out as well as
// one that sends it as false.
bool flag(const Options& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->second.get<bool>();
}

// A JSON member without its braces, so that the test can splice it next to "mode". The escapes are
// UTF-8 bytes: %C5%81 is Ł, %C3%B3 is ó and %C5%BA is ź, with %20 for the spaces.
const char* const kChosen =
    R"("uris": ["file:///tmp/My%20Files/%C5%81%C3%B3d%C5%BA%20report.txt", "file:///tmp/plain.txt"])";

TEST(FileChooser, ChosenFilesComeBackAsLocalPathsInOrder) {
  // "before" answers ahead of the method reply: only a subscription made before the call sees
  // it. "spoof" has another client forge an answer on the same request path first.
  for (const char* mode : {"after", "before", "spoof"}) {
    SCOPED_TRACE(mode);
    // Each mode gets a bus and portal of its own, so the record read below holds the calls of this
    // round only and must be exactly one.
    MockBus bus;
    // Doubled braces are how fmt writes a literal brace: for "after" the result is {"mode":
    // "after", "uris": [...]}.
    start_portal(bus, fmt::format(R"({{"mode": "{}", {}}})", mode, kChosen));
    const auto r = choose_files(bounded());
    ASSERT_TRUE(r) << r.error().message;
    // Comparing whole vectors checks the decoding, the order and the count together; a forged
    // answer taken in "spoof" mode would show up here as well.
    EXPECT_EQ(*r, (std::vector<std::filesystem::path>{"/tmp/My Files/Łódź report.txt", "/tmp/plain.txt"}));
    const auto calls = options_of(bus, "OpenFile");
    // Stops the test here on a wrong count, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(flag(calls[0], "multiple"));
    EXPECT_FALSE(flag(calls[0], "directory"));
    EXPECT_TRUE(calls[0].at("handle_token").get<std::string>().starts_with("kavri_"));
  }
}

TEST(FileChooser, TheFolderDialogAsksForADirectory) {
  MockBus bus;
  start_portal(bus, R"({"uris": ["file:///home/u/Shared%20stuff"]})");
  const auto r = choose_folder(bounded());
  ASSERT_TRUE(r) << r.error().message;
  // Two layers: the Result says whether the dialog worked, the optional inside it whether a folder
  // was chosen. Both are checked before the double dereference.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, "/home/u/Shared stuff");
  const auto calls = options_of(bus, "OpenFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(flag(calls[0], "directory"));
  EXPECT_FALSE(flag(calls[0], "multiple"));
}

TEST(FileChooser, APortalThatCannotPickFoldersIsNotAskedTo) {
  MockBus bus;
  // The mock would answer with a path if it were asked, so a client that skipped the version check
  // would succeed here and fail the test.
  start_portal(bus, R"({"version": 2, "uris": ["file:///tmp/a-file"]})");
  const auto r = choose_folder(bounded());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "folder dialog: the desktop portal cannot pick folders (file chooser version 2)");
  // Looks at the record too: the error alone would not show that no dialog was opened before it
  // was given.
  EXPECT_TRUE(bus.calls(kName, kPath, "OpenFile").empty());
}

TEST(FileChooser, TheSaveDialogSuggestsTheNameAndFilter) {
  MockBus bus;
  start_portal(bus, R"({"uris": ["file:///home/u/kavri-speedtest.html"]})");
  const auto r = choose_save_path({"kavri-speedtest.html", {{"HTML", {"html"}}}}, with_parent("x11:3a00007"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, "/home/u/kavri-speedtest.html");

  const auto args = bus.calls(kName, kPath, "SaveFile");
  ASSERT_EQ(args.size(), 1u);
  // The arguments by position: the parent window exactly as passed in, then the title, which is
  // sent empty, then the options.
  EXPECT_EQ(args[0][0].get<std::string>(), "x11:3a00007");
  EXPECT_EQ(args[0][1].get<std::string>(), "");
  const auto o = args[0][2].get<Options>();
  EXPECT_EQ(o.at("current_name").get<std::string>(), "kavri-speedtest.html");
  using Filter = sdbus::Struct<std::string, std::vector<sdbus::Struct<std::uint32_t, std::string>>>;
  // On the wire a filter is a label with a list of (kind, pattern) pairs, where kind 0 is a glob.
  // The extension "html" under the label "HTML" therefore arrives as ("HTML", [(0, "*.html")]).
  const auto filters = o.at("filters").get<std::vector<Filter>>();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(std::get<0>(filters[0]), "HTML");
  ASSERT_EQ(std::get<1>(filters[0]).size(), 1u);
  EXPECT_EQ(std::get<0>(std::get<1>(filters[0])[0]), 0u);
  EXPECT_EQ(std::get<1>(std::get<1>(filters[0])[0]), "*.html");
  // The only filter is also sent as the preselected one, in the same wire shape as an entry of
  // "filters".
  EXPECT_EQ(std::get<0>(o.at("current_filter").get<Filter>()), "HTML");
}

TEST(FileChooser, TheOneFileDialogOffersItsFilters) {
  MockBus bus;
  start_portal(bus, R"({"uris": ["file:///home/u/logo.webp"]})");
  const auto r = choose_file({{{"PNG / JPEG / WebP", {"png", "jpg", "jpeg", "webp"}}}}, bounded());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, "/home/u/logo.webp");
  const auto calls = options_of(bus, "OpenFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(flag(calls[0], "multiple"));
  EXPECT_FALSE(flag(calls[0], "directory"));
  using Filter = sdbus::Struct<std::string, std::vector<sdbus::Struct<std::uint32_t, std::string>>>;
  const auto filters = calls[0].at("filters").get<std::vector<Filter>>();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(std::get<0>(filters[0]), "PNG / JPEG / WebP");
  // Four extensions under one label stay one filter with four patterns. Index 3 is the last of
  // them, so "webp" arriving as "*.webp" there also shows that the order is kept.
  ASSERT_EQ(std::get<1>(filters[0]).size(), 4u);
  EXPECT_EQ(std::get<1>(std::get<1>(filters[0])[3]), "*.webp");
  // Cancelled: no path, no error.
  MockBus quiet;
  start_portal(quiet, R"({"response": 1})");
  const auto none = choose_file({}, bounded());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());
}

TEST(FileChooser, ACancelledDialogIsNoChoiceAndNoError) {
  MockBus bus;
  // Response 1 is the portal's code for a dialog the user cancelled. The mock gives it to each
  // request, so one portal serves all three dialogs.
  start_portal(bus, R"({"response": 1})");
  const auto files = choose_files(bounded());
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_TRUE(files->empty());
  const auto folder = choose_folder(bounded());
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_FALSE(folder->has_value());
  const auto save = choose_save_path({"a.csv", {{"CSV", {"csv"}}}}, bounded());
  ASSERT_TRUE(save) << save.error().message;
  EXPECT_FALSE(save->has_value());
}

// The second case mixes a good URI with a remote one: a single bad entry fails the whole answer,
// and the good path is not handed back alone. In the third, %00 would decode to a NUL byte inside
// the path.
TEST(FileChooser, AnswersThatAreNotAChoiceAreErrors) {
  const struct {
    const char* parameters;
    const char* error;
  } cases[] = {
      {R"({"response": 2})", "file dialog: the desktop portal ended the dialog without a choice"},
      {R"({"uris": ["file:///tmp/ok", "sftp://nas/share/a.txt"]})",
       "file dialog: not a local file: sftp://nas/share/a.txt"},
      {R"({"uris": ["file:///tmp/a%00"]})", "file dialog: escaped NUL or slash in file:///tmp/a%00"},
  };
  for (const auto& c : cases) {
    // A fresh bus for each case, because the mock takes its answer from the parameters it is
    // started with.
    MockBus bus;
    start_portal(bus, c.parameters);
    const auto r = choose_files(bounded());
    ASSERT_FALSE(r) << c.parameters;
    EXPECT_EQ(r.error().message, c.error);
  }
  MockBus bus;
  // Both URIs are valid local paths, so the count is the only thing wrong: a folder dialog takes
  // exactly one path and does not pick the first of two.
  start_portal(bus, R"({"uris": ["file:///a", "file:///b"]})");
  const auto r = choose_folder(bounded());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "folder dialog: the desktop portal answered with 2 paths instead of one");
}

TEST(FileChooser, NoPortalOnTheBusIsAClearError) {
  // The bus itself is up but nothing owns the portal's name, which is a different case from having
  // no bus. The three calls differ only in the prefix that names the dialog.
  MockBus bus;
  const auto files = choose_files(bounded());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message, "file dialog: no desktop portal on the session bus");
  const auto folder = choose_folder(bounded());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "folder dialog: no desktop portal on the session bus");
  const auto save = choose_save_path({}, bounded());
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().message, "save dialog: no desktop portal on the session bus");
}

TEST(FileChooser, ADialogNeverAnsweredEndsAtTheDeadlineAndIsClosed) {
  MockBus bus;
  start_portal(bus, R"({"mode": "silent"})");
  const auto r = choose_files(with_deadline(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file dialog: no answer from the desktop portal within 300 ms");
  // The close may be recorded only after choose_files() has returned, so the test waits for it.
  // Its first argument is the path of the request that was closed.
  const auto closed = bus.wait_for_calls(kName, kPath, "Request.Close", 1);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0][0].get<std::string>().starts_with("/org/freedesktop/portal/desktop/request/"));
}

// A dialog the program gives up (it is closing) is closed at the portal and reads as cancelled,
// long before its deadline.
TEST(FileChooser, ADialogGivenUpIsClosedAndReadsAsCancelled) {
  MockBus bus;
  start_portal(bus, R"({"mode": "silent"})");
  // The flag is shared: the copy of the options taken by the other thread points to the same
  // atomic, so the store below reaches the running dialog.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  DialogOptions o = bounded();
  o.cancel = cancel;
  // choose_files() blocks until the dialog ends, so it needs a thread of its own while this one
  // watches the portal and sets the flag.
  auto pending = std::async(std::launch::async, [o] { return choose_files(o); });
  // The dialog is open once the portal saw the call; then the program gives it up.
  ASSERT_EQ(bus.wait_for_calls(kName, kPath, "OpenFile", 1).size(), 1u);
  cancel->store(true);
  const auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(bus.wait_for_calls(kName, kPath, "Request.Close", 1).size(), 1u);
}

TEST(FileChooser, APortalThatNeverRepliesEndsAtTheCallTimeout) {
  MockBus bus;
  // Stalled only after start_portal() has seen the name on the bus: a stopped process keeps its
  // connection and its name, so the call is delivered and simply never answered.
  bus.stall(start_portal(bus, R"({})"));
  const auto r = choose_files(with_call_timeout(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file dialog: the desktop portal did not answer: timed out");
}

}  // namespace
}  // namespace kavri::dbus
