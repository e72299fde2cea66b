/*
 * Checks the STUN codec against fixed wire values and by round trips: messages are built with the
 * add functions, their bytes go through Message::decode(), and the getters must return what went
 * in. A fixed transaction id keeps the output reproducible, so exact texts can be compared. Other
 * tests damage single bytes of a valid message and expect decoding or verification to fail, and
 * the last one covers the text form of socket addresses.
 */
#include "kavri/stun/stun.hpp"

#include <gtest/gtest.h>

namespace kavri::stun {
namespace {

TEST(StunTest, MessageTypeWireValues) {
  struct Case {
    std::uint16_t method;
    MessageClass cls;
    std::uint16_t value;
    const char* text;
  };
  // Together these cover all four classes, so both class bits are seen alone, combined and absent:
  // 0x0010 for an indication, 0x0100 for a success, 0x0110 for an error.
  const Case cases[] = {
      {method::kBinding, MessageClass::Request, 0x0001, "Binding request"},
      {method::kBinding, MessageClass::SuccessResponse, 0x0101, "Binding success response"},
      {method::kAllocate, MessageClass::Request, 0x0003, "Allocate request"},
      {method::kAllocate, MessageClass::SuccessResponse, 0x0103, "Allocate success response"},
      {method::kAllocate, MessageClass::ErrorResponse, 0x0113, "Allocate error response"},
      {method::kSend, MessageClass::Indication, 0x0016, "Send indication"},
      {method::kData, MessageClass::Indication, 0x0017, "Data indication"},
      {method::kChannelBind, MessageClass::SuccessResponse, 0x0109, "ChannelBind success response"},
      {method::kCreatePermission, MessageClass::ErrorResponse, 0x0118, "CreatePermission error response"},
  };
  for (const auto& c : cases) {
    MessageType t{c.method, c.cls};
    EXPECT_EQ(t.value(), c.value) << c.text;
    EXPECT_EQ(MessageType::from_value(c.value), t) << c.text;
    EXPECT_EQ(t.text(), c.text);
  }
}

// The bytes 0 to 11, which make the base64 form AAECAwQFBgcICQoL.
TransactionId fixed_id() {
  TransactionId id{};
  for (std::uint8_t i = 0; i < 12; ++i) id[i] = i;
  return id;
}

TEST(StunTest, EncodesAndDecodesAttributesWithPadding) {
  Message m(MessageType{method::kAllocate, MessageClass::Request}, fixed_id());
  m.add_text(attr::kUsername, "user1");  // 5 bytes, 3 of padding
  m.add_u32(attr::kLifetime, 600);
  m.add_xor_address(attr::kXorPeerAddress, *parse_endpoint("192.0.2.1:32853"));
  // An IPv6 address is masked with the transaction id too, so this only reads back correctly if
  // decoding restored the id.
  m.add_xor_address(attr::kXorRelayedAddress, *parse_endpoint("[2001:db8::1]:443"));
  m.add_error_code(438, "Stale Nonce");
  EXPECT_EQ(m.bytes().size() % 4, 0u);
  auto d = Message::decode(m.bytes());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->transaction_id(), fixed_id());
  EXPECT_EQ(*d->get_text(attr::kUsername), "user1");
  EXPECT_EQ(*d->get_u32(attr::kLifetime), 600u);
  EXPECT_EQ(endpoint_text(*d->get_xor_address(attr::kXorPeerAddress)), "192.0.2.1:32853");
  EXPECT_EQ(endpoint_text(*d->get_xor_address(attr::kXorRelayedAddress)), "[2001:db8::1]:443");
  EXPECT_EQ(d->get_error_code()->text(), "438: Stale Nonce");
  // The length adds up as 12 for the username, 8 for the lifetime, 12 and 24 for the two
  // addresses, and 20 for the error code with one byte of padding: 76.
  EXPECT_EQ(d->text(), "Allocate request l=76 attrs=5 id=AAECAwQFBgcICQoL");
  // XOR-PEER-ADDRESS on the wire: port 32853 ^ 0x2112, address ^ magic cookie.
  const Attribute* a = d->find(attr::kXorPeerAddress);
  // 32853 is 0x8055, so the two bytes on the wire read 0xA147.
  EXPECT_EQ((a->value[2] << 8) | a->value[3], 32853 ^ 0x2112);
  EXPECT_EQ(a->value[4], 192 ^ 0x21);
  EXPECT_EQ(d->get_text(attr::kNonce).error().message, kAttributeNotFound);
  // The username has 5 bytes, so reading it as a 32-bit number fails on its size, not as missing.
  EXPECT_EQ(d->get_u32(attr::kUsername).error().message, kAttributeSizeInvalid);

  Message ice(MessageType{method::kBinding, MessageClass::Request}, fixed_id());
  ice.add_u64(attr::kIceControlling, 0x0102030405060708ull);
  ice.add_u32(attr::kPriority, 0x6E0001FF);
  // An attribute with no value is just its 4-byte header; its presence is the whole message.
  ice.add(attr::kUseCandidate, {});
  auto di = Message::decode(ice.bytes());
  ASSERT_TRUE(di);
  EXPECT_EQ(*di->get_u64(attr::kIceControlling), 0x0102030405060708ull);
  EXPECT_EQ(*di->get_u32(attr::kPriority), 0x6E0001FFu);
  EXPECT_TRUE(di->has(attr::kUseCandidate));
}

TEST(StunTest, IntegrityAndFingerprintCoverWhatPrecedesThem) {
  Bytes key = long_term_key("user", "example.org", "pass");
  ASSERT_EQ(key.size(), 16u);
  // A fixed digest pins the order and the separators of the three parts, which a round trip alone
  // would not notice.
  EXPECT_EQ(base64(key), "q8o1NW9LAPvDPi2MLEO51g==");
  Message m(MessageType{method::kRefresh, MessageClass::Request}, fixed_id());
  m.add_u32(attr::kLifetime, 0);
  m.add_text(attr::kNonce, "abc");
  // The order matters: the fingerprint covers the MAC, and the MAC check must leave the
  // fingerprint out of the length.
  m.add_message_integrity(key);
  m.add_fingerprint();
  auto d = Message::decode(m.bytes());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->check_integrity(key));
  EXPECT_TRUE(d->fingerprint_ok());
  EXPECT_FALSE(d->check_integrity(long_term_key("user", "example.org", "other")));

  // A flipped bit in the covered part breaks both checks.
  Bytes tampered = m.bytes();
  // Byte 24 is the first byte of the lifetime value, after the 20-byte header and the 4-byte
  // attribute header. The structure stays intact, so decoding still succeeds.
  tampered[24] ^= 0x01;
  auto t = Message::decode(tampered);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->check_integrity(key));
  EXPECT_FALSE(t->fingerprint_ok());

  Message unsigned_msg(MessageType{method::kRefresh, MessageClass::Request}, fixed_id());
  EXPECT_EQ(unsigned_msg.check_integrity(key).error().message, kAttributeNotFound);
  // A missing fingerprint passes, while a missing MAC is an error.
  EXPECT_TRUE(unsigned_msg.fingerprint_ok());
}

TEST(StunTest, DecodeRefusesMalformedMessages) {
  Message m(MessageType{method::kBinding, MessageClass::Request}, fixed_id());
  // One byte of text padded to four, so the message is 28 bytes with a body length of 8.
  m.add_text(attr::kSoftware, "x");
  Bytes ok = m.bytes();
  ASSERT_TRUE(Message::decode(ok));

  // One byte less than a header.
  Bytes short_header(ok.begin(), ok.begin() + 19);
  Bytes bad_cookie = ok;
  bad_cookie[5] = 0;
  Bytes long_length = ok;
  long_length[3] = 0x10;  // claims 16 bytes of attributes, 8 present
  Bytes overrun = ok;
  overrun[23] = 0x20;  // attribute of 32 bytes in an 8-byte body
  Bytes odd_length = ok;
  // A body length of 7 fits the buffer but is not a multiple of four.
  odd_length[3] = 0x07;
  for (const Bytes& b : {short_header, bad_cookie, long_length, overrun, odd_length}) {
    EXPECT_FALSE(Message::decode(b)) << b.size();
  }
  // The header still announces 8 bytes, so the extra one is ignored.
  Bytes with_trailer = ok;
  with_trailer.push_back(0xFF);
  EXPECT_TRUE(Message::decode(with_trailer));
}

TEST(StunTest, SocketAddressText) {
  EXPECT_EQ(endpoint_text(*parse_endpoint("10.1.2.3:80")), "10.1.2.3:80");
  // An IPv4-mapped address stays IPv6 and keeps its brackets.
  EXPECT_EQ(endpoint_text(*parse_endpoint("[::ffff:10.1.2.3]:80")), "[::ffff:10.1.2.3]:80");
  // Each entry breaks one rule, among them a missing or empty port, a port above 65535, IPv6
  // without brackets, IPv4 within them, a host name, and no colon after the bracket.
  for (const char* bad : {"", "10.1.2.3", "10.1.2.3:", "10.1.2.3:70000", "::1:80", "[10.1.2.3]:80", "host:80", "[::1]80"}) {
    EXPECT_FALSE(parse_endpoint(bad)) << bad;
  }
  EXPECT_EQ(base64(fixed_id()), "AAECAwQFBgcICQoL");
}

}  // namespace
}  // namespace kavri::stun
