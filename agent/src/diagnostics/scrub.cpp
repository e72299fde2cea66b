// Error texts for diagnostic records: the error's class and its words, without the addresses,
// host names, URLs and paths a system or peer message may carry.
#include <cctype>

#include <kavri/core/error_class.hpp>

#include "kavri/agent/diagnostics.hpp"

namespace kavri::agent::diag {

namespace {

bool is_edge_punct(char c) {
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' ||
         c == ';' || c == ':' || c == '<' || c == '>' || c == '`';
}

bool all_of(std::string_view s, int (*pred)(int)) {
  for (char c : s)
    if (!pred(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

// a.b.c.d with an optional :port.
bool looks_ipv4(std::string_view s) {
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    if (!all_of(s.substr(colon + 1), isdigit)) return false;
    s = s.substr(0, colon);
  }
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view p = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 3 || !all_of(p, isdigit)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Hex groups with at least two colons, optionally bracketed, with a port, a zone or an
// embedded IPv4 tail.
bool looks_ipv6(std::string_view s) {
  // A zone ("%eth0") names an interface, not an address: judged by what stands before it.
  if (auto zone = s.find('%'); zone != std::string_view::npos) s = s.substr(0, zone);
  std::size_t colons = 0;
  bool hexdigit = false;
  for (char c : s) {
    if (c == ':') {
      ++colons;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      hexdigit = true;
    } else if (c != '.' && c != '[' && c != ']' && c != '%') {
      return false;
    }
  }
  return colons >= 2 && (hexdigit || s.find("::") != std::string_view::npos);
}

// Labels of letters, digits and hyphens joined by dots, the last one alphabetic.
bool looks_host(std::string_view s) {
  if (auto colon = s.rfind(':'); colon != std::string_view::npos && all_of(s.substr(colon + 1), isdigit))
    s = s.substr(0, colon);
  if (s.find('.') == std::string_view::npos || s.front() == '.' || s.back() == '.') return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
  std::string_view last = s.substr(s.rfind('.') + 1);
  return last.size() >= 2 && all_of(last, isalpha);
}

std::string scrub_token(std::string_view tok) {
  std::size_t a = 0, b = tok.size();
  while (a < b && is_edge_punct(tok[a])) ++a;
  while (b > a && (is_edge_punct(tok[b - 1]) || tok[b - 1] == '.')) --b;
  std::string_view core = tok.substr(a, b - a);
  if (core.empty()) return std::string(tok);
  const char* repl = nullptr;
  if (core.find("://") != std::string_view::npos) {
    repl = "<url>";
  } else if (core.find('/') != std::string_view::npos || core.find('\\') != std::string_view::npos ||
             core.front() == '~') {
    repl = "<path>";
  } else if (looks_ipv4(core) || looks_ipv6(core)) {
    repl = "<addr>";
  } else if (looks_host(core)) {
    repl = "<host>";
  }
  if (!repl) return std::string(tok);
  return std::string(tok.substr(0, a)) + repl + std::string(tok.substr(b));
}

}  // namespace

std::string scrub_error_text(std::string_view text) {
  if (text.empty()) return {};
  std::string out(core::error_class_name(core::classify_error(text)));
  out += ": ";
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      out += ' ';
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    out += scrub_token(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace kavri::agent::diag
