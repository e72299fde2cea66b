// The process-wide security-code confirmation handler. When a session's gate must ask, it
// calls the handler, which looks the peer's tag up in the pins file, accepts at once when the
// peer presents its verified pinned key and the level does not ask for more, and otherwise
// queues a prompt for the security-code window and waits for the user's answer, at most
// 300 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/runtime/runtime.hpp>

#include "kavri/window/repaint.hpp"
#include "sas/sas_prompt.hpp"

namespace kavri::gui {

inline constexpr std::chrono::seconds kSasPromptWait{300};

struct SasHandlerDeps {
  window::RepaintHandle repaint;
  SharedPeerIdentity peer;
  SharedSasPrompts prompts;
  // Blocking pins access, run on the runtime's blocking pool. Defaults: the real pins file.
  std::function<PinLookup(std::string_view tag)> lookup;
  std::function<void(std::string_view tag, std::string_view key)> mark_verified;
  // Suspends for the prompt's wait on the monotonic clock. Default: the runtime's timer.
  std::function<runtime::Task<void>(runtime::Duration)> sleep;
};

// One confirmation: true to go on with the transfer, false to refuse.
runtime::Task<bool> confirm_with_user(SasHandlerDeps deps, agent::SasRequest req);

// The handler over these handles; making its confirmation does nothing until it is awaited.
agent::SasConfirmHandler make_sas_confirm_handler(SasHandlerDeps deps);

// Registers the handler process-wide, replacing any earlier one.
void register_sas_confirm_handler(SasHandlerDeps deps);

}  // namespace kavri::gui
