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
  if (s.identity_load->loading.exchange(true)) return;
  auto load = s.identity_load;
  auto shared_gen = s.shared_generation;
  std::uint64_t gen = s.generation;
  work.run([load, shared_gen, gen] {
    auto seed = core::load_identity_seed();
    if (seed) {
      // A seed of an account that is no longer current is not installed.
      if (shared_gen->load() == gen) {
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

void tag_upkeep_step(App& app) {
  TagPageState& s = app.tag;
  TagUpkeepInputs in;
  {
    std::lock_guard lk(app.shared.sign_in->m);
    in.account_id = app.shared.sign_in->value.account_id;
  }
  in.api_base = app.settings.signal;
  in.now = TagClock::now();
  if (s.identity_load->loaded.exchange(false)) s.identity_ready = true;

  window::RepaintHandle repaint = app.shell.repaint;
  auto exec = app.rt.handle();
  const std::string api_base = in.api_base;
  auto repaint_fn = [repaint] { repaint.request_repaint(); };

  TagUpkeepHooks hooks;
  hooks.results.ensure_identity = [&work = app.rt.work()](TagPageState& st) { ensure_tag_identity(st, work); };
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
    inputs.current_generation = st.shared_generation;
    inputs.generation = st.generation;
    inputs.repaint = repaint_fn;
    auto handle = runtime::spawn(exec, signal::tag_inbox_session(std::move(inputs)));
    InboxTaskHandle h;
    h.finished = [handle] { return handle.is_finished(); };
    h.cancel = [handle] { handle.abort(); };
    return h;
  };

  auto out = tag_upkeep(s, in, app.settings.tag_enabled, hooks);
  if (out.repaint_after)
    repaint.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(*out.repaint_after));
  // The events that deserve a notification go to the notifications step.
  for (auto& ev : s.notify_events) app.messages.notify_events.push_back(std::move(ev));
  s.notify_events.clear();
}

void tag_offer_steps(App& app) {
  accept_after_folder_step(app);
  auto& c = app.transfer.control;
  bool signed_in = false;
  {
    std::lock_guard lk(app.shared.sign_in->m);
    signed_in = app.shared.sign_in->value.account_id.has_value();
  }
  const bool busy = session_busy(app.transfer.session);
  auto peer = c.peer_identity;
  offer_reset_step(app.tag, c.accepted_offer, signed_in, busy, [peer] {
    std::lock_guard lk(peer->m);
    peer->value.reset();
  });

  OfferEventInputs in;
  in.unix_now = runtime::unix_seconds();
  in.receive_page_in_view = app.nav.page == Page::Receive && !app.nav.overlays.any();
  OfferEventHooks hooks;
  hooks.session_busy = [&app] { return session_busy(app.transfer.session); };
  hooks.start_send = [&app] {
    app.set_page(Page::Send);
    start_session(app);
  };
  hooks.start_receive = [&app] {
    app.set_page(Page::Receive);
    app.transfer.code.clear();
    start_session(app);
  };
  offer_events_step(app.tag, c.accepted_offer, c.offer_send, app.messages.notices, in, hooks);
}

std::vector<tag::OfferFile> offer_files(const std::vector<agent::CatalogDisplay>& entries) {
  std::vector<tag::OfferFile> files;
  files.reserve(entries.size());
  for (const auto& e : entries) files.push_back({e.name, e.size});
  return files;
}

void send_tag_offer(App& app) {
  TagPageState& s = app.tag;
  if (!s.offers.recipient || !app.transfer.live_catalog) return;
  auto files = offer_files(agent::live_catalog_snapshot(*app.transfer.live_catalog));
  if (files.empty()) return;
  s.offers.offer_request = true;
  window::RepaintHandle rp = app.shell.repaint;
  runtime::spawn(app.rt.handle(), tag::create_offer_task(tag_client_for(s, app.settings.signal),
                                                         tag_post(s, [rp] { rp.request_repaint(); }),
                                                         *s.offers.recipient, std::move(files)));
}

void cancel_tag_offer(App& app, const std::string& offer_id) {
  runtime::spawn(app.rt.handle(), tag::cancel_offer_task(tag_client_for(app.tag, app.settings.signal), offer_id));
}

}  // namespace kavri::gui
