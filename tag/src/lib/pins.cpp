// The identity pins file: location, byte-exact encoding, strict reading, the verified mark.
#include "kavri/tag/pins.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <kavri/core/strict_json.hpp>
#include <kavri/core/code.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/unix_time.hpp>
#include <kavri/runtime/log.hpp>
#include "kavri/runtime/text.hpp"

namespace kavri::tag {

namespace fs = std::filesystem;

namespace {

using runtime::trim;


// The pins hold unsigned seconds, so the clock value is converted once here for both the pin times
// and the name of a file set aside.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(runtime::unix_seconds()); }

// Missing is kept apart from Error because an absent file means no pins yet, while an unreadable
// one must stop an update before it writes over pins it could not see.
enum class Read { Ok, Missing, Error };

// Reads the whole file without following a symbolic link at its place.
Read read_no_follow(const fs::path& p, std::string& out, int& err) {
  // O_NOFOLLOW concerns the last path component only; links among the parent directories are still
  // followed. A link at the file's own place makes open fail and is reported as Error, not as
  // Missing.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? Read::Missing : Read::Error;
  }
  struct stat st {};
  // The open descriptor is examined rather than the path, so the file that was checked is the file
  // that is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return Read::Error;
  }
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read before any data arrives is not a failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      err = errno;
      ::close(fd);
      return Read::Error;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Read::Ok;
}

// These leading bytes tell a sealed file from plain JSON, which cannot begin with them.
constexpr std::string_view kSealedMagic = "KVP1";

// Every change of the file in this process runs under this lock: a read-change-write of one
// update can then never overwrite another's change with its older copy.
std::mutex& pins_update_mutex() {
  // The mutex is not recursive. Code that already holds it must call save_unlocked, because
  // save_tag_pins would lock it a second time.
  static std::mutex m;
  return m;
}

// The caller must hold pins_update_mutex.
Result<void> save_unlocked(const PinFile& f) {
  auto path = KAVRI_TRY(tag_pins_path());
  // A bare file name has no parent and a file directly under the root has a parent with an empty
  // name; neither has a directory to create.
  if (path.has_parent_path() && !path.parent_path().filename().empty()) {
    std::error_code ec;
    if (!fs::exists(path.parent_path(), ec)) KAVRI_TRY(core::create_private_dirs(path.parent_path()));
  }
  auto w = core::write_profile_file(path, encode_pins(f));
  if (!w) return fail("save pins: {}", core::profile_error_text(w.error()));
  return {};
}

// The plain text of the file, opening it when sealed; nullopt when there is none.
std::expected<std::optional<std::string>, PinsError> read_pins_text(const fs::path& p) {
  std::string bytes;
  int err = 0;
  switch (read_no_follow(p, bytes, err)) {
    case Read::Missing:
      return std::optional<std::string>();
    case Read::Error:
      return std::unexpected(
          PinsError{PinsError::Kind::Unreadable, fmt::format("read {}: {}", p.string(), std::strerror(err))});
    case Read::Ok:
      break;
  }
  // Outside the user directory the bytes are returned as they are, without looking for the sealed
  // prefix or a profile key.
  if (!core::is_in_user_dir(p)) return std::optional<std::string>(std::move(bytes));
  if (bytes.starts_with(kSealedMagic)) {
    auto plain = core::open_sealed_blob(p, bytes);
    if (!plain) {
      if (plain.error().is_locked()) return std::unexpected(PinsError{PinsError::Kind::Locked, {}});
      return std::unexpected(PinsError{PinsError::Kind::Unreadable, core::profile_error_text(plain.error())});
    }
    return std::optional<std::string>(std::move(*plain));
  }
  // Plain text inside the user directory is accepted when a key is active or the profile is not
  // sealed. In a sealed profile without an active key it is reported as locked.
  if (core::active_profile_key() || !core::profile_is_sealed()) return std::optional<std::string>(std::move(bytes));
  return std::unexpected(PinsError{PinsError::Kind::Locked, {}});
}

}  // namespace

Result<fs::path> tag_pins_path() {
  if (auto env = runtime::knob(runtime::Knob::tag_pins_path)) return fs::path(std::string(trim(*env)));
  auto dir = core::user_state_dir();
  if (!dir) return fail("pins file: {}", dir.error().message);
  return *dir / kPinsFileName;
}

std::string encode_pins(const PinFile& f) {
  // ordered_json writes members in the order they are inserted, so moving an assignment here
  // changes the bytes of the file.
  nlohmann::ordered_json root;
  root["version"] = f.version;
  // Starting from an explicit object makes an empty set of pins come out as {} and not as null.
  nlohmann::ordered_json pins = nlohmann::ordered_json::object();
  for (const auto& [key, p] : f.pins) {  // std::map: ascending byte order
    nlohmann::ordered_json o;
    o["pubkey"] = p.pubkey;
    o["verified"] = p.verified;
    o["first_seen"] = p.first_seen;
    o["last_verified"] = p.last_verified;
    pins[key] = std::move(o);
  }
  root["pins"] = std::move(pins);
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PinFile> decode_pins(std::string_view text) {
  // A pin key given twice keeps the later entry; a member given twice inside a pin is an error.
  auto root = KAVRI_TRY(core::parse_strict_json(text, 2));
  if (!root.is_object()) return fail("invalid type: expected an object");
  PinFile f;
  auto version = KAVRI_TRY(core::req_u64(root, "version"));
  // The range is tested before the cast, which would otherwise wrap: 4294967295 is accepted, while
  // 4294967296 would become 0.
  if (version > 0xFFFFFFFFu) return fail("invalid value for field `version`: out of range");
  f.version = static_cast<std::uint32_t>(version);
  auto it = root.find("pins");
  // A file without "pins" is valid and holds no pins, whereas decode_pins_view treats the same
  // text as an error.
  if (it == root.end()) return f;
  if (!it->is_object()) return fail("invalid type for field `pins`: expected an object");
  for (const auto& [key, p] : it->items()) {
    if (!p.is_object()) return fail("invalid type for pin `{}`: expected an object", key);
    Pin pin;
    pin.pubkey = KAVRI_TRY(core::req_string(p, "pubkey"));
    pin.verified = KAVRI_TRY(core::req_bool(p, "verified"));
    pin.first_seen = KAVRI_TRY(core::req_u64(p, "first_seen"));
    pin.last_verified = KAVRI_TRY(core::req_u64(p, "last_verified"));
    f.pins[key] = std::move(pin);
  }
  return f;
}

// There are three outcomes. No file gives default pins, text that does not decode gives default
// pins with damaged set, and a file that cannot be read or opened gives an error. Callers must
// look at damaged before taking an empty set at face value. No lock is taken, so
// mark_tag_key_verified can call this under its own.
std::expected<LoadedPins, PinsError> load_tag_pins() {
  auto path = tag_pins_path();
  if (!path) return std::unexpected(PinsError{PinsError::Kind::Unreadable, path.error().message});
  auto text = read_pins_text(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  LoadedPins out;
  if (!*text) return out;
  auto f = decode_pins(**text);
  if (!f) {
    out.damaged = f.error().message;
    return out;
  }
  out.file = std::move(*f);
  return out;
}

Result<void> save_tag_pins(const PinFile& f) {
  std::lock_guard lk(pins_update_mutex());
  return save_unlocked(f);
}

std::string pin_key(std::string_view tag) {
  // A tag that normalises uses that form as its key. Anything else is trimmed, loses its leading @
  // signs and has ASCII capitals lowered, so "@@AbC" becomes "abc" on that path. Other bytes stay
  // unchanged.
  if (auto h = core::normalize_handle(tag)) return *h;
  auto t = trim(tag);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  std::string out(t);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<MarkOutcome, PinsError> mark_tag_key_verified(std::string_view tag, std::string_view key) {
  // One lock spans load, change and save, so a second update starts from the result of this one.
  std::lock_guard lk(pins_update_mutex());
  auto loaded = load_tag_pins();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  MarkOutcome outcome;
  if (loaded->damaged) {
    // Kept for the user to look at or restore; the new file starts with this pin only.
    auto path = tag_pins_path();
    if (!path) return std::unexpected(PinsError{PinsError::Kind::Unreadable, path.error().message});
    fs::path aside = *path;
    aside += fmt::format(".damaged-{}", now_seconds());
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as a name in use. This
    // matters because rename replaces an existing file. The names tried are .damaged-N, then
    // .damaged-N-1, .damaged-N-2 and so on, with N in seconds.
    for (int i = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found && i < 100; ++i) {
      aside = *path;
      aside += fmt::format(".damaged-{}-{}", now_seconds(), i);
    }
    // The damaged file must be moved away before the save below, which writes to the same path. If
    // the move fails, nothing is written.
    if (::rename(path->c_str(), aside.c_str()) != 0)
      return std::unexpected(PinsError{PinsError::Kind::Unreadable,
                                       fmt::format("keep damaged pins file {}: {}", path->string(), std::strerror(errno))});
    runtime::log("tag", "pins file {} was damaged ({}); kept as {}", path->string(), *loaded->damaged, aside.string());
    outcome.damaged_kept_at = aside;
  }
  PinFile f = std::move(loaded->file);
  std::uint64_t now = now_seconds();
  auto k = pin_key(tag);
  auto it = f.pins.find(k);
  // Verifying the same key again keeps first_seen; a different key starts a new history. For a pin
  // first seen at 100 and verified at 500, the same key gives 100 and 500, and another key gives
  // 500 and 500.
  if (it != f.pins.end() && it->second.pubkey == key) {
    it->second.verified = true;
    it->second.last_verified = now;
  } else {
    f.pins[k] = Pin{std::string(key), true, now, now};
  }
  if (auto s = save_unlocked(f); !s) return std::unexpected(PinsError{PinsError::Kind::Unreadable, s.error().message});
  return outcome;
}

std::string pins_error_text(const PinsError& e) {
  // Locked errors are created with an empty message, so their text has to come from here.
  if (e.kind == PinsError::Kind::Locked) return std::string(core::kProfileLockedText);
  return e.message;
}

}  // namespace kavri::tag
