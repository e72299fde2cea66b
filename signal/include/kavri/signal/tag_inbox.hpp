// The tag inbox: a signalling connection that joins no room, subscribes to the tag
// service's live events once the server has shown (in its connect-time limits) that it
// serves them, and forwards each event to the user interface. The session task reconnects
// with a growing delay (1, 2, 5, 15, 30 s) and stops as soon as its generation is retired.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/signal/session.hpp"

namespace kavri::signal {

inline constexpr const char* kNoTagLimits =
    "no tag capability: the signaling server sent no connect-time limits (an older or anonymous server)";
inline constexpr const char* kNoTagCap = "no tag capability: the signaling server does not advertise \"tag\"";

// One subscribed inbox connection; dropping it aborts its reader and writer.
class TagInboxConn {
 public:
  struct Parts {
    Limits limits;
    detail::QueueSender<OutgoingMessage> commands;
    detail::QueueReceiver<TagEvent> events;
    runtime::JoinHandle<void> reader;
    runtime::JoinHandle<void> writer;
    SignalSocket socket;
  };
  explicit TagInboxConn(std::unique_ptr<Parts> p) : p_(std::move(p)) {}
  TagInboxConn(TagInboxConn&&) noexcept = default;
  TagInboxConn& operator=(TagInboxConn&&) noexcept = default;
  ~TagInboxConn();
  const Limits& limits() const { return p_->limits; }
  Parts& parts() { return *p_; }

 private:
  std::unique_ptr<Parts> p_;
};

runtime::Task<Result<TagInboxConn>> tag_inbox_connect(std::string url);
// The next event, or none once the connection has ended and every event was taken.
runtime::Task<std::optional<TagEvent>> next_tag_event(TagInboxConn& inbox);
runtime::Task<void> tag_inbox_read_loop(SignalSocket ws, runtime::OneShotSender<Limits> limits,
                                        detail::QueueSender<TagEvent> events);

// What the session posts to the user interface; every message carries its generation.
struct InboxOnline {
  std::vector<std::string> server_caps;
  std::uint64_t generation = 0;
  bool operator==(const InboxOnline&) const = default;
};
struct InboxEvent {
  TagEvent event;
  std::uint64_t generation = 0;
  bool operator==(const InboxEvent&) const = default;
};
struct InboxOffline {
  std::uint64_t generation = 0;
  bool operator==(const InboxOffline&) const = default;
};
using TagInboxMessage = std::variant<InboxOnline, InboxEvent, InboxOffline>;

inline constexpr std::chrono::seconds kTagBackoff[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(5), std::chrono::seconds(15),
                                                       std::chrono::seconds(30)};

struct TagInboxInputs {
  // Posts one message to the tag result channel without waiting; false once the user
  // interface no longer listens.
  std::function<bool(TagInboxMessage)> post;
  std::string url;
  std::shared_ptr<std::atomic<std::uint64_t>> current_generation;
  std::uint64_t generation = 0;
  // Asks the window for a repaint (may be empty).
  std::function<void()> repaint;
  // The back-off wait; empty means the runtime's sleep (tests pass their own clock).
  std::function<runtime::Task<void>(runtime::Duration)> sleep;
};

// Runs until retired (generation changed or task aborted) or the user interface is gone.
runtime::Task<void> tag_inbox_session(TagInboxInputs in);

}  // namespace kavri::signal
