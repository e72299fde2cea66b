// The settings record: golden files of the writer, the reader's table and a round trip over
// generated records.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "settings/app_settings.hpp"
#include "settings/bench_json.hpp"

namespace kavri::gui {
namespace {

// Opened in binary so that the bytes are compared as stored, with no newline translation. A file
// that does not open fails the check but does not stop the test: the text comes back empty, and
// the caller's comparison fails as well.
std::string golden(const char* name) {
  std::ifstream in(std::string(KAVRI_SETTINGS_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The rates are picked for the forms a float's text can take: 1e16 and 1.5e-7 need an exponent,
// 0.001 and 12.25 do not, and 3.5e9 is a whole number that must still be written as a float.
// `loopback_bps` is left unset, so the golden file also covers an absent optional.
agent::BenchReport sample_report() {
  agent::BenchReport r;
  r.when_ms = 1700000000000;
  r.mib = 1024;
  r.dir = "/home/u/Downloads";
  r.disk.write_bps = 250000000.0;
  r.disk.read_bps = 3.5e9;
  r.disk.write_head_bps = 1e16;
  r.disk.write_tail_bps = 1.5e-7;
  r.disk.rand_read_bps = 0.001;
  r.disk.rand_read_iops = 12.25;
  r.disk.rand_write_bps = 0;
  r.disk.rand_write_iops = 1.2345678901234568e17;
  r.hash_bps = 2.5;
  r.crypto_bps = 1.0e9;
  r.crypto_chacha_bps = 1.2e9;
  return r;
}

TEST(RenderSettings, GoldenFiles) {
  struct Case {
    const char* file;
    AppSettings record;
  };
  std::vector<Case> cases;
  cases.push_back({"empty.json", {}});
  {
    AppSettings s;
    s.relay = true;
    cases.push_back({"relay.json", s});
  }
  {
    AppSettings s;
    s.settings_rev = 1;
    // A list that is set but empty is not the same as an unset one. The comparison after reading
    // back fails if the writer drops it or the reader turns it into unset.
    s.selected_ifaces = std::vector<std::string>{};
    s.s3_ifaces = std::vector<std::string>{"192.168.1.20", "fe80::1"};
    cases.push_back({"lists.json", s});
  }
  {
    AppSettings s;
    s.bandwidth_mbps = 100;
    s.speedtest_streams = 8;
    cases.push_back({"bandwidth.json", s});
  }
  {
    AppSettings s;
    // JSON has no infinity, so this value is written as null and cannot come back. That is why the
    // loop below treats this one file apart.
    s.bandwidth_mbps = std::numeric_limits<double>::infinity();
    cases.push_back({"bandwidth_inf.json", s});
  }
  {
    AppSettings s;
    s.hw_bench = bench_report_to_json(sample_report());
    cases.push_back({"hw_bench.json", s});
  }
  {
    AppSettings s;
    s.language = "a\tb\"c\\d";
    // Quote, backslash, tab and other control characters must be escaped in the written text; the
    // folder name below adds letters of two UTF-8 bytes.
    s.signal = "\x01\x1f\n\r\b\f";
    s.out_dir = "/home/zo\xc3\xab/Pobrane/\xc5\xbc\xc3\xb3\xc5\x82w";
    cases.push_back({"escapes.json", s});
  }
  // Each record is checked both ways: its text against the golden file, then that text read back
  // against the record. The first alone would not notice a form that the reader refuses.
  for (const auto& c : cases) {
    const std::string text = render_app_settings(c.record);
    EXPECT_EQ(text, golden(c.file)) << c.file;
    auto back = parse_app_settings(text);
    ASSERT_TRUE(back.has_value()) << c.file << ": " << back.error().message;
    // The view makes this a comparison of characters; `==` on two `const char*` would compare
    // addresses.
    if (std::string_view(c.file) == "bandwidth_inf.json") {
      EXPECT_FALSE(back->bandwidth_mbps.has_value());  // null reads as unset
    } else {
      EXPECT_EQ(*back, c.record) << c.file;
    }
  }
}

// The fields are assigned out of order on purpose: `hw_bench` is set first and must still be
// written last. Inside it the keys come out sorted, 2.0 keeps its point, and the NaN becomes null
// instead of leaving its field out.
TEST(RenderSettings, CanonicalFormIsCompactInFieldOrder) {
  AppSettings s;
  s.hw_bench = parse_json_value(R"({"b":[1,2.0],"a":null})").value();
  s.relay = false;
  s.settings_rev = 7;
  s.bandwidth_mbps = std::nan("");
  s.selected_ifaces = std::vector<std::string>{"10.0.0.1"};
  EXPECT_EQ(canonical_app_settings(s),
            R"({"settings_rev":7,"relay":false,"selected_ifaces":["10.0.0.1"],"bandwidth_mbps":null,)"
            R"("hw_bench":{"a":null,"b":[1,2.0]}})");
  EXPECT_EQ(canonical_app_settings({}), "{}");
}

// Each text reads to a record with exactly these fields set, or fails with this message.
TEST(ParseSettings, Table) {
  // Starts from a default record and applies `set`, so a row names just the fields it expects and
  // the comparison also proves that the others stayed unset.
  auto with = [](auto&& set) {
    AppSettings s;
    set(s);
    return s;
  };
  struct Ok {
    std::string text;
    AppSettings want;
  };
  // Builds the array form at its full length, one null for each field: the opening text holds the
  // first and the loop adds 42, which makes 43. The closing bracket is left off so that the text
  // can be extended to 44 below.
  std::string nulls43 = "[null";
  for (int i = 1; i < 43; ++i) nulls43 += ",null";
  // An array fills the fields by position and may stop early, as `[1, "de"]` does. In an object,
  // null means unset, keys are matched with their case, and unknown keys are skipped whatever they
  // hold.
  const Ok oks[] = {
      {"{}", {}},
      {" \t\r\n{ } \n\t", {}},
      {"[]", {}},
      {nulls43 + "]", {}},
      {R"([1, "de"])", with([](AppSettings& s) { s.settings_rev = 1, s.language = "de"; })},
      {R"({"relay": null})", {}},
      {R"({"Theme": "x", "theme": "dark", "other": {"a": [1, {"b": null}]}})",
       with([](AppSettings& s) { s.theme = "dark"; })},
      {R"({"s3_parallelism": 8})", with([](AppSettings& s) { s.s3_parallelism = 8; })},
      {R"({"speedtest_secs": 18446744073709551615})",
       with([](AppSettings& s) { s.speedtest_secs = 18446744073709551615ull; })},
      {R"({"bandwidth_mbps": 100})", with([](AppSettings& s) { s.bandwidth_mbps = 100.0; })},
      {R"({"bandwidth_mbps": -2.5e-3})", with([](AppSettings& s) { s.bandwidth_mbps = -2.5e-3; })},
      {R"({"settings_rev": 4294967295})", with([](AppSettings& s) { s.settings_rev = 4294967295u; })},
      {R"({"hw_bench": "text"})", with([](AppSettings& s) { s.hw_bench = JsonValue("text"); })},
      {R"({"hw_bench": [1, 2]})",
       with([](AppSettings& s) { s.hw_bench = JsonValue(JsonArray{std::uint64_t{1}, std::uint64_t{2}}); })},
      {R"({"hw_bench": null})", {}},
      {R"({"transport": "warp", "language": "\u00e9\ud83d\ude00"})",
       with([](AppSettings& s) { s.transport = "warp", s.language = "\xc3\xa9\xf0\x9f\x98\x80"; })},
      {R"({"selected_ifaces": ["10.0.0.2", "fe80::2"]})",
       with([](AppSettings& s) { s.selected_ifaces = std::vector<std::string>{"10.0.0.2", "fe80::2"}; })},
  };
  for (const auto& c : oks) {
    auto r = parse_app_settings(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.text;
  }

  struct Bad {
    std::string text;
    std::string message;
  };
  std::string nulls44 = nulls43 + ",null]";
  // For a wrong type the position is the first character of the value; for a repeated key it is
  // just after that key's colon. In the text of 44 nulls the first 43 take 215 characters and the
  // comma is the 216th, so the extra element starts at column 217. A null counts as an occurrence
  // too, hence the duplicate `relay`. The value of an unknown key must still be valid JSON.
  const Bad bads[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppSettings at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected struct AppSettings at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {nulls44, "invalid length: more than 43 elements, expected struct AppSettings at line 1 column 217"},
      {R"({"language": "de", "relay": 1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 29"},
      {"{\n  \"relay\": 1\n}", "invalid type: integer `1`, expected a boolean at line 2 column 12"},
      {R"({"language": "de", "language": "en"})", "duplicate field `language` at line 1 column 31"},
      {R"({"relay": null, "relay": true})", "duplicate field `relay` at line 1 column 25"},
      {R"({"s3_parallelism": 8.0})", "invalid type: floating point `8.0`, expected u64 at line 1 column 20"},
      {R"({"s3_parallelism": 2e0})", "invalid type: floating point `2e0`, expected u64 at line 1 column 20"},
      {R"({"s3_parallelism": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"speedtest_streams": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 23"},
      {R"({"settings_rev": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"settings_rev": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"settings_rev": "1"})", "invalid type: string \"1\", expected u32 at line 1 column 18"},
      {R"({"bandwidth_mbps": 1e400})", "number out of range at line 1 column 20"},
      {R"({"bandwidth_mbps": "fast"})", "invalid type: string \"fast\", expected f64 at line 1 column 20"},
      {R"({"selected_ifaces": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"selected_ifaces": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 21"},
      {R"({"language": true})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {R"({"relay": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 11"},
      {R"([1, "de", 5])", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"other": [1,}, "theme": "dark"})", "expected value at line 1 column 14"},
      {R"({"language": "de",})", "key must be a string at line 1 column 19"},
      {R"({"hw_bench": {"a": }})", "expected value at line 1 column 20"},
  };
  for (const auto& c : bads) {
    auto r = parse_app_settings(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// ---- round trip over generated records ----

class Gen {
 public:
  // The seed fixes the sequence of draws, so a failing record comes up again when the same build
  // is run again.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  bool coin() { return (rng_() & 1) != 0; }
  // A number from 0 to n - 1; `n` must not be zero. The slight bias of the remainder does not
  // matter here.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  std::string text() {
    // Holds characters that need an escape beside plain ones, and code points of each UTF-8
    // length: one byte, two (U+00E9, U+0416), three (U+2014) and four (U+1F600).
    static const char32_t pool[] = {U'a', U'Z', U'0', U' ', U'"', U'\\', U'/', U'\t', U'\n', U'\x01', U'\x1f',
                                    U'\x7f', U'\u00e9', U'\u0416', U'\u2014', U'\U0001F600', U'{', U':'};
    std::string s;
    const auto n = below(12);
    for (std::uint64_t i = 0; i < n; ++i) {
      const char32_t c = pool[below(std::size(pool))];
      append_utf8(s, c);
    }
    return s;
  }

  // Takes random bits as a double, which reaches the whole range of exponents, tiny subnormals
  // included. Infinities and NaNs are drawn again because they would be written as null and could
  // not read back equal.
  double finite() {
    while (true) {
      double d = std::bit_cast<double>(rng_());
      if (std::isfinite(d)) return d;
    }
  }

  // Past depth 2 the draw is limited to the six kinds that hold no other value, so the recursion
  // ends: containers occur at depths 0 to 2 and the deepest values sit at depth 3.
  JsonValue value(int depth) {
    switch (below(depth > 2 ? 6 : 8)) {
      case 0: return JsonValue();
      case 1: return JsonValue(coin());
      case 2: return JsonValue(rng_());
      // Gives -1 down to -2^62, never zero or more: the reader turns a non-negative integer into
      // the unsigned kind, so such a value would come back as another kind.
      case 3: return JsonValue(-static_cast<std::int64_t>(below(1ull << 62)) - 1);
      case 4: return JsonValue(finite());
      case 5: return JsonValue(text());
      case 6: {
        JsonArray a;
        for (auto n = below(4); n > 0; --n) a.push_back(value(depth + 1));
        return JsonValue(std::move(a));
      }
      default: {
        JsonObject o;
        // Keys are drawn independently and may be empty, so an object can hold the same key twice,
        // and the round trip has to keep both.
        for (auto n = below(4); n > 0; --n) o.emplace_back(text(), value(depth + 1));
        return JsonValue::object(std::move(o));
      }
    }
  }

  // Walks the field table instead of naming the fields, so a field added to the table is generated
  // too. Each is left unset about half the time.
  AppSettings record() {
    AppSettings s;
    for (const auto& f : settings_fields()) {
      if (!coin()) continue;
      // `f.member` holds one of several pointer-to-member types. The lambda is compiled once for
      // each, and `T`, the type inside the optional, picks the generator. The branches must stay
      // `if constexpr`, as an assignment meant for one type need not compile for another.
      std::visit(
          [&](auto m) {
            using T = typename std::decay_t<decltype(s.*m)>::value_type;
            if constexpr (std::is_same_v<T, std::uint32_t>) {
              s.*m = static_cast<std::uint32_t>(rng_());
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
              // Mixes the full 64-bit range with the small numbers 0 to 39.
              s.*m = coin() ? rng_() : below(40);
            } else if constexpr (std::is_same_v<T, std::string>) {
              s.*m = text();
            } else if constexpr (std::is_same_v<T, bool>) {
              s.*m = coin();
            } else if constexpr (std::is_same_v<T, double>) {
              s.*m = coin() ? finite() : static_cast<double>(below(1000));
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              std::vector<std::string> v;
              for (auto n = below(4); n > 0; --n) v.push_back(text());
              s.*m = std::move(v);
            } else {
              JsonValue v;
              while (v.is_null()) v = value(0);  // a null there reads back as unset
              s.*m = std::move(v);
            }
          },
          f.member);
    }
    return s;
  }

 private:
  // Encodes one code point, for example U+00E9 as C3 A9, U+2014 as E2 80 94 and U+1F600 as F0 9F
  // 98 80. Surrogates are not checked for, so a character added to the pool must be a valid code
  // point.
  static void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Shared by all the generators: one more draw anywhere changes every record after it.
  std::mt19937_64 rng_;
};

TEST(SettingsRoundTrip, GeneratedRecordsReadBackEqual) {
  Gen gen(0x5e771465);
  for (int i = 0; i < 600; ++i) {
    const AppSettings s = gen.record();
    const std::string indented = render_app_settings(s);
    auto a = parse_app_settings(indented);
    // Stops at the first text that does not read, since the result is dereferenced next; the text
    // is printed so the case can be tried by itself.
    ASSERT_TRUE(a.has_value()) << indented << "\n" << a.error().message;
    EXPECT_EQ(*a, s) << indented;
    const std::string compact = canonical_app_settings(s);
    auto b = parse_app_settings(compact);
    ASSERT_TRUE(b.has_value()) << compact << "\n" << b.error().message;
    EXPECT_EQ(*b, s) << compact;
    // The two forms carry the same record, so they are each other's canonical text.
    EXPECT_EQ(canonical_app_settings(*a), compact);
  }
}

}  // namespace
}  // namespace kavri::gui
