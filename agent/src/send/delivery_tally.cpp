// The host's bookkeeping of complete deliveries: see kavri/agent/delivery_tally.hpp.
#include "kavri/agent/delivery_tally.hpp"

#include <variant>

namespace kavri::agent {

void delivery_begin_session(DeliveryTally& t, std::string_view receiver) {
  std::lock_guard lk(t.m);
  if (!receiver.empty() && receiver == t.receiver) return;
  t.receiver = std::string(receiver);
  t.entry_ids.clear();
  t.counted = false;
}

void delivery_note_file(DeliveryTally& t, std::uint64_t entry_id) {
  std::lock_guard lk(t.m);
  t.entry_ids.insert(entry_id);
}

namespace {

// Every entry of the catalog is ready and among `sent`. Entries are matched by id, not by
// position: a position can name another file once an entry before it is gone.
bool covers_catalog(LiveCatalog& catalog, const std::set<std::uint64_t>& sent) {
  std::lock_guard lk(catalog.entries_m);
  if (catalog.entries.empty() || sent.size() < catalog.entries.size()) return false;
  for (const auto& e : catalog.entries) {
    const auto* ready = std::get_if<ReadyEntry>(&e);
    if (!ready || !sent.contains(ready->id)) return false;
  }
  return true;
}

}  // namespace

bool delivery_completed(DeliveryTally& t, LiveCatalog& catalog, bool whole_select) {
  std::lock_guard lk(t.m);
  if (!whole_select && (t.counted || !covers_catalog(catalog, t.entry_ids))) return false;
  t.counted = true;
  return true;
}

}  // namespace kavri::agent
