// The request page's rules as plain functions: gigabyte fields, folder paths, the mail link,
// the portal form (defaults, check, the create body and the patch of changed fields), the
// expiry tables, display names, the result messages applied to the state, the automatic load
// with its back-off, the background check with its poll intervals, and the actions carried
// out after drawing. All run on the GUI thread; instants come in as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "request_tab/request_state.hpp"

namespace kavri::gui {

// A gigabyte field: blank (the default), a byte count, or invalid.
struct GbBlank {
  bool operator==(const GbBlank&) const = default;
};
struct GbInvalid {
  bool operator==(const GbInvalid&) const = default;
};
using GbField = std::variant<GbBlank, std::uint64_t, GbInvalid>;
// Trimmed; "," read as "."; a finite number above 0 times 2^30, rounded half away from zero,
// saturating.
GbField parse_gb_field(std::string_view text);
// 0 → ""; else GB with two decimals, trailing "0" then "." removed ("0" when nothing is left).
std::string gb_text(std::uint64_t bytes);

// Trimmed, every leading and trailing "/" removed.
std::string normalize_folder_path(std::string_view text);

// Unreserved ASCII bytes copied, every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// "mailto:?subject={}&body={}" of the portal in the current language.
std::string request_mailto(const Portal& portal);

// The expiry tables: seconds for a new portal (none: never) and for an edit (none: keep
// current; 0: never expires).
std::optional<std::uint64_t> create_expiry_secs(std::size_t choice);
std::optional<std::uint64_t> edit_expiry_secs(std::size_t choice);
// The keys of the combo box entries.
std::vector<const char*> expiry_choice_keys(bool editing);
// The entry shown for a choice: its key, the last row's beyond the table.
const char* expiry_choice_key(std::size_t choice, bool editing);

PortalForm new_portal_form();
PortalForm portal_form_from(const Portal& portal);
// The first failure of the form, translated; none when it may be sent.
std::optional<std::string> validate_portal_form(const PortalForm& form);
// Unicode scalar values of a UTF-8 text.
std::size_t form_char_count(std::string_view text);

cloud::NewPortal portal_create_request(const PortalForm& form);
// The changed fields of an edit form against the portal kept in it (empty: nothing changed).
cloud::PortalPatch portal_patch_from(const PortalForm& form);

// Display names.
std::string package_display_name(const Package& p);  // title of the delete confirmation
std::string package_sender(const Package& p);        // name, e-mail or "anonymous"
std::string package_label(const Package& p);         // packageName or "(untitled)"
bool portal_expired(const Portal& p, std::int64_t unix_now);
bool portal_active(const Portal& p, std::int64_t unix_now);
// The folder a package deletion will remove, when it may remove one (see the cloud rule).
std::optional<std::string> package_folder_to_delete(const RequestTab& tab, const Package& p);

// Packages newest first (completedAt, else createdAt), stable.
void sort_packages(std::vector<Package>& packages);
void apply_package_list(RequestTab& tab, cloud::PackagesSince reply);
void merge_package_poll(RequestTab& tab, cloud::PackagesSince reply);
void apply_request_message(RequestTab& tab, RequestTabMsg msg);
// Drains the result channel without blocking.
void apply_request_results(RequestTab& tab);

// The client cached for the signalling address.
cloud::CloudClient request_tab_client(RequestTab& tab, std::string_view signalling_url);

// The spawners; each returns at once when its own guard says so.
void spawn_status_fetch(RequestTab& tab, const RequestEnv& env);
void spawn_portals_refresh(RequestTab& tab, const RequestEnv& env);
void spawn_packages_load(RequestTab& tab, const RequestEnv& env);
void spawn_package_poll(RequestTab& tab, const RequestEnv& env);
void spawn_folder_list(RequestTab& tab, const RequestEnv& env, std::string path);
void spawn_portal_create(RequestTab& tab, const RequestEnv& env);
void spawn_portal_update(RequestTab& tab, const RequestEnv& env);
void spawn_portal_enabled(RequestTab& tab, const RequestEnv& env, std::string token, bool enabled);
void spawn_portal_duplicate(RequestTab& tab, const RequestEnv& env, std::string token);
void spawn_portal_delete(RequestTab& tab, const RequestEnv& env, std::string token);
void spawn_package_delete(RequestTab& tab, const RequestEnv& env, const Package& p);

// Step 2 of the page's frame: the automatic load with its back-off (2 s while the sign-in is
// rejected, 5 s after an error).
void request_auto_load(RequestTab& tab, const RequestEnv& env, bool signed_in);
// The repaint the page asks for this frame: 120 ms while a call runs, 2 s while the sign-in
// is rejected, none otherwise.
std::optional<std::chrono::milliseconds> request_repaint_delay(const RequestTab& tab, bool signed_in);

// The background check of every frame whatever page is shown: the toast hand-off, results,
// the portal list refresh and the package poll (30 s shown, 120 s hidden, 600 s without a
// live portal), and the notifications of new packages, (title, body) each.
struct PackageNotice {
  std::string title;
  std::string body;
  bool operator==(const PackageNotice&) const = default;
};
struct RequestCheck {
  std::optional<std::string> toast;
  std::vector<PackageNotice> notices;
};
RequestCheck request_background_check(RequestTab& tab, const RequestEnv& env, bool signed_in, bool hidden);
// The notification of one package.
PackageNotice package_notice(const Package& p);

// Navigation the page asks of the application: none = start the sign-in, a path = show it on
// the cloud page.
using RequestNav = std::vector<std::optional<std::string>>;
// Carries out the frame's action.
void carry_out_request_action(RequestTab& tab, const RequestEnv& env, const RequestAction& action, RequestNav& nav);

}  // namespace kavri::gui
