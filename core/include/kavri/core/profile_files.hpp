// Sealed profile files: while a profile key is active, files in the account's folder are
// stored as "KVP1" | gen (u32 LE) | 24-byte nonce | XChaCha20-Poly1305 ciphertext | tag, with
// the 8 header bytes as associated data and a key derived per file from its relative path.
// Files outside the account folder, and files of a profile never sealed, are plain bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The file's content (opened when sealed), nullopt when it does not exist, or an error.
ProfileResult<std::optional<std::string>> read_profile_file(const std::filesystem::path& path);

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
