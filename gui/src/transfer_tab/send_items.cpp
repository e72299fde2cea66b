/*
 * Turns the paths a user picked into catalog entries and hashing jobs. Each path is handled on its
 * own: it is expanded if it is a folder, checked in full, and then published under the catalog's
 * lock, so a refused path adds a notice and leaves the others alone. After the last path the
 * plan's size limit is applied to the catalog, and only then does hashing start. The ids given out
 * at publishing tie each job to its entry.
 */
#include "transfer_tab/send_items.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <kavri/agent/catalog_path.hpp>
#include <kavri/core/manifest.hpp>

#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "transfer_tab/transfer_rules.hpp"

namespace kavri::gui {

// Cuts at either kind of slash: "a/b.txt" gives "b.txt", a path without one is returned whole, and
// a path ending in one gives an empty name.
std::string last_component(const std::string& path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

namespace {

struct Found {
  std::string path;
  std::string rel_path;
  std::uint64_t size = 0;
};

// The folder's own name, or none for the root, "." and "..".
std::optional<std::string> folder_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "/data/photos//" gives "photos". The root keeps its
  // single slash, comes out empty here and is turned away below.
  std::string name = last_component(path);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

}  // namespace

std::vector<agent::HashJob> add_send_items(SendItemsTarget& t, const std::vector<std::string>& paths) {
  auto do_stat = [&](const std::string& p, struct stat& st) {
    return t.stat_file ? t.stat_file(p, st) : ::stat(p.c_str(), &st);
  };
  std::vector<agent::HashJob> all_jobs;
  auto notice = [&](std::string text) {
    if (t.notices) t.notices->push_back(std::move(text));
  };

  for (const std::string& path : paths) {
    auto refuse = [&](const std::string& error) {
      notice(tr_fill("notices.add_failed", "Couldn't add {path}: {error}", {{"path", path}, {"error", error}}));
    };
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      refuse(path + ": " + std::strerror(errno));
      continue;
    }
    // The walk fills three lists: files, empty folders and skipped entries. A single file goes
    // through the same steps as a list of one with an empty relative path.
    agent::WalkLists lists;
    if (S_ISDIR(st.st_mode)) {
      auto name = folder_name(path);
      // The name is checked in the same cleaned-up UTF-8 form that is handed to the walk.
      if (!name || !core::is_safe_file_name(utf8_lossy(*name))) {
        refuse(path + ": unusable folder name");
        continue;
      }
      std::string folder = path;
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (auto walked = agent::catalog_dir_walk(folder, utf8_lossy(*name), lists); !walked) {
        refuse(path + ": " + walked.error().message);
        continue;
      }
    } else {
      lists.files.emplace_back(path, "");
    }

    // Empty folders count as entries too: 3 files and 2 empty folders make 5, and a folder holding
    // only empty folders is still accepted.
    const std::size_t count = lists.files.size() + lists.empty_dirs.size();
    if (count == 0) {
      refuse("no files to send (folder empty or all entries skipped)");
      continue;
    }
    if (count > kMaxCatalogEntries) {
      refuse("too many entries (" + std::to_string(count) + ") \u2014 the catalog max is " +
             std::to_string(kMaxCatalogEntries));
      continue;
    }

    // Every file is checked before any row of the item is published.
    std::vector<Found> found;
    found.reserve(lists.files.size());
    std::optional<std::string> stat_error;
    for (const auto& [file, rel] : lists.files) {
      struct stat fst{};
      if (do_stat(file, fst) != 0) {
        // The error text is built at once, before another call can change errno.
        stat_error = "stat " + file + ": " + std::strerror(errno);
        // One unreadable file refuses the whole path, so there is no point in checking the rest.
        break;
      }
      found.push_back({file, rel, static_cast<std::uint64_t>(fst.st_size)});
    }
    if (stat_error) {
      refuse(*stat_error);
      continue;
    }

    std::vector<agent::HashJob> jobs;
    jobs.reserve(found.size());
    if (!found.empty()) {
      {
        // All files of the item go in under one lock, so a reader that takes the same lock sees
        // either none of them or all of them.
        std::lock_guard lk(t.catalog->entries_m);
        for (const Found& f : found) {
          agent::PendingEntry e;
          e.name = last_component(f.path);
          e.rel_path = f.rel_path;
          e.progress = std::make_shared<std::atomic<std::int64_t>>(-1);
          e.id = t.catalog->next_id.fetch_add(1);
          e.size = f.size;
          // The job copies the id and path before the entry is moved into the catalog on the next
          // line. One job is pushed for each found file, in order, so both lists share their
          // indices.
          jobs.push_back({e.id, f.path});
          t.catalog->entries.emplace_back(std::move(e));
        }
      }
      t.catalog->bump();
    }
    if (!lists.empty_dirs.empty()) agent::live_catalog_add_empty_dirs(*t.catalog, lists.empty_dirs);

    if (t.added_items) {
      // Each file goes on the send list under its path in the catalog (the web seeds are keyed
      // by it): files of one name in different folders stay apart.
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto& job = jobs[i];
        struct stat again{};
        // Only regular files that can still be read with stat go on the send list.
        if (::stat(job.path.c_str(), &again) != 0 || !S_ISREG(again.st_mode)) continue;
        std::string name = last_component(job.path);
        if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) continue;
        // found[i] is the file jobs[i] was made from, which is where its relative path comes from.
        t.added_items->emplace_back(agent::catalog_path(name, found[i].rel_path), job.path);
      }
    }

    if (!lists.skipped.empty()) {
      const std::size_t n = lists.skipped.size();
      // At most two skipped entries are named: with 5 of them the notice lists the first two and
      // then says 3 more.
      std::string items = lists.skipped[0];
      if (n > 1) items += ", " + lists.skipped[1];
      if (n > 2) {
        std::string more = std::to_string(n - 2);
        items += tr_fill("notices.more", ", \u2026+{n} more", {{"n", more}});
      }
      std::string n_text = std::to_string(n);
      std::string name = last_component(path);
      notice(tr_fill("notices.skipped", "{name}: {n} item(s) skipped ({items})",
                     {{"name", name}, {"n", n_text}, {"items", items}}));
    }
    // The jobs are moved out last, because the send list above still copies their paths.
    for (auto& j : jobs) all_jobs.push_back(std::move(j));
  }

  if (t.plan_limit && t.plan_limit->max_bytes > 0) {
    // Checks the whole catalog, so entries from earlier calls are held to the limit too. A limit
    // of 0 turns the check off.
    for (const auto& [name, size] : agent::live_catalog_remove_oversized(*t.catalog, t.plan_limit->max_bytes)) {
      std::string size_s = format_byte_count(size);
      std::string limit_s = format_byte_count(t.plan_limit->max_bytes);
      notice(tr_fill("plan.file_too_big", "{name} ({size}) exceeds your {plan} plan limit ({limit}).",
                     {{"name", name}, {"size", size_s}, {"plan", t.plan_limit->plan}, {"limit", limit_s}}));
    }
  }

  // Reached even when every path was refused; the job list is then empty.
  if (t.start_hashing)
    t.start_hashing(all_jobs, t.catalog);
  else
    agent::start_catalog_scan(all_jobs, t.catalog);
  return all_jobs;
}

}  // namespace kavri::gui
