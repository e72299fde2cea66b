// The pages of the central panel as one table: each page names the sidebar item that opens
// it, its title, and the functions that draw it and keep it up to date. The router draws the
// page of the item that is shown; the frame runs every page's step; the sidebar asks a page
// for its item's badge. Nothing here knows the App.
//
// Adding a page: write it in its own folder as one function that returns its `PageSlot`
// (the page's state held by the slot's functions, e.g. in a shared_ptr they capture), and
// add that call to `register_pages` in shell/pages.cpp. Its body draws from the
// `PageContext` alone and returns what the user asked for (`PageIntent`); its tasks and
// blocking work go through the context's runtime and off-thread handles and their results
// are taken in by its `step`. A slot registered for a target replaces the one before it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>

#include "kavri/window/window.hpp"
#include "offthread/off_thread.hpp"
#include "shell/page.hpp"

namespace kavri::gui {

// What a page may use while it is drawn or stepped: the frame, the window's handles for work
// off the GUI thread, and the few shared facts pages show.
struct PageContext {
  window::Frame& frame;           // this frame: its time and repaint requests
  runtime::Executor runtime;      // where the page's tasks run
  OffThread& work;                // the one way off the GUI thread for blocking work
  window::RepaintHandle repaint;  // cloned into the page's background work
  bool shown = false;             // the page is the one the central panel shows this frame
  bool session_busy = false;      // a transfer session connects or is connected
  bool dark_mode = true;          // the theme in force
  std::optional<std::string> account_id;  // the signed-in account (none: signed out)
  std::vector<std::string>& notices;      // the window's notices, for the page's banner area
};

// What the user asked for on a page this frame; the shell applies it after drawing.
struct PageIntent {
  bool sign_in = false;            // start the interactive sign-in
  std::optional<NavTarget> open;   // open another page or overlay, as its sidebar item does
};

// Above the body: nothing (the page draws its own head) or the page's title.
enum class PageHead : std::uint8_t { None, Title };

struct PageSlot {
  NavTarget target;       // the sidebar item that opens the page
  const char* title_key;  // the page's title
  PageHead head = PageHead::Title;
  std::function<PageIntent(PageContext&)> draw = {};  // the body, inside the central panel
  // Every frame before the panels are drawn, shown or not: the results of the page's work.
  std::function<void(PageContext&)> step = {};
  // The count shown on the page's sidebar item (none: the sidebar's own).
  std::function<std::uint64_t()> badge = {};
};

class PageRegistry {
 public:
  void add(PageSlot slot);
  const PageSlot* find(NavTarget target) const;
  std::vector<PageSlot>& slots() { return slots_; }

 private:
  std::vector<PageSlot> slots_;
};

}  // namespace kavri::gui
