// Peer records: byte-exact writer output and the readers' acceptance and refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "kavri/core/proto.hpp"

namespace kavri::core {
namespace {

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string kHashText = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Hash32 counting_hash() {
  Hash32 h{};
  for (std::size_t i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

TEST(Records, WritersAreByteExact) {
  EXPECT_EQ(str(serialize_proto_error("bad_manifest", "nope")), R"({"code":"bad_manifest","message":"nope"})");
  EXPECT_EQ(str(serialize_done(Done{true, counting_hash(), ""})), R"({"ok":true,"rootHash":")" + kHashText + R"("})");
  EXPECT_EQ(str(serialize_done(Done{false, counting_hash(), "disk full"})),
            R"({"ok":false,"rootHash":")" + kHashText + R"(","message":"disk full"})");
  EXPECT_EQ(str(serialize_select(Select{{0, 2}, false, {}})), R"({"indices":[0,2],"all":false})");
  EXPECT_EQ(str(serialize_select(Select{{}, true, {"redial", "zstd"}})),
            R"({"indices":[],"all":true,"features":["redial","zstd"]})");
  EXPECT_EQ(str(serialize_speed_test(1048576, 4)), R"({"size":1048576,"streams":4})");
  EXPECT_EQ(str(serialize_peer_info("")), R"({"pubIp":""})");
  EXPECT_EQ(str(serialize_peer_info("203.0.113.9")), R"({"pubIp":"203.0.113.9"})");
}

TEST(Records, ManifestWriterLeavesOutDefaults) {
  FileManifest m{"a.txt", 65537, 65536, 2, counting_hash(), false, 0, ""};
  JsonWriter w;
  serialize_file_manifest(w, m);
  EXPECT_EQ(w.str(), R"({"name":"a.txt","size":65537,"chunkSize":65536,"chunkCount":2,"rootHash":")" + kHashText +
                         R"("})");

  FileManifest p{"b", 10, 65536, 1, std::nullopt, true, 1500, "dir/b"};
  JsonWriter w2;
  serialize_file_manifest(w2, p);
  EXPECT_EQ(w2.str(),
            R"({"name":"b","size":10,"chunkSize":65536,"chunkCount":1,"rootHash":null,"pending":true,)"
            R"("hashEtaMs":1500,"relPath":"dir/b"})");
}

TEST(Records, CatalogAndHelloRoundTrip) {
  Catalog c{"t1", {{"a", 1, 65536, 1, counting_hash(), false, 0, ""}, {"b", 0, 65536, 0, std::nullopt, true, 7, "d/b"}},
            {"redial"}, {"d/empty"}, {"", "https://seed.example/b"}};
  auto body = serialize_catalog(c);
  EXPECT_TRUE(str(body).starts_with(R"({"transferId":"t1","files":[{"name":"a",)"));
  auto back = deserialize_catalog(body);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  Hello h{1, "t1", c.files[0], 4, "", "", false, false, false};
  EXPECT_EQ(str(serialize_hello(h)), R"({"version":1,"transferId":"t1","manifest":{"name":"a","size":1,)"
                                     R"("chunkSize":65536,"chunkCount":1,"rootHash":")" +
                                         kHashText + R"("},"streams":4})");
  Hello full{1, "t1", c.files[1], 8, std::string(32, 'a'), "zstd", true, true, true};
  EXPECT_TRUE(str(serialize_hello(full)).ends_with(R"("streams":8,"fileNonce":")" + std::string(32, 'a') +
                                                    R"(","codec":"zstd","cv":true,"cvLayer":true,"fec":true})"));
  auto hb = deserialize_hello(serialize_hello(full));
  ASSERT_TRUE(hb) << hb.error().text();
  EXPECT_EQ(*hb, full);
}

TEST(Records, DoneReading) {
  auto d = deserialize_done(R"({"ok":true,"rootHash":")" + kHashText + R"("})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->ok);
  EXPECT_EQ(d->root_hash, counting_hash());
  EXPECT_EQ(d->message, "");

  struct Case {
    std::string hash_json;
    std::string message;
  };
  std::string capital = kHashText;
  capital[10] = 'A';
  std::string g = kHashText;
  g[63] = 'g';
  const Case cases[] = {
      {fmt::format("\"{}\"", kHashText.substr(0, 63)), "invalid hash: want 64 lowercase hex chars"},
      {"\"" + capital + "\"", "invalid hash: want 64 lowercase hex chars"},
      {"\"" + g + "\"", "invalid hash: not hex"},
      {"null", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_done(R"({"ok":true,"rootHash":)" + c.hash_json + "}");
    ASSERT_FALSE(r) << c.hash_json;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().column, 23u);  // points at the value
  }
  auto missing = deserialize_done(R"({"ok":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `rootHash`");
}

TEST(Records, ParseHashHexChecksCapitalsBeforeHex) {
  std::string both = kHashText;
  both[0] = 'Z';  // a capital that is not hex either: the capital rule answers
  EXPECT_EQ(parse_hash_hex(both).error().message, "invalid hash: want 64 lowercase hex chars");
  EXPECT_EQ(parse_hash_hex(kHashText).value(), counting_hash());
  EXPECT_EQ(hash_hex(counting_hash()), kHashText);
}

TEST(Records, ProtoErrorIgnoresUnknownKeysButNotRepeats) {
  auto ok = deserialize_proto_error(R"({"code":"x","extra":[[{"a":null}],null],"message":"y"})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (ProtoError{"x", "y"}));
  auto twice = deserialize_proto_error(R"({"code":"x","code":"x","message":"y"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `code`");
}

TEST(Records, CatalogDefaultsAndRequiredKeys) {
  auto c = deserialize_catalog(R"({"transferId":"t","files":[]})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->features.empty());
  EXPECT_TRUE(c->empty_dirs.empty());
  EXPECT_TRUE(c->web_seeds.empty());
  EXPECT_EQ(deserialize_catalog(R"({"transferId":"t"})").error().message, "missing field `files`");
  EXPECT_EQ(deserialize_catalog(R"({"files":[]})").error().message, "missing field `transferId`");
  // One bad manifest fails the whole catalog.
  auto bad = deserialize_catalog(R"({"transferId":"t","files":[{"name":"a","size":1.0,"chunkSize":65536,)"
                                 R"("chunkCount":1,"rootHash":")" + kHashText + R"("}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid number: expected an integer without fraction or exponent");
}

TEST(Records, ManifestReading) {
  const std::string base = R"("name":"f","chunkSize":65536,"chunkCount":1,"rootHash":")" + kHashText + "\"";
  auto m = deserialize_file_manifest("{" + base + R"(,"size":5})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->pending);
  EXPECT_EQ(m->hash_eta_ms, 0);
  EXPECT_EQ(m->rel_path, "");
  EXPECT_EQ(m->root_hash, counting_hash());

  auto neg = deserialize_file_manifest("{" + base + R"(,"size":-5})");
  ASSERT_TRUE(neg);  // refused later by the manifest checks
  EXPECT_EQ(neg->size, -5);
  EXPECT_FALSE(deserialize_file_manifest("{" + base + R"(,"size":1.0})"));
  EXPECT_FALSE(deserialize_file_manifest("{" + base + R"(,"size":18446744073709551615})"));
}

TEST(Records, NullRootHashOnlyWhilePending) {
  const std::string base = R"("name":"f","size":5,"chunkSize":65536,"chunkCount":1,"rootHash":null)";
  auto pending = deserialize_file_manifest("{" + base + R"(,"pending":true})");
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_FALSE(pending->root_hash.has_value());
  // `pending` may come before the null too.
  EXPECT_TRUE(deserialize_file_manifest(R"({"pending":true,)" + base + "}"));
  for (std::string tail : {std::string("}"), std::string(R"(,"pending":false})")}) {
    auto r = deserialize_file_manifest("{" + base + tail);
    ASSERT_FALSE(r) << tail;
    EXPECT_EQ(r.error().message, "invalid type: null, expected a string");
  }
}

TEST(Records, SelectDefaultsAndPeerInfo) {
  auto s = deserialize_select("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Select{});
  auto s2 = deserialize_select(serialize_select(Select{{3, 1}, true, {"fec"}}));
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, (Select{{3, 1}, true, {"fec"}}));
  EXPECT_EQ(deserialize_peer_info("{}")->pub_ip, "");
  EXPECT_EQ(deserialize_peer_info(R"({"pubIp":"::1"})")->pub_ip, "::1");
  EXPECT_FALSE(deserialize_peer_info(R"({"pubIp":null})"));
}

TEST(Records, TrailingBytes) {
  EXPECT_TRUE(deserialize_peer_info("{\"pubIp\":\"\"}\n"));
  auto two = deserialize_peer_info(R"({"pubIp":""}{"pubIp":""})");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "trailing characters");
}

TEST(Records, ReceiverAnswers) {
  EXPECT_EQ(str(serialize_resume_state(ResumeState{})), R"({"haveBitmap":null})");
  EXPECT_EQ(str(serialize_resume_state(ResumeState{Bytes{0x80, 0x40}})), R"({"haveBitmap":"gEA="})");
  EXPECT_EQ(deserialize_resume_state(R"({"haveBitmap":"gEA="})")->have_bitmap, (Bytes{0x80, 0x40}));
  EXPECT_EQ(deserialize_resume_state(R"({"haveBitmap":null})")->have_bitmap, std::nullopt);
  EXPECT_FALSE(deserialize_resume_state(R"({"haveBitmap":"gEA"})"));
  EXPECT_FALSE(deserialize_resume_state("{}"));

  EXPECT_EQ(str(serialize_ack(Ack{5, 12, std::nullopt})), R"({"index":5,"highWater":12})");
  EXPECT_EQ(str(serialize_ack(Ack{5, 12, 1000000})), R"({"index":5,"highWater":12,"dwBps":1000000})");
  EXPECT_EQ(*deserialize_ack(R"({"highWater":12,"index":5})"), (Ack{5, 12, std::nullopt}));
  EXPECT_FALSE(deserialize_ack(R"({"index":-1,"highWater":12})"));

  // The receiver's two answers in their positional forms, and an Ack whose dwBps is null.
  EXPECT_EQ(deserialize_resume_state(R"(["gEA="])")->have_bitmap, (Bytes{0x80, 0x40}));
  EXPECT_EQ(deserialize_resume_state(R"([null])")->have_bitmap, std::nullopt);
  EXPECT_EQ(*deserialize_ack(R"([5,12,1000000])"), (Ack{5, 12, 1000000}));
  EXPECT_EQ(*deserialize_ack(R"([5,12,null])"), (Ack{5, 12, std::nullopt}));
  EXPECT_EQ(*deserialize_ack(R"({"index":5,"highWater":12,"dwBps":null})"), (Ack{5, 12, std::nullopt}));
  for (std::string bad : {R"([])", R"(["gEA=","gEA="])", R"(["gEA"])", R"([1])"}) {
    EXPECT_FALSE(deserialize_resume_state(bad)) << bad;
  }
  for (std::string bad : {R"([5,12])", R"([5,12,null,0])", R"([-1,12,null])", R"([5,"12",null])", R"([5,12,1.5])",
                          R"({"index":5,"highWater":null})", R"([5,12,null] [])"}) {
    EXPECT_FALSE(deserialize_ack(bad)) << bad;
  }

  FecNack n{{{17, 9}, {18, 4}}};
  EXPECT_EQ(str(serialize_fec_nack(n)), R"({"chunks":[[17,9],[18,4]]})");
  EXPECT_EQ(*deserialize_fec_nack(serialize_fec_nack(n)), n);
  for (std::string bad : {R"({"chunks":[[17]]})", R"({"chunks":[[17,9,1]]})", R"({"chunks":[[17,4294967296]]})",
                          R"({"chunks":[17,9]})"}) {
    EXPECT_FALSE(deserialize_fec_nack(bad)) << bad;
  }
}

TEST(Base64, CanonicalOnly) {
  struct Case {
    std::string json;
    bool ok;
    std::optional<Bytes> value;
  };
  const Case cases[] = {
      {R"("AA==")", true, Bytes{0}},
      {R"("AA")", false, {}},
      {R"("")", true, Bytes{}},
      {"null", true, std::nullopt},
      {R"("AB==")", false, {}},  // leftover bits set
      {R"("AAB=")", false, {}},
      {R"("AAA=")", true, Bytes{0, 0}},
      {R"("/+8A")", true, Bytes{0xff, 0xef, 0x00}},
      {R"("A===")", false, {}},
      {R"("AA==AAAA")", false, {}},
      {R"("AA-_")", false, {}},  // URL alphabet is not standard base64
      {R"("AA A")", false, {}},
      {"5", false, {}},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    auto v = deserialize_base64_bytes(r);
    ASSERT_EQ(v.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.json;
    }
  }
  for (std::size_t n = 0; n < 7; ++n) {
    Bytes b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0xF0 + i * 7));
    auto text = encode_base64(b);
    EXPECT_EQ(decode_base64(text), b) << text;
  }
  EXPECT_EQ(encode_base64(std::string_view("\0", 1)), "AA==");
}

}  // namespace
}  // namespace kavri::core
