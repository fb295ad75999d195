/*
 * Pins the exact JSON sent to an hsd node and the values read back out of its answers. The
 * decoding tables call one peerdecode function at a time on literal documents: rpcResult cuts the
 * raw result out of a body, and treeRoot and nameResource take that raw text as input. The
 * captured answers run both steps as a chain, with an absent result passed on as an empty string.
 * The last tests drive getTreeRoot, getNameRecords and hsdRPC over a canned transport, which
 * supplies the answer and records each request for checking.
 */
#include "cmd/ozn/sync/hsd.h"
#include "cmd/ozn/sync/peerdecode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/canned_transport.h"

namespace ozn {
namespace {

// Expected value lists of a record, filled by position in the tables: A, AAAA, TXT, NS. An empty
// Lists{} is a record that exists but holds no values, which is not the same as std::nullopt,
// where no record is returned.
struct Lists {
  std::vector<std::string> A, AAAA, TXT, NS;
};

TEST(HsdRequestBody, ExactBytes) {
  EXPECT_EQ(hsdRequestBody("getblockchaininfo", std::nullopt),
            R"({"method":"getblockchaininfo","params":null})");
  // Parameters are spliced in as ready JSON text, so a string argument has to bring its own
  // quotes. In the last check, 1 without quotes comes out as a number and "x" with them as a
  // string.
  EXPECT_EQ(hsdRequestBody("getnameresource", std::vector<std::string>{R"("vorlane")"}),
            R"({"method":"getnameresource","params":["vorlane"]})");
  // An empty list gives [], while std::nullopt above gives null; the two stay distinct in the
  // request.
  EXPECT_EQ(hsdRequestBody("m", std::vector<std::string>{}), R"({"method":"m","params":[]})");
  EXPECT_EQ(hsdRequestBody("m", std::vector<std::string>{"1", R"("x")"}),
            R"({"method":"m","params":[1,"x"]})");
}

TEST(DecodeRPCResult, Table) {
  struct Case {
    std::string name, body, want;
  };
  // When several members fold to the name, the last exact spelling wins. With no exact one, the
  // first spelling met is chosen and its last value taken: Result:1, RESULT:2, Result:3 settles on
  // Result and gives 3.
  const std::vector<Case> cases = {
      {"object result", R"({"result":{"treeroot":"abc"},"error":null,"id":null})",
       R"({"treeroot":"abc"})"},
      {"null result", R"({"result":null,"error":null,"id":null})", "null"},
      {"error answer", R"({"result":null,"error":{"message":"Invalid name.","code":-3},"id":null})",
       "null"},
      {"no result member", R"({"error":{"message":"x"}})", ""},
      {"case-insensitive", R"({"RESULT":5})", "5"},
      {"empty body (401)", "", ""},
      {"plain text", "Unauthorized", ""},
      {"not an object", R"([{"result":1}])", ""},
      {"cut short", R"({"result":{"treeroot":"ab)", ""},
      // The bytes of "result" exactly as received: nothing is re-written on the way.
      {"number beyond double range", R"({"result":{"n":1e400,"treeroot":"abc"}})",
       R"({"n":1e400,"treeroot":"abc"})"},
      {"spacing and escapes kept", "{ \"result\" :\t{ \"t\" : \"a\\u00e9\" } \n}",
       "{ \"t\" : \"a\\u00e9\" }"},
      {"lone surrogate kept as sent", R"({"result":"\ud800"})", R"("\ud800")"},
      {"exact name before folded", R"({"RESULT":1,"result":2,"Result":3})", "2"},
      {"repeated name: the last", R"({"result":1,"id":0,"result":[2]})", "[2]"},
      {"folded: the first such name", R"({"Result":1,"RESULT":2})", "1"},
      {"folded name repeated: its last", R"({"Result":1,"RESULT":2,"Result":3})", "3"},
      {"escaped member name", R"({"r\u0065sult":true})", "true"},
      {"nested result is not it", R"({"x":{"result":1}})", ""},
      {"result deep inside an ignored member", R"({"id":[[{"result":1}]],"result":0})", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A want of "" means no result was decoded. It can't be mistaken for a real one, because raw
    // JSON text is never empty: a null arrives as the four characters null and an empty string as
    // its two quotes.
    EXPECT_EQ(ozn::peerdecode::rpcResult(c.body).value_or(""), c.want);
  }
}

TEST(DecodeTreeRoot, Table) {
  struct Case {
    std::string name, raw, want;
  };
  const std::vector<Case> cases = {
      {"beside other members", R"({"chain":"regtest","blocks":5,"treeroot":"abc"})", "abc"},
      {"number", R"({"treeroot":12})", ""},
      {"null result", "null", ""},
      {"empty raw", "", ""},
      {"absent", R"({"chain":"regtest"})", ""},
      {"result not an object", R"("abc")", ""},
      {"case-insensitive", R"({"TreeRoot":"r"})", "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failure has no separate signal here: a missing member, a number and a raw value that is not
    // an object all come back as the empty string.
    EXPECT_EQ(ozn::peerdecode::treeRoot(c.raw), c.want);
  }
}

TEST(DecodeNameResource, Table) {
  struct Case {
    std::string name;
    std::string raw;
    std::optional<Lists> want;
  };
  // A record exists once one entry of type NS, GLUE4, GLUE6 or TXT is met, even if it adds nothing
  // or an empty text: an NS entry without its ns member still gives NS = {""}. Type values are
  // compared by exact case, and a list holding just other types gives std::nullopt.
  const std::vector<Case> cases = {
      {"null result", "null", std::nullopt},
      {"empty raw", "", std::nullopt},
      {"no records member", R"({})", std::nullopt},
      {"records null", R"({"records":null})", std::nullopt},
      {"records empty", R"({"records":[]})", std::nullopt},
      {"records wrong type", R"({"records":"NS"})", std::nullopt},
      {"only unknown types",
       R"({"records":[{"type":"DS","keyTag":1},{"type":"SYNTH4","address":"192.0.2.99"}]})",
       std::nullopt},
      {"empty txt still a record", R"({"records":[{"type":"TXT","txt":[]}]})", Lists{}},
      {"ns and glue4",
       R"({"records":[{"type":"NS","ns":"ns1.example."},)"
       R"({"type":"GLUE4","ns":"ns1.example.","address":"192.0.2.1"}]})",
       Lists{{"192.0.2.1"}, {}, {}, {"ns1.example."}}},
      {"txt entries concatenate",
       R"({"records":[{"type":"TXT","txt":["a","b"]},{"type":"TXT","txt":["c"]}]})",
       Lists{{}, {}, {"a", "b", "c"}, {}}},
      {"lower-case type ignored", R"({"records":[{"type":"glue4","address":"192.0.2.1"}]})",
       std::nullopt},
      {"ns without ns member", R"({"records":[{"type":"NS"}]})", Lists{{}, {}, {}, {""}}},
      {"glue6", R"({"records":[{"type":"GLUE6","ns":"x.","address":"2001:db8::1"}]})",
       Lists{{}, {"2001:db8::1"}, {}, {}}},
      {"wrong-typed member empties only itself",
       R"({"records":[{"type":"NS","ns":5},{"type":"GLUE4","address":"192.0.2.1"}]})",
       Lists{{"192.0.2.1"}, {}, {}, {""}}},
      {"entry not an object skipped", R"({"records":[7,{"type":"TXT","txt":["x"]}]})",
       Lists{{}, {}, {"x"}, {}}},
      {"type wrong type", R"({"records":[{"type":1,"ns":"x"}]})", std::nullopt},
      {"txt wrong type", R"({"records":[{"type":"TXT","txt":"x"}]})", Lists{}},
      {"values kept as received",
       R"({"records":[{"type":"GLUE4","address":" not an ip "},{"type":"NS","ns":"NoDot"}]})",
       Lists{{" not an ip "}, {}, {}, {"NoDot"}}},
      {"case-insensitive members", R"({"Records":[{"Type":"NS","NS":"n."}]})",
       Lists{{}, {}, {}, {"n."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ozn::peerdecode::nameResource("foo", c.raw);
    // Both sides are dereferenced below, so a mismatch has to stop the test here; after it, an
    // empty got means an empty want too.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // The name comes from the argument; no document in the table contains it.
    EXPECT_EQ(got->Name, "foo");
    EXPECT_EQ(got->A, c.want->A);
    EXPECT_EQ(got->AAAA, c.want->AAAA);
    EXPECT_EQ(got->TXT, c.want->TXT);
    EXPECT_EQ(got->NS, c.want->NS);
  }
}

// Binary mode keeps the bytes as captured. A file that can't be opened yields an empty string
// rather than an error, so callers have to check for that.
std::string readExample(const std::string& file) {
  std::ifstream in(std::string(OZN_HSD_EXAMPLES) + "/" + file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The real node's answers, captured from a seeded regtest node.
TEST(DecodeNodeAnswers, CapturedExamples) {
  struct Case {
    std::string file;
    std::optional<Lists> want;
  };
  const std::vector<Case> cases = {
      {"getnameresource-vorlane.json",
       Lists{{"192.0.2.1"}, {"2001:db8::1"}, {}, {"ns2.example.net."}}},
      {"getnameresource-quelby.json", Lists{{}, {}, {"quelby has only text"}, {}}},
      {"getnameresource-tonsk.json", Lists{{}, {}, {"tonsk-1a", "tonsk-1b", "tonsk-2"}, {}}},
      {"getnameresource-belvix.json", std::nullopt},
      {"getnameresource-ferumel.json", Lists{{"192.0.2.10", "192.0.2.11"},
                                             {"2001:db8::10"},
                                             {"v=ferumel", "second string"},
                                             {"ns1.ferumel.", "ns2.ferumel."}}},
      {"getnameresource-explorer.json", std::nullopt},
      {"getnameresource-builder.json", Lists{}},
      {"getnameresource-unregistered.json", std::nullopt},
      {"getnameresource-invalid-name.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string body = readExample(c.file);
    // An empty body decodes to no record, so without this check a missing file would pass the
    // cases that expect std::nullopt.
    ASSERT_FALSE(body.empty());
    const auto got =
        ozn::peerdecode::nameResource("n", ozn::peerdecode::rpcResult(body).value_or(""));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->A, c.want->A);
    EXPECT_EQ(got->AAAA, c.want->AAAA);
    EXPECT_EQ(got->TXT, c.want->TXT);
    EXPECT_EQ(got->NS, c.want->NS);
  }
  EXPECT_EQ(ozn::peerdecode::treeRoot(
                ozn::peerdecode::rpcResult(readExample("getblockchaininfo.json")).value_or(""))
                .size(),
            64u);
}

TEST(HsdRPC, RequestShapeAndFailures) {
  struct Case {
    std::string name;
    std::string key;
    HTTPResult answer;
    std::string wantRoot;
    bool wantRecord;
  };
  // One canned answer serves both calls of a case, which is why the first holds treeroot and
  // records side by side.
  const std::vector<Case> cases = {
      {"answer", "k",
       ozntest::ok(R"({"result":{"treeroot":"abc","records":[{"type":"NS","ns":"n"}]}})"), "abc",
       true},
      {"empty key still authenticates", "", ozntest::ok(R"({"result":null})"), "", false},
      {"401 with plain text", "wrong", ozntest::ok("Unauthorized", 401), "", false},
      {"no response", "k", ozntest::noResponse("http://127.0.0.1:14037", "refused"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ozntest::CannedTransport http([&](const HTTPPost&) { return c.answer; });
    const HsdPeer peer{"http://127.0.0.1:14037", c.key};
    EXPECT_EQ(getTreeRoot(http, peer), c.wantRoot);
    EXPECT_EQ(getNameRecords(http, peer, "vorlane").has_value(), c.wantRecord);
    const auto seen = http.seen();
    // Exactly two requests for two calls also means that a 401 or a missing response is not
    // retried.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].url, "http://127.0.0.1:14037");
    EXPECT_EQ(seen[0].body, R"({"method":"getblockchaininfo","params":null})");
    EXPECT_EQ(seen[1].body, R"({"method":"getnameresource","params":["vorlane"]})");
    for (const auto& s : seen) {
      // An empty key must still be sent as a password, so its presence is checked apart from its
      // value.
      ASSERT_TRUE(s.basicPassword.has_value());
      EXPECT_EQ(*s.basicPassword, c.key);
    }
  }
}

TEST(HsdRPC, FailureValue) {
  ozntest::CannedTransport http(
      [](const HTTPPost&) { return ozntest::noResponse("http://h", "connection refused"); });
  const RpcResult r = hsdRPC(http, HsdPeer{"http://h", ""}, "getblockchaininfo", std::nullopt);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Error(),
            "hsd.rpc: getblockchaininfo failed: Post \"http://h\": connection refused");
  EXPECT_EQ(r.result, "");
}

TEST(HsdRPC, NameIsEscapedInRequest) {
  ozntest::CannedTransport http([](const HTTPPost&) { return ozntest::ok("{}"); });
  (void)getNameRecords(http, HsdPeer{"http://h", ""}, "a\"b\\<\xFF");
  ASSERT_EQ(http.seen().size(), 1u);
  EXPECT_EQ(http.seen()[0].body, R"({"method":"getnameresource","params":["a\"b\\\u003c\ufffd"]})");
}

}  // namespace
}  // namespace ozn
