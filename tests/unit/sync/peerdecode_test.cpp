/*
 * Holds the peerdecode decoders to a second reader, ozntest::tree, by running both over the same
 * fixed, captured and random documents and comparing what they return. expectSameAsTree is the
 * shared step, and the describe overloads turn records and alias lists into text it can compare.
 * DocGen writes the random documents from a fixed seed, so a failing run can be repeated. The
 * later tests state their expected values outright: the raw bytes of a result, unpaired
 * surrogates, the bounds on counts and the budget for kept bytes.
 */
#include "cmd/ozn/sync/peerdecode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "cmd/ozn/json/jsonread.h"
#include "tests/support/json_items.h"
#include "tests/support/json_tree.h"
#include "tests/support/tree_decoders.h"

namespace ozn::peerdecode {
namespace {

namespace tree = ozntest::tree;

std::string describe(const std::optional<NameRecord>& r) {
  if (!r) return "none";
  std::string out = r->Name + ":";
  for (const auto* list : {&r->A, &r->AAAA, &r->TXT, &r->NS}) {
    out += " [";
    for (const auto& t : *list)
      out += "'" + t + "'";
    out += "]";
  }
  return out;
}

template <class List>
std::string describe(const std::optional<List>& list) {
  // An empty list gives an empty string and a missing one gives none, so a reader that mixes up
  // the two is caught.
  if (!list) return "none";
  std::string out;
  for (const ChainAlias& a : *list)
    out += "{" + a.Name + "|" + a.Address + "|" + a.Comment + "}";
  return out;
}

// Every decoder on doc agrees with the tree reader.
void expectSameAsTree(const std::string& doc) {
  // Some documents run to 200,000 brackets; the cut keeps the failure trace readable.
  SCOPED_TRACE(doc.substr(0, 300));
  // Each call gets the same document, even one meant for another decoder: agreeing on what to
  // refuse counts as much as agreeing on values.
  EXPECT_EQ(rpcResult(doc), tree::rpcResult(doc));
  EXPECT_EQ(treeRoot(doc), tree::treeRoot(doc));
  EXPECT_EQ(describe(nameResource("n", doc)), describe(tree::nameResource("n", doc)));
  EXPECT_EQ(describe(chainAliases(doc)), describe(tree::chainAliases(doc)));
  EXPECT_TRUE(tree::streamingAgrees(doc));
}

// The answers of the HSD and chain tables, the node's captured answers, and documents that try
// the member rules.
TEST(PeerDecode, AgreesWithTheTreeReader) {
  // No expected values are listed: the tree reader's answer is the expectation, so malformed,
  // cut-off and wrongly shaped documents can go in as they are. The plain depth cases sit at
  // jsonread::kMaxDepth and one past it. In the txt one, four containers are already open
  // (document, records, entry, txt), so kMaxDepth - 3 more put the innermost at kMaxDepth + 1.
  const std::vector<std::string> docs = {
      R"({"result":{"treeroot":"abc"},"error":null,"id":null})",
      R"({"result":null,"error":null,"id":null})",
      R"({"error":{"message":"x"}})",
      R"({"RESULT":5})",
      "",
      "Unauthorized",
      R"([{"result":1}])",
      R"({"result":{"treeroot":"ab)",
      R"({"chain":"regtest","blocks":5,"treeroot":"abc"})",
      R"({"treeroot":12})",
      "null",
      R"("abc")",
      R"({"TreeRoot":"r"})",
      R"({"records":null})",
      R"({"records":[]})",
      R"({"records":"NS"})",
      R"({"records":[{"type":"DS","keyTag":1},{"type":"SYNTH4","address":"192.0.2.99"}]})",
      R"({"records":[{"type":"TXT","txt":[]}]})",
      R"({"records":[{"type":"NS","ns":"ns1.example."},{"type":"GLUE4","ns":"ns1.example.",)"
      R"("address":"192.0.2.1"}]})",
      R"({"records":[{"type":"TXT","txt":["a","b"]},{"type":"TXT","txt":["c"]}]})",
      R"({"records":[{"type":"glue4","address":"192.0.2.1"}]})",
      R"({"records":[{"type":"NS"}]})",
      R"({"records":[{"type":"NS","ns":5},{"type":"GLUE4","address":"192.0.2.1"}]})",
      R"({"records":[7,{"type":"TXT","txt":["x"]}]})",
      R"({"records":[{"type":1,"ns":"x"}]})",
      R"({"records":[{"type":"TXT","txt":"x"}]})",
      R"({"Records":[{"Type":"NS","NS":"n."}]})",
      R"({"records":[{"type":"TXT","txt":["a",5,null,{},[],"b"]}]})",
      R"({"id":"0","jsonrpc":"2.0","result":{"aliases":[{"alias":"foo","address":"addr1"},)"
      R"({"alias":"bar","address":"addr2","comment":"hns=x"}],"status":"OK"}})",
      R"({"result":{"aliases":[{"alias":"a","extra":{"deep":[1,2]},"tracking_key":5}]}})",
      R"({"Result":{"ALIASES":[{"Alias":"a","COMMENT":"c"}]}})",
      R"({"result":{"aliases":[{"Alias":"folded","alias":"exact"}]}})",
      R"({"result":{"aliases":[{"alias":null,"comment":null}]}})",
      R"({"result":{"aliases":null}})",
      R"({"result":{}})",
      R"({"result":{"aliases":[{"alias":"ok","comment":"x"},{"alias":"b","comment":5}]}})",
      R"({"result":{"aliases":{}}})",
      R"({"result":{"aliases":["a"]}})",
      R"({"result":{"aliases":[null,{"alias":"x"}]}})",
      R"({"result":"x"})",
      "[]",
      std::string(200, '[') + std::string(200, ']'),
      // Repeated and folded names: the last exact one, else the first spelling's last value.
      R"({"treeroot":"a","treeroot":"b"})",
      R"({"TreeRoot":"a","TREEROOT":"b"})",
      R"({"TreeRoot":"a","TREEROOT":"b","TreeRoot":"c"})",
      R"({"TREEROOT":"x","treeroot":"y","TreeRoot":"z"})",
      R"({"treeroot":5,"treeroot":"fine"})",
      R"({"treeroot":"fine","treeroot":5})",
      R"({"TreeRoot":5,"treeroot":"exact wins"})",
      R"({"TreeRoot":"first","TREEROOT":5})",
      R"({"result":{"aliases":[{"comment":5}]},"result":{"aliases":[{"alias":"b"}]}})",
      R"({"Result":{"aliases":[{"comment":5}]},"result":{"aliases":[]}})",
      R"({"result":{"aliases":[{"alias":"a"}],"Aliases":[{"alias":"b"}]}})",
      R"({"result":{"Aliases":[{"alias":"a"}],"ALIASES":5}})",
      R"({"result":{"aliases":[{"alias":"a","alias":"b","ALIAS":"c"}]}})",
      R"({"records":[{"type":"TXT","txt":["a"],"txt":["b"],"TXT":["c"]}]})",
      R"({"records":[{"txt":["late type"],"type":"TXT"},{"type":"NS","ns":"a","ns":"b"}]})",
      R"({"Records":[{"type":"NS","ns":"first"}],"RECORDS":[{"type":"NS","ns":"x"}],)"
      R"("Records":[{"type":"NS","ns":"last"}]})",
      R"({"records":[{"type":"NS","ns":"kept"}],"records":[]})",
      // Escaped and odd names, escaped and invalid texts.
      R"({"\u0074reeroot":"escaped name"})",
      R"({"tree\u0052oot":"escaped capital"})",
      R"({"treeroot\u0000":"nul in name"})",
      R"({"treerootx":"longer","treeroo":"shorter"})",
      R"({")" + std::string(100, 't') + R"(":"long name","treeroot":"r"})",
      R"({"treeroot":"a\"b\\c\u00e9\n\t\u0001"})",
      "{\"treeroot\":\"bad \xFF\xFE utf-8\"}",
      "{\"t\xFFreeroot\":\"invalid byte in name\"}",
      R"({"result":{"aliases":[{"alias":"\ud83d\ude00"}]}})",
      R"({"result" : { "treeroot" : "spaced" } , "id" : 1 })",
      " \n{\"treeroot\":\"r\"}\n ",
      R"({"treeroot":"r"} x)",
      R"({"treeroot":"r",})",
      R"({"treeroot":"r"}{})",
      std::string(jsonread::kMaxDepth, '[') + std::string(jsonread::kMaxDepth, ']'),
      std::string(jsonread::kMaxDepth + 1, '[') + std::string(jsonread::kMaxDepth + 1, ']'),
      R"({"records":[{"type":"TXT","txt":[)" + std::string(jsonread::kMaxDepth - 3, '[') +
          std::string(jsonread::kMaxDepth - 3, ']') + "]}]}",
      // Containers past the bound read as null, wherever they are.
      R"({"records":[{"type":"TXT","txt":["a",)" + std::string(200, '[') + R"("x")" +
          std::string(200, ']') + "]}]}",
      R"({"result":{"aliases":[{"alias":"a","extra":)" + std::string(100, '[') +
          std::string(100, ']') + "}]}}",
      R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"treeroot":"r"})",
      R"({"result":{"aliases":[{"alias":"a","n":1e99999999999}]}})",
  };
  for (const auto& doc : docs)
    expectSameAsTree(doc);

  for (const char* file :
       {"getblockchaininfo.json", "getnameresource-vorlane.json", "getnameresource-quelby.json",
        "getnameresource-tonsk.json", "getnameresource-belvix.json", "getnameresource-ferumel.json",
        "getnameresource-explorer.json", "getnameresource-builder.json",
        "getnameresource-unregistered.json", "getnameresource-invalid-name.json"}) {
    std::ifstream in(std::string(OZN_HSD_EXAMPLES) + "/" + file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Both readers agree on an empty document, so a missing file would otherwise pass unnoticed.
    ASSERT_FALSE(ss.str().empty()) << file;
    expectSameAsTree(ss.str());
    const auto raw = rpcResult(ss.str());
    // treeRoot and nameResource are meant for the inner value and were given the whole envelope
    // above, so the raw result goes through again on its own.
    if (raw) expectSameAsTree(*raw);
  }
}

// Random documents of both peers' shapes, with names in every letter case and repeated, values
// of every type and unknown members: the streaming decoders read each as the tree reader does.
class DocGen {
 public:
  explicit DocGen(unsigned seed) : rng_(seed) {}

  std::string listing() {
    return top({"result", "id", "jsonrpc", "error"}, [&] { return result(); });
  }
  std::string resource() {
    return top({"records", "treeroot", "chain"}, [&] { return records(); });
  }

 private:
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // n must be at least 1: for 0, n - 1 wraps round to the largest size_t and the result would
  // index past the end of a list.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // A member name: mostly as asked for, else in other letter cases, escaped, or unrelated.
  std::string key(std::string_view name) {
    std::string k(name);
    // Four of the eight draws reach default, so half the names stay as asked for and each kind of
    // change gets one in eight.
    switch (pick(8)) {
      case 0:
        for (char& c : k)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 1:
        k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
        break;
      case 2:
        k = "\\u00" + std::string(k[0] < 0x70 ? "6" : "7") + "0123456789abcdef"[k[0] % 16] +
            k.substr(1);
        break;
      case 3:
        k += "x";
        break;
      default:
        break;
    }
    return "\"" + k + "\"";
  }
  std::string text() {
    // Each entry is JSON source, quotes included, and goes into the document unchanged. One holds
    // a raw 0xFF byte to try invalid UTF-8, and some are type names, so a type member can also get
    // a valid value from here.
    static const std::vector<std::string> texts = {R"("a")",
                                                   R"("")",
                                                   R"("hns=x;dns=A:x:192.0.2.1")",
                                                   R"("caf\u00e9")",
                                                   "\"b\xFF\"",
                                                   R"("q\"\\")",
                                                   R"("\ud83d\ude00")",
                                                   R"("NS")",
                                                   R"("GLUE4")",
                                                   R"("GLUE6")",
                                                   R"("TXT")",
                                                   R"("txt")",
                                                   R"("192.0.2.1")"};
    return texts[pick(texts.size())];
  }
  std::string type() {
    static const std::vector<std::string> types = {R"("NS")",  R"("GLUE4")", R"("GLUE6")",
                                                   R"("TXT")", R"("DS")",    R"("glue4")"};
    return types[pick(types.size())];
  }
  std::string other() {
    static const std::vector<std::string> values = {
        "1", "-2.5e3", "true", "false", "null", "{}", "[]", R"({"a":[1,{"b":null}]})"};
    return values[pick(values.size())];
  }
  // A value where valueOf is expected, or something else in its place.
  template <class F>
  std::string either(F&& valueOf) {
    // 88 in 100 values are as expected, about 6 come from other() and 6 are a text. Where a text
    // was expected, that last group fits again, so about 94 in 100 do.
    if (chance(88)) return valueOf();
    return chance(50) ? other() : text();
  }
  template <class F>
  std::string object(const std::vector<std::string_view>& names, F&& valueFor) {
    // Names are drawn with replacement, so repeated members arise by themselves. With four names,
    // the first comes up in 40 + 60 / 4 = 55 of 100 draws. n is 0 to 4, so empty objects are tried
    // too.
    std::string out = "{";
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      // The first name, the one that leads to the data, comes up most.
      const std::string_view name = chance(40) ? names[0] : names[pick(names.size())];
      // valueFor gets the plain name, not the spelling key wrote, so RESULT or an escaped form
      // still carries the data expected under result.
      out += key(name) + ":" + valueFor(name);
    }
    return out + "}";
  }
  template <class F>
  std::string array(F&& element) {
    std::string out = "[";
    const size_t n = pick(5);
    for (size_t i = 0; i < n; ++i)
      out += (i ? "," : "") + element();
    return out + "]";
  }
  template <class F>
  std::string top(const std::vector<std::string_view>& names, F&& expected) {
    if (chance(3)) return other();
    return object(names, [&](std::string_view name) {
      return name == names[0] ? either(expected) : either([&] { return text(); });
    });
  }
  std::string result() {
    return object({"aliases", "status"}, [&](std::string_view name) {
      if (name != "aliases") return either([&] { return text(); });
      // either wraps each level, so the list, an entry or a single field may have the wrong type
      // while what surrounds it stays well formed.
      return either([&] {
        return array([&] {
          return either([&] {
            return object({"alias", "address", "comment", "tracking_key"},
                          [&](std::string_view) { return either([&] { return text(); }); });
          });
        });
      });
    });
  }
  std::string records() {
    return array([&] {
      return either([&] {
        // Members are drawn independently, so a TXT entry may lack txt or hold an address as well,
        // and type may come after the values it governs.
        return object({"type", "ns", "address", "txt", "keyTag"}, [&](std::string_view name) {
          if (name == "type") return either([&] { return type(); });
          if (name != "txt") return either([&] { return text(); });
          return either([&] { return array([&] { return either([&] { return text(); }); }); });
        });
      });
    });
  }

  // Each draw moves this state on, so adding or dropping one changes the later documents for the
  // same seed.
  std::mt19937 rng_;
};

TEST(PeerDecode, RandomDocumentsAgreeWithTheTreeReader) {
  DocGen gen(20240614);
  constexpr int kDocs = 3000;
  int lists = 0, records = 0;
  for (int i = 0; i < kDocs; ++i) {
    const std::string listing = gen.listing();
    expectSameAsTree(listing);
    if (const auto l = chainAliases(listing); l && !l->empty()) ++lists;
    const std::string resource = gen.resource();
    expectSameAsTree(resource);
    if (nameResource("n", resource)) ++records;
    // Wrapping puts known text under result, so rpcResult must hand it back byte for byte, invalid
    // UTF-8 and repeated names included.
    const auto raw = rpcResult(R"({"result":)" + resource + "}");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, resource);
    // Stops after the first failing document instead of reporting on up to 3000 of them. The two
    // counts below may then fall short as well, so the first message is the one to read.
    if (HasFailure()) break;
  }
  // Enough of them carry data for the comparison to mean something.
  EXPECT_GT(lists, kDocs / 10);
  EXPECT_GT(records, kDocs / 10);
}

// The exact bytes of the result are kept, whatever the spacing.
TEST(PeerDecode, RawResultBytes) {
  struct Case {
    std::string name, body;
    std::optional<std::string> want;
  };
  // Trailing data refuses the whole body although result was complete before it: nothing may be
  // returned until the document has been read to its end.
  const std::vector<Case> cases = {
      {"spacing inside kept", R"({"result" : { "a" : [ 1 , 2 ] } , "id":1})",
       R"({ "a" : [ 1 , 2 ] })"},
      {"string with braces and quotes", R"({"result":"a\"}]b","x":1})", R"("a\"}]b")"},
      {"number", R"({"id":1,"result":-1.5e3})", "-1.5e3"},
      {"null", R"({"result":null})", "null"},
      {"last of equal names", R"({"result":1,"result":[2]})", "[2]"},
      {"first folded spelling, its last value", R"({"Result":1,"RESULT":2,"Result":3})", "3"},
      {"exact before folded", R"({"RESULT":1,"result":{"x":"}"}})", R"({"x":"}"})"},
      {"escaped name", R"({"re\u0073ult":true})", "true"},
      {"bytes as received", "{\"result\":\"\xFF\\ud800\"}", "\"\xFF\\ud800\""},
      {"no result", R"({"error":1})", std::nullopt},
      {"not an object", R"(["result"])", std::nullopt},
      {"trailing data", R"({"result":1} 2)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpcResult(c.body), c.want);
  }
}

// An escape of half a UTF-16 pair reads as U+FFFD; whole pairs and other escapes are kept.
TEST(PeerDecode, UnpairedSurrogateEscapes) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string name, json, want;
  };
  const std::vector<Case> cases = {
      {"lone high", R"("\ud800")", R},
      {"lone low", R"("\udc00")", R},
      {"high then letter", R"("\ud800\u0041")", R + "A"},
      {"high then text", R"("\uD800x")", R + "x"},
      {"high then high and low", R"("\ud800\ud83d\ude00")", R + "\xF0\x9F\x98\x80"},
      {"pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"low then high", R"("\udc00\ud800")", R + R},
      {"high then other escape", R"("\ud800\n")", R + "\n"},
      {"escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
      {"high at the end of a member", R"("a\ud800")", "a" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The member u holds a lone half as well: a half at the end of t must not be joined with
    // anything past its closing quote.
    const auto got = memberText(R"({"t":)" + c.json + R"(,"u":"\ud800"})", "t");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, c.want);
    // Replacing half a pair does not count as a failed read of the member.
    EXPECT_FALSE(got->failed);
  }
  const auto aliases = chainAliases(R"({"result":{"aliases":[{"alias":"\udfff"}]}})");
  ASSERT_TRUE(aliases);
  ASSERT_EQ(aliases->size(), 1u);
  EXPECT_EQ((*aliases)[0].Name, R);
}

using ozntest::repeated;

// The bounds, just inside and just past each: past one, the answer is undecodable.
TEST(PeerDecode, Bounds) {
  const auto txt = [](size_t n) {
    return R"({"records":[{"type":"TXT","txt":[)" + repeated(R"("")", n) + "]}]}";
  };
  // One ns plus n - 1 txt texts make n, which shows that the count runs across entries and covers
  // both kinds.
  const auto split = [](size_t n) {
    return R"({"records":[{"type":"NS","ns":"n"},{"type":"TXT","txt":[)" +
           repeated(R"("")", n - 1) + "]}]}";
  };
  // DS entries add no value but count towards the bound. The closing NS entry is what makes a
  // record exist; without it has_value would be false on both sides of the bound.
  const auto entries = [](size_t n) {
    return R"({"records":[)" + repeated(R"({"type":"DS"})", n - 1) + R"(,{"type":"NS"}]})";
  };
  struct Case {
    std::string name, raw;
    bool decodable;
  };
  const std::vector<Case> cases = {
      {"texts at the bound", txt(kMaxRecordTexts), true},
      {"texts past the bound", txt(kMaxRecordTexts + 1), false},
      {"texts of several entries at the bound", split(kMaxRecordTexts), true},
      {"texts of several entries past the bound", split(kMaxRecordTexts + 1), false},
      {"entries at the bound", entries(kMaxRecordEntries), true},
      {"entries past the bound", entries(kMaxRecordEntries + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameResource("n", c.raw).has_value(), c.decodable);
  }
  // Texts of a list read alone count the same way.
  EXPECT_TRUE(memberTextList(R"({"t":[)" + repeated("1", kMaxRecordTexts) + "]}", "t"));
  // The elements are numbers, not texts, yet each still takes a place in the count.
  EXPECT_FALSE(memberTextList(R"({"t":[)" + repeated("1", kMaxRecordTexts + 1) + "]}", "t"));
}

// What a decode keeps is held to twice the answer plus the floor; real-sized entries fit.
TEST(PeerDecode, KeptBytesFollowTheAnswer) {
  // Empty aliases cost their place in the packed list (7 bytes) for three bytes of answer: as
  // many as a listing may hold are kept.
  const std::string empties = R"({"result":{"aliases":[)" + repeated("{}", kMaxAliases) + "]}}";
  const auto all = chainAliases(empties);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kMaxAliases);
  // Each alias below holds 97 + 4 = 101 characters, more than the 80 divided by here, so together
  // they come to about 101 / 80 of keptBudget(0). They fit only because the allowance grows with
  // the length of the answer.
  const size_t many = keptBudget(0) / 80;
  // As many aliases shaped like the daemon's (an address of 97 characters) are kept whole.
  const std::string real = R"({"address":"Zx)" + std::string(95, 'a') + R"(","alias":"name"})";
  const auto kept = chainAliases(R"({"result":{"aliases":[)" + repeated(real, many) + "]}}");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), many);
  // A text that grows threefold as its invalid bytes are replaced is kept while it fits.
  const std::string bad(size_t{8} << 20, '\xFF');
  const auto text = memberText(R"({"t":")" + bad + R"("})", "t");
  ASSERT_TRUE(text);
  // Each 0xFF turns into the three bytes of U+FFFD, so 8 MiB of answer becomes 24 MiB of text.
  EXPECT_EQ(text->value.size(), 3 * bad.size());
  const std::string worse(keptBudget(0), '\xFF');
  // Past the budget the decoder returns nothing at all rather than a shortened text.
  EXPECT_FALSE(memberText(R"({"t":")" + worse + R"("})", "t"));
}

}  // namespace
}  // namespace ozn::peerdecode
