// Small text helpers every layer needs: white-space trimming, strict UTF-8, HTML escaping and
// decimal counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavri::runtime {

// Drops leading and trailing white space: space, \t, \n, \v, \f, \r (never the locale's).
std::string_view trim(std::string_view s);

// Whether `c` has the Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// Drops leading and trailing characters of the Unicode White_Space property (UTF-8). An
// invalid sequence counts as a character that is not white space, so it is kept.
std::string_view trim_unicode_space(std::string_view s);

// `s` with A-Z as a-z and every other byte as it is (whatever the process's locale).
std::string ascii_lower(std::string_view s);
// Whether `a` and `b` are the same when A-Z count as a-z.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` for HTML text and attribute values: & < > " ' written as entities, all else as it is.
// With `quotes` false, " and ' stay as they are (the markup of notification texts).
std::string html_escape(std::string_view text, bool quotes = true);

// A count written in decimal, as services write sizes and byte positions: an optional "+",
// then one or more digits. None for any other text, or a value past 2^64 - 1.
std::optional<std::uint64_t> decimal_count(std::string_view s);

// Decodes one UTF-8 sequence at s[i] into cp; returns its length, or 0 for invalid UTF-8
// (overlong forms, surrogates, values past U+10FFFF, truncated sequences).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);
// The same; when the bytes are not valid, `valid_prefix` is the length of the longest valid
// start of a sequence there (0 to 3): one replacement character stands for that many bytes.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& valid_prefix);

// Appends code point `cp` (at most U+10FFFF) to `out` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Whether all of `s` is strict UTF-8 in the sense of decode_utf8. The empty text is.
bool valid_utf8(std::string_view s);
bool valid_utf8(std::span<const unsigned char> s);

}  // namespace kavri::runtime
