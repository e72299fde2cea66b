// The request page's plain rules: fields, texts, the form, the results and the package list.
#include "request_tab/request_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include <kavri/runtime/text.hpp>

#include "format/format.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

std::string trimmed(std::string_view s) { return std::string(runtime::trim(s)); }
bool blank(std::string_view s) { return runtime::trim(s).empty(); }
// Missing and whitespace-only values both come back as nullopt, so the package name functions can
// fall through to the next source with a single test.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& s) {
  if (!s || blank(*s)) return std::nullopt;
  return trimmed(*s);
}

// Every occurrence of `from` replaced.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so without this return the loop below would
  // not end.
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Skips past the inserted text, so a portal name that itself contains "{name}" is not expanded
    // again.
    at += to.size();
  }
  return text;
}

}  // namespace

// Blank, invalid and a byte count are three separate results, because a blank field means no limit
// while a bad one blocks the form. One GB is 1073741824 bytes here, so "1,5" becomes 1.5 and then
// 1610612736.
GbField parse_gb_field(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return GbBlank{};
  // Lets a decimal comma work. A comma is not a thousands mark: "1,024" reads as 1.024, and
  // "1,024.5" gets two points and is refused below.
  std::replace(t.begin(), t.end(), ',', '.');
  // Plain decimal numbers only: digits with one optional point, an optional sign.
  const char* begin = t.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0') return GbInvalid{};
  // strtod also takes hexadecimal, "inf" and "nan"; this character check turns those away.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return GbInvalid{};
  if (!std::isfinite(v) || v <= 0) return GbInvalid{};
  long double bytes = std::roundl(static_cast<long double>(v) * 1073741824.0L);
  // Converting a floating value beyond the uint64 range is undefined, so sizes from about
  // 17179869184 GB up are clamped to the largest value.
  if (bytes >= 18446744073709551615.0L) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// The reverse of parse_gb_field for filling the form, rounded to two decimals: 1610612736 gives
// "1.50" and then "1.5". Zero gives an empty field, which stands for no limit. The two decimals
// keep a point in the text, so stripping zeros from "10.00" stops at "10." and does not eat into
// the 10.
std::string gb_text(std::uint64_t bytes) {
  if (bytes == 0) return "";
  std::string s = fmt::format("{:.2f}", static_cast<double>(bytes) / 1073741824.0);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? "0" : s;
}

// Strips outer spaces first, then slashes at both ends, so " /a/b/ " becomes "a/b" and "/" becomes
// empty. Slashes in the middle stay as they are.
std::string normalize_folder_path(std::string_view text) {
  std::string_view t = runtime::trim(text);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // isalnum depends on the locale and may accept bytes above 0x7F; the extra test makes sure
    // UTF-8 bytes are escaped, so "é" becomes %C3%A9.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string request_mailto(const Portal& portal) {
  std::string subject = replace_all(tr("request.mail_subject"), "{name}", portal.name);
  // A translation may lack the placeholder, in which case the name alone is the subject. The body
  // does the same with the link, so the mail cannot go out without it.
  if (subject.find(portal.name) == std::string::npos) subject = portal.name;
  std::string body = replace_all(tr("request.mail_body"), "{url}", portal.url);
  if (body.find(portal.url) == std::string::npos) body = portal.url;
  std::string message = trimmed(portal.message);
  // Joined only after the link has been filled in, so a "{url}" typed in the portal's message
  // stays literal and the check above looks at the translated text alone.
  if (!message.empty()) body = message + "\n\n" + body;
  return "mailto:?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

// The cases follow the order of expiry_choice_keys(false): 7, 30 and 90 days in seconds, for
// example 7 × 86400 = 604800. Choice 0 means no expiry and leaves the value unset.
std::optional<std::uint64_t> create_expiry_secs(std::size_t choice) {
  switch (choice) {
    case 1: return 604800;
    case 2: return 2592000;
    case 3: return 7776000;
    default: return std::nullopt;
  }
}

// Editing has one more choice in front, so the numbers shift by one against create_expiry_secs.
// Unset keeps the current expiry, while 0 removes it; the two must not be mixed up.
std::optional<std::uint64_t> edit_expiry_secs(std::size_t choice) {
  switch (choice) {
    case 1: return 0;
    case 2: return 604800;
    case 3: return 2592000;
    case 4: return 7776000;
    default: return std::nullopt;
  }
}

// The position in these lists is the choice number that the two functions above switch on, so a
// new entry or a changed order needs the same change there.
std::vector<const char*> expiry_choice_keys(bool editing) {
  if (editing) return {"cloud.keep_current", "cloud.expiry_never", "cloud.expiry_7d", "cloud.expiry_30d", "request.expiry_90d"};
  return {"cloud.expiry_never", "cloud.expiry_7d", "cloud.expiry_30d", "request.expiry_90d"};
}

const char* expiry_choice_key(std::size_t choice, bool editing) {
  auto keys = expiry_choice_keys(editing);
  // An index past the end shows the last entry, so choice 4 left over from editing reads as 90
  // days in the shorter list.
  return keys[std::min(choice, keys.size() - 1)];
}

PortalForm new_portal_form() { return PortalForm{}; }

PortalForm portal_form_from(const Portal& portal) {
  PortalForm f;
  // The copy is the baseline that portal_patch_from compares with; without it the patch comes out
  // empty. The password is not filled in, so a blank password field means unchanged.
  f.edited_portal = portal;
  f.name = portal.name;
  f.dest_path = portal.dest_path;
  f.message = portal.message;
  f.max_package_gb = gb_text(portal.max_package_bytes);
  f.daily_cap_gb = gb_text(portal.max_daily_bytes);
  f.recipients = portal.notify_emails;
  f.expiry_choice = 0;
  f.require_email = portal.require_email;
  return f;
}

// Counts UTF-8 code points by skipping continuation bytes, so "é" counts as one although it takes
// two bytes. A separate combining mark counts as a character of its own.
std::size_t form_char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Returns the first problem found, or nullopt when the form can be sent. The name is measured
// trimmed, the message and recipients as typed, so their outer spaces count towards the 1000.
std::optional<std::string> validate_portal_form(const PortalForm& form) {
  std::string name = trimmed(form.name);
  auto too_long = [](const std::string& field, int max) {
    return tr_fill("request.too_long", "{field}: at most {max} characters",
                   {{"field", field}, {"max", std::to_string(max)}});
  };
  if (name.empty()) return tr("request.name_required");
  if (form_char_count(name) > 100) return too_long(tr("request.field_name"), 100);
  if (form_char_count(form.message) > 1000) return too_long(tr("request.field_message"), 1000);
  if (form_char_count(form.recipients) > 1000) return too_long(tr("request.field_recipients"), 1000);
  if (std::holds_alternative<GbInvalid>(parse_gb_field(form.max_package_gb)) ||
      std::holds_alternative<GbInvalid>(parse_gb_field(form.daily_cap_gb)))
    return tr("request.number_error");
  return std::nullopt;
}

// Blank fields stay unset in the request. An invalid size would be left unset too, with no error,
// so validate_portal_form has to pass first.
cloud::NewPortal portal_create_request(const PortalForm& form) {
  cloud::NewPortal p;
  p.name = trimmed(form.name);
  if (!blank(form.dest_path)) p.dest_path = trimmed(form.dest_path);
  if (!blank(form.message)) p.message = trimmed(form.message);
  p.require_email = form.require_email;
  if (!blank(form.password)) p.password = trimmed(form.password);
  auto max_package = parse_gb_field(form.max_package_gb);
  if (auto* b = std::get_if<std::uint64_t>(&max_package)) p.max_package_bytes = *b;
  auto daily = parse_gb_field(form.daily_cap_gb);
  if (auto* b = std::get_if<std::uint64_t>(&daily)) p.max_daily_bytes = *b;
  if (!blank(form.recipients)) p.notify_emails = trimmed(form.recipients);
  p.expires_secs = create_expiry_secs(form.expiry_choice);
  return p;
}

// Carries just the fields that differ from the portal the form was opened with. Text is compared
// trimmed, so stray spaces alone do not count as a change in the message or recipients.
cloud::PortalPatch portal_patch_from(const PortalForm& form) {
  cloud::PortalPatch patch;
  if (!form.edited_portal) return patch;
  const Portal& p = *form.edited_portal;
  std::string name = trimmed(form.name);
  if (name != p.name) patch.name = name;
  // A cleared destination is not a change: the portal keeps its folder.
  if (!blank(form.dest_path) && trimmed(form.dest_path) != p.dest_path) patch.dest_path = trimmed(form.dest_path);
  if (trimmed(form.message) != trimmed(p.message)) patch.message = trimmed(form.message);
  if (form.require_email != p.require_email) patch.require_email = form.require_email;
  // An empty string, unlike an unset field, asks for the password's removal. It wins over anything
  // typed in the password field.
  if (form.remove_password) patch.password = std::string();
  else if (!blank(form.password)) patch.password = trimmed(form.password);
  auto limit = [](std::string_view text, std::uint64_t stored, std::optional<std::uint64_t>& out) {
    // Compares the shown text, not the bytes, because gb_text rounds. A stored 1500000000 shows as
    // "1.4"; parsing that would give 1503238554 and change the limit on a save that did not touch
    // it.
    if (trimmed(text) == gb_text(stored)) return;
    auto v = parse_gb_field(text);
    if (auto* b = std::get_if<std::uint64_t>(&v)) out = *b;
    else out = 0;
  };
  limit(form.max_package_gb, p.max_package_bytes, patch.max_package_bytes);
  limit(form.daily_cap_gb, p.max_daily_bytes, patch.max_daily_bytes);
  if (trimmed(form.recipients) != trimmed(p.notify_emails)) patch.notify_emails = trimmed(form.recipients);
  patch.expires_secs = edit_expiry_secs(form.expiry_choice);
  return patch;
}

std::string package_sender(const Package& p) {
  if (auto n = trimmed_nonblank(p.sender_name)) return *n;
  if (auto e = trimmed_nonblank(p.sender_email)) return *e;
  return tr("request.pkg_anonymous");
}

std::string package_display_name(const Package& p) {
  // The package name is returned as stored, spaces included, while the sender fallbacks are
  // trimmed.
  if (p.package_name && !blank(*p.package_name)) return *p.package_name;
  if (auto n = trimmed_nonblank(p.sender_name)) return *n;
  if (auto e = trimmed_nonblank(p.sender_email)) return *e;
  return tr("request.untitled");
}

// Unlike package_display_name, this does not fall back to the sender, so an unnamed package reads
// as untitled even when its sender is known.
std::string package_label(const Package& p) {
  if (p.package_name && !blank(*p.package_name)) return *p.package_name;
  return tr("request.untitled");
}

// The expiry second itself already counts as expired, and portal_active uses the matching strict
// test, so no moment is both. A portal without an expiry does not expire.
bool portal_expired(const Portal& p, std::int64_t unix_now) { return p.expires_at && unix_now >= *p.expires_at; }

bool portal_active(const Portal& p, std::int64_t unix_now) {
  return p.enabled && !p.revoked && (!p.expires_at || *p.expires_at > unix_now);
}

// The folder is judged against the destination of the portal that received the package. If that
// portal is not in the loaded list there is nothing to judge by, so no folder is offered.
std::optional<std::string> package_folder_to_delete(const RequestTab& tab, const Package& p) {
  if (!p.path || p.path->empty()) return std::nullopt;
  for (const auto& portal : tab.portals)
    if (portal.token == p.portal_token) return cloud::deletable_package_folder(*p.path, portal.dest_path);
  return std::nullopt;
}

void sort_packages(std::vector<Package>& packages) {
  if (packages.size() < 2) return;
  std::stable_sort(packages.begin(), packages.end(), [](const Package& a, const Package& b) {
    // Newest first, by completion time or else creation time: a package created at 100 and
    // completed at 300 comes before an unfinished one created at 200. The stable sort keeps ties
    // in their order, so rows do not jump.
    return a.completed_at.value_or(a.created_at) > b.completed_at.value_or(b.created_at);
  });
}

void apply_package_list(RequestTab& tab, cloud::PackagesSince reply) {
  // Set by the first list only, as the line between packages already there and new ones. Creation
  // at 100, completion at 150 and another creation at 170 give 170; with no packages the reply's
  // own time is used. A later reload leaves it alone, so it cannot hide arrivals not yet
  // announced.
  if (!tab.watermark) {
    if (reply.packages.empty()) {
      tab.watermark = reply.now;
    } else {
      std::int64_t w = std::numeric_limits<std::int64_t>::min();
      for (const auto& p : reply.packages) w = std::max(w, std::max(p.created_at, p.completed_at.value_or(0)));
      tab.watermark = w;
    }
  }
  if (!tab.since) tab.since = reply.now;
  tab.packages = std::move(reply.packages);
  sort_packages(tab.packages);
}

void merge_package_poll(RequestTab& tab, cloud::PackagesSince reply) {
  for (auto& p : reply.packages) {
    // Announces a package once, when its completion is later than the watermark. Unfinished
    // packages are merged quietly and can still be announced by a later poll; notified_ids stops
    // repeats when the same package is returned again.
    if (p.completed_at && tab.watermark && *p.completed_at > *tab.watermark && !tab.notified_ids.contains(p.id)) {
      tab.notified_ids.insert(p.id);
      tab.new_package_ids.push_back(p.id);
      // Must stay a copy and come before the merge below, which moves the package into the list.
      tab.notify_queue.push_back(p);
    }
    auto same = std::find_if(tab.packages.begin(), tab.packages.end(), [&](const Package& q) { return q.id == p.id; });
    if (same != tab.packages.end()) *same = std::move(p);
    else tab.packages.push_back(std::move(p));
  }
  sort_packages(tab.packages);
}

namespace {

using namespace cloud::request_msg;

bool not_signed_in(const cloud::CloudError& e) { return e.is<cloud::NotSignedIn>(); }

// One overload per message type, picked by std::visit. Each clears its busy flag first, on success
// and failure alike, since a flag left set would leave the page waiting. A missing sign-in sets
// signin_rejected in the loading handlers instead of an error text.
struct Apply {
  RequestTab& tab;

  void operator()(Status& m) {
    tab.status_busy = false;
    if (m.result) {
      tab.status = std::move(*m.result);
      tab.signin_rejected = false;
    } else if (not_signed_in(m.result.error())) {
      tab.signin_rejected = true;
    } else {
      tab.error = m.result.error().text();
    }
  }
  void operator()(Portals& m) {
    tab.portals_busy = false;
    if (m.result) {
      tab.portals = std::move(*m.result);
      tab.portals_loaded = true;
      tab.signin_rejected = false;
    } else if (not_signed_in(m.result.error())) {
      tab.signin_rejected = true;
    } else {
      tab.error = m.result.error().text();
    }
  }
  // Shows the failure inside the open dialog, next to the form it concerns, and falls back to the
  // page's error when the dialog has been closed.
  void dialog_failed(const cloud::CloudError& e) {
    if (tab.dialog) tab.dialog->error = e.text();
    else tab.error = e.text();
  }
  void operator()(Created& m) {
    tab.op_busy = false;
    if (tab.dialog) tab.dialog->saving = false;
    // Leaves before the dialog is reset, so a failed save keeps what was typed.
    if (!m.result) return dialog_failed(m.result.error());
    tab.dialog.reset();
    tab.picker.reset();
    tab.notice = tr_fill("request.created", "Portal created: {url}", {{"url", m.result->url}});
    tab.error.reset();
    // Marks the list as stale so that it is loaded again with the new portal; the list itself is
    // not edited here.
    tab.portals_loaded = false;
  }
  void operator()(PortalChanged& m) {
    tab.op_busy = false;
    if (tab.dialog) tab.dialog->saving = false;
    if (!m.result) return dialog_failed(m.result.error());
    tab.dialog.reset();
    tab.picker.reset();
    tab.notice = std::move(*m.result);
    tab.error.reset();
    tab.portals_loaded = false;
  }
  void operator()(Packages& m) {
    tab.packages_busy = false;
    if (m.result) {
      tab.packages_loaded = true;
      tab.signin_rejected = false;
      apply_package_list(tab, std::move(*m.result));
    } else if (not_signed_in(m.result.error())) {
      tab.signin_rejected = true;
    } else {
      tab.error = m.result.error().text();
    }
  }
  void operator()(PackagePoll& m) {
    tab.poll_busy = false;
    // The first poll brings the whole list and stands in for a normal load. Later ones bring
    // changes, which are merged and can raise notices.
    if (m.result && m.first) {
      tab.packages_loaded = true;
      tab.signin_rejected = false;
      apply_package_list(tab, std::move(*m.result));
    } else if (m.result) {
      tab.signin_rejected = false;
      tab.since = m.result->now;
      merge_package_poll(tab, std::move(*m.result));
    } else if (not_signed_in(m.result.error())) {
      tab.signin_rejected = true;
    }
  }
  void operator()(PackageDeleted& m) {
    tab.op_busy = false;
    if (!m.result) {
      tab.error = m.result.error().text();
      return;
    }
    // Any successful reply makes the list stale, including those where the folder was kept.
    tab.packages_loaded = false;
    std::visit(
        [&](auto& outcome) {
          using T = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<T, cloud::PackageRemoved>) {
            tab.notice = tr("request.pkg_deleted");
            tab.error.reset();
            tab.warning.reset();
          } else {
            tab.notice.reset();
            tab.error.reset();
            std::string key = "request.pkg_delete_kept";
            // Only PackageFolderKept is asked for its outside flag, so the test has to be made at
            // compile time. Every outcome other than PackageRemoved must have a path, which the
            // warning names.
            if constexpr (std::is_same_v<T, cloud::PackageFolderKept>)
              key = outcome.outside ? "request.pkg_folder_kept_outside" : "request.pkg_folder_kept_full";
            std::string text = replace_all(tr(key), "{path}", outcome.path);
            if (text.find(outcome.path) == std::string::npos) text += " (" + outcome.path + ")";
            tab.warning = std::move(text);
          }
        },
        *m.result);
  }
  void operator()(Folders& m) {
    // Drops replies for a closed picker or a folder already left: after moving from "a" to "b", a
    // late answer for "a" must not fill the list or end the loading state of "b".
    if (!tab.picker || tab.picker->path != m.path) return;
    tab.picker->loading = false;
    if (m.result) {
      tab.picker->folders.clear();
      for (const auto& e : *m.result)
        if (e.is_dir) tab.picker->folders.push_back(e.name);
      tab.picker->error.reset();
    } else {
      tab.picker->error = m.result.error().text();
    }
  }
};

}  // namespace

// The message is taken by value because the handlers move lists and texts out of it.
void apply_request_message(RequestTab& tab, RequestTabMsg msg) { std::visit(Apply{tab}, msg); }

void apply_request_results(RequestTab& tab) {
  while (auto m = tab.results_rx.try_recv()) apply_request_message(tab, std::move(*m));
}

PackageNotice package_notice(const Package& p) {
  PackageNotice n;
  n.title = tr_fill("request.notif_title", "New package from {sender}", {{"sender", package_sender(p)}});
  n.body = tr_fill("request.notif_body", "{n} files, {size}",
                   {{"n", std::to_string(p.files)}, {"size", format_byte_count(p.bytes)}});
  return n;
}

}  // namespace kavri::gui
