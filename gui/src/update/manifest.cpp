// A small strict JSON reader made for the two records of the reply: it reads them directly,
// keeps track of line and column, and stops at the first fault with its position.
#include "update/manifest.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

#include <kavri/runtime/text.hpp>

namespace kavri::gui::update {

namespace {

// Thrown by the reader's two fail functions from any depth and caught in read_manifest, so no
// reading method has to pass an error back. The text already carries its line and column.
struct Fault {
  std::string text;
};

class Reader {
 public:
  // The reader keeps only a view, so the body must outlive it. The position is not reset after a
  // read, so one Reader serves one reply.
  explicit Reader(std::string_view s) : s_(s) {}

  // The whole reply.
  Manifest manifest() {
    Manifest m;
    read_manifest_value(m);
    // White space after the value is accepted, anything else is not: `{"version":"1"} x` fails at
    // the x, column 17.
    skip_ws();
    if (!at_end()) peek_fail("trailing characters");
    return m;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // Bytes read so far on the current line, not characters: 0 before the first one, so an empty
  // body is reported at column 0. A two-byte UTF-8 character adds 2.
  std::size_t col_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  // No bounds check here or in eat(): callers test at_end() first or come through next_or().
  char peek() const { return s_[i_]; }
  // The only place that moves i_, which keeps line_ and col_ in step with it.
  void eat() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) eat();
  }
  // Reports the last byte read, which suits faults found once a token is complete. peek_fail
  // instead counts the unread byte that caused the fault.
  [[noreturn]] void fail_here(std::string_view what) const {
    throw Fault{fmt::format("{} at line {} column {}", what, line_, col_)};
  }
  // A fault at the byte looked at (counted as read).
  [[noreturn]] void peek_fail(std::string_view what) const {
    // Works on copies, as this method is const. At the end of the input there is no byte to count
    // and the result equals that of fail_here.
    std::size_t line = line_, col = col_;
    if (!at_end()) {
      if (s_[i_] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    throw Fault{fmt::format("{} at line {} column {}", what, line, col)};
  }
  char next_or(std::string_view eof_text) {
    if (at_end()) fail_here(eof_text);
    return peek();
  }

  // Does not look at what follows the word: `nullx` passes here and is refused by the caller's
  // next check for a comma, a bracket or the end.
  void literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) fail_here("EOF while parsing a value");
      if (peek() != c) peek_fail("expected ident");
      eat();
    }
  }

  std::string string_body() {  // after the opening quote
    std::string out;
    while (true) {
      if (at_end()) fail_here("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        eat();
        return out;
      }
      // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
      // and be taken for control characters. Such bytes are copied as they are, without a check of
      // the encoding.
      if (static_cast<unsigned char>(c) < 0x20) peek_fail("control character (\\u0000-\\u001F) found while parsing a string");
      eat();
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) fail_here("EOF while parsing a string");
      char e = peek();
      eat();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          // A high surrogate must be followed at once by a second escape holding the low one. Both
          // halves are needed for one code point above 0xFFFF.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (at_end() || peek() != '\\') fail_here("unexpected end of hex escape");
            eat();
            if (at_end() || peek() != 'u') fail_here("unexpected end of hex escape");
            eat();
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low half with no high half before it is refused too, so append_utf8 is never given
            // a surrogate.
            fail_here("lone leading surrogate in hex escape");
          }
          append_utf8(out, cp);
          break;
        }
        default: fail_here("invalid escape");
      }
    }
  }
  // Reads exactly four digits of either case, so the value is at most 0xFFFF: 00e9 goes 0, 0, 14,
  // 233.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail_here("EOF while parsing a string");
      char c = peek();
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) peek_fail("invalid escape");
      eat();
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }
  static void append_utf8(std::string& out, std::uint32_t cp) { runtime::append_utf8(out, static_cast<char32_t>(cp)); }

  // A number, returned as the text the type fault shows ("integer `5`").
  std::string number() {
    // Callers have already seen a '-' or a digit, so the first peek() has a byte to read.
    std::size_t start = i_;
    bool negative = false, fraction = false;
    if (peek() == '-') {
      negative = true;
      eat();
    }
    if (at_end()) fail_here("EOF while parsing a value");
    // A leading zero ends the integer part. In `05` the 5 is left unread and fails the caller's
    // next check.
    if (peek() == '0') {
      eat();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    } else {
      peek_fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      fraction = true;
      eat();
      if (at_end()) fail_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) peek_fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      // An exponent alone also makes it floating point: `1e3` is shown as `1000.0`.
      fraction = true;
      eat();
      if (!at_end() && (peek() == '+' || peek() == '-')) eat();
      if (at_end()) fail_here("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) peek_fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') eat();
    }
    // The copy gives strtod the terminating null that a view into the body does not have.
    std::string text(s_.substr(start, i_ - start));
    if (fraction) {
      double d = std::strtod(text.c_str(), nullptr);
      std::string shown = fmt::format("{}", d);
      // A whole value gets ".0" so that it does not look like an integer. The 'n' in the set
      // leaves "inf" alone, which is what `1e999` turns into.
      if (shown.find_first_of(".eEn") == std::string::npos) shown += ".0";
      return fmt::format("floating point `{}`", shown);
    }
    (void)negative;
    return fmt::format("integer `{}`", text);
  }

  // Skips any value (members that are not listed).
  void skip_value() {
    // Skipped values are still parsed in full, calling this method again for nested ones, so a
    // malformed unlisted member rejects the whole reply.
    skip_ws();
    char c = next_or("EOF while parsing a value");
    switch (c) {
      case '"': eat(); (void)string_body(); return;
      case 'n': literal("null"); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case '[':
        eat();
        for (bool first = true; next_item(']', first); first = false) skip_value();
        return;
      case '{':
        eat();
        for (bool first = true; next_item('}', first); first = false) {
          (void)object_key();
          skip_value();
        }
        return;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          (void)number();
          return;
        }
        peek_fail("expected value");
    }
  }

  // In a list (`close` is ']') or an object ('}') after its opening bracket: true when an item
  // follows (its comma read unless it is the first), false once the closing bracket is read.
  bool next_item(char close, bool first) {
    skip_ws();
    char d = next_or(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
    if (d == close) {
      eat();
      return false;
    }
    // The comma is read together with a look at what follows, so `[1,]` is named a trailing comma
    // here and not a bad value by the item's reader.
    if (!first) {
      if (d != ',') peek_fail(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      eat();
      skip_ws();
      if (next_or("EOF while parsing a value") == close) peek_fail("trailing comma");
    }
    return true;
  }

  // Kept apart from colon() so that record() can report a duplicate field at the end of its name,
  // before the colon is read.
  std::string key() {  // at a key; reads it
    skip_ws();
    if (next_or("EOF while parsing a value") != '"') peek_fail("key must be a string");
    eat();
    return string_body();
  }
  void colon() {
    skip_ws();
    if (next_or("EOF while parsing an object") != ':') peek_fail("expected `:`");
    eat();
  }
  std::string object_key() {  // at a key; reads it and its colon
    std::string k = key();
    colon();
    return k;
  }

  // What a value that is not of the wanted type is called in the fault, reading it whole
  // (containers are named before their contents are read).
  [[noreturn]] void wrong_type(std::string_view expected) {
    // Must be called with the value still unread. A malformed scalar raises its own syntax fault
    // first. Brackets are not eaten, so `{"version":[]}` is reported at column 11, the colon.
    skip_ws();
    char c = next_or("EOF while parsing a value");
    std::string what;
    switch (c) {
      case 'n': literal("null"); what = "null"; break;
      case 't': literal("true"); what = "boolean `true`"; break;
      case 'f': literal("false"); what = "boolean `false`"; break;
      case '"': {
        eat();
        auto s = string_body();
        what = fmt::format("string \"{}\"", s);
        break;
      }
      case '[': what = "sequence"; break;
      case '{': what = "map"; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          what = number();
          break;
        }
        peek_fail("expected value");
    }
    fail_here(fmt::format("invalid type: {}, expected {}", what, expected));
  }

  std::string string_value() {
    skip_ws();
    if (next_or("EOF while parsing a value") != '"') wrong_type("a string");
    eat();
    return string_body();
  }

  // An object or an array of the record's values in field order. `fields` names the members;
  // `required` how many of the first are required; `set(k)` reads field k's value.
  template <std::size_t N, class Set>
  void record(const std::array<std::string_view, N>& fields, std::size_t required, std::string_view name, Set set) {
    skip_ws();
    char c = next_or("EOF while parsing a value");
    if (c == '{') {
      eat();
      std::array<bool, N> seen{};
      for (bool first = true; next_item('}', first); first = false) {
        std::string field = key();
        // k is the field's index in `fields`, or N for an unlisted name. Only listed names are
        // checked for duplicates; unlisted ones may repeat.
        std::size_t k = 0;
        while (k < N && fields[k] != field) ++k;
        if (k < N && seen[k]) fail_here(fmt::format("duplicate field `{}`", field));
        colon();
        if (k == N) {
          skip_value();
          continue;
        }
        seen[k] = true;
        set(k);
      }
      // Runs after the closing brace and names the first missing field in the order of `fields`,
      // so `{}` fails at column 2.
      for (std::size_t k = 0; k < required; ++k)
        if (!seen[k]) fail_here(fmt::format("missing field `{}`", fields[k]));
      return;
    }
    if (c == '[') {
      eat();
      std::size_t count = 0;
      while (true) {
        skip_ws();
        char d = next_or("EOF while parsing a list");
        if (d == ']') {
          eat();
          break;
        }
        // Decides between two faults: for three fields, `["1","n",[],]` has a trailing comma,
        // while `["1","n",[],"extra"]` has trailing characters.
        if (count == N) {  // every field read: only the end may follow
          if (d == ',') {
            eat();
            skip_ws();
            if (!at_end() && peek() == ']') peek_fail("trailing comma");
          }
          peek_fail("trailing characters");
        }
        if (count > 0) {
          if (d != ',') peek_fail("expected `,` or `]`");
          eat();
          skip_ws();
          if (next_or("EOF while parsing a value") == ']') peek_fail("trailing comma");
        }
        set(count);
        ++count;
      }
      // A shorter array is accepted once the required fields are there; the others keep their
      // defaults. The message gives the full count N, not the required one.
      if (count < required)
        fail_here(fmt::format("invalid length {}, expected struct {} with {} elements", count, name, N));
      return;
    }
    wrong_type(fmt::format("struct {}", name));
  }

  void read_asset(Asset& a) {
    // The order here must match dst below and is also the order of the array form. The first four
    // are required; sha256 and version stay empty when absent.
    static constexpr std::array<std::string_view, 6> kFields{"platform", "kind", "file", "url", "sha256", "version"};
    record(kFields, 4, "Asset", [&](std::size_t k) {
      std::string* dst[] = {&a.platform, &a.kind, &a.file, &a.url, &a.sha256, &a.version};
      *dst[k] = string_value();
    });
  }

  void read_assets(std::vector<Asset>& out) {
    skip_ws();
    if (next_or("EOF while parsing a value") != '[') wrong_type("a sequence");
    eat();
    // Has to start empty, because out.empty() also serves as the `first` flag of next_item: it
    // turns false once the first asset is appended.
    out.clear();
    while (next_item(']', out.empty())) read_asset(out.emplace_back());
  }

  void read_manifest_value(Manifest& m) {
    // Only version is required; without assets the list stays empty.
    static constexpr std::array<std::string_view, 3> kFields{"version", "notes_url", "assets"};
    record(kFields, 1, "Manifest", [&](std::size_t k) {
      if (k == 0) m.version = string_value();
      if (k == 1) m.notes_url = string_value();
      if (k == 2) read_assets(m.assets);
    });
  }
};

}  // namespace

// Checks the shape only: a sha256 of "ab" passes, and StagingFile::create tests the version before
// using it in a path.
Result<Manifest> read_manifest(std::string_view body) {
  try {
    return Reader(body).manifest();
  } catch (const Fault& f) {
    // Passed as an argument, not as the format, since the text can quote strings from the body,
    // braces included.
    return fail("{}", f.text);
  }
}

// Filled by position, so the order must follow the struct. All members are strings, and a swapped
// pair would still compile.
Asset clone_asset(const Asset& a) { return Asset{a.platform, a.kind, a.file, a.url, a.sha256, a.version}; }

}  // namespace kavri::gui::update
