// The speed-test page's host and the peer speed-test window's: the page's slot in the central
// panel, which builds the page's view from the parts it reads and carries out what the page
// asked for after drawing, and the frame's step of the peer window (the values it shows are
// gathered here, under their own locks; a close is carried out after drawing).
#pragma once

#include "benchmark/bench_host.hpp"
#include "offthread/window_work.hpp"
#include "shell/app.hpp"
#include "shell/page_registry.hpp"
#include "speedtest/speedtest_page.hpp"

namespace kavri::gui {

struct SpeedtestHost {
  SpeedtestPage& page;
  SettingsState& settings;   // the speed-test settings
  Navigation& nav;           // the shell's ask for the Hardware tab; the page of the session
  TransferState& transfer;   // the interfaces, the session, its progress and the peer window's record
  std::optional<FlashMessage>& flash;
  BenchHost bench;           // the Hardware tab
  WindowWork work;

  // What starting a run or an export uses.
  SpeedtestContext context();
  // The page's slot: the Hardware tab when the shell asked for it, the page, then its intent
  // and its Hardware tab's.
  PageSlot page_slot();
  // The frame's step: draws the peer window while its record is set; Escape or the close
  // controls close it, stopping a test that still runs.
  void peer_window_step(bool escape);
};

}  // namespace kavri::gui
