// The recipient picker of the Send page: an input for the recipient's tag, a lookup of the
// typed tag at the tag service 400 ms after the last edit, a note when the chosen recipient
// is not a trusted contact yet, and suggestions (trusted contacts, recently seen peers, the
// lookup's answer). Its only product is the chosen recipient, tag.offers.recipient.
//
// Each lookup raises the lookup generation and carries it; answers come back on the picker's
// own channel stamped with that generation, and an answer of an older lookup is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/window/repaint.hpp"
#include "settings/settings_state.hpp"
#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

struct TagHost;

inline constexpr std::chrono::milliseconds kLookupPause{400};
inline constexpr std::chrono::milliseconds kLookupRepaint{60};

// The sources of suggestions and the lookup's state, worked out each frame.
struct PickerLists {
  std::vector<std::string> trusted_tags;  // trusted contacts, in list order
  std::vector<std::string> recent_tags;   // pinned peers, neither trusted nor the own tag
  bool lookup_busy = false;               // a lookup is due or running
  bool no_contacts = false;               // the contact list came and is empty
};
PickerLists picker_lists(const TagPageState& s);

// The query the suggestions are matched with: the input trimmed, every leading "@" removed,
// ASCII letters lowered.
std::string picker_query(std::string_view input);

// The delayed lookup. Returns the normalised tag to look up now (the lookup generation was
// raised for it and the lookup marked running), or asks for a repaint while waiting.
struct LookupTrigger {
  std::optional<std::string> lookup;
  std::optional<std::uint64_t> generation;
  std::optional<std::chrono::milliseconds> repaint_after;
};
LookupTrigger lookup_trigger(TagPageState& s, TagClock::time_point now);

// Takes the lookup answers off the picker's channel: those of the current lookup generation
// become the last lookup (and end the running lookup), older ones are dropped. Returns how
// many were dropped.
std::size_t drain_lookup_answers(TagPageState& s);

// A found lookup whose name equals the normalised, trimmed input becomes the recipient.
void adopt_lookup(TagPageState& s);

// An edit of the input: the choice and the last lookup are forgotten, the delay restarts.
void picker_edited(TagPageState& s, TagClock::time_point now);
// A suggestion chosen: it becomes the input and the recipient.
void picker_chosen(TagPageState& s, const std::string& tag);

// Whether the suggestion frame is shown.
bool suggestions_shown(bool input_focused, bool recipient_chosen, const PickerLists& lists, std::string_view query);

// The suggestion rows, top to bottom.
struct SuggestionRow {
  enum class Kind : std::uint8_t { Heading, Tag, Loading, Note, Weak };
  Kind kind = Kind::Weak;
  std::string text;  // the heading, the tag (without "@"), or the note / weak text
  bool operator==(const SuggestionRow&) const = default;
};
std::vector<SuggestionRow> suggestion_rows(std::string_view query, const PickerLists& lists,
                                           const std::optional<PickerLookup>& lookup, bool contacts_loading);

// What the "To a @tag" cell asked for while it was drawn; the host carries it out after the
// page is drawn.
struct TagCellIntent {
  bool refresh_contacts = false;  // the contact list is due (refresh_contacts_due marked it running)
  // The tag to look up now and its lookup generation (lookup_trigger raised it).
  std::optional<std::pair<std::string, std::uint64_t>> lookup;
  // The user's own offer whose Cancel was clicked: out of the records already, to withdraw.
  std::optional<std::string> cancel_offer;
};

// The "To a @tag" cell of the Send form: the offer waiting box while an offer is being
// created or waits for its answer, else the picker. `repaint` is asked while the spinner turns
// and while the lookup waits for its pause.
TagCellIntent tag_target_cell(TagPageState& s, const window::RepaintHandle& repaint, float form_width);
// Carries out what the cell asked for: the contact list's fetch, the lookup (its answer comes
// back on the picker's channel), the withdrawal.
void apply_tag_cell(TagHost& host, const TagCellIntent& intent);

// Tag mode of the Send page: the own tag known, tags enabled, the target is a tag.
bool tag_features_on(const TagPageState& s, const SettingsState& settings);

}  // namespace kavri::gui
