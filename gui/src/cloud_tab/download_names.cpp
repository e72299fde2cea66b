/*
 * Turns entry names and local paths into the names that transfers use on disk and on screen, and
 * probes or clears the local paths of a download. download_staging_path picks a hidden name beside
 * the target, partial_sibling derives a second name from it, and remove_staging_leftovers deletes
 * both and checks the result with local_path_taken. For uploads, local_source_name gives the name
 * that upload_display_name and split_upload_sources build on. Nothing is remembered between calls;
 * the disk is asked afresh.
 */
#include "cloud_tab/download_names.hpp"

#include <system_error>

#include <fmt/format.h>
#include <kavri/runtime/text.hpp>
#include <kavri/s3/backend.hpp>

#include "format/format.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace fs = std::filesystem;

namespace {

// Invalid UTF-8 replaced by U+FFFD, one per invalid sequence.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t prefix = 0;
    std::size_t len = runtime::decode_utf8(bytes, i, cp, prefix);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // A zero prefix still moves on by one byte, otherwise the loop would stay on the same bad
      // byte forever.
      i += prefix > 0 ? prefix : 1;
    }
  }
  return out;
}

// The last component, none for "", "/", "." and "..".
std::string last_component(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return name.string();
}

}  // namespace

std::string download_local_name(std::string_view entry_name, bool is_dir, bool zip) {
  std::string name = s3::sanitize_local_name(entry_name);
  if (zip && is_dir) name += ".zip";
  return name;
}

bool local_path_taken(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link is found as an entry. Absence may
  // arrive as an error code or as the not_found type, which is why both are tested.
  fs::file_status st = fs::symlink_status(path, ec);
  // Any answer but "not found" (a permission error included) counts as taken: never "free"
  // for what cannot be checked.
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  return st.type() != fs::file_type::not_found;
}

fs::path download_staging_path(const fs::path& target, std::uint64_t id) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::string tname = last_component(target);
  if (tname.empty()) tname = "download";
  // For target "/d/a.zip" and id 7 this is "/d/.a.zip.kavri-7.partial"; if that is taken, the loop
  // goes on with "/d/.a.zip.kavri-7-1.partial".
  fs::path first = parent / fmt::format(".{}.kavri-{}.partial", tname, id);
  if (!local_path_taken(first)) return first;
  for (int k = 1; k <= 9999; ++k) {
    fs::path p = parent / fmt::format(".{}.kavri-{}-{}.partial", tname, id, k);
    if (!local_path_taken(p)) return p;
  }
  return parent / fmt::format(".{}.kavri-{}-new.partial", tname, id);
}

fs::path partial_sibling(const fs::path& staging) {
  std::string name = last_component(staging);
  if (name.empty()) return staging / "archive.zip.partial";
  // ".a.zip.kavri-7.partial" becomes ".a.zip.kavri-7.partial.partial" in the same folder.
  return staging.parent_path() / (name + ".partial");
}

void remove_local_entry(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return;
  // The type comes from symlink_status, so a link to a folder is not a directory here and takes
  // the fs::remove branch, which leaves the folder it points to alone.
  if (st.type() == fs::file_type::directory)
    fs::remove_all(path, ec);
  else
    fs::remove(path, ec);
}

bool remove_staging_leftovers(const fs::path& staging) {
  fs::path sibling = partial_sibling(staging);
  remove_local_entry(staging);
  remove_local_entry(sibling);
  // remove_local_entry swallows its errors, so success is read from the disk. A path that cannot
  // be checked counts as taken and gives false, which makes retry_cleanup try again.
  return !local_path_taken(staging) && !local_path_taken(sibling);
}

std::string download_display_name(std::string_view entry_name, bool zip) {
  return zip ? fmt::format("{}.zip", entry_name) : std::string(entry_name);
}

std::string download_row_label(std::string_view entry_name, bool is_dir, bool zip) {
  if (is_dir && !zip) return tr_fill("s3.downloading_folder", "Downloading {name}/", {{"name", entry_name}});
  std::string shown = download_display_name(entry_name, zip);
  return tr_fill("s3.downloading", "Downloading {name}", {{"name", shown}});
}

std::string local_source_name(const fs::path& path) {
  // A picked or dropped folder may come as "photos/": its name is still "photos".
  const fs::path p = path.filename().empty() && path.has_relative_path() ? path.parent_path() : path;
  return lossy(last_component(p));
}

std::string upload_display_name(const fs::path& path) {
  std::string name = local_source_name(path);
  return name.empty() ? "upload.bin" : name;
}

std::string upload_row_label(std::string_view name, bool folder) {
  return folder ? tr_fill("s3.uploading_folder", "Uploading {name}/", {{"name", name}})
                : tr_fill("s3.uploading", "Uploading {name}", {{"name", name}});
}

// Keeps the order of the sources. existing and infos grow together, so infos[i] describes
// existing[i]; code that changes one must change the other. With "a.txt" and "b.txt" as sources
// and "b.txt" listed, fresh gets the first and existing the second.
UploadSplit split_upload_sources(const std::vector<UploadSource>& sources, const std::vector<Entry>& entries) {
  UploadSplit split;
  for (const auto& src : sources) {
    std::string name = local_source_name(src.path);
    const Entry* hit = nullptr;
    for (const auto& e : entries) {
      if (e.name == name) {
        hit = &e;
        break;
      }
    }
    if (!hit) {
      split.fresh.push_back(src);
    } else {
      split.existing.push_back(src);
      split.infos.push_back(Entry{.name = name, .size = hit->size, .is_dir = hit->is_dir, .modified = hit->modified});
    }
  }
  return split;
}

std::string overwrite_item_text(const Entry& info) {
  std::string size = format_byte_count(info.size);
  std::string date = info.modified ? format_unix_datetime(*info.modified) : "—";
  return tr_fill("cloud.overwrite_item", "• {name} — {size}, modified {date}",
                 {{"name", info.name}, {"size", size}, {"date", date}});
}

}  // namespace kavri::gui
