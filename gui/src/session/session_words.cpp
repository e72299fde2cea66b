#include "session/session_words.hpp"

#include <kavri/agent/catalog_refusal.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

bool own_code_refusal(std::string_view t) {
  // The engine's text for a code this side did not confirm: "aborted receive: the security
  // code (SAS) was not confirmed — …" ("aborted send: …" on the sending side).
  return t.starts_with("aborted ") && t.find(": the security code (SAS) was not confirmed") != std::string_view::npos;
}

std::optional<RefusalWords> catalog_refusal_words(std::string_view t) {
  if (t.starts_with(agent::kRefusedFileName)) {
    std::string name(t.substr(agent::kRefusedFileName.size()));
    bool control = false;
    for (unsigned char c : name) control = control || c < 0x20 || c == 0x7f;
    return RefusalWords{control ? "error.bad_catalog_control" : "error.bad_catalog_name", std::move(name)};
  }
  if (t.starts_with(agent::kRefusedFolderPath))
    return RefusalWords{"error.bad_catalog_path", std::string(t.substr(agent::kRefusedFolderPath.size()))};
  if (t.starts_with("bad catalog")) return RefusalWords{"error.bad_catalog", ""};
  return std::nullopt;
}

std::string link_words(std::string_view label) {
  if (label == "direct-upgrade") return tr("status.link_direct_upgrade");
  if (label == "subflow0") return tr("status.link_first");
  return std::string(label);
}

}  // namespace kavri::gui
