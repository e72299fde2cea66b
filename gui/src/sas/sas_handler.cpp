#include "sas/sas_handler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <kavri/runtime/fatal.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::gui {

namespace asio = boost::asio;

namespace {

void fill_defaults(SasHandlerDeps& d) {
  if (!d.lookup) d.lookup = [](std::string_view tag) { return lookup_pin(tag); };
  if (!d.mark_verified) {
    d.mark_verified = [](std::string_view tag, std::string_view key) {
      if (auto r = tag::mark_tag_key_verified(tag, key); !r)
        runtime::log("sas", "pin the key of {}: {}", tag, tag::pins_error_text(r.error()));
    };
  }
  if (!d.sleep) d.sleep = [](runtime::Duration t) { return runtime::sleep(t); };
}

}  // namespace

runtime::Task<bool> confirm_with_user(SasHandlerDeps deps, agent::SasRequest req) {
  fill_defaults(deps);

  // 1. The peer's tag, when the session serves a tag offer.
  std::optional<std::string> peer_tag;
  if (deps.peer) {
    peer_tag = runtime::locked(deps.peer->m, [&]() -> std::optional<std::string> {
      if (deps.peer->value) return deps.peer->value->peer_tag;
      return std::nullopt;
    });
  }

  // 2. Its pin, read on the blocking pool.
  PinLookup pin;
  if (peer_tag) {
    auto lookup = deps.lookup;
    std::string t = *peer_tag;
    auto job = [lookup, t] { return lookup(t); };  // named: see spawn_blocking
    pin = co_await runtime::spawn_blocking(std::move(job));
  }

  // 3. Read afresh for every confirmation: the settings may have changed since the last.
  bool must_ask = sas_must_ask(agent::enforce_verification(), agent::security_level(),
                               req.peer_requires_verification != 0);

  // 4. The decision. Only a key the session verified through the tag binding reaches here.
  SasDecision d = decide_sas(peer_tag.has_value(), req.peer_identity, pin, must_ask);

  if (d.accept_now) {
    // 5. The verified pinned key again: refresh its confirmation time, mark the peer verified.
    auto mark = deps.mark_verified;
    std::string t = *peer_tag, k = *req.peer_identity;
    auto job = [mark, t, k] {
      mark(t, k);
      return true;
    };
    co_await runtime::spawn_blocking(std::move(job));
    if (deps.peer) {
      runtime::locked(deps.peer->m, [&] {
        if (deps.peer->value) deps.peer->value->verified = true;
      });
    }
    deps.repaint.request_repaint();
    co_return true;
  }

  // 6. Ask: queue the prompt, wake the window, wait for the answer.
  auto [tx, rx] = runtime::oneshot<bool>();
  SasPrompt prompt{req.sas,     std::string(sas_role_text(req.role)),
                   peer_tag,    req.peer_identity,
                   std::move(tx), req.relayed != 0,
                   d.first_contact, d.key_changed,
                   d.key_missing, d.pins};
  if (!deps.prompts) co_return false;
  runtime::locked(deps.prompts->m, [&] { deps.prompts->prompts.push_back(std::move(prompt)); });
  deps.repaint.request_repaint();

  using namespace asio::experimental::awaitable_operators;
  auto reply = rx.recv();
  auto deadline = deps.sleep(kSasPromptWait);
  auto r = co_await (std::move(reply) || std::move(deadline));
  // Past the wait, or the window dropped the prompt: refused. Returning closes our end, and
  // the window drops a prompt still queued at its next frame.
  if (r.index() != 0) co_return false;
  auto& answer = std::get<0>(r);
  co_return answer ? *answer : false;
}

agent::SasConfirmHandler make_sas_confirm_handler(SasHandlerDeps deps) {
  return [deps = std::move(deps)](agent::SasRequest req) { return confirm_with_user(deps, std::move(req)); };
}

void register_sas_confirm_handler(SasHandlerDeps deps) {
  agent::set_sas_confirm_handler(make_sas_confirm_handler(std::move(deps)));
}

}  // namespace kavri::gui
