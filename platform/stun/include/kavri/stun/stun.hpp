// STUN message codec (RFC 8489) with the TURN methods and attributes (RFC 8656): message
// types and classes, transaction ids, attribute encoding with padding, XOR address
// encoding, ERROR-CODE, MESSAGE-INTEGRITY (HMAC-SHA1, long-term key MD5(user:realm:pass))
// and FINGERPRINT (CRC32 xor 0x5354554E). Shared by the TURN client and the ICE agent.
// Encoding builds the wire bytes as attributes are added, so MESSAGE-INTEGRITY and
// FINGERPRINT cover exactly what precedes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "kavri/runtime/result.hpp"

namespace kavri::stun {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;

// Texts of the codec's own failures; callers compare against these.
inline constexpr const char* kAttributeNotFound = "attribute not found";
inline constexpr const char* kAttributeSizeInvalid = "attribute size is invalid";

namespace method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace method

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

enum class MessageClass : std::uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

struct MessageType {
  std::uint16_t method = 0;
  MessageClass cls = MessageClass::Request;

  // The 14-bit wire value with the class bits interleaved (RFC 8489 section 5).
  std::uint16_t value() const;
  static MessageType from_value(std::uint16_t v);
  // "Allocate error response", "ChannelBind success response", "Send indication".
  std::string text() const;
  bool operator==(const MessageType&) const = default;
};

using TransactionId = std::array<std::uint8_t, 12>;

// 12 random bytes from the system's secure source.
TransactionId random_transaction_id();
// Standard Base64 with padding; 12 bytes always give 16 characters.
std::string base64(ByteView bytes);

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;
  std::size_t offset = 0;  // where the attribute header starts in the message bytes
};

struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
  // "438: Stale Nonce"
  std::string text() const;
};

class Message {
 public:
  Message() = default;
  // A new message with an empty attribute list; the bytes hold the 20-byte header.
  Message(MessageType type, const TransactionId& id);

  const MessageType& type() const { return type_; }
  const TransactionId& transaction_id() const { return id_; }
  const std::vector<Attribute>& attributes() const { return attrs_; }
  // The encoded message as built or as received.
  const Bytes& bytes() const { return raw_; }
  // True for the empty message that stands for "no answer".
  bool empty() const { return raw_.empty(); }

  // Builders, in the order the attributes should appear on the wire.
  void add(std::uint16_t type, ByteView value);
  void add_text(std::uint16_t type, std::string_view text);
  void add_u32(std::uint16_t type, std::uint32_t v);
  void add_u64(std::uint16_t type, std::uint64_t v);  // ICE-CONTROLLING, ICE-CONTROLLED
  void add_xor_address(std::uint16_t type, const Endpoint& ep);
  void add_error_code(int code, std::string_view reason);
  // HMAC-SHA1 over the message so far, with the length field counting this attribute.
  void add_message_integrity(ByteView key);
  // CRC32 over the message so far, xor 0x5354554E; must be the last attribute.
  void add_fingerprint();

  const Attribute* find(std::uint16_t type) const;
  bool has(std::uint16_t type) const { return find(type) != nullptr; }
  Result<std::string> get_text(std::uint16_t type) const;
  Result<std::uint32_t> get_u32(std::uint16_t type) const;
  Result<std::uint64_t> get_u64(std::uint16_t type) const;
  Result<Endpoint> get_xor_address(std::uint16_t type) const;
  Result<ErrorCode> get_error_code() const;

  // Checks MESSAGE-INTEGRITY with `key`: absent or wrong gives an error.
  Result<void> check_integrity(ByteView key) const;
  // Checks FINGERPRINT when present (true when it is absent or right).
  bool fingerprint_ok() const;

  // "Allocate success response l=40 attrs=3 id=AAECAwQFBgcICQoL"
  std::string text() const;

  // Parses one datagram. Trailing bytes after the declared length are ignored.
  static Result<Message> decode(ByteView data);

 private:
  void set_length(std::size_t len);
  MessageType type_{};
  TransactionId id_{};
  std::vector<Attribute> attrs_;
  Bytes raw_;
};

// True when the datagram looks like STUN: at least 20 bytes, the magic cookie in bytes 4..7
// and the two top bits of the first byte zero.
bool is_stun(ByteView data);

// Long-term credential key: MD5 of "user:realm:password" (16 bytes).
Bytes long_term_key(std::string_view user, std::string_view realm, std::string_view password);
// Short-term credential key (ICE): the password bytes themselves.
Bytes short_term_key(std::string_view password);

// The usual socket-address text: "1.2.3.4:5" or "[2001:db8::1]:5".
std::string endpoint_text(const Endpoint& ep);
// Parses that text form back; fails with "invalid socket address syntax".
Result<Endpoint> parse_endpoint(std::string_view text);

}  // namespace kavri::stun
