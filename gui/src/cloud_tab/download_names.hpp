// The local names of Skyvel downloads and the names of uploads: the download target's name,
// whether something is at a local path (a link counts, dangling or not), the hidden staging
// path beside the target and its ".partial" sibling, the row labels, and the split of upload
// sources into new names and names the folder already holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_tab/cloud_paths.hpp"
#include "cloud_tab/cloud_state.hpp"

namespace kavri::gui {

// The entry's name made safe for the local disk, with ".zip" for a folder fetched as a ZIP.
std::string download_local_name(std::string_view entry_name, bool is_dir, bool zip);

// Whether anything is at the path, links not followed: a dangling link is an existing entry.
bool local_path_taken(const std::filesystem::path& path);

// The hidden staging path beside `target` for transfer `id`: ".{name}.kavri-{id}.partial", else
// the first free ".{name}.kavri-{id}-{k}.partial" for k = 1 … 9999, else
// ".{name}.kavri-{id}-new.partial". The name is the target's last component ("download" when
// it has none); the folder is the target's parent (the current folder when it has none).
std::filesystem::path download_staging_path(const std::filesystem::path& target, std::uint64_t id);

// The staging path with ".partial" added to its last component ("archive.zip.partial" when it
// has none): what a download writes before it renames into the staging path.
std::filesystem::path partial_sibling(const std::filesystem::path& staging);

// Removes one local entry without following links: a folder with everything below it (links
// inside removed as links), anything else, a link included, as that single entry. Nothing
// there is nothing to do; failures are ignored. Blocking: callers run it on the blocking pool.
void remove_local_entry(const std::filesystem::path& path);
// One clean-up attempt after a cancelled download: the staging path and its ".partial"
// sibling removed; true when both are gone.
bool remove_staging_leftovers(const std::filesystem::path& staging);

// "{name}.zip" for a ZIP, else the name.
std::string download_display_name(std::string_view entry_name, bool zip);
// "Downloading {name}/" for a folder fetched as files, else "Downloading {display name}".
std::string download_row_label(std::string_view entry_name, bool is_dir, bool zip);

// The last component of a local path (lossy UTF-8), "" when it has none.
std::string local_source_name(const std::filesystem::path& path);
// The upload's display name: the last component, "upload.bin" when it has none.
std::string upload_display_name(const std::filesystem::path& path);
// "Uploading {name}/" for a folder, else "Uploading {name}".
std::string upload_row_label(std::string_view name, bool folder);

// Upload sources split by name against the folder's listing (exact, case-sensitive names).
struct UploadSplit {
  std::vector<UploadSource> fresh;     // uploaded at once
  std::vector<UploadSource> existing;  // held for the overwrite question
  std::vector<Entry> infos;            // per held source: the first listed entry of that name
};
UploadSplit split_upload_sources(const std::vector<UploadSource>& sources, const std::vector<Entry>& entries);
// One line of the overwrite question: "• {name} — {size}, modified {date}" ("—" without a date).
std::string overwrite_item_text(const Entry& info);

}  // namespace kavri::gui
