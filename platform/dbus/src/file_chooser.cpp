// The portal's request pattern: every dialog call returns the path of a request object at
// once, and the choice arrives later as that object's `Response` signal. The path is
// predictable from our unique name and a token we choose, so the signal is subscribed to
// before the call; only a `Response` sent by the portal's own connection is taken.
#include "kavri/dbus/file_chooser.hpp"

#include <map>
#include <optional>
#include <random>

#include "bus.hpp"
#include "kavri/dbus/uri.hpp"

namespace kavri::dbus {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

using Options = std::map<std::string, sdbus::Variant>;
using Pattern = sdbus::Struct<std::uint32_t, std::string>;  // 0 = glob, 1 = MIME type
using Filter = sdbus::Struct<std::string, std::vector<Pattern>>;

// One received signal, kept with its sender and path so that it can be judged after the call's
// reply has told which ones to expect.
struct Response {
  std::string sender;
  std::string path;
  // Starts as 2, which run_dialog reports as a dialog ended without a choice; only 0 and 1 have a
  // meaning of their own there.
  std::uint32_t code = 2;
  std::optional<std::vector<std::string>> uris;  // none when missing or of the wrong type
};

// Two 32-bit random values give "kavri_" and 16 hex digits, characters that are all valid in an
// object path element, as request_path needs.
std::string new_token() {
  std::random_device rd;
  return fmt::format("kavri_{:08x}{:08x}", rd(), rd());
}

// ":1.42" -> "/org/freedesktop/portal/desktop/request/1_42/<token>"
std::string request_path(std::string unique_name, const std::string& token) {
  // An object path element may hold neither ":" nor ".", so the unique name has to be rewritten
  // before it can be part of the path.
  if (unique_name.starts_with(':')) unique_name.erase(0, 1);
  for (char& c : unique_name) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", unique_name, token);
}

// The rule does not filter by sender, because the portal's unique name is only known from the
// reply; run_dialog compares the sender itself.
std::string response_rule(const std::string& path) {
  return fmt::format("type='signal',interface='{}',member='Response',path='{}'", kRequest, path);
}

// Picks the largest unit that divides evenly: 600000 gives "10 minutes", 90000 gives "90 seconds",
// 1500 gives "1500 ms".
std::string format_wait(std::chrono::milliseconds d) {
  if (d.count() % 60'000 == 0) return fmt::format("{} minutes", d.count() / 60'000);
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Always returns a failure, so callers may take error() unchecked. The three names tested first
// also satisfy is_absent; tested later, a portal that lacks the file chooser would be reported as
// no portal at all.
Result<void> portal_error(const sdbus::Error& e) {
  const std::string& n = e.getName();
  if (n == "org.freedesktop.DBus.Error.UnknownMethod" || n == "org.freedesktop.DBus.Error.UnknownInterface" ||
      n == "org.freedesktop.DBus.Error.UnknownObject") {
    return fail("the desktop portal offers no file chooser");
  }
  if (detail::is_absent(e)) return fail("no desktop portal on the session bus");
  if (detail::is_timeout(e)) return fail("the desktop portal did not answer: timed out");
  return fail("the desktop portal failed: {}", detail::describe(e));
}

// Opens the dialog and waits for its answer; the URIs when the user chose, none when cancelled.
Result<std::optional<std::vector<std::string>>> run_dialog(const char* method, Options options,
                                                           const DialogOptions& d, std::uint32_t min_version = 0) {
  auto bus = KAVRI_TRY(detail::open_session_bus());
  try {
    auto portal = sdbus::createProxy(*bus, kPortal, kPortalPath);
    // Only a caller that names a minimum pays for this extra round trip. The refusal text speaks
    // of folders, so it fits choose_folder, the one caller that passes a version.
    if (min_version > 0) {
      sdbus::Variant version;
      portal->callMethod("Get")
          .onInterface("org.freedesktop.DBus.Properties")
          .withTimeout(detail::usec(d.call_timeout))
          .withArguments(std::string(kChooser), std::string("version"))
          .storeResultsTo(version);
      const auto v = version.get<std::uint32_t>();
      if (v < min_version) return fail("the desktop portal cannot pick folders (file chooser version {})", v);
    }

    const std::string token = new_token();
    options["handle_token"] = sdbus::Variant(token);
    const std::string predicted = request_path(bus->getUniqueName(), token);
    // Must be declared before the subscriptions: their handler writes into it through a reference,
    // and locals are destroyed in reverse order.
    std::vector<Response> seen;
    auto record = [&seen](sdbus::Message& m) {
      Response r;
      r.sender = m.getSender();
      r.path = m.getPath();
      try {
        std::map<std::string, sdbus::Variant> results;
        m >> r.code >> results;
        if (auto it = results.find("uris"); it != results.end()) r.uris = it->second.get<std::vector<std::string>>();
      } catch (const sdbus::Error&) {
        // An unreadable signal is still recorded, as code 2 without URIs, so the wait ends with an
        // error instead of running on to the deadline. The reset also drops anything half read.
        r.code = 2;
        r.uris.reset();
      }
      seen.push_back(std::move(r));
    };
    auto subscription = bus->addMatch(response_rule(predicted), record);

    // The call is built by hand because the reply message itself is needed: its sender is the
    // portal's unique name, which the signals are checked against. The arguments go in the order
    // parent window, title, options.
    auto call = portal->createMethodCall(kChooser, method);
    call << d.parent_window << d.title << options;
    auto reply = portal->callMethod(call, detail::usec(d.call_timeout));
    sdbus::ObjectPath handle;
    reply >> handle;
    const std::string owner = reply.getSender();
    // Portals older than the handle_token option pick their own path.
    std::optional<sdbus::Slot> late_subscription;
    if (handle != predicted) late_subscription = bus->addMatch(response_rule(handle), record);

    // Points into seen. This holds because pump_until returns as soon as answered() is true, so no
    // later push_back can move the elements.
    const Response* answer = nullptr;
    auto given_up = [&] { return d.cancel && d.cancel->load(); };
    // Looks through everything recorded so far, including signals that came in before owner and
    // handle were known. An answer that is already there wins over a cancel request, since the
    // code below tests for the missing answer.
    auto answered = [&] {
      for (const auto& r : seen) {
        if (r.sender == owner && r.path == handle) answer = &r;
      }
      return answer != nullptr || given_up();
    };
    // A cancel flag set by another thread wakes nobody, so it is polled every 100 ms; without a
    // flag only messages and the deadline matter.
    const auto slice = d.cancel ? std::chrono::milliseconds(100) : std::chrono::milliseconds(60'000);
    const bool done = KAVRI_TRY(detail::pump_until(*bus, detail::Clock::now() + d.answer_deadline, answered, slice));
    // done without an answer can only mean that the cancel flag was set. Close is limited to two
    // seconds and its failure ignored, so a stuck portal cannot hold up a closing program for
    // long.
    if (done && !answer) {
      // Given up: the dialog goes, and the caller hears of a cancel.
      try {
        sdbus::createProxy(*bus, kPortal, handle)
            ->callMethod("Close")
            .onInterface(kRequest)
            .withTimeout(detail::usec(std::chrono::seconds(2)));
      } catch (const sdbus::Error&) {
      }
      return std::optional<std::vector<std::string>>{};
    }
    if (!done) {
      try {
        sdbus::createProxy(*bus, kPortal, handle)
            ->callMethod("Close")
            .onInterface(kRequest)
            .withTimeout(detail::usec(std::chrono::seconds(2)));
      } catch (const sdbus::Error&) {
        // The dialog may be gone already; the caller hears of the missing answer either way.
      }
      return fail("no answer from the desktop portal within {}", format_wait(d.answer_deadline));
    }
    // Code 1 is the user's cancel and gives an empty optional, not an error. Code 0 must come with
    // URIs; every other code is a failure.
    if (answer->code == 1) return std::optional<std::vector<std::string>>{};
    if (answer->code != 0) return fail("the desktop portal ended the dialog without a choice");
    if (!answer->uris) return fail("the desktop portal answered without files");
    return std::optional<std::vector<std::string>>(*answer->uris);
  } catch (const sdbus::Error& e) {
    // portal_error yields a Result<void>, so its error is moved over into this function's result
    // type.
    return std::unexpected(portal_error(e).error());
  }
}

// Keeps the order of the URIs. One that cannot be converted fails the whole list, so the caller
// never gets a partial selection.
Result<std::vector<std::filesystem::path>> to_paths(const std::vector<std::string>& uris) {
  std::vector<std::filesystem::path> out;
  out.reserve(uris.size());
  for (const auto& u : uris) out.push_back(KAVRI_TRY(path_from_file_uri(u)));
  return out;
}

// Passes on an error or a cancel from run_dialog unchanged. A choice must hold exactly one URI: an
// empty list is an error here, not a cancel.
Result<std::optional<std::filesystem::path>> one_path(Result<std::optional<std::vector<std::string>>> uris) {
  auto chosen = KAVRI_TRY(std::move(uris));
  if (!chosen) return std::optional<std::filesystem::path>{};
  if (chosen->size() != 1) return fail("the desktop portal answered with {} paths instead of one", chosen->size());
  return std::optional<std::filesystem::path>(KAVRI_TRY(path_from_file_uri(chosen->front())));
}

// A cancel becomes an empty list, so callers cannot tell it from a choice of no files.
Result<std::vector<std::filesystem::path>> files(const DialogOptions& options) {
  auto chosen = KAVRI_TRY(run_dialog("OpenFile", {{"multiple", sdbus::Variant(true)}}, options));
  if (!chosen) return std::vector<std::filesystem::path>{};
  return to_paths(*chosen);
}

}  // namespace

Result<std::vector<std::filesystem::path>> choose_files(const DialogOptions& options) {
  return with_context(files(options), "file dialog");
}

Result<std::optional<std::filesystem::path>> choose_folder(const DialogOptions& options) {
  // Choosing folders came with version 3 of the file chooser; an older one would quietly
  // offer files instead.
  return with_context(one_path(run_dialog("OpenFile", {{"directory", sdbus::Variant(true)}}, options, 3)),
                      "folder dialog");
}

namespace {

// {"HTML", {"html"}} becomes ("HTML", [(0, "*.html")]). Extensions are therefore given without a
// dot. With no filters neither option is set, and the early return also keeps front() below from
// reading an empty vector.
void add_filters(Options& o, const std::vector<FileFilter>& named) {
  if (named.empty()) return;
  std::vector<Filter> filters;
  for (const auto& f : named) {
    std::vector<Pattern> patterns;
    for (const auto& ext : f.extensions) patterns.emplace_back(std::uint32_t{0}, "*." + ext);
    filters.emplace_back(f.name, std::move(patterns));
  }
  // The preselected filter is the same value as the first entry of the list, so the order of the
  // caller's filters decides the default.
  o["current_filter"] = sdbus::Variant(filters.front());
  o["filters"] = sdbus::Variant(filters);
}

}  // namespace

Result<std::optional<std::filesystem::path>> choose_file(const OpenDialog& dialog, const DialogOptions& options) {
  Options o;
  o["multiple"] = sdbus::Variant(false);
  add_filters(o, dialog.filters);
  return with_context(one_path(run_dialog("OpenFile", std::move(o), options)), "file dialog");
}

Result<std::optional<std::filesystem::path>> choose_save_path(const SaveDialog& dialog, const DialogOptions& options) {
  Options o;
  // An empty name is left out, so the portal gets no current_name at all instead of a blank one.
  if (!dialog.suggested_name.empty()) o["current_name"] = sdbus::Variant(dialog.suggested_name);
  add_filters(o, dialog.filters);
  return with_context(one_path(run_dialog("SaveFile", std::move(o), options)), "save dialog");
}

}  // namespace kavri::dbus
