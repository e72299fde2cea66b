/*
 * Keeps at most one slot per sidebar target.
 */
#include "shell/page_registry.hpp"

#include <algorithm>

namespace kavri::gui {

void PageRegistry::add(PageSlot slot) {
  auto same = std::ranges::find(slots_, slot.target, &PageSlot::target);
  if (same != slots_.end())
    *same = std::move(slot);
  else
    slots_.push_back(std::move(slot));
}

// The pointer leads into the vector: a later add may leave it dangling, so look it up anew.
const PageSlot* PageRegistry::find(NavTarget target) const {
  auto it = std::ranges::find(slots_, target, &PageSlot::target);
  return it == slots_.end() ? nullptr : &*it;
}

}  // namespace kavri::gui
