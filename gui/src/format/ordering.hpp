// The orderings of the storage object list, the archived chats, the chat list and the
// speed-test history. Each is a "less than" for std::stable_sort: entries that compare equal
// keep their previous order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::gui {

// ---- storage objects ----

enum class ObjectSortColumn : std::uint8_t { Name, Size };

struct ObjectOrderKey {
  std::string lower_name;  // the name lower-cased (full Unicode lower-casing)
  std::uint64_t size = 0;
  bool is_dir = false;
};

// Builds the key once per entry, so a sort does not lower-case names at every comparison.
ObjectOrderKey object_order_key(std::string_view name, std::uint64_t size, bool is_dir);

// Folders first in either direction; then by the column (name: lower-cased name, then size;
// size: size, then lower-cased name), reversed when not ascending.
bool object_order(const ObjectOrderKey& a, const ObjectOrderKey& b, ObjectSortColumn column,
                  bool ascending);

// ---- chats ----

// Archived chats: plain byte order (upper-case letters before lower-case ones).
bool archived_order(std::string_view a, std::string_view b);

struct ChatOrderKey {
  std::uint8_t kind_rank = 0;  // state 0 → 1, 1 → 2, 2 → 0 (any other state after them)
  std::uint8_t unpinned = 1;   // 0 when pinned
  std::int64_t order = 0;      // larger first
  std::string tag;
};

// `order` is the page's ordering value for the tag, 0 when it has none.
ChatOrderKey chat_sort_key(std::string_view tag, std::uint8_t state, bool pinned, std::int64_t order);

// By state rank, then pinned first, then larger order value first, then tag in byte order.
bool chat_order(const ChatOrderKey& a, const ChatOrderKey& b);

// ---- speed-test history ----

struct HistoryOrderEntry {
  std::uint64_t at = 0;
  bool tls = false;
  bool multi = false;
  std::uint32_t paths = 0;
  std::uint32_t streams = 0;
  double download = 0;
  double upload = 0;
  std::optional<double> rtt;
};

// "QUIC ×8", "HTTPS · 2×4": the table's transport column.
std::string history_route_text(const HistoryOrderEntry& entry);

// Column 0 (and any other value) time, 1 route text, 2 download, 3 upload, 4 round-trip time
// (missing counts as the largest value); reversed when descending. A comparison with NaN on
// either side counts as equal.
bool history_order(const HistoryOrderEntry& a, const HistoryOrderEntry& b, int column, bool descending);

}  // namespace kavri::gui
