// The settings record: strict reader, indented writer and compact canonical writer.
#include "settings/app_settings.hpp"

#include <bitset>
#include <limits>

#include <fmt/format.h>

namespace kavri::gui {

namespace {

using core::JsonKind;
using core::RecordResult;

// Reads and writes the settings record through one table, settings_fields(), which pairs each JSON
// key with a pointer to its member. Parsing goes from parse_app_settings to read_record, which
// picks the object or array form; both hand each known field to read_field, where the member's
// type selects the value reader. The two writers walk the same table, turn set members into JSON
// trees with field_value and differ only in layout. Table order therefore fixes both the written
// order and the meaning of array positions.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Peeks before reading, so that a value of another kind is reported as a type error naming what
// was expected. The boolean and list readers work the same way.
RecordResult<std::string> read_string_value(JsonInput& in) {
  if (in.reader.peek() != JsonKind::String) return std::unexpected(json_type_error(in, "a string"));
  return in.reader.read_string();
}

RecordResult<bool> read_bool_value(JsonInput& in) {
  if (in.reader.peek() != JsonKind::Bool) return std::unexpected(json_type_error(in, "a boolean"));
  return in.reader.read_bool();
}

// Elements go through read_string_value, so a null inside the list is an error, unlike a null in
// place of the whole list, which read_field takes as unset.
RecordResult<std::vector<std::string>> read_string_list(JsonInput& in) {
  if (in.reader.peek() != JsonKind::Array) return std::unexpected(json_type_error(in, "a sequence"));
  if (auto b = in.reader.begin_array(); !b) return std::unexpected(b.error());
  std::vector<std::string> out;
  while (true) {
    auto more = in.reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto s = read_string_value(in);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
}

// Puts a value read for a field into its member, or passes the reader's error on.
template <class T, class V>
RecordResult<> store(std::optional<T>& member, RecordResult<V> v) {
  // Returning before the assignment leaves the member untouched on error.
  if (!v) return std::unexpected(v.error());
  // The cast lets one helper serve members whose type differs from what the reader returns; for
  // integers, read_field passes the member type's maximum as the limit.
  member = static_cast<T>(std::move(*v));
  return {};
}

// Reads the value of one field into the record; null leaves it unset.
RecordResult<> read_field(JsonInput& in, const SettingsField& f, AppSettings& out) {
  // Runs before the type dispatch, so null means unset for every member type. This includes
  // hw_bench, which would otherwise hold a JSON null as a set value and be written back.
  if (in.reader.take_null()) return {};
  // The overload is chosen by the member pointer's type. A type added to SettingsField::Member
  // needs a lambda here, or the visit does not compile.
  return std::visit(
      Overload{
          [&](std::optional<std::uint32_t> AppSettings::*m) {
            return store(out.*m, read_json_unsigned(in, std::numeric_limits<std::uint32_t>::max(), "u32"));
          },
          [&](std::optional<std::uint64_t> AppSettings::*m) {
            return store(out.*m, read_json_unsigned(in, std::numeric_limits<std::uint64_t>::max(), "u64"));
          },
          [&](std::optional<std::string> AppSettings::*m) { return store(out.*m, read_string_value(in)); },
          [&](std::optional<bool> AppSettings::*m) { return store(out.*m, read_bool_value(in)); },
          [&](std::optional<double> AppSettings::*m) { return store(out.*m, read_json_number(in, "f64")); },
          [&](std::optional<std::vector<std::string>> AppSettings::*m) { return store(out.*m, read_string_list(in)); },
          [&](std::optional<JsonValue> AppSettings::*m) { return store(out.*m, read_json_value(in)); },
      },
      f.member);
}

// Returns a pointer into the static table itself, not to a copy; read_object_form relies on this
// to compute the field's index.
const SettingsField* find_field(std::string_view key) {
  for (const auto& f : settings_fields()) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

RecordResult<AppSettings> read_object_form(JsonInput& in) {
  if (auto b = in.reader.begin_object(); !b) return std::unexpected(b.error());
  AppSettings out;
  // Kept apart from the members because a null leaves its member unset: in
  // {"relay":null,"relay":true} only this bit shows that the second key is a repeat.
  std::bitset<kSettingsFieldCount> seen;
  const auto& fields = settings_fields();
  std::string key;
  while (true) {
    auto more = in.reader.next_member(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    const SettingsField* f = find_field(key);
    if (!f) {
      // The value of an unknown key must still be consumed before the reader can go on to the next
      // member. Repeated unknown keys are not reported.
      if (auto s = in.reader.skip_value(); !s) return std::unexpected(s.error());
      continue;
    }
    // The distance from the table's start is the field's position, for example 1 for "language".
    const auto idx = static_cast<std::size_t>(f - fields.data());
    if (seen[idx]) return std::unexpected(in.reader.error(fmt::format("duplicate field `{}`", f->key)));
    // Set before the value is read, so that a null also counts as an occurrence.
    seen[idx] = true;
    if (auto r = read_field(in, *f, out); !r) return std::unexpected(r.error());
  }
}

// Position alone selects the field: [1, "en"] sets settings_rev to 1 and language to "en". A
// shorter array is accepted and leaves the remaining fields unset; a null holds a place without
// setting its field.
RecordResult<AppSettings> read_array_form(JsonInput& in) {
  if (auto b = in.reader.begin_array(); !b) return std::unexpected(b.error());
  AppSettings out;
  const auto& fields = settings_fields();
  std::size_t i = 0;
  while (true) {
    auto more = in.reader.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    // Checked only once another element is known to exist, so exactly 43 elements pass and a 44th
    // fails before fields[i] could be indexed past the end.
    if (i == fields.size()) {
      return std::unexpected(in.reader.error(
          fmt::format("invalid length: more than {} elements, expected struct AppSettings", fields.size())));
    }
    if (auto r = read_field(in, fields[i], out); !r) return std::unexpected(r.error());
    ++i;
  }
}

RecordResult<AppSettings> read_record(JsonInput& in) {
  RecordResult<AppSettings> rec;
  switch (in.reader.peek()) {
    case JsonKind::Object: rec = read_object_form(in); break;
    case JsonKind::Array: rec = read_array_form(in); break;
    default: return std::unexpected(json_type_error(in, "struct AppSettings"));
  }
  if (!rec) return rec;
  // Reached only after a complete record; this is what makes trailing text an error, even though
  // the record itself was good.
  if (auto f = in.reader.finish(); !f) return std::unexpected(f.error());
  return rec;
}

// The value of a set field as a JSON tree; nullopt when unset.
std::optional<JsonValue> field_value(const AppSettings& s, const SettingsField& f) {
  // One generic lambda serves all member types, with the constexpr branches picking the conversion
  // for each.
  return std::visit(
      [&](auto m) -> std::optional<JsonValue> {
        const auto& opt = s.*m;
        if (!opt) return std::nullopt;
        using T = std::decay_t<decltype(*opt)>;
        if constexpr (std::is_same_v<T, std::uint32_t>) {
          // Widened explicitly because JsonValue keeps unsigned integers as 64-bit values.
          return JsonValue(static_cast<std::uint64_t>(*opt));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          JsonArray a;
          a.reserve(opt->size());
          for (const auto& e : *opt) a.emplace_back(e);
          return JsonValue(std::move(a));
        } else {
          return JsonValue(*opt);
        }
      },
      f.member);
}

}  // namespace

// Each position is part of the file format: moving an entry changes the written order and what an
// array element means. A new entry needs kSettingsFieldCount raised with it, since too many
// entries do not compile, while a spare slot would hold an empty key and a null member pointer.
const std::array<SettingsField, kSettingsFieldCount>& settings_fields() {
  using S = AppSettings;
  static const std::array<SettingsField, kSettingsFieldCount> fields = {{
      {"settings_rev", &S::settings_rev},
      {"language", &S::language},
      {"signal", &S::signal},
      {"transport", &S::transport},
      {"cipher", &S::cipher},
      {"relay", &S::relay},
      {"no_fallback", &S::no_fallback},
      {"allow_fanout", &S::allow_fanout},
      {"web_seed_s3", &S::web_seed_s3},
      {"force_turn", &S::force_turn},
      {"multiconnect", &S::multiconnect},
      {"selected_ifaces", &S::selected_ifaces},
      {"bandwidth_mbps", &S::bandwidth_mbps},
      {"compress_codec", &S::compress_codec},
      {"compress_level", &S::compress_level},
      {"dark_mode", &S::dark_mode},
      {"theme", &S::theme},
      {"speed_units", &S::speed_units},
      {"storage_units", &S::storage_units},
      {"resume_on_start", &S::resume_on_start},
      {"show_start_page", &S::show_start_page},
      {"auto_update", &S::auto_update},
      {"tag_enabled", &S::tag_enabled},
      {"gen_words", &S::gen_words},
      {"share_usage", &S::share_usage},
      {"share_diagnostics", &S::share_diagnostics},
      {"diagnostics_enabled", &S::diagnostics_enabled},
      {"security_profile", &S::security_profile},
      {"enforce_verification", &S::enforce_verification},
      {"out_dir", &S::out_dir},
      {"cloud_dest_dir", &S::cloud_dest_dir},
      {"cloud_quic", &S::cloud_quic},
      {"cloud_http_mode", &S::cloud_http_mode},
      {"s3_dest_dir", &S::s3_dest_dir},
      {"s3_parallelism", &S::s3_parallelism},
      {"s3_multipath", &S::s3_multipath},
      {"s3_ifaces", &S::s3_ifaces},
      {"speedtest_server", &S::speedtest_server},
      {"speedtest_transport", &S::speedtest_transport},
      {"speedtest_streams", &S::speedtest_streams},
      {"speedtest_secs", &S::speedtest_secs},
      {"speedtest_multiconnect", &S::speedtest_multiconnect},
      {"hw_bench", &S::hw_bench},
  }};
  return fields;
}

Result<AppSettings> parse_app_settings(std::string_view bytes) {
  JsonInput in(bytes);
  auto rec = read_record(in);
  // Only the message text of the reader's error is carried over into the runtime's Error type.
  if (!rec) return fail(Error(rec.error().text()));
  return std::move(*rec);
}

// An empty output doubles as the mark for the first member: that one opens the brace, and later
// ones start with a comma. With relay and dark_mode set, the text has four lines: "{", two members
// and "}".
std::string render_app_settings(const AppSettings& s) {
  std::string out;
  for (const auto& f : settings_fields()) {
    auto v = field_value(s, f);
    if (!v) continue;
    out += out.empty() ? "{\n  " : ",\n  ";
    core::append_json_string(out, f.key);
    out += ": ";
    // Depth 1 tells the writer that this value sits one level inside the record, so nested lines
    // indent from there.
    append_json_indented(out, *v, 1);
  }
  // No brace has been opened if every field was unset, so the empty record is returned whole.
  if (out.empty()) return "{}";
  out += "\n}";
  return out;
}

// Needs a separate flag for the first member, because the output already holds the opening brace.
// A record with only relay set to true gives {"relay":true}.
std::string canonical_app_settings(const AppSettings& s) {
  std::string out = "{";
  bool first = true;
  for (const auto& f : settings_fields()) {
    auto v = field_value(s, f);
    if (!v) continue;
    if (!first) out.push_back(',');
    first = false;
    core::append_json_string(out, f.key);
    out.push_back(':');
    append_json_compact(out, *v);
  }
  out.push_back('}');
  return out;
}

}  // namespace kavri::gui
