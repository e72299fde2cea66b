/*
 * Maps provider ids, storage kinds and the editor's form to labels, colours, shapes and row lists,
 * keeping no state between calls. A provider id is looked up among the presets, and the kind found
 * there picks the words, the icon and the flags; an id without a preset is treated as S3.
 * editor_rows brings the pieces together: it takes the flags, checks for the emulator and asks the
 * label functions for each row's text. Words are translated at the time of the call, so results
 * follow the language in force then.
 */
#include "s3_tab/s3_look.hpp"

#include <kavri/runtime/text.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

using K = s3::BackendKind;

// Returns -1 for a character that is no hex digit, which makes the caller reject the whole colour.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string starred(std::string label, bool required) {
  if (required) label += " *";
  return label;
}

}  // namespace

BrandRgb parse_brand_colour(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() < 6) return kUnknownBrand;
  std::uint8_t c[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    // One bad digit gives up the whole colour instead of mixing parsed and default channels:
    // "##12345" loses one "#", and the second one fails here.
    if (hi < 0 || lo < 0) return kUnknownBrand;
    // Two digits reach at most 15 * 16 + 15 = 255, so the cast loses nothing: "#1a2B3c" gives 26,
    // 43, 60.
    c[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {c[0], c[1], c[2]};
}

std::string provider_label(const s3::ProviderPreset& p) {
  // Brand names stay as they are; the two rows that describe a kind of storage are words.
  if (p.id == "other-s3") return tr_or("s3.provider_other_s3", p.label);
  if (p.id == "local-mount") return tr_or("s3.provider_local_mount", p.label);
  return std::string(p.label);
}

ProviderLook provider_look(std::string_view provider_id) {
  const s3::ProviderPreset* p = s3::provider_by_id(provider_id);
  if (!p) return {"S3", kUnknownBrand, K::S3};
  return {provider_label(*p), parse_brand_colour(p->color), p->kind};
}

std::string bucket_label(s3::BackendKind kind) {
  switch (kind) {
    case K::AzureBlob: return tr_or("s3.label_container", "Container");
    case K::LocalMount: return tr_or("s3.label_folder_path", "Folder path");
    case K::GoogleDrive: return tr_or("s3.label_drive", "Drive");
    default: return tr_or("s3.label_bucket", "Bucket");
  }
}

// Coordinates stay within 7.5 points of the centre on both axes, well inside the 34-point badge,
// with y growing downwards as on screen.
std::vector<IconShape> kind_icon(s3::BackendKind kind) {
  using T = IconShape::Type;
  switch (kind) {
    case K::AzureBlob:
      // The outline repeats its first point at the end, which closes it although it is drawn as an
      // open polyline.
      return {{T::Polyline, {{-5, -7.5f}, {1.67f, -7.5f}, {5.42f, -3.75f}, {5.42f, 7.5f}, {-5, 7.5f}, {-5, -7.5f}}, 0},
              {T::Polyline, {{1.67f, -7.5f}, {1.67f, -3.75f}, {5.42f, -3.75f}}, 0}};
    case K::Gcs:
      return {{T::Circle, {{-2.08f, -0.83f}}, 3.83f},
              {T::Circle, {{2.92f, 0.42f}}, 2.83f},
              {T::Line, {{-5.42f, 3.33f}, {5, 3.33f}}, 0}};
    case K::LocalMount:
      return {{T::Polyline,
               {{-6.67f, -5}, {-2.08f, -5}, {-0.42f, -2.92f}, {6.67f, -2.92f}, {6.67f, 5.83f}, {-6.67f, 5.83f}, {-6.67f, -5}},
               0}};
    case K::GoogleDrive:
    case K::Other:
      return {{T::RoundedRect, {{-6.67f, -6.25f}, {6.67f, 6.25f}}, 3}, {T::Circle, {{0, 0}}, 2.67f}};
    // S3 leaves the switch for the shapes below, which also serve as the fallback for a value that
    // matches no case.
    case K::S3:
      break;
  }
  return {{T::Polyline, {{-5.83f, -4.17f}, {-4.17f, 6.67f}, {4.17f, 6.67f}, {5.83f, -4.17f}}, 0},
          {T::Line, {{-7.5f, -4.17f}, {7.5f, -4.17f}}, 0}};
}

void push_info_row(InfoRows& rows, std::string_view label, std::string_view value) {
  std::string_view v = runtime::trim_unicode_space(value);
  if (v.empty()) return;
  // Both texts are copied, so the rows stay valid after the profile they were read from changes.
  rows.emplace_back(std::string(label), std::string(v));
}

InfoRows connection_summary_rows(const Profile& p) {
  InfoRows rows;
  push_info_row(rows, tr("s3.endpoint"), p.endpoint);
  // The label follows the provider's kind: an Azure profile shows "Container", an unknown provider
  // "Bucket".
  push_info_row(rows, bucket_label(provider_look(p.provider_id).kind), p.bucket);
  push_info_row(rows, tr("s3.region"), p.region);
  push_info_row(rows, tr("s3.prefix"), p.prefix);
  return rows;
}

EditorFlags editor_flags(std::string_view provider_id) {
  EditorFlags f;
  const s3::ProviderPreset* p = s3::provider_by_id(provider_id);
  // The defaults go back untouched with known still false, so the editor offers the fullest set of
  // rows.
  if (!p) return f;
  f.known = true;
  f.kind = p->kind;
  f.is_drive = p->kind == K::GoogleDrive;
  // For a drive the preset's own endpoint and region flags are overruled.
  f.endpoint_required = !f.is_drive && p->endpoint_required;
  f.region_used = !f.is_drive && p->region_used;
  f.has_credentials = p->kind != K::LocalMount && !f.is_drive;
  // A Gcs provider has credentials but no access key, so its editor asks for the secret alone.
  f.has_access_key = p->kind == K::S3 || p->kind == K::AzureBlob;
  return f;
}

std::string access_key_label(s3::BackendKind kind) {
  return kind == K::AzureBlob ? tr_or("s3.label_account_name", "Account name") : tr_or("s3.label_access_key", "Access key");
}

std::string secret_label(s3::BackendKind kind) {
  switch (kind) {
    case K::AzureBlob: return tr_or("s3.label_account_key", "Account key");
    case K::Gcs: return tr_or("s3.label_service_account_json", "Service account JSON");
    default: return tr_or("s3.label_secret_key", "Secret key");
  }
}

bool uses_azure_emulator(const IntegrationForm& form) {
  const s3::ProviderPreset* p = s3::provider_by_id(form.provider_id);
  // allow_http alone is not enough: on any other kind the typed endpoint and credentials stay in
  // use.
  return p && p->kind == K::AzureBlob && form.allow_http;
}

std::vector<EditorRowSpec> editor_rows(const IntegrationForm& form) {
  const EditorFlags f = editor_flags(form.provider_id);
  const bool is_new = !form.editing_id.has_value();
  // The emulator is reached at its fixed local address with its published account: what the
  // user typed in these rows would not be what is tested or used, so they are shown unused.
  const bool emulator = uses_azure_emulator(form);
  std::vector<EditorRowSpec> rows;
  // Unused overrides required: such a row gets neither the star nor the required flag, so it
  // cannot demand a value that has no effect.
  auto add = [&](EditorRow r, std::string label, bool required, bool unused = false) {
    EditorRowSpec spec{r, starred(std::move(label), required && !unused), required && !unused, std::nullopt};
    if (unused) spec.unused_reason = tr_or("s3.emulator_unused", "Not used while \u201cAllow http://\u201d is on: the Azurite emulator on this computer is used instead.");
    rows.push_back(std::move(spec));
  };
  add(EditorRow::Name, tr("s3.name"), true);
  add(EditorRow::Provider, tr("s3.provider"), true);
  // A local folder has no endpoint.
  if (!f.is_drive && f.kind != K::LocalMount) {
    add(EditorRow::Endpoint, tr("s3.endpoint"), f.endpoint_required, emulator);
    if (f.region_used) add(EditorRow::Region, tr("s3.region"), false);
  }
  if (f.is_drive) {
    // Required only for a new integration, as is the secret below; an existing one can be edited
    // without giving it again.
    add(EditorRow::DriveAccount, tr("s3.gdrive_account"), is_new);
  } else {
    add(EditorRow::Bucket, bucket_label(f.kind), true);
  }
  add(EditorRow::Prefix, tr("s3.prefix"), false);
  // Unlike the secret, the access key stays required when an existing integration is edited.
  if (f.has_credentials && f.has_access_key) add(EditorRow::AccessKey, access_key_label(f.kind), true, emulator);
  if (f.has_credentials) {
    add(EditorRow::Secret, secret_label(f.kind), is_new, emulator);
    add(EditorRow::Options, tr("s3.options"), false);
  }
  return rows;
}

// For "photos/2024/may/" the trailing slash is cut and three crumbs result: "photos" opening
// "photos/", "2024" opening "photos/2024/", and "may" without a target. An empty prefix, or one of
// slashes only, gives none.
std::vector<Crumb> path_crumbs(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at <= prefix.size()) {
    const std::size_t slash = prefix.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? prefix.size() : slash;
    if (end > at) pieces.emplace_back(prefix.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::vector<Crumb> out;
  std::string path;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    path += pieces[i];
    path += '/';
    Crumb c{pieces[i], std::nullopt};
    // The last level is the folder already shown, so it gets no target.
    if (i + 1 < pieces.size()) c.target = path;
    out.push_back(std::move(c));
  }
  return out;
}

bool drive_account_connected(const IntegrationForm& form) {
  // A new integration needs a secret that was edited and is not empty; one being edited counts as
  // connected whatever its secret field holds.
  return (form.secret_edited && !form.secret.empty()) || form.editing_id.has_value();
}

}  // namespace kavri::gui
