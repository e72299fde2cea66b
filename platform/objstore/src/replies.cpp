/*
 * Turns the XML and JSON bodies that object stores send back into plain values: listings, errors,
 * upload ids, parts, tokens and times. XML goes through parse_xml, which has expat build a tree of
 * XmlNode and, when that fails, tries again with control characters hidden. JSON is parsed without
 * exceptions, so broken input shows up later as a value that is not an object or as a missing
 * field. The listing readers pick their fields from these trees and fail on an entry that lacks a
 * required one. No state outlives a call.
 */
#include "kavri/objstore/replies.hpp"

#include <expat.h>

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

namespace kavri::objstore::replies {

namespace {

// parse_strict passes the length to expat as an int, so this bound also keeps that cast exact.
// Hiding control characters can triple a document, and 192 MiB still fits.
constexpr std::size_t kMaxDoc = 64 * 1024 * 1024;
// Counts open elements, the root included: the 64th is accepted and the 65th stops the parse. It
// also bounds the recursion in restore_controls.
constexpr int kMaxDepth = 64;

// State the expat callbacks share through the user pointer during one parse.
struct Builder {
  XmlNode root;
  // The open elements, root first. The pointers reach into the children vectors of their parents;
  // they stay valid because a vector grows only while its owner is the innermost open element,
  // when no pointer to one of its children is on the stack.
  std::vector<XmlNode*> stack;
  bool too_deep = false;
  XML_Parser parser = nullptr;
};

// The parser is created without namespace handling, so a prefix arrives as part of the name:
// "d:Error" becomes "Error", and a name without a colon is kept whole.
std::string local_name(const char* n) {
  std::string_view s(n);
  auto c = s.rfind(':');
  return std::string(c == std::string_view::npos ? s : s.substr(c + 1));
}

void on_start(void* user, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<Builder*>(user);
  if (static_cast<int>(b->stack.size()) >= kMaxDepth) {
    b->too_deep = true;
    // XML_FALSE makes the stop final, so XML_Parse returns an error. The flag set before it lets
    // parse_strict report the depth instead of expat's general message.
    XML_StopParser(b->parser, XML_FALSE);
    return;
  }
  if (b->stack.empty()) {
    b->root.name = local_name(name);
    b->stack.push_back(&b->root);
    return;
  }
  auto& kids = b->stack.back()->children;
  kids.push_back(XmlNode{local_name(name), {}, {}});
  // The pointer is taken after the push, since push_back may move the vector's elements.
  b->stack.push_back(&kids.back());
}

void on_end(void* user, const XML_Char*) {
  auto* b = static_cast<Builder*>(user);
  if (!b->stack.empty()) b->stack.pop_back();
}

// Expat may hand over one run of text in several pieces, for instance around an entity, so each
// piece is appended to the innermost open element.
void on_text(void* user, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(user);
  if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<std::size_t>(len));
}

// Accepts decimal digits that fill the whole string. "12a" fails on the end check, "-1" and ""
// fail as well, and a value above 2^64-1 is reported as out of range instead of wrapping.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string unquote(std::string s) {
  // Takes off one pair of quotes, so "abc" in quotes becomes abc. A weak tag such as W/"abc" does
  // not start with a quote and is returned unchanged.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  // Some stores escape the quotes inside the element text once more.
  if (s.starts_with("&quot;") && s.ends_with("&quot;") && s.size() >= 12) return s.substr(6, s.size() - 12);
  return s;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March so
// that a leap day falls at the end of one. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
// and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: y = -1,
  // which January of year 0 gives, lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and the sum wraps round to m - 3, so March counts as month 0;
  // January and February become 10 and 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly len digits at pos, with no sign or blank allowed. A field that runs past the end
// gives no value, so a successful read also proves the string is that long.
std::optional<int> num(std::string_view s, std::size_t pos, std::size_t len) {
  if (pos + len > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

std::optional<std::int64_t> civil(int y, int mo, int d, int h, int mi, int se) {
  // The parts come from num and cannot be negative, so hours, minutes and seconds need just an
  // upper bound. Second 60 admits a leap second, which comes out as the first second of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
}

// The pointer refers into j and lasts as long as j does. A failed parse yields a discarded value,
// which is not an object, so it ends here as null too.
const nlohmann::json* field(const nlohmann::json& j, const char* k) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(k);
  return it == j.end() ? nullptr : &*it;
}

// A missing field and one of another type both read as an empty string; callers take that as
// absent.
std::string str_field(const nlohmann::json& j, const char* k) {
  auto* f = field(j, k);
  return f && f->is_string() ? f->get<std::string>() : std::string();
}

// Shared by gcs_object and gcs_list. A name is required; a size that is absent leaves the field as
// RawObject initialises it, while a size string that is not a plain number is an error.
Result<RawObject> gcs_object_of(const nlohmann::json& j) {
  if (!j.is_object()) return fail("object is not a JSON object");
  RawObject o;
  o.key = str_field(j, "name");
  if (o.key.empty()) return fail("object has no name");
  // GCS writes sizes as decimal strings.
  auto* sz = field(j, "size");
  if (sz && sz->is_string()) {
    auto v = to_u64(sz->get_ref<const std::string&>());
    if (!v) return fail("object {} has a bad size", o.key);
    o.size = *v;
  } else if (sz && sz->is_number_unsigned()) {
    o.size = sz->get<std::uint64_t>();
  }
  // The generation names one version of the object; reads can require it.
  o.etag = str_field(j, "generation");
  if (o.etag.empty()) o.etag = unquote(str_field(j, "etag"));
  // A time that cannot be parsed leaves modified without a value and does not fail the object.
  if (auto u = str_field(j, "updated"); !u.empty()) o.modified = parse_rfc3339(u);
  return o;
}

}  // namespace

// Returns the first child of that name, as a pointer into this node that is valid while the node
// stays alive and its children unchanged.
const XmlNode* XmlNode::child(std::string_view n) const {
  for (const auto& c : children)
    if (c.name == n) return &c;
  return nullptr;
}

// An absent child and an empty one look the same here, so the readers below test for an empty
// string.
std::string XmlNode::child_text(std::string_view n) const {
  auto* c = child(n);
  return c ? c->text : std::string();
}

namespace {

Result<XmlNode> parse_strict(std::string_view doc) {
  Builder b;
  // Naming the encoding here overrides whatever the document's own declaration says.
  b.parser = XML_ParserCreate("UTF-8");
  if (!b.parser) return fail("out of memory");
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, on_start, on_end);
  XML_SetCharacterDataHandler(b.parser, on_text);
  // The whole document goes in as the final piece, so one cut off halfway is an error and not a
  // partial tree.
  auto st = XML_Parse(b.parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  // The error text has to be fetched before the parser that holds the code is freed.
  std::string err = st == XML_STATUS_ERROR ? XML_ErrorString(XML_GetErrorCode(b.parser)) : "";
  XML_ParserFree(b.parser);
  if (b.too_deep) return fail("XML reply nested deeper than {} levels", kMaxDepth);
  if (st != XML_STATUS_OK) return fail("bad XML reply: {}", err);
  if (b.root.name.empty()) return fail("empty XML reply");
  return std::move(b.root);
}

// Tab, line feed and carriage return are the three characters below 0x20 that XML 1.0 allows, so
// they are left alone.
bool xml_control(unsigned v) { return v < 0x20 && v != '\t' && v != '\n' && v != '\r'; }

// Control characters that XML 1.0 cannot carry, raw or as references (a store that lists a
// key holding one writes it anyway), as the private-use characters U+E000 to U+E01F.
std::string hide_controls(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  auto hidden = [&](unsigned v) {
    // U+E000 + v is the UTF-8 sequence EE 80 followed by 0x80 + v: the control 0x01 becomes EE 80
    // 81 and 0x1F becomes EE 80 9F.
    out += "\xEE\x80";
    out.push_back(static_cast<char>(0x80 + v));
  };
  for (std::size_t i = 0; i < doc.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(doc[i]);
    if (xml_control(c)) {
      hidden(c);
      continue;
    }
    if (c == '&' && i + 2 < doc.size() && doc[i + 1] == '#') {
      bool hex = doc[i + 2] == 'x' || doc[i + 2] == 'X';
      std::size_t at = i + (hex ? 3 : 2), end = doc.find(';', at);
      // At most eight characters, so even eight hex digits fit in v. An empty reference or a
      // distant semicolon fails the test, and the ampersand is then copied like other text.
      if (end != std::string_view::npos && end > at && end - at <= 8) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(doc.data() + at, doc.data() + end, v, hex ? 16 : 10);
        if (ec == std::errc() && p == doc.data() + end && xml_control(v)) {
          hidden(v);
          // Skips to the semicolon, and the loop steps past it. For "&#x1;" at i = 0, at is 3 and
          // end is 4, so five characters turn into one hidden control. A reference to a tab,
          // "&#9;", is not a control and is copied unchanged.
          i = end;
          continue;
        }
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Undoes hide_controls in the text of a node and its descendants: EE 80 81 becomes the byte 0x01
// again. It runs on the tree of a second parse, so a document that parsed the first time keeps
// such characters as they came.
void restore_controls(XmlNode& n) {
  std::string& t = n.text;
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i + 2 < t.size() && t[i] == '\xEE' && t[i + 1] == '\x80' && static_cast<unsigned char>(t[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 2]) <= 0x9F) {
      out.push_back(static_cast<char>(static_cast<unsigned char>(t[i + 2]) - 0x80));
      i += 2;
    } else {
      out.push_back(t[i]);
    }
  }
  t = std::move(out);
  for (auto& c : n.children) restore_controls(c);
}

}  // namespace

// Tries the document as it is and pays for the rewriting pass when that fails. The size is tested
// before expat or the copy sees the data.
Result<XmlNode> parse_xml(std::string_view doc) {
  if (doc.size() > kMaxDoc) return fail("XML reply larger than {} bytes", kMaxDoc);
  auto strict = parse_strict(doc);
  if (strict) return strict;
  std::string lenient = hide_controls(doc);
  // Nothing was hidden, so a second parse would fail the same way.
  if (lenient == doc) return strict;
  auto again = parse_strict(lenient);
  // The first error is returned, as it describes the document the store sent and not the rewritten
  // one.
  if (!again) return strict;
  restore_controls(*again);
  return again;
}

// Works on one input character at a time, so the ampersands it writes are not escaped again.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<StoreError> xml_error(std::string_view body) {
  // A plain search spares successful bodies a full parse. It also matches longer names or nested
  // elements, which is why the root name is compared afterwards.
  if (body.find("<Error") == std::string_view::npos) return std::nullopt;
  auto doc = parse_xml(body);
  if (!doc || doc->name != "Error") return std::nullopt;
  StoreError e{doc->child_text("Code"), doc->child_text("Message")};
  if (e.code.empty()) return std::nullopt;
  // Azure puts line breaks with request ids into the message: keep its first line.
  if (auto nl = e.message.find('\n'); nl != std::string::npos) e.message.resize(nl);
  return e;
}

// The code is the reason of the first entry in errors, or else the numeric code as text, so
// {"error":{"code":404}} gives "404". With neither a code nor a message there is no error to
// report.
std::optional<StoreError> json_error(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  auto* e = field(j, "error");
  if (!e || !e->is_object()) return std::nullopt;
  StoreError out;
  out.message = str_field(*e, "message");
  if (auto* errs = field(*e, "errors"); errs && errs->is_array() && !errs->empty()) out.code = str_field((*errs)[0], "reason");
  if (out.code.empty()) {
    auto* c = field(*e, "code");
    if (c && c->is_number_integer()) out.code = std::to_string(c->get<long long>());
  }
  if (out.code.empty() && out.message.empty()) return std::nullopt;
  return out;
}

// Form-style decoding: a plus is a space, so a literal plus has to arrive as %2B. "a%20b+c" gives
// "a b c". A broken escape gives no value, so the caller can fail instead of using a wrong key.
std::optional<std::string> url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      unsigned v = 0;
      if (i + 2 >= s.size()) return std::nullopt;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must be consumed: in "%4G" the conversion succeeds after one digit, and the
      // position check rejects it.
      if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Result<RawList> s3_list(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc) return fail(doc.error());
  if (doc->name != "ListBucketResult") return fail("unexpected listing reply <{}>", doc->name);
  // Keys and prefixes come URL-encoded when the store honoured encoding-type=url (and says
  // so), else as they are.
  const bool encoded = doc->child_text("EncodingType") == "url";
  // Used for keys and prefixes, whose encoding the reply declares. ETags, times and the
  // continuation token are read without it.
  auto text = [&](const XmlNode& n, std::string_view name) -> Result<std::string> {
    auto t = n.child_text(name);
    if (!encoded) return t;
    auto d = url_decode(t);
    if (!d) return fail("listing entry with a badly encoded {} {}", name, t);
    return std::move(*d);
  };
  RawList out;
  for (const auto& c : doc->children) {
    if (c.name == "Contents") {
      RawObject o;
      o.key = KAVRI_TRY(text(c, "Key"));
      auto sz = to_u64(c.child_text("Size"));
      // One entry without a key or a valid size fails the whole page instead of being left out of
      // it.
      if (o.key.empty() || !sz) return fail("listing entry without key or size");
      o.size = *sz;
      o.etag = unquote(c.child_text("ETag"));
      if (auto m = c.child_text("LastModified"); !m.empty()) o.modified = parse_rfc3339(m);
      out.objects.push_back(std::move(o));
    } else if (c.name == "CommonPrefixes") {
      out.prefixes.push_back(KAVRI_TRY(text(c, "Prefix")));
    }
  }
  if (doc->child_text("IsTruncated") == "true") {
    auto t = doc->child_text("NextContinuationToken");
    // An unset next means the listing is finished, so a truncated page without a token must be an
    // error; otherwise the remaining keys would go unnoticed.
    if (t.empty()) return fail("truncated listing without a continuation token");
    out.next = t;
  }
  return out;
}

Result<RawList> azure_list(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc) return fail(doc.error());
  if (doc->name != "EnumerationResults") return fail("unexpected listing reply <{}>", doc->name);
  RawList out;
  if (auto* blobs = doc->child("Blobs")) {
    for (const auto& c : blobs->children) {
      if (c.name == "Blob") {
        RawObject o;
        o.key = c.child_text("Name");
        const XmlNode* props = c.child("Properties");
        // Without Properties there is no size, so the check below returns before props is
        // dereferenced.
        auto sz = props ? to_u64(props->child_text("Content-Length")) : std::nullopt;
        if (o.key.empty() || !sz) return fail("listing entry without name or length");
        o.size = *sz;
        o.etag = unquote(props->child_text("Etag"));
        // Times here have the HTTP date form, unlike the RFC 3339 ones in an S3 listing.
        if (auto m = props->child_text("Last-Modified"); !m.empty()) o.modified = parse_http_date(m);
        out.objects.push_back(std::move(o));
      } else if (c.name == "BlobPrefix") {
        out.prefixes.push_back(c.child_text("Name"));
      }
    }
  }
  // The marker alone tells whether more pages follow; an empty element means this was the last.
  if (auto m = doc->child_text("NextMarker"); !m.empty()) out.next = m;
  return out;
}

Result<RawList> gcs_list(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return fail("listing reply is not a JSON object");
  RawList out;
  // A page without items is an empty page, but items of another type is an error. Prefixes of an
  // unexpected type are skipped.
  if (auto* items = field(j, "items")) {
    if (!items->is_array()) return fail("listing items is not an array");
    for (const auto& it : *items) {
      auto o = gcs_object_of(it);
      if (!o) return fail(o.error());
      out.objects.push_back(std::move(*o));
    }
  }
  if (auto* ps = field(j, "prefixes"); ps && ps->is_array())
    for (const auto& p : *ps)
      if (p.is_string()) out.prefixes.push_back(p.get<std::string>());
  if (auto t = str_field(j, "nextPageToken"); !t.empty()) out.next = t;
  return out;
}

Result<RawObject> gcs_object(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  // Broken JSON needs no check here: the discarded value is not an object, and gcs_object_of
  // refuses it.
  return gcs_object_of(j);
}

Result<std::string> s3_upload_id(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc) return fail(doc.error());
  auto id = doc->child_text("UploadId");
  if (doc->name != "InitiateMultipartUploadResult" || id.empty()) return fail("no UploadId in initiate response");
  return id;
}

Result<RawUploads> s3_uploads(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc) return fail(doc.error());
  if (doc->name != "ListMultipartUploadsResult") return fail("unexpected uploads reply <{}>", doc->name);
  const bool encoded = doc->child_text("EncodingType") == "url";
  auto text = [&](const XmlNode& n, std::string_view name) -> Result<std::string> {
    auto t = n.child_text(name);
    if (!encoded) return t;
    auto d = url_decode(t);
    if (!d) return fail("uploads listing with a badly encoded {} {}", name, t);
    return std::move(*d);
  };
  RawUploads out;
  for (const auto& c : doc->children)
    if (c.name == "Upload") out.uploads.emplace_back(KAVRI_TRY(text(c, "Key")), c.child_text("UploadId"));
  if (doc->child_text("IsTruncated") == "true") {
    auto k = KAVRI_TRY(text(*doc, "NextKeyMarker"));
    // Continuing needs the key marker, while the upload id marker may be empty. The key marker is
    // decoded in the same way as the keys.
    if (k.empty()) return fail("truncated uploads listing without a marker");
    out.next.emplace(k, doc->child_text("NextUploadIdMarker"));
  }
  return out;
}

Result<RawParts> s3_parts(std::string_view body) {
  auto doc = parse_xml(body);
  if (!doc) return fail(doc.error());
  // moto names the root ListPartsResponse.
  if (doc->name != "ListPartsResult" && doc->name != "ListPartsResponse") return fail("unexpected parts reply <{}>", doc->name);
  RawParts out;
  for (const auto& c : doc->children) {
    if (c.name != "Part") continue;
    auto n = to_u64(c.child_text("PartNumber"));
    auto sz = to_u64(c.child_text("Size"));
    // Limits part numbers to 1 to 10000, which makes the narrowing below exact and lets
    // S3Parts::held_parts subtract one.
    if (!n || !sz || *n == 0 || *n > 10000) return fail("part entry with a bad number or size");
    out.parts.emplace_back(static_cast<std::uint32_t>(*n), *sz, unquote(c.child_text("ETag")));
  }
  if (doc->child_text("IsTruncated") == "true") {
    auto m = doc->child_text("NextPartNumberMarker");
    if (m.empty()) return fail("truncated parts listing without a marker");
    out.next_marker = m;
  }
  return out;
}

Result<Token> oauth_token(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  Token t;
  t.access_token = str_field(j, "access_token");
  // Broken JSON ends here too, because str_field gives an empty string for a value that is not an
  // object.
  if (t.access_token.empty()) return fail("token reply without access_token");
  auto* e = field(j, "expires_in");
  // A lifetime that is missing or sent as a string counts as 3600 seconds, and a negative one
  // becomes 0.
  if (e && e->is_number_integer()) t.expires_in = e->get<std::int64_t>();
  else t.expires_in = 3600;
  if (t.expires_in < 0) t.expires_in = 0;
  return t;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fff](Z|+hh:mm)
  auto y = num(t, 0, 4), mo = num(t, 5, 2), d = num(t, 8, 2), h = num(t, 11, 2), mi = num(t, 14, 2), s = num(t, 17, 2);
  // The indexing is within bounds because reading the seconds at 17 proved at least 19 characters,
  // and the missing-value tests come first.
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' '))
    return std::nullopt;
  auto base = civil(*y, *mo, *d, *h, *mi, *s);
  if (!base) return std::nullopt;
  std::size_t p = 19;
  if (p < t.size() && t[p] == '.') {
    ++p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
  }
  // The offset is taken off local time to get UTC: 12:00:00+02:00 is 43200 - 7200, or 10:00:00.
  // The minutes are read after a separator, so a trailing "+0200" gives no value. Fractions of a
  // second have been skipped by now, and a time with no numeric offset counts as UTC.
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    auto oh = num(t, p + 1, 2), om = num(t, p + 4, 2);
    if (!oh || !om) return std::nullopt;
    std::int64_t off = *oh * 3600 + *om * 60;
    return t[p] == '+' ? *base - off : *base + off;
  }
  return *base;
}

std::optional<std::int64_t> parse_http_date(std::string_view t) {
  // "Wed, 01 May 2024 10:00:00 GMT"
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The length check comes first and covers the fixed positions read below.
  if (t.size() < 29 || t[3] != ',') return std::nullopt;
  auto d = num(t, 5, 2), y = num(t, 12, 4), h = num(t, 17, 2), mi = num(t, 20, 2), s = num(t, 23, 2);
  auto m = kMonths.find(t.substr(8, 3));
  // A match must start at a multiple of three, or "anF" would pass as a month. "May" is found at
  // 12, and 12 / 3 + 1 is 5.
  if (!d || !y || !h || !mi || !s || m == std::string_view::npos || m % 3 != 0) return std::nullopt;
  return civil(*y, static_cast<int>(m / 3 + 1), *d, *h, *mi, *s);
}

}  // namespace kavri::objstore::replies
