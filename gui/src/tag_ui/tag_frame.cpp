/*
 * Connects the tag functions to the running window by gathering inputs from the TagHost records
 * and wrapping real tasks as hooks. tag_upkeep_step gives tag_upkeep the key, profile and inbox
 * tasks and forwards the resulting notify_events; tag_offer_steps runs the folder follow-up, the
 * offer reset and then the offer events, in that order. The identity seed loads on a worker that
 * reports back through the flags in identity_load, and a generation number marks work begun under
 * an earlier tag state. The send, cancel and contacts functions spawn a task and return without
 * waiting.
 */
#include "tag_ui/tag_frame.hpp"

#include <cstdio>

#include <kavri/core/identity.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/unix_time.hpp>
#include <kavri/signal/tag_inbox.hpp>

#include "session/session_control.hpp"
#include "shell/app.hpp"
#include "tag_ui/tag_offers.hpp"
#include "tag_ui/tag_receive.hpp"
#include "tag_ui/tag_upkeep.hpp"

namespace kavri::gui {

namespace {

// Loads the identity seed off the GUI thread and installs it process-wide; the frame marks
// identity ready once it is in. A failure prints a line and the next call tries again.
void ensure_tag_identity(TagPageState& s, OffThread& work) {
  if (s.identity_load->loaded.exchange(false)) s.identity_ready = true;
  if (s.identity_ready) return;
  // A load already running makes this call return. The flag falls again at the end of the task, so
  // a failed or outdated load can be repeated.
  if (s.identity_load->loading.exchange(true)) return;
  // The task gets its own copies of these handles and of the generation number, so it does not
  // read TagPageState from the worker.
  auto load = s.identity_load;
  auto shared_gen = s.shared_generation;
  std::uint64_t gen = s.generation;
  work.run([load, shared_gen, gen] {
    auto seed = core::load_identity_seed();
    if (seed) {
      // A seed of an account that is no longer current is not installed.
      if (shared_gen->load() == gen) {
        // The seed goes in before loaded is raised, because the GUI thread takes loaded as proof
        // that the seed is installed.
        core::set_identity_seed(*seed);
        load->loaded.store(true);
      }
    } else {
      runtime::log_warn("tag", "identity key unavailable ({}) — transfers verify via SAS only", seed.error().message);
    }
    load->loading.store(false);
  });
}

}  // namespace

void tag_upkeep_step(TagHost& host) {
  TagPageState& s = host.tag;
  TagUpkeepInputs in;
  {
    std::lock_guard lk(host.session.sign_in->m);
    in.account_id = host.session.sign_in->value.account_id;
  }
  in.api_base = host.session.settings.signal;
  in.now = TagClock::now();
  // Taken over before tag_upkeep runs, so a load finished since the last frame counts in this one
  // even if ensure_identity is not called.
  if (s.identity_load->loaded.exchange(false)) s.identity_ready = true;

  window::RepaintHandle repaint = host.session.repaint;
  auto exec = host.session.rt.handle();
  const std::string api_base = in.api_base;
  auto repaint_fn = [repaint] { repaint.request_repaint(); };

  TagUpkeepHooks hooks;
  hooks.results.ensure_identity = [&work = host.session.rt.work()](TagPageState& st) { ensure_tag_identity(st, work); };
  hooks.results.register_key = [&s, exec, api_base] {
    runtime::spawn(exec, tag::register_key_task(tag_client_for(s, api_base)));
  };
  hooks.clear_identity_seed = [] { core::set_identity_seed(std::nullopt); };
  hooks.spawn_profile = [exec, api_base, repaint_fn](TagPageState& st) {
    runtime::spawn(exec, tag::profile_task(tag_client_for(st, api_base), tag_post(st, repaint_fn)));
  };
  hooks.spawn_inbox = [exec, api_base, repaint_fn](TagPageState& st) {
    signal::TagInboxInputs inputs;
    auto sender = st.sender;
    // Turns the inbox messages into tag messages that keep their generation. The result is false
    // when the channel did not take the message.
    inputs.post = [sender](signal::TagInboxMessage m) mutable {
      tag::TagMsg msg;
      if (auto* on = std::get_if<signal::InboxOnline>(&m)) {
        msg = tag::TagMsg{on->generation, tag::TagMsg::InboxUp{std::move(on->server_caps)}};
      } else if (auto* ev = std::get_if<signal::InboxEvent>(&m)) {
        msg = tag::TagMsg{ev->generation, tag::TagMsg::Event{std::move(ev->event)}};
      } else {
        msg = tag::TagMsg{std::get<signal::InboxOffline>(m).generation, tag::TagMsg::InboxDown{}};
      }
      return sender.try_send(std::move(msg)).has_value();
    };
    inputs.url = api_base;
    // The session gets the shared counter and its value at the start; the two differ once the tag
    // state has moved to another generation.
    inputs.current_generation = st.shared_generation;
    inputs.generation = st.generation;
    inputs.repaint = repaint_fn;
    auto handle = runtime::spawn(exec, signal::tag_inbox_session(std::move(inputs)));
    InboxTaskHandle h;
    // Both closures hold a copy of the task handle, so the task can be polled or aborted after
    // this hook has returned.
    h.finished = [handle] { return handle.is_finished(); };
    h.cancel = [handle] { handle.abort(); };
    return h;
  };

  auto out = tag_upkeep(s, in, host.settings.tag_enabled, hooks);
  if (out.repaint_after)
    repaint.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(*out.repaint_after));
  // The events that deserve a notification go to the notifications step.
  for (auto& ev : s.notify_events) host.notify_events.push_back(std::move(ev));
  // The loop moved the events out but left emptied entries behind; without the clear they would be
  // forwarded again next frame.
  s.notify_events.clear();
}

void tag_offer_steps(TagHost& host) {
  accept_after_folder_step(host);
  SessionHost& session = host.session;
  auto& c = session.transfer.control;
  bool signed_in = false;
  {
    std::lock_guard lk(session.sign_in->m);
    signed_in = session.sign_in->value.account_id.has_value();
  }
  // Read once for the reset step. The hook below asks again instead of reusing this value, because
  // start_send or start_receive can start a session midway through offer_events_step.
  const bool busy = session_busy(session.transfer.session);
  auto peer = c.peer_identity;
  offer_reset_step(host.tag, c.accepted_offer, signed_in, busy, [peer] {
    std::lock_guard lk(peer->m);
    peer->value.reset();
  });

  OfferEventInputs in;
  in.unix_now = runtime::unix_seconds();
  in.receive_page_in_view = session.nav.page == Page::Receive && !session.nav.overlays.any();
  OfferEventHooks hooks;
  hooks.session_busy = [&session] { return session_busy(session.transfer.session); };
  hooks.start_send = [&host] {
    host.set_page(Page::Send);
    start_session(host.session);
  };
  hooks.start_receive = [&host] {
    host.set_page(Page::Receive);
    host.session.transfer.code.clear();
    start_session(host.session);
  };
  offer_events_step(host.tag, c.accepted_offer, c.offer_send, session.notices, in, hooks);
}

std::vector<tag::OfferFile> offer_files(const std::vector<agent::CatalogDisplay>& entries) {
  std::vector<tag::OfferFile> files;
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back({e.name, e.size});
  return files;
}

void send_tag_offer(TagHost& host) {
  TagPageState& s = host.tag;
  const auto& catalog = host.session.transfer.live_catalog;
  if (!s.offers.recipient || !catalog) return;
  auto files = offer_files(agent::live_catalog_snapshot(*catalog));
  if (files.empty()) return;
  // Raised before the task starts; offer_events_step lowers it when pending_outgoing_offer brings
  // either the offer or an error text.
  s.offers.offer_request = true;
  window::RepaintHandle rp = host.session.repaint;
  runtime::spawn(host.session.rt.handle(), tag::create_offer_task(tag_client_for(s, host.session.settings.signal),
                                                         tag_post(s, [rp] { rp.request_repaint(); }),
                                                         *s.offers.recipient, std::move(files)));
}

void cancel_tag_offer(TagHost& host, const std::string& offer_id) {
  // No result callback is passed, and the local offer record is left as it is.
  runtime::spawn(host.session.rt.handle(),
                 tag::cancel_offer_task(tag_client_for(host.tag, host.session.settings.signal), offer_id));
}

void refresh_tag_contacts(TagHost& host) {
  window::RepaintHandle rp = host.session.repaint;
  runtime::spawn(host.session.rt.handle(), tag::contacts_task(tag_client_for(host.tag, host.session.settings.signal),
                                                              tag_post(host.tag, [rp] { rp.request_repaint(); })));
}

}  // namespace kavri::gui
