/*
 * Keeps the receiver's two lists in step: the files in the session record and the request states
 * in the finished page. A catalog delivery rebuilds the states by key and then stores the files,
 * and the page's copy joins the two by position and checks the key. Each list has its own lock and
 * the two are taken one after the other, so no lock order between them has to be kept.
 */
#include "transfer_tab/receive_rows.hpp"

#include <map>
#include <mutex>
#include <string>

namespace kavri::gui {

std::vector<agent::FileRow> merge_catalog_rows(const std::vector<agent::FileRow>& old,
                                               const std::vector<core::FileManifest>& files) {
  std::map<std::string, const agent::FileRow*, std::less<>> by_key;
  // The map points into the old rows, which must stay unchanged until the merge returns. Assigning
  // by key lets a later duplicate replace an earlier one.
  for (const auto& r : old) by_key[std::string(row_key(r.name, r.rel_path))] = &r;
  std::vector<agent::FileRow> rows;
  rows.reserve(files.size());
  for (const auto& f : files) {
    agent::FileRow r;
    r.name = f.name;
    r.rel_path = f.rel_path;
    if (auto it = by_key.find(row_key(f.name, f.rel_path)); it != by_key.end()) {
      r.state = it->second->state;
      r.rate = it->second->rate;
      r.saved_name = it->second->saved_name;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

agent::CatalogFilesHandler on_catalog_files_hook(agent::SharedSession shared,
                                                 std::shared_ptr<agent::FinishedFilePage> page,
                                                 std::function<void()> repaint) {
  // Held through a shared pointer so that copies of the callback use the same mutex. Without it
  // two deliveries could interleave and leave the rows of one catalog beside the files of the
  // other.
  auto own = std::make_shared<std::mutex>();
  return [own, shared = std::move(shared), page = std::move(page),
          repaint = std::move(repaint)](std::vector<core::FileManifest> files) {
    std::lock_guard deliveries(*own);
    if (page && page->rows) {
      std::lock_guard lk(page->rows->mu);
      // The merge returns a new list before the old one is replaced, so reading the rows it is
      // about to overwrite is sound.
      page->rows->rows = merge_catalog_rows(page->rows->rows, files);
    }
    if (shared) {
      std::lock_guard lk(shared->m);
      // Moved only now, because the merge above still reads the files.
      shared->catalog_files = std::move(files);
    }
    if (repaint) repaint();
  };
}

std::function<void(const agent::ReconnectEvent&)> session_event_hook(agent::SharedSession shared, agent::GuiHooks hooks,
                                                                     agent::SharedProgress progress, bool lan) {
  hooks.on_reconnecting = nullptr;  // the hook itself is not part of its own copy
  return [shared = std::move(shared), hooks = std::move(hooks), progress = std::move(progress),
          lan](const agent::ReconnectEvent& ev) {
    const bool connected = std::holds_alternative<agent::ReconnectEvent::Connected>(ev.value);
    if (shared) {
      agent::apply_reconnect_event(*shared, hooks, ev);
      if (connected) {
        std::lock_guard lk(shared->m);
        shared->lan = lan;
      }
    }
    if (connected && progress && hooks.public_ip_lookup) hooks.public_ip_lookup(progress);
    agent::request_repaint(hooks);
  };
}

std::vector<ReceiveListRow> receive_rows_copy(const agent::SessionShared& shared, agent::FinishedFilePage* page) {
  std::vector<core::FileManifest> files;
  {
    std::lock_guard lk(shared.m);
    files = shared.catalog_files;
  }
  std::vector<agent::FileRow> states;
  if (page && page->rows) {
    std::lock_guard lk(page->rows->mu);
    states = page->rows->rows;
  }
  std::vector<ReceiveListRow> out;
  out.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    ReceiveListRow r;
    r.name = f.name;
    r.rel_path = f.rel_path;
    // Sizes arrive signed; zero or less becomes 0 instead of wrapping to a huge unsigned number.
    r.size = f.size > 0 ? static_cast<std::uint64_t>(f.size) : 0;
    r.hash_eta_ms = f.hash_eta_ms > 0 ? static_cast<std::uint64_t>(f.hash_eta_ms) : 0;
    r.pending = f.pending;
    // A new catalog may arrive between the two copies. If file 2 is now "b" while state 2 still
    // belongs to "a", the row keeps its defaults rather than taking the state of another file.
    if (i < states.size() && states[i].name == f.name && states[i].rel_path == f.rel_path) {
      // A stored byte above 3 is read as 3, so 7 becomes 3.
      r.state = static_cast<ReceiveState>(std::min<std::uint8_t>(states[i].state, 3));
      r.avg_rate = states[i].rate;
      r.saved_name = states[i].saved_name;
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool set_row_state(agent::FinishedFilePage& page, std::size_t index, ReceiveState state) {
  if (!page.rows) return false;
  std::lock_guard lk(page.rows->mu);
  // The index may come from a list drawn before a shorter catalog arrived. It is checked under the
  // same lock as the write, so the list cannot shrink in between.
  if (index >= page.rows->rows.size()) return false;
  page.rows->rows[index].state = static_cast<std::uint8_t>(state);
  return true;
}

}  // namespace kavri::gui
