// STUN message codec: see kavri/stun/stun.hpp.
#include "kavri/stun/stun.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace kavri::stun {

namespace {

// Writes big-endian, the byte order of STUN. Both bytes must already exist in the buffer, since
// this overwrites and never grows it; append16() is the growing counterpart.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to 32 bits unsigned before the shift, because a byte of 0x80 or more
// shifted by 24 as a plain int would reach the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void append16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void append32(Bytes& b, std::uint32_t v) {
  // The counter must stay signed: the loop ends when it drops from 0 to -8.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Returns null for a method without a name here, which MessageType::text() turns into a
// hexadecimal number.
const char* method_name(std::uint16_t m) {
  switch (m) {
    case method::kBinding: return "Binding";
    case method::kAllocate: return "Allocate";
    case method::kRefresh: return "Refresh";
    case method::kSend: return "Send";
    case method::kData: return "Data";
    case method::kCreatePermission: return "CreatePermission";
    case method::kChannelBind: return "ChannelBind";
    default: return nullptr;
  }
}

// The two class bits from the wire give one of these four values; the final return covers a value
// cast from elsewhere.
const char* class_name(MessageClass c) {
  switch (c) {
    case MessageClass::Request: return "request";
    case MessageClass::Indication: return "indication";
    case MessageClass::SuccessResponse: return "success response";
    case MessageClass::ErrorResponse: return "error response";
  }
  return "unknown";
}

}  // namespace

// Packs method and class into the 14 usable bits of the type field, leaving the top two zero as
// STUN requires. The class bits sit between the method bits: Allocate (3) with an error response
// (class 3) gives 0x0003 | 0x0010 | 0x0100 = 0x0113.
std::uint16_t MessageType::value() const {
  auto c = static_cast<std::uint16_t>(cls);
  std::uint16_t m = method & 0x0FFF;
  // Method bits M0-M3, C0, M4-M6, C1, M7-M11 from least to most significant.
  std::uint16_t v = (m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2);
  v |= static_cast<std::uint16_t>((c & 0x1) << 4);
  v |= static_cast<std::uint16_t>((c & 0x2) << 7);
  return v;
}

// The exact inverse of value(), with each mask taken at the shifted position. For 0x0113 the
// method is 3, and bits 4 and 8 come back as 1 and 2, so the class is 3. The top two bits are
// dropped; decode() refuses them beforehand.
MessageType MessageType::from_value(std::uint16_t v) {
  MessageType t;
  t.method = static_cast<std::uint16_t>((v & 0x000F) | ((v & 0x00E0) >> 1) | ((v & 0x3E00) >> 2));
  t.cls = static_cast<MessageClass>(((v >> 4) & 0x1) | ((v >> 7) & 0x2));
  return t;
}

std::string MessageType::text() const {
  const char* m = method_name(method);
  std::string ms = m ? std::string(m) : fmt::format("0x{:x}", method);
  return fmt::format("{} {}", ms, class_name(cls));
}

TransactionId random_transaction_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The secure source failing is not recoverable; fall back to the OS interface.
    RAND_priv_bytes(id.data(), static_cast<int>(id.size()));
  }
  return id;
}

std::string base64(ByteView bytes) {
  // Four characters for each started group of three bytes, so a 12-byte id takes 16.
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string ErrorCode::text() const { return fmt::format("{}: {}", code, reason); }

// Lays down a complete header with a body length of 0, so the message is valid even before an
// attribute is added. Layout: type at 0, length at 2, magic cookie at 4, transaction id at 8.
Message::Message(MessageType type, const TransactionId& id) : type_(type), id_(id) {
  raw_.resize(kHeaderSize);
  put16(raw_, 0, type.value());
  put16(raw_, 2, 0);
  raw_[4] = 0x21;
  raw_[5] = 0x12;
  raw_[6] = 0xA4;
  raw_[7] = 0x42;
  std::copy(id.begin(), id.end(), raw_.begin() + 8);
}

// The length counts the bytes after the header, so callers subtract kHeaderSize first.
void Message::set_length(std::size_t len) { put16(raw_, 2, static_cast<std::uint16_t>(len)); }

// Keeps two views in step: the wire bytes in raw_ and the parsed list in attrs_. The other add
// functions end up here, so the header length is right after each of them.
void Message::add(std::uint16_t type, ByteView value) {
  Attribute a;
  a.type = type;
  a.value.assign(value.begin(), value.end());
  // Taken before anything is appended, so it points at the attribute's own header, just as
  // decode() records it. The integrity and fingerprint checks cut the message at this offset.
  a.offset = raw_.size();
  append16(raw_, type);
  // The attribute's length excludes padding, while the message length set below includes it. A
  // 5-byte value is written as length 5, followed by 3 zero bytes, and adds 12 to the message
  // length.
  append16(raw_, static_cast<std::uint16_t>(value.size()));
  raw_.insert(raw_.end(), value.begin(), value.end());
  while (raw_.size() % 4 != 0) raw_.push_back(0);
  set_length(raw_.size() - kHeaderSize);
  attrs_.push_back(std::move(a));
}

void Message::add_text(std::uint16_t type, std::string_view text) {
  add(type, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Message::add_u32(std::uint16_t type, std::uint32_t v) {
  Bytes b;
  append32(b, v);
  add(type, b);
}

// High half first, so that the eight bytes together are big-endian.
void Message::add_u64(std::uint16_t type, std::uint64_t v) {
  Bytes b;
  append32(b, static_cast<std::uint32_t>(v >> 32));
  append32(b, static_cast<std::uint32_t>(v));
  add(type, b);
}

// Value layout: a zero byte, the family, the masked port, the masked address. That makes 8 bytes
// for IPv4 and 20 for IPv6, the sizes get_xor_address() insists on.
void Message::add_xor_address(std::uint16_t type, const Endpoint& ep) {
  Bytes b;
  b.push_back(0);
  auto addr = ep.address();
  b.push_back(addr.is_v4() ? 0x01 : 0x02);
  append16(b, static_cast<std::uint16_t>(ep.port() ^ (kMagicCookie >> 16)));
  // The mask is the magic cookie followed by the transaction id. IPv4 uses only the cookie part;
  // IPv6 uses all 16 bytes, so such an address can only be read back with the id of the same
  // message.
  std::array<std::uint8_t, 16> mask{};
  mask[0] = 0x21;
  mask[1] = 0x12;
  mask[2] = 0xA4;
  mask[3] = 0x42;
  std::copy(id_.begin(), id_.end(), mask.begin() + 4);
  if (addr.is_v4()) {
    auto a = addr.to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) b.push_back(a[i] ^ mask[i]);
  } else {
    auto a = addr.to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) b.push_back(a[i] ^ mask[i]);
  }
  add(type, b);
}

void Message::add_error_code(int code, std::string_view reason) {
  // The code is split into hundreds and remainder: 438 becomes 4 and 38.
  Bytes b{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  add(attr::kErrorCode, b);
}

namespace {
std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}
}  // namespace

// Call this after the attributes it should protect, and before add_fingerprint(): the MAC covers
// only what is already in raw_.
void Message::add_message_integrity(ByteView key) {
  // The length field must already count the MESSAGE-INTEGRITY attribute (24 bytes).
  std::size_t at = raw_.size();
  // The 24 bytes are a 4-byte header and a 20-byte SHA-1 MAC. On a message with no attributes, at
  // is 20 and the length becomes 24, the same value add() then writes, so the header stays as it
  // was hashed.
  set_length(at + 24 - kHeaderSize);
  auto mac = hmac_sha1(key, ByteView(raw_.data(), at));
  add(attr::kMessageIntegrity, mac);
}

// Has to be the last attribute added: a later one would change the length that went into the
// checksum, and fingerprint_ok() demands the last place.
void Message::add_fingerprint() {
  std::size_t at = raw_.size();
  // As with the MAC, the length is set ahead of the calculation, here for a 4-byte header and a
  // 4-byte checksum.
  set_length(at + 8 - kHeaderSize);
  auto crc = static_cast<std::uint32_t>(crc32(0L, raw_.data(), static_cast<uInt>(at)));
  add_u32(attr::kFingerprint, crc ^ kFingerprintXor);
}

// Returns the first match when a type occurs more than once, so later duplicates are ignored by
// the getters. The pointer refers into this message and must not outlive it.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attrs_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

Result<std::string> Message::get_text(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return fail(kAttributeNotFound);
  return std::string(a->value.begin(), a->value.end());
}

Result<std::uint32_t> Message::get_u32(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return fail(kAttributeNotFound);
  // The size must match exactly; a longer value is refused rather than cut.
  if (a->value.size() != 4) return fail(kAttributeSizeInvalid);
  return get32(a->value.data());
}

Result<std::uint64_t> Message::get_u64(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return fail(kAttributeNotFound);
  if (a->value.size() != 8) return fail(kAttributeSizeInvalid);
  return (std::uint64_t(get32(a->value.data())) << 32) | get32(a->value.data() + 4);
}

Result<Endpoint> Message::get_xor_address(std::uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return fail(kAttributeNotFound);
  const Bytes& v = a->value;
  // Family and port are read before the address size can be judged, so these four bytes have to be
  // there first.
  if (v.size() < 4) return fail("unexpected EOF");
  std::uint8_t family = v[1];
  auto port = static_cast<std::uint16_t>(get16(&v[2]) ^ (kMagicCookie >> 16));
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  // Depends on id_, which decode() fills from the header of the same message.
  std::copy(id_.begin(), id_.end(), mask.begin() + 4);
  if (family == 0x01) {
    if (v.size() != 8) return fail(kAttributeSizeInvalid);
    boost::asio::ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ mask[i];
    return Endpoint(boost::asio::ip::address_v4(b), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return fail(kAttributeSizeInvalid);
    boost::asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ mask[i];
    return Endpoint(boost::asio::ip::address_v6(b), port);
  }
  return fail("bad address family {}", family);
}

Result<ErrorCode> Message::get_error_code() const {
  const Attribute* a = find(attr::kErrorCode);
  if (!a) return fail(kAttributeNotFound);
  if (a->value.size() < 4) return fail("unexpected EOF");
  ErrorCode ec;
  // Only the low three bits of the third byte hold the hundreds, so the bits above them are masked
  // off: 4 and 38 give 438. The reason may be empty.
  ec.code = (a->value[2] & 0x07) * 100 + a->value[3];
  ec.reason.assign(a->value.begin() + 4, a->value.end());
  return ec;
}

Result<void> Message::check_integrity(ByteView key) const {
  const Attribute* a = find(attr::kMessageIntegrity);
  if (!a) return fail(kAttributeNotFound);
  if (a->value.size() != 20) return fail(kAttributeSizeInvalid);
  // The MAC covers everything before the attribute, with the length field set as if the
  // message ended right after MESSAGE-INTEGRITY (attributes after it, FINGERPRINT, excluded).
  Bytes covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(a->offset));
  // Done on a copy because the real length may count more. With a FINGERPRINT behind the MAC, the
  // header says 8 more than the sender hashed.
  put16(covered, 2, static_cast<std::uint16_t>(a->offset + 24 - kHeaderSize));
  auto mac = hmac_sha1(key, covered);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
  if (CRYPTO_memcmp(mac.data(), a->value.data(), mac.size()) != 0) return fail("integrity check failed");
  return {};
}

bool Message::fingerprint_ok() const {
  const Attribute* a = find(attr::kFingerprint);
  // The attribute is optional, so its absence passes. A caller that needs one must look for it
  // with find().
  if (!a) return true;
  if (a->value.size() != 4) return false;
  // FINGERPRINT must be the last attribute.
  if (&attrs_.back() != a) return false;
  Bytes covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(a->offset));
  put16(covered, 2, static_cast<std::uint16_t>(a->offset + 8 - kHeaderSize));
  auto crc = static_cast<std::uint32_t>(crc32(0L, covered.data(), static_cast<uInt>(covered.size())));
  return (crc ^ kFingerprintXor) == get32(a->value.data());
}

std::string Message::text() const {
  std::size_t len = raw_.size() >= 4 ? get16(&raw_[2]) : 0;
  return fmt::format("{} l={} attrs={} id={}", type_.text(), len, attrs_.size(), base64(id_));
}

// A cheap look at the header to tell STUN from other data; decode() can still refuse what passes.
// The size test comes first because the other two read up to byte 7.
bool is_stun(ByteView data) {
  return data.size() >= kHeaderSize && (data[0] & 0xC0) == 0 && get32(&data[4]) == kMagicCookie;
}

Result<Message> Message::decode(ByteView data) {
  if (data.size() < kHeaderSize) return fail("unexpected EOF: not enough bytes to read header");
  if ((data[0] & 0xC0) != 0) return fail("first two bits of a STUN message are not zero");
  if (get32(&data[4]) != kMagicCookie) return fail("{:x} is invalid magic cookie (should be {:x})", get32(&data[4]), kMagicCookie);
  std::size_t len = get16(&data[2]);
  if (len % 4 != 0) return fail("message length {} is not a multiple of 4", len);
  // More bytes than the header announces are accepted, and only the announced ones are copied into
  // raw_.
  if (kHeaderSize + len > data.size()) return fail("buffer length {} is less than {} (expected message size)", data.size(), kHeaderSize + len);
  Message m;
  m.type_ = MessageType::from_value(get16(&data[0]));
  std::copy(data.begin() + 8, data.begin() + 20, m.id_.begin());
  m.raw_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + len));
  std::size_t at = kHeaderSize;
  std::size_t end = kHeaderSize + len;
  while (at < end) {
    if (end - at < 4) return fail("unexpected EOF: not enough bytes to read attribute header");
    Attribute a;
    a.offset = at;
    a.type = get16(&m.raw_[at]);
    std::size_t alen = get16(&m.raw_[at + 2]);
    // Rounds up to a multiple of four: 0 stays 0, 5 becomes 8, 8 stays 8.
    std::size_t padded = (alen + 3) & ~std::size_t{3};
    // Compares against the room left after the attribute header, padding included, before any of
    // the value is read.
    if (end - at - 4 < padded) return fail("unexpected EOF: attribute 0x{:04x} of {} bytes overruns the message", a.type, alen);
    a.value.assign(m.raw_.begin() + static_cast<std::ptrdiff_t>(at + 4), m.raw_.begin() + static_cast<std::ptrdiff_t>(at + 4 + alen));
    m.attrs_.push_back(std::move(a));
    at += 4 + padded;
  }
  return m;
}

// The key is the MD5 digest of "user:realm:password", 16 bytes, as STUN's long-term credentials
// define it.
Bytes long_term_key(std::string_view user, std::string_view realm, std::string_view password) {
  std::string s = fmt::format("{}:{}:{}", user, realm, password);
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_md5(), nullptr);
  out.resize(n);
  return out;
}

Bytes short_term_key(std::string_view password) { return Bytes(password.begin(), password.end()); }

std::string endpoint_text(const Endpoint& ep) {
  auto a = ep.address();
  // The brackets separate the colons of an IPv6 address from the one before the port;
  // parse_endpoint() requires them.
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Accepts only numeric addresses, as "a.b.c.d:port" or "[v6]:port"; host names are not looked up.
Result<Endpoint> parse_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("invalid socket address syntax");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // Without brackets there must be exactly one colon, so "::1:80" is refused instead of guessing
    // where the port starts. An empty text also ends here, which makes the later front() calls
    // valid.
    if (colon == std::string_view::npos || text.find(':') != colon) return fail("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole port text must be digits: from_chars stops at the first other character, so "80x"
  // leaves ptr short of the end. The upper bound makes the cast to 16 bits below lossless.
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || p > 65535) {
    return fail("invalid socket address syntax");
  }
  boost::system::error_code err;
  auto addr = boost::asio::ip::make_address(std::string(host), err);
  if (err) return fail("invalid socket address syntax");
  // Brackets around an IPv4 address parse as an address but are not valid syntax, so the family is
  // compared with the form.
  if (text.front() == '[' && !addr.is_v6()) return fail("invalid socket address syntax");
  if (text.front() != '[' && addr.is_v6()) return fail("invalid socket address syntax");
  return Endpoint(addr, static_cast<std::uint16_t>(p));
}

}  // namespace kavri::stun
