// Strict decoding of the service's replies: one table of bodies against what each decoder
// makes of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <kavri/cloud/ops.hpp>
#include <kavri/cloud/request.hpp>

namespace kavri::cloud {
namespace {

// What a reply body gives: "ok" and a summary of the record, or the error text.
using Decoder = std::function<Result<std::string>(const Json&)>;

// A dash marks an absent value, which keeps it apart from a time of 0 or an empty text in the
// summaries.
std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }

// KAVRI_TRY leaves the lambda with the decoder's error, so a summary is built only from a complete
// record. The expected texts in the table depend on the order of the fields here; changing the
// format means changing them too.
const Decoder kListing = [](const Json& v) -> Result<std::string> {
  auto l = KAVRI_TRY(decode_listing(v));
  std::string out;
  // An entry without a size prints 0 and one without a time prints a dash: a folder "d" with
  // neither gives [d 0 d -].
  for (const auto& e : l) out += fmt::format("[{} {} {} {}]", e.name, e.size, e.is_dir ? "d" : "f", opt(e.modified));
  return out;
};
// The nine values are the plan, three limits, two usage counts, then the month with its two
// traffic counts, as in "pro 5 0 1 2 1 2026-12 3 4".
const Decoder kStatus = [](const Json& v) -> Result<std::string> {
  auto s = KAVRI_TRY(decode_status(v));
  return fmt::format("{} {} {} {} {} {} {} {} {}", s.plan, s.limits.storage_bytes, s.limits.ingress_bytes,
                     s.limits.egress_bytes, s.usage.bytes, s.usage.objects, s.traffic.month, s.traffic.ingress,
                     s.traffic.egress);
};
// Both members have a default, so an empty object gives "0 0" and is no error.
const Decoder kOp = [](const Json& v) -> Result<std::string> {
  auto r = KAVRI_TRY(decode_op_result(v));
  return fmt::format("{} {}", r.count, r.bytes);
};
// The three flags are printed without blanks between them: "fp-" is a file with a password that is
// not revoked, and "d-r" is a revoked folder without one. The four optional members close the
// summary in the order name, message, download limit, expiry.
const Decoder kShares = [](const Json& v) -> Result<std::string> {
  auto l = KAVRI_TRY(decode_shares(v));
  std::string out;
  for (const auto& s : l)
    out += fmt::format("[{} {} {} {}{}{} {} {} {} {} {} {}]", s.token, s.url, s.path, s.is_dir ? "d" : "f",
                       s.has_password ? "p" : "-", s.revoked ? "r" : "-", s.downloads, s.created_at, opt(s.name),
                       opt(s.message), opt(s.max_downloads), opt(s.expires_at));
  return out;
};
// Only these two members reach the summary; a `path` in the same reply is accepted and left out.
const Decoder kCreated = [](const Json& v) -> Result<std::string> {
  auto c = KAVRI_TRY(decode_share_created(v));
  return c.token + " " + c.url;
};

// The members stand without braces and without a trailing comma, so a case can append more of
// them. They are the required ones, since the minimal share decodes with nothing added.
constexpr const char* kShare =
    R"("token":"t","url":"https://s/t","path":"a/b","isDir":false,"hasPassword":true,"downloads":2,"createdAt":100,"revoked":false)";

TEST(CloudDecode, BodiesAgainstResults) {
  // The decoder is held by pointer, so the cases share the constants above and each row names the
  // one that reads its body.
  struct Case {
    const char* what;
    const Decoder* decoder;
    std::string body;
    // When this is the bare prefix, only the prefix is compared. That is used where the rest of
    // the text comes from the JSON parser.
    std::string want;  // the summary, or "bad response: " and the reader's text
  };
  // The opening brace is left unclosed on purpose: a case adds its own members, such as
  // ,"revoked":true, and then the closing brace. Closing it here would make those bodies invalid
  // JSON.
  const std::string share = std::string("{") + kShare;
  // A number written as a float is an invalid type even if whole, as 3.0 and 1e3 are, while an
  // integer that does not fit, such as -1 for a size or 2^63 for downloads, is an invalid value.
  // Null passes for optional members but not for `size`, although `size` may be absent. A record
  // may also come as an array in member order, so [[["a",4,false]]] is a listing whose first
  // member is the entries. Errors inside a list carry the index; those in nested records and those
  // about duplicate members name only the field.
  const Case cases[] = {
      {"empty listing", &kListing, R"({"entries":[]})", ""},
      {"listing", &kListing, R"( {"entries":[{"name":"a b","size":3,"isDir":false,"modified":7},{"name":"d","isDir":true,"hash":"x"}]} )",
       "[a b 3 f 7][d 0 d -]"},
      {"null time", &kListing, R"({"entries":[{"name":"a","isDir":false,"modified":null}]})", "[a 0 f -]"},
      {"negative time", &kListing, R"({"entries":[{"name":"a","isDir":false,"modified":-5}]})", "[a 0 f -5]"},
      {"array form", &kListing, R"({"entries":[["a",4,false,9],["b",0,true]]})", "[a 4 f 9][b 0 d -]"},
      {"whole reply as array", &kListing, R"([[["a",4,false]]])", "[a 4 f -]"},
      {"array too long", &kListing, R"({"entries":[["a",4,false,9,1]]})",
       "bad response: entries[0]: invalid length 5: expected a record of at most 4 members"},
      {"no entries", &kListing, "{}", "bad response: missing field `entries`"},
      {"null entries", &kListing, R"({"entries":null})", "bad response: invalid type for field `entries`: expected a sequence"},
      {"no isDir", &kListing, R"({"entries":[{"name":"a"}]})", "bad response: entries[0]: missing field `isDir`"},
      {"no name", &kListing, R"({"entries":[{"isDir":true}]})", "bad response: entries[0]: missing field `name`"},
      {"size with a fraction", &kListing, R"({"entries":[{"name":"a","isDir":false,"size":3.0}]})",
       "bad response: entries[0]: invalid type for field `size`: expected an unsigned integer"},
      {"size with an exponent", &kListing, R"({"entries":[{"name":"a","isDir":false,"size":1e3}]})",
       "bad response: entries[0]: invalid type for field `size`: expected an unsigned integer"},
      {"negative size", &kListing, R"({"entries":[{"name":"a","isDir":false,"size":-1}]})",
       "bad response: entries[0]: invalid value for field `size`: expected an unsigned integer"},
      {"null size", &kListing, R"({"entries":[{"name":"a","isDir":false,"size":null}]})",
       "bad response: entries[0]: invalid type for field `size`: expected an unsigned integer"},
      {"member twice", &kListing, R"({"entries":[{"name":"a","name":"b","isDir":false}]})",
       "bad response: duplicate field `name`"},
      {"text after", &kListing, R"({"entries":[]} x)", "bad response: "},
      {"not JSON", &kListing, "<html>", "bad response: "},
      {"empty body", &kListing, "", "bad response: empty body: expected a JSON value"},
      {"status", &kStatus,
       R"({"plan":"pro","limits":{"storageBytes":5,"ingressBytes":0,"egressBytes":1},"usage":{"bytes":2,"objects":1},"traffic":{"month":"2026-12","ingress":3,"egress":4},"x":[]})",
       "pro 5 0 1 2 1 2026-12 3 4"},
      {"status without traffic", &kStatus,
       R"({"plan":"pro","limits":{"storageBytes":5,"ingressBytes":0,"egressBytes":1},"usage":{"bytes":2,"objects":1}})",
       "bad response: missing field `traffic`"},
      {"traffic without month", &kStatus,
       R"({"plan":"pro","limits":{"storageBytes":5,"ingressBytes":0,"egressBytes":1},"usage":{"bytes":2,"objects":1},"traffic":{"ingress":3,"egress":4}})",
       "bad response: missing field `month`"},
      {"op result empty", &kOp, "{}", "0 0"},
      {"op result", &kOp, R"({"count":2,"bytes":10,"extra":true})", "2 10"},
      {"op result negative", &kOp, R"({"count":-1})",
       "bad response: invalid value for field `count`: expected an unsigned integer"},
      {"op result a string", &kOp, R"("done")", "bad response: invalid type: expected a record (an object or an array)"},
      {"op result null", &kOp, "null", "bad response: invalid type: expected a record (an object or an array)"},
      {"no shares", &kShares, R"({"shares":[]})", ""},
      {"shares and more", &kShares, R"({"shares":[],"extra":1})", ""},
      {"missing shares", &kShares, "{}", "bad response: missing field `shares`"},
      {"share minimal", &kShares, R"({"shares":[)" + share + "}]}", "[t https://s/t a/b fp- 2 100 - - - -]"},
      {"share optional nulls", &kShares,
       R"({"shares":[)" + share + R"(,"name":null,"message":null,"maxDownloads":null,"expiresAt":null}]})",
       "[t https://s/t a/b fp- 2 100 - - - -]"},
      {"share full", &kShares,
       R"({"shares":[{"token":"t","url":"u","path":"p","isDir":true,"hasPassword":false,"downloads":0,"createdAt":-1,"revoked":true,"name":"n","message":"m","maxDownloads":3,"expiresAt":9}]})",
       "[t u p d-r 0 -1 n m 3 9]"},
      {"downloads 2.0", &kShares, R"({"shares":[{"token":"t","url":"https://s/t","path":"a/b","isDir":false,"hasPassword":true,"downloads":2.0,"createdAt":100,"revoked":false}]})",
       "bad response: shares[0]: invalid type for field `downloads`: expected an integer"},
      {"createdAt as text", &kShares, R"({"shares":[{"token":"t","url":"https://s/t","path":"a/b","isDir":false,"hasPassword":true,"downloads":2,"createdAt":"100","revoked":false}]})",
       "bad response: shares[0]: invalid type for field `createdAt`: expected an integer"},
      {"downloads out of range", &kShares, R"({"shares":[{"token":"t","url":"https://s/t","path":"a/b","isDir":false,"hasPassword":true,"downloads":9223372036854775808,"createdAt":100,"revoked":false}]})",
       "bad response: shares[0]: invalid value for field `downloads`: out of range for a signed 64-bit integer"},
      {"no revoked", &kShares, R"({"shares":[{"token":"t","url":"https://s/t","path":"a/b","isDir":false,"hasPassword":true,"downloads":2,"createdAt":100}]})",
       "bad response: shares[0]: missing field `revoked`"},
      {"null token", &kShares, R"({"shares":[{"token":null,"url":"https://s/t","path":"a/b","isDir":false,"hasPassword":true,"downloads":2,"createdAt":100,"revoked":false}]})",
       "bad response: shares[0]: invalid type for field `token`: expected a string"},
      {"share twice in one", &kShares, R"({"shares":[)" + share + R"(,"revoked":true}]})", "bad response: duplicate field `revoked`"},
      {"created", &kCreated, R"({"token":"t1","url":"https://s/t1","path":"x"})", "t1 https://s/t1"},
      {"created without token", &kCreated, R"({"url":"https://s/t1"})", "bad response: missing field `token`"},
      {"created with a numeric url", &kCreated, R"({"token":"t","url":5})",
       "bad response: invalid type for field `url`: expected a string"},
  };
  for (const auto& c : cases) {
    // The body goes through two stages, text to JSON and JSON to record, and either one can refuse
    // it. Repeated members and an empty body have exact texts in the table, as the decoders'
    // errors do.
    auto v = parse_reply_json(c.body);
    std::string got;
    if (!v) {
      // The prefix is added here and again below, because neither stage writes it itself. A row
      // therefore does not show which stage refused the body.
      got = "bad response: " + v.error().message;
    } else {
      // The decoder runs only on a body that parsed, so it never sees a missing value.
      auto r = (*c.decoder)(*v);
      got = r ? *r : "bad response: " + r.error().message;
    }
    // The choice depends on the expected text and not on the result, so a body that decodes by
    // mistake still fails the prefix check.
    if (c.want == "bad response: ")
      EXPECT_TRUE(got.starts_with("bad response: ")) << c.what << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace kavri::cloud
