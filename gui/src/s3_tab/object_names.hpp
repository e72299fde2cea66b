// Names on the storage page: the numbered names that "Keep both" picks for an upload or a
// download that would overwrite something, and the check of a name typed for a rename or a
// new folder. Pure functions; the local variant reads file metadata only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "s3_tab/object_entry.hpp"

namespace kavri::gui {

// "photos (2)" for a folder; "report (1).pdf", "archive.tar (3).gz", ".bashrc (1)" for files.
std::string numbered_name(std::string_view name, bool is_dir, std::uint32_t n);

// The first numbered name (1..9999) no entry of the listing has, else "{} (copy)".
std::string keep_both_remote_name(std::string_view name, bool is_dir, const std::vector<ObjectEntry>& listing);

// The first numbered sibling path (1..9999) where nothing exists, else "{} (copy)". Only an
// entry that is certainly absent counts as free: a dangling link or an entry whose metadata
// cannot be read is taken, and a final link is never followed.
std::filesystem::path keep_both_local_name(const std::filesystem::path& path, bool is_dir);

// Nothing when the text is acceptable as one object or folder name, else the text to show.
std::optional<std::string> validate_object_name(std::string_view text);

}  // namespace kavri::gui
