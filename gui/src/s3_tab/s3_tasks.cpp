// The storage page's tasks: connect, list, tune, test, make a folder, check a destination and
// the Drive sign-in, each posting one event.
#include "s3_tab/s3_tasks.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <kavri/objstore/store.hpp>
#include <kavri/runtime/task_clock.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/s3/gdrive_client.hpp>
#include <kavri/s3/gdrive_store.hpp>
#include <kavri/s3/storage_ops.hpp>
#include <kavri/s3/providers.hpp>
#include <kavri/s3/tuning.hpp>

#include "i18n/i18n.hpp"
#include "s3_tab/object_names.hpp"
#include "s3_tab/s3_state.hpp"

namespace kavri::gui {

namespace {

namespace gd = s3::gdrive;

// The digit check comes first because from_chars alone would take a minus sign, as in "-1". A
// number too large for int is refused through r.ec.
bool parse_digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, with January and February belonging to the year before, so
  // that a leap day is the last day of its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. The -3 wraps as unsigned and the sum wraps back, so March is 0 and
  // December is 9: (153 * 9 + 2) / 5 = 275 days lie before 1 December.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date y is
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Checks the separators at their fixed places, then the fields, then walks the optional fraction
// and the zone with `i`. Twenty characters is the shortest full form (19 and a "Z"), so once the
// length test has passed, the fixed indexes are in range.
std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':') {
    return std::nullopt;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!parse_digits(t.substr(0, 4), y) || !parse_digits(t.substr(5, 2), mo) || !parse_digits(t.substr(8, 2), d) ||
      !parse_digits(t.substr(11, 2), h) || !parse_digits(t.substr(14, 2), mi) || !parse_digits(t.substr(17, 2), s)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. Second 60 is let through for leap seconds and
  // counts as the first second of the next minute. The table allows 29 February, which the leap
  // test below then narrows.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // 2000 is a leap year by the last rule, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    // A fraction needs at least one digit but does not change the result: "05.9Z" gives the same
    // second as "05Z".
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    int oh = 0, om = 0;
    if (!parse_digits(t.substr(i + 1, 2), oh) || !parse_digits(t.substr(i + 4, 2), om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    offset = (t[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after a "Z" makes the whole value invalid.
  if (i != t.size()) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
         offset;
}

// The backend is taken by reference and read after suspensions, so the caller must keep it alive
// until the task ends; browse_task holds it in its own frame.
runtime::Task<Result<std::vector<ObjectEntry>>> list_folder(const s3::StorageBackend& backend, std::string folder) {
  std::vector<ObjectEntry> out;
  // Every kind through its store, Drive's included. Drive's rows carry the item's version
  // (a folder's id), so that a delete or rename of the row changes only the listed item.
  if (const objstore::StorePtr store = backend.object_store()) {
    const std::string path = s3::join_key(backend.prefix, folder);
    const objstore::Path listed = s3::store_path(path);
    Result<objstore::ListPage> page;
    std::vector<std::string> folder_versions;
    if (backend.drive()) {
      auto level = co_await gd::drive_list_level(store, listed);
      if (!level) co_return fail(std::move(level).error());
      page = std::move(level->page);
      // These ids run parallel to page->prefixes and are matched by index below. For other stores
      // the vector stays empty, and folder rows get no version.
      folder_versions = std::move(level->folder_ids);
    } else {
      page = co_await store->list_with_delimiter(listed);
    }
    if (!page) co_return fail(std::move(page).error());
    for (std::size_t i = 0; i < page->prefixes.size(); ++i) {
      ObjectEntry e;
      std::string key = page->prefixes[i].str();
      while (!key.empty() && key.back() == '/') key.pop_back();
      // The name is taken before the key is moved away on the next line. The trailing slashes had
      // to go first, so that the last path part is the folder's name.
      e.name = s3::key_basename(key);
      e.key = std::move(key);
      e.is_dir = true;
      if (i < folder_versions.size()) e.version = folder_versions[i];
      out.push_back(std::move(e));
    }
    for (const objstore::ObjectMeta& m : page->objects) {
      // The folder's own marker ("dir/" on some stores) is the listed path itself.
      std::string key = m.path.str();
      while (!key.empty() && key.back() == '/') key.pop_back();
      if (key == listed.str()) continue;
      ObjectEntry e;
      e.key = std::move(key);
      e.name = s3::key_basename(e.key);
      // The empty object mkdir_task writes to make a folder exist is hidden from the rows.
      if (e.name == ".keep") continue;
      e.size = m.size;
      e.modified = m.modified;
      if (backend.drive()) e.version = m.etag;
      out.push_back(std::move(e));
    }
  } else {
    // Reached when the backend gives no object store.
    co_return fail("no open connection");
  }
  sort_listing(out);
  co_return out;
}

runtime::Task<Result<bool>> destination_taken(const s3::StorageBackend& backend, std::string folder, std::string name,
                                              bool is_folder) {
  const objstore::StorePtr store = backend.object_store();
  if (store == nullptr) co_return fail("no open connection");
  const std::string key = s3::join_key3(backend.prefix, folder, name);
  auto meta = co_await store->head(s3::store_path(key));
  if (meta) co_return true;
  // Only kNotFound means that nothing has this exact name. Another error is handed on, so a check
  // that could not be made is never reported as a free name.
  if (!meta.error().is(ErrorKind::kNotFound)) co_return fail(std::move(meta).error());
  if (!is_folder) co_return false;
  // A folder merges into whatever already lies below its name.
  auto under = co_await store->list_page(s3::store_path(key), false, std::nullopt);
  if (!under) co_return fail(std::move(under).error());
  // Either kind of entry counts, so a folder holding nothing but its ".keep" is already taken.
  co_return !under->objects.empty() || !under->prefixes.empty();
}

runtime::Task<Result<std::string>> read_secret_off_thread(std::string id) {
  // Named, not a temporary inside the co_await: g++ 12 destroys closure temporaries there twice.
  auto read = [id = std::move(id)] { return read_profile_secret(id); };
  co_return co_await runtime::spawn_blocking(std::move(read));
}

// Reads the secret, opens the backend and checks access, in that order. A failed step posts its
// error and returns, which keeps it to one event for each run. The id and epoch go back unchanged,
// so the receiver can match the answer to its request.
runtime::Task<void> connect_task(S3EventSender tx, Profile profile, std::string id, std::uint64_t epoch) {
  auto secret = co_await read_secret_off_thread(profile.id);
  if (!secret) {
    // The translated text is passed as an argument to "{}" and not as the format itself, so braces
    // in the error message are not read as placeholders.
    post_event(tx, s3ev::Connected{id,
                                   fail("{}", tr_fill("s3.secret_read_failed", "could not read the saved secret: {error}",
                                                      {{"error", secret.error().message}})),
                                   epoch});
    co_return;
  }
  // The profile is given away here; its id had to be read for the secret before this.
  auto backend = co_await s3::open_backend(std::move(profile), std::move(*secret));
  if (!backend) {
    post_event(tx, s3ev::Connected{id, fail(std::move(backend).error()), epoch});
    co_return;
  }
  // Access is checked before the backend is posted, so a Connected event that carries a backend
  // means the storage has already accepted it.
  auto access = co_await s3::check_storage_access(*backend);
  if (!access) {
    post_event(tx, s3ev::Connected{id, fail(std::move(access).error()), epoch});
    co_return;
  }
  post_event(tx, s3ev::Connected{id, std::move(backend), epoch});
}

runtime::Task<void> browse_task(S3EventSender tx, s3::StorageBackend backend, std::string folder, std::string id,
                                std::uint64_t epoch) {
  // The folder is copied into the call because the event needs it again. A failed listing travels
  // in the same event, inside `entries`.
  auto entries = co_await list_folder(backend, folder);
  post_event(tx, s3ev::Listed{std::move(entries), std::move(id), std::move(folder), epoch});
}

runtime::Task<void> autotune_task(S3EventSender tx, s3::StorageBackend backend, std::string id, std::uint64_t epoch) {
  auto result = co_await s3::autotune_parallelism(std::move(backend), kAutotuneBytes);
  post_event(tx, s3ev::Autotuned{std::move(id), std::move(result), epoch});
}

Result<void> local_folder_usable(const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string text(runtime::trim_unicode_space(folder));
  if (text.empty()) return fail("set a folder path");
  std::error_code ec;
  // The walk below goes up one level at a time: for "/mnt/a/b" with only "/mnt" present it tries
  // "/mnt/a/b", then "/mnt/a", and stops at "/mnt". It ends at the root at the latest. Links are
  // not followed, so a dangling link stops the walk and is then refused as not a folder.
  fs::path at{text};
  // The folder itself, or the nearest folder above it that exists: it must take new entries.
  while (!fs::exists(fs::symlink_status(at, ec)) && at.has_relative_path()) at = at.parent_path();
  // `ec` belongs to the last path looked at, not to those the walk has passed.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("{}: {}", at.string(), ec.message());
  // This test follows links, so a link to a folder is accepted.
  if (!fs::is_directory(at, ec)) return fail("{} is not a folder", at.string());
  // Making an entry in a directory needs both write and search permission on it.
  if (::access(at.c_str(), W_OK | X_OK) != 0) return fail("{}: {}", at.string(), std::strerror(errno));
  return {};
}

namespace {

// The network half of a test: the connection opened with the typed or saved secret, and the
// storage asked whether the integration may use it.
runtime::Task<Result<void>> probe_access(Profile profile, std::optional<std::string> secret) {
  std::string used;
  // A typed secret is used even when it is empty; the saved one is read only when none was given.
  if (secret) {
    used = std::move(*secret);
  } else if (auto saved = co_await read_secret_off_thread(profile.id)) {
    used = std::move(*saved);
  }
  auto backend = co_await s3::open_backend(std::move(profile), std::move(used));
  if (!backend) co_return fail(std::move(backend).error());
  co_return co_await s3::check_storage_access(*backend);
}

}  // namespace

runtime::Task<void> probe_task(S3EventSender tx, Profile profile, std::optional<std::string> secret,
                               std::uint64_t editor_epoch, runtime::TaskClockPtr clock) {
  // A local folder is only looked at: a test makes nothing (opening it for use creates it).
  if (const s3::ProviderPreset* p = s3::provider_by_id(profile.provider_id); p && p->kind == s3::BackendKind::LocalMount) {
    // For this kind of integration `bucket` holds the folder's path. The closure takes its own
    // copy, and the disk is looked at on the blocking pool.
    auto look = [folder = profile.bucket] { return local_folder_usable(folder); };
    Result<void> usable = co_await runtime::spawn_blocking(std::move(look));
    post_event(tx, s3ev::Probed{std::move(usable), editor_epoch});
    co_return;
  }
  if (!clock) clock = runtime::machine_clock();
  // A server that takes the connection and never answers is said so within the deadline,
  // whatever the store's own limits are.
  auto access = probe_access(std::move(profile), std::move(secret));
  Result<void> answered = co_await runtime::with_deadline(*clock, kProbeDeadline, std::move(access));
  // The deadline's general timeout becomes kNoAnswer with the number of seconds in words. Success
  // and other failures pass through as they are.
  if (!answered && answered.error().kind == ErrorKind::kTimedOut)
    answered = fail(ErrorKind::kNoAnswer, "test connection: no answer within {} s", kProbeDeadline.count());
  post_event(tx, s3ev::Probed{std::move(answered), editor_epoch});
}

runtime::Task<void> mkdir_task(S3EventSender tx, s3::StorageBackend backend, std::string folder_path, std::string name,
                               std::string id, std::uint64_t epoch) {
  // Starts as success; the branches below write to it only on failure. `folder_path` already
  // includes the new folder, and `name` serves only for the message.
  Result<void> made;
  // Drive has to be asked first, before the branch that writes a marker object.
  if (backend.drive()) {
    // Drive has folders of its own: one is made, no marker object.
    const std::string path = s3::join_path_parts({backend.prefix, folder_path});
    objstore::StorePtr drive = backend.object_store();
    auto folder = co_await gd::drive_make_folder(std::move(drive), s3::store_path(path));
    if (!folder) made = fail(std::move(folder).error());
  } else if (const objstore::StorePtr* store = backend.store()) {
    const std::string key = s3::join_path_parts({backend.prefix, folder_path, ".keep"});
    // Object stores know only keys, so an empty object below the folder's path is what makes the
    // folder appear as a prefix in later listings.
    auto put = co_await (*store)->put(s3::store_path(key), std::string());
    if (!put) made = fail(std::move(put).error());
  } else {
    made = fail("no open connection");
  }
  if (!made) {
    // The first field tells failure from success, and the text is the line that goes with it.
    post_event(tx, s3ev::OperationDone{true, made.error().message, std::move(id), epoch});
    co_return;
  }
  post_event(tx, s3ev::OperationDone{false, tr_fill("s3.folder_created", "Created folder {name}", {{"name", name}}),
                                     std::move(id), epoch});
}

runtime::Task<void> check_destination_task(S3EventSender tx, s3::StorageBackend backend, std::string folder,
                                           UploadRequest request, std::string id, std::uint64_t epoch) {
  // The request is only read here, since the event below takes it whole. A check that failed is
  // passed on in `taken` and not as a separate event.
  auto taken = co_await destination_taken(backend, std::move(folder), request.name, request.is_folder);
  post_event(tx, s3ev::DestinationChecked{std::move(id), std::move(request), std::move(taken), epoch});
}

runtime::Task<void> check_local_destination_task(S3EventSender tx, std::string dest, DownloadRequest request,
                                                 std::string id, std::uint64_t epoch) {
  using V = s3ev::LocalDestinationChecked::Verdict;
  // Named, not a temporary in the co_await: g++ 12 destroys such a temporary twice.
  auto look = [dest = std::move(dest), target = request.local_target] {
    namespace fs = std::filesystem;
    std::error_code ec;
    // This must come before the look at the target: below a regular file the target would count as
    // not found and be reported Free. When `dest` does not exist yet, nothing can be at the target
    // and Free is right. A status that cannot be read counts as Taken, because only not_found
    // gives Free.
    if (fs::is_regular_file(fs::path(dest), ec)) return V::NotAFolder;
    // Something at the target, a link (dangling or not) included.
    return fs::symlink_status(fs::path(target), ec).type() != fs::file_type::not_found ? V::Taken : V::Free;
  };
  const V verdict = co_await runtime::spawn_blocking(std::move(look));
  post_event(tx, s3ev::LocalDestinationChecked{std::move(id), std::move(request), verdict, epoch});
}

runtime::Task<void> choose_local_name_task(S3EventSender tx, DownloadRequest request, std::string id, std::uint64_t epoch) {
  // The closure copies the two values it needs, so the pool thread does not touch the request,
  // which stays in this coroutine's frame.
  auto choose = [taken = request.local_target, is_dir = request.entry.is_dir] {
    return keep_both_local_name(taken, is_dir).string();
  };
  // The chosen name replaces the taken one, so the posted request is the original with only its
  // target changed.
  request.local_target = co_await runtime::spawn_blocking(std::move(choose));
  post_event(tx, s3ev::LocalNameChosen{std::move(id), std::move(request), epoch});
}

runtime::Task<void> drive_signin_task(S3EventSender tx, std::uint64_t editor_epoch, gd::DriveOptionsPtr options) {
  // A copy of the options is made because show_url is set on it next; neither the caller's options
  // nor the shared defaults are altered.
  auto opts = std::make_shared<gd::DriveOptions>(options ? *options : *gd::default_drive_options());
  // Without a browser the user opens the consent page by hand: the editor shows its address.
  opts->show_url = [tx, editor_epoch](std::string_view url) mutable {
    // The callback holds its own copy of the sender, since the original posts the final event. The
    // address is copied into a string because the view may not outlive this call, while the event
    // does.
    post_event(tx, s3ev::DriveConsentAddress{std::string(url), editor_epoch});
  };
  auto signed_in = co_await gd::drive_connect(std::move(opts));
  post_event(tx, s3ev::DriveSignedIn{std::move(signed_in), editor_epoch});
}

}  // namespace kavri::gui
