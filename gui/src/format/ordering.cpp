/*
 * Comparison functions for sorting lists, built on three-way helpers that return -1, 0 or 1. Keys
 * are prepared once per entry where that saves work, and the comparisons then read only those
 * keys. A descending order swaps the operands or tests the opposite sign rather than negating the
 * result, so equal entries are "not less" in both directions, as a strict ordering for the
 * standard sorts requires.
 */
#include "format/ordering.hpp"

#include <compare>
#include <limits>

#include <fmt/format.h>

#include "format/format.hpp"

namespace kavri::gui {
namespace {

// -1, 0 or 1; NaN on either side is 0.
int compare_double(double a, double b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

template <class T>
int compare(const T& a, const T& b) {
  const auto c = a <=> b;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_text(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // byte order: std::char_traits<char> compares as unsigned char
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

ObjectOrderKey object_order_key(std::string_view name, std::uint64_t size, bool is_dir) {
  return {lower_case(name), size, is_dir};
}

bool object_order(const ObjectOrderKey& a, const ObjectOrderKey& b, ObjectSortColumn column,
                  bool ascending) {
  // Decided before the direction is applied, so folders stay on top in a descending sort too.
  if (a.is_dir != b.is_dir) return a.is_dir;
  int c = 0;
  if (column == ObjectSortColumn::Size) {
    c = compare(a.size, b.size);
    if (c == 0) c = compare_text(a.lower_name, b.lower_name);
  } else {
    c = compare_text(a.lower_name, b.lower_name);
    if (c == 0) c = compare(a.size, b.size);
  }
  return ascending ? c < 0 : c > 0;
}

bool archived_order(std::string_view a, std::string_view b) { return a < b; }

ChatOrderKey chat_sort_key(std::string_view tag, std::uint8_t state, bool pinned, std::int64_t order) {
  static constexpr std::uint8_t kRank[] = {1, 2, 0};
  // The range test also guards the table index; states from 3 up share rank 3.
  return {state < 3 ? kRank[state] : std::uint8_t{3}, std::uint8_t(pinned ? 0 : 1), order, std::string(tag)};
}

bool chat_order(const ChatOrderKey& a, const ChatOrderKey& b) {
  if (a.kind_rank != b.kind_rank) return a.kind_rank < b.kind_rank;
  if (a.unpinned != b.unpinned) return a.unpinned < b.unpinned;
  if (a.order != b.order) return a.order > b.order;
  return a.tag < b.tag;
}

std::string history_route_text(const HistoryOrderEntry& e) {
  const char* label = e.tls ? "HTTPS" : "QUIC";
  if (e.multi) {
    const std::uint32_t p = e.paths == 0 ? 1 : e.paths;
    // Streams are divided evenly and never shown as 0: 3 streams on 4 paths give "4×1".
    const std::uint32_t per_path = e.streams / p == 0 ? 1 : e.streams / p;
    return fmt::format("{} \u00B7 {}\u00D7{}", label, p, per_path);
  }
  return fmt::format("{} \u00D7{}", label, e.streams);
}

bool history_order(const HistoryOrderEntry& a, const HistoryOrderEntry& b, int column, bool descending) {
  const auto cmp = [column](const HistoryOrderEntry& x, const HistoryOrderEntry& y) {
    switch (column) {
      // Compared as text, so "QUIC ×16" comes before "QUIC ×8".
      case 1: return compare_text(history_route_text(x), history_route_text(y));
      case 2: return compare_double(x.download, y.download);
      case 3: return compare_double(x.upload, y.upload);
      case 4: {
        // An entry without a round-trip time comes last when ascending and first when descending.
        constexpr double kMissing = std::numeric_limits<double>::max();
        return compare_double(x.rtt.value_or(kMissing), y.rtt.value_or(kMissing));
      }
      default: return compare(x.at, y.at);
    }
  };
  return descending ? cmp(b, a) < 0 : cmp(a, b) < 0;
}

}  // namespace kavri::gui
