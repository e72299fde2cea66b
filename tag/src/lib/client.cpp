// Tag service client: base URL, value encoding, the error type and the authorised request.
#include "kavri/tag/client.hpp"

#include <cstdlib>

#include <kavri/auth/session.hpp>
#include <kavri/signal/dial.hpp>
#include <kavri/core/userdirs.hpp>
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::tag {

namespace {

using runtime::trim;
using runtime::valid_utf8;


// The result is a view into the caller's text, so that text must outlive it. A value made up of
// slashes comes back empty.
std::string_view drop_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Plain ASCII ranges keep the answer independent of the locale, which isalnum would not. The
// characters accepted here are the ones tag_url_encode copies through unchanged.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

using runtime::ascii_lower;

// A text the service wrote, as the window may show it: on one line (line breaks, tabs and
// control characters as spaces), at most 300 characters and "…".
std::string service_text(std::string_view text) {
  constexpr std::size_t kMaxChars = 300;
  std::string out;
  std::size_t chars = 0;
  // The loop header counts characters while the body advances i by bytes. The limit is tested only
  // while text remains, so exactly 300 characters pass without an ellipsis and 301 give 300 plus
  // the ellipsis.
  for (std::size_t i = 0; i < text.size(); ++chars) {
    if (chars == kMaxChars) {
      out += "…";
      break;
    }
    char32_t cp = 0;
    std::size_t n = runtime::decode_utf8(text, i, cp);
    // A byte that cannot be decoded becomes one replacement character and the scan moves on by
    // that single byte, so malformed text still ends the loop. It counts towards the limit like
    // any other character.
    if (n == 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
      out += ' ';
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// The message of a failing reply: its JSON "error" text, else "request failed".
std::string error_message(const std::optional<Json>& body) {
  // A missing body, a body that is not an object and an "error" that is not a string all end in
  // the fixed text.
  if (body && body->is_object()) {
    auto it = body->find("error");
    if (it != body->end() && it->is_string()) return service_text(it->get_ref<const std::string&>());
  }
  return "request failed";
}

}  // namespace

std::string tag_api_base(std::string_view api_base) {
  // The knob wins over api_base and is taken as the complete base: its scheme is not changed and
  // no /tag is added. A value that is blank or only slashes counts as unset.
  if (auto env = runtime::knob(runtime::Knob::tag_url)) {
    auto v = drop_trailing_slashes(trim(*env));
    if (!v.empty()) return std::string(v);
  }
  std::string_view b = drop_trailing_slashes(trim(api_base));
  if (b.size() > 2 && b.ends_with("/ws")) b.remove_suffix(3);
  std::string_view scheme;
  if (b.size() >= 6 && b.starts_with("wss://")) {
    scheme = "https://";
    b.remove_prefix(6);
  } else if (b.size() >= 5 && b.starts_with("ws://")) {
    scheme = "http://";
    b.remove_prefix(5);
  }
  return fmt::format("{}{}/tag", scheme, b);
}

TagClient tag_client_new(std::string_view api_base) { return TagClient{tag_api_base(api_base), http::Client()}; }

std::string tag_url_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // The unsigned value keeps both table indexes within 0 to 15; a plain char may be negative for
    // bytes from 0x80 up. Byte 0xC3 splits into 12 and 3 and is written as %C3.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> tag_path_segment(std::string_view value) {
  // Both values consist of unreserved characters, so encoding would leave them intact and a URL
  // reader could resolve them as path steps, addressing another resource. A slash inside a value
  // needs no such test, since it becomes %2F.
  if (value == "." || value == "..") return fail("invalid path segment \"{}\"", value);
  return fmt::format("/{}", tag_url_encode(value));
}

bool token_allowed_for(std::string_view url) {
  auto u = signal::parse_signal_url(url);
  if (!u) return false;
  std::string scheme = ascii_lower(u->scheme);
  std::string host = ascii_lower(u->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Plain http passes only for a loopback host, where the token does not cross a network. The
  // brackets around an IPv6 host are removed first so that the test sees the bare address.
  if (scheme == "http") return signal::is_loopback_host(host);
  if (scheme != "https") return false;
  // The signalling rule speaks of its secure WebSocket; https is the same transport here.
  signal::SignalUrl as_wss = *u;
  as_wss.scheme = "wss";
  return signal::is_trusted_signal_host(as_wss);
}

std::string tag_error_text(const TagError& e) {
  switch (e.kind) {
    case TagError::Kind::NotSignedIn:
      return "not signed in";
    case TagError::Kind::NotFound:
      return "not found";
    case TagError::Kind::Taken: {
      if (e.suggestions.empty()) return "that tag is taken";
      std::string joined;
      for (std::size_t i = 0; i < e.suggestions.size(); ++i) {
        if (i) joined += ", ";
        joined += e.suggestions[i];
      }
      return fmt::format("that tag is taken (try: {})", joined);
    }
    case TagError::Kind::RateLimited:
      return "rate limited — try again shortly";
    case TagError::Kind::Unsupported:
      return "this server does not support vazaviru";
    case TagError::Kind::Conflict:
    case TagError::Kind::BadRequest:
    case TagError::Kind::Other:
      return e.message;
  }
  return e.message;
}

TagError tag_error_from_reply(long status, std::string_view body) {
  std::optional<Json> parsed;
  if (!body.empty()) {
    // With exceptions turned off, malformed JSON gives a discarded value. parsed then stays empty
    // and the status alone decides the error.
    auto j = Json::parse(body, nullptr, false);
    if (!j.is_discarded()) parsed = std::move(j);
  }
  switch (status) {
    case 400:
      return TagError::bad_request(error_message(parsed));
    case 401:
      return TagError::not_signed_in();
    case 404:
      return TagError::not_found();
    case 409: {
      if (parsed && parsed->is_object()) {
        auto it = parsed->find("suggestions");
        // An array of suggestions is what separates a taken tag from any other conflict, and an
        // empty array still means taken. Entries that are not strings are skipped rather than
        // failing the reply.
        if (it != parsed->end() && it->is_array()) {
          std::vector<std::string> s;
          for (const auto& e : *it)
            if (e.is_string()) s.push_back(e.get<std::string>());
          return TagError::taken(std::move(s));
        }
      }
      return TagError::conflict(error_message(parsed));
    }
    case 429:
      return TagError::rate_limited();
    case 503:
      return TagError::unsupported();
    default:
      // The status leads the text, so a 500 without a usable body reads "500: request failed".
      return TagError::other(fmt::format("{}: {}", status, error_message(parsed)));
  }
}

// The client is held by reference across the suspensions, so the caller must keep it alive until
// the task finishes.
runtime::Task<TagResult<http::Response>> tag_request(const TagClient& client, TagCall call) {
  std::string url = client.base + call.path;
  // This check comes before the token is fetched, so a refused URL never causes a token to be
  // obtained for it.
  if (!token_allowed_for(url)) {
    auto shown = signal::parse_signal_url(url);
    co_return std::unexpected(TagError::other(fmt::format(
        "refusing to send the sign-in token to {}: the tag service must be reached over https on a trusted host",
        shown ? shown->display : std::string("an unparsable URL"))));
  }
  auto token = co_await auth::fresh_access_token();
  if (!token) co_return std::unexpected(TagError::not_signed_in());
  http::Request req;
  req.connect_timeout = kTagConnectTimeout;
  req.method = std::move(call.method);
  req.url = std::move(url);
  std::string bearer = "Bearer " + *token;
  // A token that cannot be a header value fails the send rather than being cut or mangled.
  if (!signal::bearer_header_ok(bearer))
    co_return std::unexpected(TagError::other("network: the access token is not a valid header value"));
  req.headers.emplace_back("Authorization", std::move(bearer));
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    // The replace handler writes replacement characters for invalid UTF-8 in a string; the default
    // handler would throw out of the coroutine.
    req.body = call.body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  auto resp = co_await client.http.send(std::move(req));
  if (!resp) co_return std::unexpected(TagError::other("network: " + resp.error().message));
  // A redirect status that arrives here is an error like any other status outside 200 to 299.
  if (resp->status >= 200 && resp->status <= 299) co_return std::move(*resp);
  co_return std::unexpected(tag_error_from_reply(resp->status, resp->body));
}

// A success body is dropped unread, so this suits calls where the status is the whole answer.
runtime::Task<TagResult<void>> expect_empty_ok(const TagClient& client, TagCall call) {
  auto r = co_await tag_request(client, std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return TagResult<void>();
}

runtime::Task<TagResult<Json>> request_json_value(const TagClient& client, TagCall call, int replace_depth) {
  auto r = co_await tag_request(client, std::move(call));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Bytes that are not UTF-8 (a peer's message, a name) come through as replacement
  // characters; the reader would refuse the whole reply for one of them.
  auto j = core::parse_strict_json(core::json_text_lossy(r->body), replace_depth);
  if (!j) co_return std::unexpected(TagError::other("bad response: " + j.error().message));
  co_return std::move(*j);
}

}  // namespace kavri::tag
