// Strict compact JSON for the records two peers exchange in control frames.
//
// The writer produces the one canonical form every peer expects: no whitespace, keys in
// the order the caller writes them, integers as signed 64-bit decimals, the short escapes
// \b \f \n \r \t, other control characters as \u00xx (lower-case hex), everything else as
// raw UTF-8. The reader is a pull parser over untrusted bytes: it refuses duplicate record
// keys, numbers with a fraction or exponent or outside i64, invalid UTF-8 and lone
// surrogates, trailing bytes after the record, and nesting deeper than a fixed cap. It
// never recurses, so no frame body can exhaust the stack, and it builds no tree, so a
// skipped value costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/runtime/result.hpp"

namespace kavri::core {

using Bytes = std::vector<std::uint8_t>;

// Read-only view of a frame body; accepts byte buffers and text alike.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  ByteView() = default;
  ByteView(std::span<const std::uint8_t> s) : data(s.data()), size(s.size()) {}
  ByteView(const Bytes& b) : data(b.data()), size(b.size()) {}
  ByteView(std::string_view s) : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
  ByteView(const char* s) : ByteView(std::string_view(s)) {}
  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

// A read failure: what was wrong and where (1-based line and column; 0 when unknown).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line L column C" when a position is known.
  std::string text() const;
  operator Error() const { return Error(text()); }  // NOLINT: lets KAVRI_TRY mix both
  bool operator==(const JsonError&) const = default;
};

template <class T = void>
using RecordResult = std::expected<T, JsonError>;

// Compact writer. Commas are placed by the writer; the caller only opens, names and closes.
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);  // the member name; the value follows
  void string(std::string_view s);
  void i64(std::int64_t v);
  void boolean(bool v);
  void null();
  // An already-serialised JSON value, inserted as is (for nesting a record body).
  void raw(std::string_view json);

  const std::string& str() const { return out_; }
  Bytes bytes() const { return Bytes(out_.begin(), out_.end()); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

// Appends `s` to `out` as a JSON string literal with the escapes above. Invalid UTF-8
// in `s` is written as U+FFFD so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view s);

enum class JsonKind { Object, Array, String, Number, Bool, Null, End, Invalid };

class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonReader(ByteView text);

  // What the next value is, after skipping whitespace; does not consume anything.
  JsonKind peek();

  RecordResult<> begin_object();
  // Inside an object: true with `key` set when a member follows (its ':' consumed),
  // false when the object closed (its '}' consumed).
  RecordResult<bool> next_member(std::string& key);
  RecordResult<> begin_array();
  // Inside an array: true when an element follows, false when the array closed.
  RecordResult<bool> next_element();

  RecordResult<std::string> read_string();
  RecordResult<std::int64_t> read_i64();
  RecordResult<bool> read_bool();
  // Consumes a `null` when one is next and says so; anything else is left in place.
  bool take_null();
  // Skips one value of any kind, checking it just as strictly as a read would.
  RecordResult<> skip_value();
  // Succeeds when nothing but whitespace is left.
  RecordResult<> finish();

  // An error at the current position (or at byte offset `at`).
  JsonError error(std::string message) const;
  JsonError error_at(std::size_t at, std::string message) const;
  std::size_t offset() const { return pos_; }
  std::size_t value_start() const { return value_start_; }

 private:
  void skip_ws();
  JsonError type_error(const char* expected);
  RecordResult<> scan_string(std::string* out);
  RecordResult<> scan_number(std::int64_t* out);
  RecordResult<> expect_literal(std::string_view lit);
  RecordResult<> after_value();
  RecordResult<> push(char closer);
  // Inside a container: false past its `closer`, true when an item follows (past the comma
  // after the one before; `expected` names what else could have stood there).
  RecordResult<bool> next_item(char closer, const char* expected);

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::size_t value_start_ = 0;
  // Open containers: '}' or ']', and whether a member/element was already seen.
  std::vector<char> stack_;
  std::vector<bool> seen_;
};

}  // namespace kavri::core
