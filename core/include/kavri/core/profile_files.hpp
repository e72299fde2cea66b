// Sealed profile files: while a profile key is active, files in the account's folder are
// stored as "KVP1" | gen (u32 LE) | 24-byte nonce | XChaCha20-Poly1305 ciphertext | tag, with
// the 8 header bytes as associated data and a key derived per file from its relative path.
// Files outside the account folder, and files of a profile never sealed, are plain bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/core/profile_key.hpp>

namespace kavri::core {

inline constexpr std::string_view kProfileLockedText = "profile is locked — sign in (or reconnect) to unlock";

// The failure of per-user file and secrets operations.
struct ProfileError {
  enum class Kind { Locked, Other };
  Kind kind = Kind::Other;
  std::string message;  // Other only

  static ProfileError locked() { return {Kind::Locked, {}}; }
  static ProfileError other(std::string m) { return {Kind::Other, std::move(m)}; }
  bool is_locked() const { return kind == Kind::Locked; }
  bool operator==(const ProfileError&) const = default;
};

template <class T = void>
using ProfileResult = std::expected<T, ProfileError>;

// Locked gives kProfileLockedText; Other gives its message unchanged.
std::string profile_error_text(ProfileError e);

// The most a per-user file's content may hold when its reader names no smaller limit.
inline constexpr std::size_t kProfileFileMaxBytes = std::size_t{16} << 20;

// The file's content (opened when sealed), nullopt when it does not exist, or an error. Only
// a regular file is read, never through a final symbolic link, and never one whose content
// would exceed max_bytes: those give Other "read <path>: not a regular file" or "read <path>:
// larger than <max_bytes> bytes", without blocking on a FIFO or reading on past the limit.
ProfileResult<std::optional<std::string>> read_profile_file(const std::filesystem::path& path,
                                                            std::size_t max_bytes = kProfileFileMaxBytes);

// A plain file that is not ours (a machine-wide defaults file, say), read with the same
// refusals; a final symbolic link is followed only when asked.
ProfileResult<std::optional<std::string>> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                          bool follow_final_link);

// Replaces the file atomically (private temporary file, fsync, rename), sealing the content
// when the profile rules ask for it. Never overwrites a sealed file the current key cannot open.
ProfileResult<void> write_profile_file(const std::filesystem::path& path, std::string_view content);

// Rewrites one plaintext profile file sealed, holding the same per-path lock as
// write_profile_file for the read and the write, so a save in between cannot be lost.
struct ResealOutcome {
  enum class Kind { AlreadySealed, Missing, Resealed, ReadFailed, WriteFailed };
  Kind kind = Kind::Missing;
  ProfileError error;  // ReadFailed, WriteFailed
};
ResealOutcome reseal_profile_file(const std::filesystem::path& path);

// True when a user is signed in and path lies in the user state directory, component by component.
bool is_in_user_dir(const std::filesystem::path& path);

// The plaintext of a sealed file at path, or Locked.
ProfileResult<std::string> open_sealed_blob(const std::filesystem::path& path, std::string_view sealed);

// HKDF-SHA256 (no salt, info "file:" + label) of the profile key; nullopt outside the account folder.
std::optional<Key32> derive_file_key(const Key32& profile_key, const std::filesystem::path& path);

// The label of a path inside the user state directory: its relative path as text, "\" as "/",
// ASCII letters lowercased. nullopt outside.
std::optional<std::string> profile_file_label(const std::filesystem::path& path);

// Writes ".sealed" ({"gen":...,"signal":...,"v":1}); without a signal the recorded one is kept.
ProfileResult<void> write_seal_marker(std::uint32_t gen, std::optional<std::string_view> signal);

// The trimmed, non-empty "signal" of the marker, else nullopt.
std::optional<std::string> read_seal_signal();

// Removes from folder (not below it) what a crash between writing a temporary file and its
// rename left of our own writes: "<name>.<12 hex digits>.kvtmp", and "<name>.<12 hex
// digits>.tmp" for the marker, profile.meta.json and device_salt. Only entries that are not
// folders and were last changed at least min_age before now are removed, so a write of another
// running instance is left alone. Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& folder,
                                                            std::chrono::system_clock::time_point now,
                                                            std::chrono::seconds min_age = std::chrono::minutes(1));

// remove_stale_temporaries in the configuration root, and in the signed-in user's folder and
// its diagnostics folder; returns the paths removed.
std::vector<std::filesystem::path> remove_profile_leftovers();

namespace detail {
// Writes content to a fresh private temporary file beside path (O_EXCL|O_NOFOLLOW, 0600),
// flushes it and renames it onto path, then flushes the folder. On failure nothing is left.
// The errors are the step ("write" with the temporary path, or "rename") and the system text.
struct AtomicWriteError {
  bool at_rename = false;
  std::filesystem::path tmp;
  std::string system_text;
};
std::expected<void, AtomicWriteError> atomic_write(const std::filesystem::path& path, std::string_view content,
                                                   std::string_view tmp_suffix);
}  // namespace detail

}  // namespace kavri::core
