// The identity pins file "tag_pins.json": per tag, the identity key the user confirmed by
// comparing the security code, with when it was first pinned and last confirmed. It lives in
// the signed-in user's folder (private: 0600 in a 0700 folder), is read without following
// links and written whole through a temporary file and a rename, sealed while a profile key
// is active. A file that cannot be read, is locked or is damaged is reported as such: it is
// never taken for "no pins", and a damaged file is moved aside before a new one is written.
// Changes made in this process (saves and marks) run one at a time, so none is lost.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/runtime/result.hpp>

namespace kavri::tag {

inline constexpr std::string_view kPinsFileName = "tag_pins.json";

struct Pin {
  std::string pubkey;
  bool verified = false;
  std::uint64_t first_seen = 0;
  std::uint64_t last_verified = 0;
  bool operator==(const Pin&) const = default;
};

struct PinFile {
  std::uint32_t version = 1;
  std::map<std::string, Pin> pins;  // by pin key, in byte order
  bool operator==(const PinFile&) const = default;
};

struct PinsError {
  enum class Kind : std::uint8_t { Locked, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string message;
  bool operator==(const PinsError&) const = default;
};

struct LoadedPins {
  PinFile file;
  // Set when the file exists but does not decode: the decoder's text. The file then holds
  // no usable pins and must not be overwritten before it is moved aside.
  std::optional<std::string> damaged;
};

// KAVRI_TAG_PINS_PATH (trimmed) when set and not empty; else "tag_pins.json" in the user's
// folder. No fallback to a shared or current folder: failing that, an error.
Result<std::filesystem::path> tag_pins_path();

// The file text, byte-exact: pretty JSON, two blanks per level, keys version then pins, each
// pin pubkey, verified, first_seen, last_verified; no line break at the end.
std::string encode_pins(const PinFile& f);
// version required; pins optional; every pin needs its four members; unknown members ignored.
Result<PinFile> decode_pins(std::string_view text);

// No file: version 1 without pins.
std::expected<LoadedPins, PinsError> load_tag_pins();
Result<void> save_tag_pins(const PinFile& f);

// The key a tag is pinned under: the normalised handle, else the text trimmed, every leading
// "@" removed and ASCII letters lowered.
std::string pin_key(std::string_view tag);

struct MarkOutcome {
  // Where a damaged file was moved before the new one was written.
  std::optional<std::filesystem::path> damaged_kept_at;
};
// Pins the key as verified for the tag: the same key keeps first_seen and moves
// last_verified; another key (or none) is replaced by a fresh pin. A locked or unreadable
// file is left untouched and the error returned.
std::expected<MarkOutcome, PinsError> mark_tag_key_verified(std::string_view tag, std::string_view key);

std::string pins_error_text(const PinsError& e);

}  // namespace kavri::tag
