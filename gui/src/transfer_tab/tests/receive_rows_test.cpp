// The receiver's rows: a new catalog keeps each file's state by key, the joined copy the page
// draws, and a saved file marked by the receive session lands on the row with its relative
// path even when another row has the same name.
#include <gtest/gtest.h>

#include "transfer_tab/receive_rows.hpp"

using namespace kavri;
using namespace kavri::gui;

namespace {

core::FileManifest file(std::string name, std::string rel = "", std::int64_t size = 10, bool pending = false) {
  core::FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel);
  m.size = size;
  m.pending = pending;
  m.hash_eta_ms = pending ? 42000 : 0;
  return m;
}

}  // namespace

TEST(ReceiveRows, ANewCatalogKeepsStatesByKey) {
  auto shared = std::make_shared<agent::SessionShared>();
  auto page = std::make_shared<agent::FinishedFilePage>();
  int repaints = 0;
  auto hook = on_catalog_files_hook(shared, page, [&] { ++repaints; });
  hook({file("a.txt", "x/a.txt"), file("a.txt", "y/a.txt")});
  EXPECT_EQ(repaints, 1);
  ASSERT_TRUE(set_row_state(*page, 0, ReceiveState::Saved));
  ASSERT_TRUE(set_row_state(*page, 1, ReceiveState::Requested));
  EXPECT_FALSE(set_row_state(*page, 2, ReceiveState::Requested));

  // The sender added one file: the first two keep their states, the new one starts at 0.
  hook({file("a.txt", "x/a.txt"), file("a.txt", "y/a.txt"), file("new.bin", "", 5, true)});
  auto rows = receive_rows_copy(*shared, page.get());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].state, ReceiveState::Saved);
  EXPECT_EQ(rows[1].state, ReceiveState::Requested);
  EXPECT_EQ(rows[2].state, ReceiveState::None);
  EXPECT_TRUE(rows[2].pending);
  EXPECT_EQ(rows[2].hash_eta_ms, 42000u);
  EXPECT_EQ(rows[2].size, 5u);

  // A file that left the catalog loses its row; an empty catalog empties the list.
  hook({file("a.txt", "y/a.txt")});
  rows = receive_rows_copy(*shared, page.get());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, ReceiveState::Requested);
  hook({});
  EXPECT_TRUE(receive_rows_copy(*shared, page.get()).empty());
}

TEST(ReceiveRows, RowsSharingAKeyTakeTheLastOldState) {
  std::vector<agent::FileRow> old(2);
  old[0] = {"same", "", 0, 3};
  old[1] = {"same", "", 0, 2};
  auto rows = merge_catalog_rows(old, {file("same")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, 2);
}

TEST(ReceiveRows, ASavedFileIsMatchedByRelativePathNotByName) {
  auto shared = std::make_shared<agent::SessionShared>();
  auto page = std::make_shared<agent::FinishedFilePage>();
  auto hook = on_catalog_files_hook(shared, page, nullptr);
  hook({file("report.pdf", "2023/report.pdf"), file("report.pdf", "2024/report.pdf")});
  set_row_state(*page, 0, ReceiveState::Requested);
  set_row_state(*page, 1, ReceiveState::Requested);
  // The receive session saved the second folder's file.
  agent::mark_file_done(*page, "/home/u/Downloads/2024/report.pdf");
  auto rows = receive_rows_copy(*shared, page.get());
  EXPECT_EQ(rows[0].state, ReceiveState::Requested);
  EXPECT_EQ(rows[1].state, ReceiveState::Saved);
}

TEST(ReceiveRows, AStateEntryOfAnotherFileIsNotJoined) {
  agent::SessionShared shared;
  shared.catalog_files = {file("b")};
  agent::FinishedFilePage page;
  page.rows->rows = {{"a", "", 0, 3}};
  auto rows = receive_rows_copy(shared, &page);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, ReceiveState::None);
  EXPECT_EQ(receive_rows_copy(shared, nullptr).size(), 1u);
}

TEST(SessionEvents, StatusAndTextsThroughAReconnect) {
  auto shared = std::make_shared<agent::SessionShared>();
  agent::GuiHooks hooks;
  int repaints = 0, lookups = 0;
  hooks.repaint = [&] { ++repaints; };
  hooks.public_ip_lookup = [&](agent::SharedProgress) { ++lookups; };
  auto on = session_event_hook(shared, hooks, agent::make_progress(), true);
  auto state = [&] {
    std::lock_guard lk(shared->m);
    return std::pair(shared->status, shared->status_line);
  };
  shared->status_line = "earlier";
  on({agent::ReconnectEvent::Attempt{1}});
  EXPECT_EQ(state(), std::pair(agent::SessionStatus::Connecting, std::string("earlier")));
  agent::ReconnectEvent::Connected c;
  c.sas = "01234567";
  c.relayed = true;
  on({c});
  EXPECT_EQ(state(), std::pair(agent::SessionStatus::Connected, std::string()));
  EXPECT_TRUE(shared->lan);
  EXPECT_TRUE(shared->relayed);
  EXPECT_EQ(shared->sas, "01234567");
  EXPECT_TRUE(shared->connected_since.has_value());
  EXPECT_EQ(lookups, 1);
  on({agent::ReconnectEvent::Failed{"timeout", std::chrono::seconds(2), 1}});
  EXPECT_EQ(state(), std::pair(agent::SessionStatus::Connecting, std::string("reconnecting\u2026 (timeout)")));
  on({agent::ReconnectEvent::Attempt{2}});
  EXPECT_EQ(state(), std::pair(agent::SessionStatus::Connecting, std::string("reconnecting\u2026")));
  on({c});
  EXPECT_EQ(state(), std::pair(agent::SessionStatus::Connected, std::string()));  // no reason outlives it
  EXPECT_EQ(repaints, 5);
  EXPECT_EQ(lookups, 2);
}
