// The background tasks of the tag, contacts and chat pages. Each performs its call or calls
// to the tag service and posts one TagMsg, carrying the generation read when it was started,
// on the page's result channel, then asks for a repaint; the fire-and-forget ones only
// print a line on failure.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/signal/messages.hpp>
#include <kavri/tag/client.hpp>
#include <kavri/tag/records.hpp>

namespace kavri::tag {

struct TagMsg {
  struct ProfileLoaded { TagResult<TagProfile> result; };
  struct AvailabilityChecked { std::string tag; TagResult<Availability> result; };
  struct Suggestions { std::vector<std::string> tags; };
  struct Claimed { std::string tag; TagResult<TagProfile> result; };
  struct SettingsSaved { std::expected<bool, std::string> result; };
  struct InboxUp { std::vector<std::string> words; };
  struct Event { signal::TagEvent event; };
  struct InboxDown {};
  struct Contacts { TagResult<std::vector<Contact>> result; };
  struct Resolved { std::string tag; TagResult<ResolvedTag> result; };
  struct OfferCreated { TagResult<OutgoingOffer> result; };
  struct OfferAccepted { std::string offer_id; std::string from; TagResult<AcceptResult> result; };
  struct MessageSent { std::string to; std::string reference; TagResult<SentMessage> result; };
  struct History { std::string peer; std::int64_t before = 0; TagResult<std::vector<ChatMessage>> result; };
  struct ContactChanged { std::string tag; TagResult<void> result; };
  struct MessageDeleted { std::string reference; std::expected<void, std::string> result; };

  using Payload = std::variant<ProfileLoaded, AvailabilityChecked, Suggestions, Claimed, SettingsSaved, InboxUp, Event,
                               InboxDown, Contacts, Resolved, OfferCreated, OfferAccepted, MessageSent, History,
                               ContactChanged, MessageDeleted>;
  std::uint64_t generation = 0;
  Payload payload;
};

// Where a task posts: the page's channel, the repaint request of the drawing context and the
// generation current when the task was started.
struct TagPost {
  runtime::Sender<TagMsg> sender;
  std::function<void()> repaint;
  std::uint64_t generation = 0;

  // Sends the message (dropped when the page is gone) and asks for a repaint.
  void post(TagMsg::Payload payload);
};

// The account's identity public key: Ed25519 of the identity seed, standard Base64 with
// padding. Blocks on the keychain; run on the blocking pool.
Result<std::string> identity_pubkey_job();
// The key text of a seed (the Ed25519 secret key of RFC 8032).
std::string identity_pubkey_text(const std::array<std::uint8_t, 32>& seed);
using PubkeyJob = std::function<Result<std::string>()>;

// Profile, name, key and settings.
runtime::Task<void> profile_task(TagClient c, TagPost p);
runtime::Task<void> suggest_task(TagClient c, TagPost p, std::optional<std::string> base);
runtime::Task<void> check_tag_task(TagClient c, TagPost p, std::string tag);
runtime::Task<void> claim_tag_task(TagClient c, TagPost p, std::string tag, PubkeyJob job = identity_pubkey_job);
runtime::Task<void> register_key_task(TagClient c, PubkeyJob job = identity_pubkey_job);
runtime::Task<void> tag_settings_task(TagClient c, TagPost p, bool enabled);
runtime::Task<void> resolve_tag_task(TagClient c, TagPost p, std::string tag);

// Contacts and chat messages.
enum class ContactAction : std::uint8_t { Request, Accept, Decline, Remove };
runtime::Task<void> contacts_task(TagClient c, TagPost p);
runtime::Task<void> contact_action_task(TagClient c, TagPost p, ContactAction action, std::string tag);
runtime::Task<void> message_history_task(TagClient c, TagPost p, std::string peer, std::optional<std::int64_t> before,
                                         std::optional<std::int64_t> limit);
runtime::Task<void> send_message_task(TagClient c, TagPost p, std::string to, std::string body, std::string reference);
runtime::Task<void> delete_message_task(TagClient c, TagPost p, std::string id, std::string reference);

// File offers.
struct OfferFile {
  std::string name;
  std::uint64_t size = 0;
};
runtime::Task<void> create_offer_task(TagClient c, TagPost p, std::string to, std::vector<OfferFile> files);
runtime::Task<void> accept_offer_task(TagClient c, TagPost p, std::string offer_id, std::string from, bool also_trust);
runtime::Task<void> decline_offer_task(TagClient c, std::string offer_id);
runtime::Task<void> cancel_offer_task(TagClient c, std::string offer_id);
runtime::Task<void> complete_offer_task(TagClient c, std::string offer_id);

}  // namespace kavri::tag
