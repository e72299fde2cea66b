// Adding paths to the send list: every path is checked and expanded on the calling thread,
// each accepted file is listed at once as a pending entry, empty folders are recorded,
// refused and skipped items become notice lines, entries above the announced plan limit are
// taken out again, and one background job hashes the new files.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/signal/state.hpp>

namespace kavri::gui {

inline constexpr std::size_t kMaxCatalogEntries = 4096;

// Where the paths go: the shared send list, the notices, the (name, full path) pairs the
// session start copies, and the plan limit the server announced.
struct SendItemsTarget {
  agent::LiveCatalogPtr catalog;
  std::vector<std::string>* notices = nullptr;
  std::vector<std::pair<std::string, std::string>>* added_items = nullptr;
  std::optional<signal::PlanLimit> plan_limit;
  // Metadata of a found file (following links); ::stat unless a test replaces it.
  std::function<int(const std::string& path, struct stat& st)> stat_file;
  // Starts the hashing job with the new files; start_catalog_scan unless a test replaces it.
  std::function<void(std::vector<agent::HashJob>, agent::LiveCatalogPtr)> start_hashing;
};

// Each path succeeds or is refused by itself; an item is published only after every file of
// it was checked, so no row is offered and then withdrawn. Returns the hashing jobs started.
std::vector<agent::HashJob> add_send_items(SendItemsTarget& target, const std::vector<std::string>& paths);

// The text after the last "/" or "\" (the whole text without one).
std::string last_component(const std::string& path);

}  // namespace kavri::gui
