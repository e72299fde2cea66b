/*
 * Turns what the pins file says of a peer's tag into a decision: accept at once, or ask and with
 * which warning. lookup_pin reads the file and gives each failure its own kind; decide_sas weighs
 * that against the presented key and the result of sas_must_ask. pins_on_confirm tells later
 * whether a yes also writes a pin.
 */
#include "sas/sas_prompt.hpp"

#include <kavri/runtime/log.hpp>

namespace kavri::gui {

SasPromptView view_of(const SasPrompt& p) {
  return {p.code,          p.role,        p.peer_tag,    p.identity_key, p.relayed,
          p.first_contact, p.key_changed, p.key_missing, p.pins};
}

std::string_view sas_role_text(std::uint8_t role) { return role == 0 ? "sending" : "receiving"; }

bool sas_must_ask(bool enforce, std::uint8_t level, bool peer_asked) {
  if (enforce) return true;
  switch (level) {
    case 0: return false;
    case 1: return peer_asked;
    default: return true;
  }
}

PinLookup lookup_pin(std::string_view peer_tag) {
  auto loaded = tag::load_tag_pins();
  if (!loaded) {
    runtime::log("sas", "identity pins not available: {}", tag::pins_error_text(loaded.error()));
    return {PinLookup::Kind::Unavailable, {}};
  }
  if (loaded->damaged) {
    runtime::log("sas", "identity pins file is damaged ({}); the peer's key cannot be checked", *loaded->damaged);
    return {PinLookup::Kind::Damaged, {}};
  }
  auto it = loaded->file.pins.find(tag::pin_key(peer_tag));
  if (it == loaded->file.pins.end()) return {PinLookup::Kind::NotPinned, {}};
  return {PinLookup::Kind::Pinned, it->second};
}

SasDecision decide_sas(bool has_peer_tag, const std::optional<std::string>& key, const PinLookup& pin,
                       bool must_ask) {
  SasDecision d;
  if (!has_peer_tag) return d;
  switch (pin.kind) {
    case PinLookup::Kind::Unavailable:
      // Nothing is known of this tag's key: never shown as a first contact.
      d.pins = PinsState::Unavailable;
      return d;
    case PinLookup::Kind::Damaged:
      d.pins = PinsState::Damaged;
      return d;
    case PinLookup::Kind::NotPinned:
      d.first_contact = key.has_value();
      return d;
    case PinLookup::Kind::Pinned:
      break;
  }
  if (!key) {
    // Only a verified pin makes a missing key worth a warning; an unverified one asks without any
    // flag.
    d.key_missing = pin.pin.verified;
    return d;
  }
  if (*key != pin.pin.pubkey) {
    d.key_changed = true;
    return d;
  }
  // The key matches but was never verified, so it is asked as a first contact and confirming pins
  // it as verified.
  if (!pin.pin.verified) {
    d.first_contact = true;
    return d;
  }
  d.accept_now = !must_ask;
  return d;
}

// Unavailable pins alone never lead to a write, since decide_sas sets no other flag with them.
bool pins_on_confirm(const SasPromptView& p) {
  if (!p.peer_tag || !p.identity_key) return false;
  return p.first_contact || p.key_changed || p.pins == PinsState::Damaged;
}

}  // namespace kavri::gui
