// Security-code prompts: the queue of confirmations that wait for the user, the peer of the
// running session when it serves a tag offer, and the rules that decide from the pinned key
// whether a confirmation is asked at all and which warnings its window shows. Plain data and
// functions: no drawing, no files.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/runtime/channel.hpp>
#include <kavri/tag/pins.hpp>

#include "session/session_types.hpp"  // the session peer slot (PeerIdentity)

namespace kavri::gui {

// What the pins file could tell about the peer's tag when the prompt was made.
enum class PinsState : std::uint8_t {
  Read,         // read: the flags below say what it held
  Unavailable,  // could not be read (a locked profile, an unreadable file): nothing known
  Damaged,      // the file does not decode: nothing known; confirming starts a new file
};

// One confirmation waiting for the user.
struct SasPrompt {
  std::string code;  // the security code, 8 digits
  std::string role;  // "sending" when this side sends; anything else: receiving
  std::optional<std::string> peer_tag;
  std::optional<std::string> identity_key;  // as presented and verified in this session
  runtime::OneShotSender<bool> reply;       // the waiting transfer's answer
  bool relayed = false;
  bool first_contact = false;  // no key of this tag pinned yet: confirming pins it
  bool key_changed = false;    // the presented key differs from the pinned one
  bool key_missing = false;    // a verified key was pinned but none is presented
  PinsState pins = PinsState::Read;
};

// The fields of a prompt the window reads, copied under the queue's lock.
struct SasPromptView {
  std::string code;
  std::string role;
  std::optional<std::string> peer_tag;
  std::optional<std::string> identity_key;
  bool relayed = false;
  bool first_contact = false;
  bool key_changed = false;
  bool key_missing = false;
  PinsState pins = PinsState::Read;
};
SasPromptView view_of(const SasPrompt& p);

// First in, first out: the handler appends at the back, only the window takes from the front.
struct SasPromptQueue {
  std::mutex m;
  std::deque<SasPrompt> prompts;
};
using SharedSasPrompts = std::shared_ptr<SasPromptQueue>;

// The application's share of the security-code path: the prompt queue, shared with the
// registered handler (which also reads the session's peer slot, app.transfer.control).
struct SasGroup {
  SharedSasPrompts prompts = std::make_shared<SasPromptQueue>();
  // Set when a confirmation wrote a pin; the frame then reloads the tag state's pins view.
  std::shared_ptr<std::atomic<bool>> pins_written = std::make_shared<std::atomic<bool>>(false);
};

// "sending" for role 0, "receiving" for any other role.
std::string_view sas_role_text(std::uint8_t role);

// Whether the user must confirm even a verified pinned key: the enforce flag, else by level
// (0 Simple never, 1 Standard when the peer asked for verification, any other Paranoid).
bool sas_must_ask(bool enforce, std::uint8_t level, bool peer_asked);

// The pin of the peer's tag as the pins file gave it.
struct PinLookup {
  enum class Kind : std::uint8_t { NotPinned, Pinned, Unavailable, Damaged };
  Kind kind = Kind::NotPinned;
  tag::Pin pin;  // when Pinned
};
// Looks the tag up in the pins file (blocking file access).
PinLookup lookup_pin(std::string_view peer_tag);

struct SasDecision {
  bool accept_now = false;  // the verified pinned key is presented and nothing asks for more
  bool first_contact = false;
  bool key_changed = false;
  bool key_missing = false;
  PinsState pins = PinsState::Read;
  bool operator==(const SasDecision&) const = default;
};
// The decision for one confirmation. `pin` is read only when there is a peer tag; keys are
// compared byte for byte.
SasDecision decide_sas(bool has_peer_tag, const std::optional<std::string>& key, const PinLookup& pin,
                       bool must_ask);

// Confirming this prompt pins its key as verified: a first contact or a changed key (or a
// damaged pins file, which confirming replaces), with both a tag and a key present.
bool pins_on_confirm(const SasPromptView& p);

}  // namespace kavri::gui
