// Envelope and payload records: golden strings for the writers, strictness tables for the readers.
#include <gtest/gtest.h>

#include "kavri/signal/messages.hpp"

using namespace kavri::signal;

namespace {

Json J(std::string_view text) { return Json::parse(text); }

std::string payload_text(const Json& j) { return json_text(j); }

}  // namespace

TEST(Envelope, TypeNamesInOrder) {
  const char* names[] = {"join",      "peerJoined", "offer",  "answer", "candidate", "fingerprint", "bye",    "error",
                         "relayData", "assign",     "turn",   "limits", "stats",     "sasCommit",   "tagSub", "tagEvent"};
  for (std::size_t i = 0; i < kSignalTypeCount; ++i) {
    EXPECT_EQ(signal_type_name(static_cast<SignalType>(i)), names[i]);
    EXPECT_EQ(signal_type_from_name(names[i]), static_cast<SignalType>(i));
  }
  EXPECT_FALSE(signal_type_from_name("Offer"));
}

TEST(Envelope, GoldenStrings) {
  Envelope sub{SignalType::TagSub, "", std::nullopt, std::nullopt};
  EXPECT_EQ(envelope_to_json(sub), R"({"type":"tagSub","code":""})");
  EXPECT_EQ(envelope_to_json(sub).size(), 27u);

  Envelope e{SignalType::Offer, "AB", SignalRole::Receiver, J(R"({"pwd":"p","caps":["a"]})")};
  EXPECT_EQ(envelope_to_json(e), R"({"type":"offer","code":"AB","role":"receiver","payload":{"caps":["a"],"pwd":"p"}})");

  Envelope esc{SignalType::Bye, std::string("q\"\\\b\t\n\f\r\x1f\x01\xc3\xa9/", 13), SignalRole::Sender, std::nullopt};
  EXPECT_EQ(envelope_to_json(esc), "{\"type\":\"bye\",\"code\":\"q\\\"\\\\\\b\\t\\n\\f\\r\\u001f\\u0001\xc3\xa9/\",\"role\":\"sender\"}");
}

TEST(Envelope, ReadsMembersInAnyOrderAndArrays) {
  auto a = parse_envelope(R"({"payload":{"x":1},"role":"sender","ts":[1,{"y":null}],"code":"c","type":"offer"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, SignalType::Offer);
  EXPECT_EQ(a->code, "c");
  EXPECT_EQ(a->role, SignalRole::Sender);
  EXPECT_EQ(payload_text(*a->payload), R"({"x":1})");

  auto b = parse_envelope(" \t\r\n[\"bye\",\"c\"] \n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, SignalType::Bye);
  EXPECT_FALSE(b->role);
  EXPECT_FALSE(b->payload);

  auto c = parse_envelope(R"(["error","c",null,"text"])");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->role);
  EXPECT_EQ(*c->payload, Json("text"));

  auto d = parse_envelope(R"({"type":"candidate","code":"","role":null,"payload":null})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->role);
  EXPECT_FALSE(d->payload);

  auto dup = parse_envelope(R"({"type":"candidate","code":"","payload":{"candidate":"a","candidate":"b"}})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(read_candidate(*dup->payload)->candidate, "b");
}

TEST(Envelope, RefusesTable) {
  const char* bad[] = {
      R"({"type":"Offer","code":""})",
      R"({"type":"offer"})",
      R"({"type":"offer","code":null})",
      R"({"type":"offer","code":5})",
      R"({"type":1,"code":""})",
      R"({"code":""})",
      R"({"type":"offer","code":"","role":"host"})",
      R"({"type":"offer","code":"","role":1})",
      R"({"type":"offer","type":"answer","code":""})",
      R"({"type":"offer","code":"","code":""})",
      R"({"type":"offer","code":"","payload":1,"payload":2})",
      R"({"type":"offer","code":""}{"type":"offer","code":""})",
      R"({"type":"offer","code":""} x)",
      R"(["offer"])",
      R"(["offer","c",null,null,1])",
      R"(["offer",null])",
      "\xEF\xBB\xBF{\"type\":\"bye\",\"code\":\"\"}",
      "{\"type\":\"bye\",\"code\":\"\xff\"}",
      R"("bye")",
      R"({"type":"bye","code":"",})",
      R"({"type":"bye","code":"","x":[1,}})",
      "",
  };
  for (const char* t : bad) EXPECT_FALSE(parse_envelope(t)) << t;
}

TEST(Base64, CanonicalOnly) {
  Key32 k;
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::string t = base64_encode(k);
  ASSERT_EQ(t.size(), 44u);
  EXPECT_EQ(t.back(), '=');
  EXPECT_EQ(decode_key32(t), k);
  EXPECT_FALSE(decode_key32(t.substr(0, 43)));
  Bytes b31(31, 0xAB), b33(33, 0xCD);
  EXPECT_FALSE(decode_key32(base64_encode(b31)));
  EXPECT_FALSE(decode_key32(base64_encode(b33)));

  EXPECT_EQ(base64_encode(Bytes{}), "");
  EXPECT_EQ(base64_encode(Bytes{'f'}), "Zg==");
  EXPECT_EQ(base64_encode(Bytes{'f', 'o'}), "Zm8=");
  EXPECT_EQ(base64_encode(Bytes{'f', 'o', 'o'}), "Zm9v");
  EXPECT_EQ(base64_decode(""), Bytes{});
  EXPECT_EQ(base64_decode("Zm8="), (Bytes{'f', 'o'}));
  const char* bad[] = {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm 8=", "Zm8=\n", "Z-8=", "Z_8=", "=Zm8", "Zm=8", "===="};
  for (const char* s : bad) EXPECT_FALSE(base64_decode(s)) << s;
}

TEST(Offer, WritesDefaultsAsThreeMembers) {
  Offer o;
  EXPECT_EQ(payload_text(offer_to_json(o)), R"({"fingerprint":"","pwd":"","ufrag":""})");
}

TEST(Offer, WritesEveryMemberInByteOrder) {
  Offer o;
  o.ufrag = "u";
  o.pwd = "p";
  o.fingerprint = "f";
  o.direct = "d";
  o.transport = "https";
  o.tcp = "1.2.3.4:5";
  o.token = "t";
  o.relay_tcp = "r";
  o.mc_udp_port = 65535;
  o.mc_paths = 3;
  o.epk = "e";
  o.require_verify = true;
  o.mobile = true;
  o.wire_rev = 1;
  o.wire_min = 1;
  o.caps = {"redial", "fec"};
  o.idk = "k";
  o.idsig = "s";
  EXPECT_EQ(payload_text(offer_to_json(o)),
            R"({"caps":["redial","fec"],"direct":"d","epk":"e","fingerprint":"f","idk":"k","idsig":"s",)"
            R"("mc_paths":3,"mc_udp_port":65535,"mobile":true,"pwd":"p","relay_tcp":"r","require_verify":true,)"
            R"("tcp":"1.2.3.4:5","token":"t","transport":"https","ufrag":"u","wire_min":1,"wire_rev":1})");
  auto back = read_offer(offer_to_json(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
}

TEST(Offer, ReadingTable) {
  struct Case {
    const char* payload;
    bool ok;
  };
  const Case cases[] = {
      {R"({"ufrag":"","pwd":"","fingerprint":"f"})", true},
      {R"({"ufrag":"","pwd":""})", false},
      {R"({"ufrag":"","fingerprint":"f"})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","mc_udp_port":65535})", true},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","mc_udp_port":65536})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","mc_udp_port":-1})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","mc_paths":256})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","mc_paths":255})", true},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","wire_rev":1.0})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","wire_rev":5e3})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","wire_rev":4294967296})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","require_verify":"true"})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","require_verify":1})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","mobile":null})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","caps":["a",1]})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","caps":"a"})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":null})", false},
      {R"({"ufrag":"","pwd":"","fingerprint":"f","unknown":{"deep":[1,2]}})", true},
      {R"(["u","p","f"])", true},
      {R"(["u","p"])", false},
      {R"(["u","p","f","","","","","",0,0,"",false,false,1,1,[],"",""])", true},
      {R"(["u","p","f","","","","","",0,0,"",false,false,1,1,[],"","",""])", false},
      {R"(null)", false},
      {R"("offer")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_offer(J(c.payload)).has_value(), c.ok) << c.payload;

  auto o = read_offer(J(R"({"ufrag":"u","pwd":"p","fingerprint":"f"})"));
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->caps.empty());
  EXPECT_EQ(o->wire_rev, 0u);
  EXPECT_EQ(o->wire_min, 0u);
  auto arr = read_offer(J(R"(["u","p","f","d","https","t1","tok","r",7,2])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->transport, "https");
  EXPECT_EQ(arr->mc_udp_port, 7);
  EXPECT_EQ(arr->mc_paths, 2);
}

TEST(Offer, EpkRoundTrip) {
  Key32 k{};
  k[0] = 9;
  k[31] = 200;
  Offer o;
  set_offer_epk(o, k);
  EXPECT_EQ(o.epk.size(), 44u);
  EXPECT_EQ(decode_key32(o.epk), k);
}

TEST(Payloads, ReadersTable) {
  EXPECT_EQ(read_candidate(J(R"({"candidate":"c","extra":1})"))->candidate, "c");
  EXPECT_FALSE(read_candidate(J(R"({})")));
  EXPECT_EQ(read_candidate(J(R"(["c"])"))->candidate, "c");
  EXPECT_FALSE(read_candidate(J(R"(["c","d"])")));
  EXPECT_EQ(read_fingerprint(J(R"({"fingerprint":"ab"})"))->fingerprint, "ab");
  EXPECT_EQ(read_assign(J(R"({"room":"r"})"))->room, "r");
  EXPECT_FALSE(read_assign(J(R"({"room":1})")));

  EXPECT_EQ(read_relay_data(J(R"({"data":"Zm8="})"))->data, (Bytes{'f', 'o'}));
  EXPECT_EQ(read_relay_data(J(R"({"data":""})"))->data, Bytes{});
  EXPECT_FALSE(read_relay_data(J(R"({"data":"Zm8"})")));

  auto t = read_turn_config(J(R"({"urls":["turn:a"],"username":"u","credential":"c"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->urls, std::vector<std::string>{"turn:a"});
  EXPECT_FALSE(read_turn_config(J(R"({"urls":["turn:a"],"username":"u"})")));
  EXPECT_FALSE(read_turn_config(J(R"({"username":"u","credential":"c"})")));

  auto l = read_limits(J(R"({"plan":"free"})"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->max_bytes, 0u);
  EXPECT_TRUE(l->server_caps.empty());
  EXPECT_FALSE(read_limits(J(R"({"maxBytes":1})")));
  EXPECT_FALSE(read_limits(J(R"({"plan":"p","maxBytes":1e9})")));
  EXPECT_FALSE(read_limits(J(R"({"plan":"p","maxBytes":5.0})")));
  EXPECT_EQ(read_limits(J(R"({"plan":"p","maxBytes":1000000000})"))->max_bytes, 1000000000u);
  EXPECT_EQ(read_limits(J(R"({"plan":"p","maxBytes":18446744073709551615})"))->max_bytes, UINT64_MAX);
  EXPECT_FALSE(read_limits(J(R"({"plan":"p","maxBytes":18446744073709551616})")));
  auto la = read_limits(J(R"(["pro",5,"1.0","2.0","h","u","n",["fec"],["tag"]])"));
  ASSERT_TRUE(la);
  EXPECT_EQ(la->disabled_caps, std::vector<std::string>{"fec"});
  EXPECT_EQ(la->server_caps, std::vector<std::string>{"tag"});

  EXPECT_FALSE(read_signal_error(J(R"({"code":"upgradeRequired"})")));
  EXPECT_EQ(read_signal_error(J(R"({"message":"m","code":"c"})"))->code, "c");

  EXPECT_TRUE(read_sas_commit(J(R"({"commit":"x","epoch":4294967295})")));
  EXPECT_FALSE(read_sas_commit(J(R"({"commit":"x","epoch":4294967296})")));
  EXPECT_FALSE(read_sas_commit(J(R"({"commit":"x","epoch":-1})")));

  auto te = read_tag_event(J(R"({"kind":"offer","files":[{"n":"a","s":1},["b",2]],"totalBytes":3,)"
                             R"("expiresAt":-5,"ts":9223372036854775807,"replay":true})"));
  ASSERT_TRUE(te);
  EXPECT_EQ(te->files.size(), 2u);
  EXPECT_EQ(te->files[1].n, "b");
  EXPECT_EQ(te->expires_at, -5);
  EXPECT_TRUE(te->replay);
  EXPECT_FALSE(read_tag_event(J(R"({"id":"x"})")));
  EXPECT_FALSE(read_tag_event(J(R"({"kind":"offer","files":[{"n":"a"}]})")));
  EXPECT_FALSE(read_tag_event(J(R"({"kind":"offer","ts":9223372036854775808})")));
  EXPECT_FALSE(read_tag_event(J(R"({"kind":"offer","files":{"n":"a","s":1}})")));
  EXPECT_FALSE(deserialize_tag_file(J(R"({"n":"a","s":1})")));
  EXPECT_FALSE(deserialize_tag_file(J(R"([{"n":"a","s":-1}])")));
  for (const char* p : {"null", "\"x\"", "3", "true"}) {
    EXPECT_FALSE(read_limits(J(p))) << p;
    EXPECT_FALSE(read_tag_event(J(p))) << p;
  }
}

TEST(Payloads, WriterGoldens) {
  SasCommit c{"QUJD", "", 3};
  EXPECT_EQ(payload_text(sas_commit_to_json(c)), R"({"commit":"QUJD","epoch":3})");
  c.epoch = 0;
  EXPECT_EQ(payload_text(sas_commit_to_json(c)), R"({"commit":"QUJD"})");
  c.phase = "quic";
  c.epoch = 2;
  EXPECT_EQ(payload_text(sas_commit_to_json(c)), R"({"commit":"QUJD","epoch":2,"phase":"quic"})");
  EXPECT_EQ(sas_commit_phase(c), std::make_optional(std::make_pair(std::string("quic"), 2u)));
  EXPECT_FALSE(sas_commit_phase(SasCommit{"x", "", 3}));

  StatsPayload s;
  EXPECT_EQ(payload_text(stats_to_json(s)), R"({"bytes":0})");
  s.transport = "speedtest";
  s.bytes = 10;
  s.files = 2;
  s.rungs = {RungOutcome{"quic", 0, ""}, RungOutcome{"tcp", 15, "refused"}};
  EXPECT_EQ(payload_text(stats_to_json(s)),
            R"({"bytes":10,"files":2,"rungs":[{"rung":"quic"},{"err":"refused","ms":15,"rung":"tcp"}],"transport":"speedtest"})");

  JoinPayload jp{true, "0.28.1", "CODE", "linux", SignalRole::Receiver, 1, 1};
  EXPECT_EQ(payload_text(join_payload_to_json(jp)),
            R"({"allowFanout":true,"appVersion":"0.28.1","code":"CODE","platform":"linux","role":"receiver","sigRev":1,"wireRev":1})");
  EXPECT_EQ(payload_text(candidate_to_json(Candidate{"candidate:1"})), R"({"candidate":"candidate:1"})");
}
