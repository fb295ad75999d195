// Names compared as DNS compares them (RFC 4343): the exact label first, else the label equal to
// the question without regard to ASCII letter case that comes first in byte order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/ozn/cache/cache.h"
#include "cmd/ozn/dnsservice/answer.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_wire.h"
#include "zolt/clock.h"

namespace {

using ozntest::Bytes;

// Copies the entries into strings of their own, in the order the record gives them, so they can be
// compared with a literal list.
std::vector<std::string> aList(const ozn::Record& r) {
  const auto a = r.A();
  return std::vector<std::string>(a.begin(), a.end());
}

struct LookupCase {
  std::string name;
  std::vector<std::string> keys;  // stored in this order
  std::string question;
  std::string found;  // the key of the record that answers; empty: none
};

// Each key of a row is stored with the same address, so the record's name is what tells which
// spelling answered.
TEST(LetterCase, LookupTable) {
  // Capitals sort before small letters in ASCII. Of belvix, bElvix and Belvix, the last comes
  // first because 'B' is 0x42 and 'b' is 0x62; of bELVIX, BeLVIX and BELvix, the second byte
  // decides between the two starting with 'B'. In the non-letter row, '_' (0x5f) and 0x7f differ
  // just in bit 0x20, so folding by that bit alone would match them wrongly. Its literal is split
  // because "\x7fB" would be read as one longer hex escape.
  const std::vector<LookupCase> cases = {
      {"exact hit", {"belvix"}, "belvix", "belvix"},
      {"folded hit, stored lower case", {"belvix"}, "BELVIX", "belvix"},
      {"folded hit, mixed case", {"belvix"}, "BeLvIx", "belvix"},
      {"stored with capitals, asked lower case", {"Belvix"}, "belvix", "Belvix"},
      {"stored with capitals, asked otherwise", {"BelVix"}, "bELvIX", "BelVix"},
      {"exact wins over an earlier variant", {"BELVIX", "belvix"}, "belvix", "belvix"},
      {"exact wins, capitals asked", {"belvix", "Belvix"}, "Belvix", "Belvix"},
      {"two variants: first in byte order", {"belvix", "bElvix", "Belvix"}, "BELVIX", "Belvix"},
      {"two variants, stored the other way", {"Belvix", "bElvix"}, "BELVIX", "Belvix"},
      {"three variants with capitals", {"bELVIX", "BeLVIX", "BELvix"}, "belvix", "BELvix"},
      {"multi-label", {"a.example"}, "a.Example", "a.example"},
      {"multi-label, capitals stored", {"A.Example"}, "a.EXAMPLE", "A.Example"},
      {"no such name", {"belvix"}, "BELVIXX", ""},
      {"digits and hyphens only fold letters", {"ns-1"}, "NS-1", "ns-1"},
      {"not a fold of a non-letter",
       {"a_b"},
       "A\x7f"
       "B",
       ""},
      {"empty cache", {}, "Belvix", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache for each row, since a spelling left from an earlier row could answer this one.
    ozn::NameCache cache;
    for (const auto& k : c.keys)
      ozntest::store(cache, {k, {"192.0.2.1"}, {}, {}, {}});
    const auto hold = cache.read();
    const ozn::Record* r = hold.findAnyCase(c.question);
    if (c.found.empty()) {
      EXPECT_EQ(r, nullptr);
    } else {
      // Must be an ASSERT: the next line dereferences r. A failure ends the whole test, including
      // the rows still to come.
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->name(), c.found);
    }
    // find() stays byte-exact: the HTTP API and the reverse index read through it.
    const ozn::Record* exact = hold.find(c.question);
    // For the key belvix and the question BELVIX, findAnyCase hits while find must give null.
    EXPECT_EQ(exact != nullptr,
              std::find(c.keys.begin(), c.keys.end(), c.question) != c.keys.end());
  }
}

// Replacing a record keeps the folded key on the fresh block, and a later, smaller variant takes
// the key over; many names grow the folded table through its rehash.
TEST(LetterCase, ReplacementsAndGrowth) {
  ozn::NameCache cache;
  ozntest::store(cache, {"bElvix", {"192.0.2.1"}, {}, {}, {}});
  ozntest::store(cache, {"bElvix", {"192.0.2.2"}, {}, {}, {}});
  {
    const auto hold = cache.read();
    const ozn::Record* r = hold.findAnyCase("BELVIX");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(aList(*r), std::vector<std::string>({"192.0.2.2"}));
  }
  // 'B' sorts before 'b', so BElvix becomes the first variant. Storing bElvix once more afterwards
  // must renew its address without taking the folded key back.
  ozntest::store(cache, {"BElvix", {"192.0.2.3"}, {}, {}, {}});
  ozntest::store(cache, {"bElvix", {"192.0.2.4"}, {}, {}, {}});
  {
    const auto hold = cache.read();
    // belviX equals neither stored spelling, so byte order decides; bElvix on the next line is an
    // exact hit and gets its own latest address.
    EXPECT_EQ(hold.findAnyCase("belviX")->name(), "BElvix");
    EXPECT_EQ(aList(*hold.findAnyCase("bElvix")), std::vector<std::string>({"192.0.2.4"}));
  }
  for (int i = 0; i < 2000; ++i)
    ozntest::store(cache, {"Name" + std::to_string(i), {"192.0.2.9"}, {}, {}, {}});
  const auto hold = cache.read();
  // Steps of 97 sample 21 names, from Name0 to Name1940, spread over the whole range of
  // insertions.
  for (int i = 0; i < 2000; i += 97) {
    SCOPED_TRACE(i);
    const ozn::Record* r = hold.findAnyCase("NAME" + std::to_string(i));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name(), "Name" + std::to_string(i));
  }
  // 2000 numbered names plus bElvix and BElvix; storing bElvix three times counts once.
  EXPECT_EQ(hold.size(), 2002u);
}

class LetterCaseAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::SetClock([] { return ozntest::kTestClock; });
    ozntest::store(cache_, {"belvix", {"192.0.2.20"}, {}, {"v=demo1"}, {}});
    ozntest::store(cache_, {"Mixed", {"203.0.113.5"}, {}, {}, {}});
    ozntest::store(cache_, {"a.example", {"198.51.100.1"}, {}, {}, {}});
  }
  void TearDown() override { zolt::SetClock(nullptr); }
  // The reply is a length into buf_, so just that many bytes are parsed. Without a reply the
  // result is a default-constructed Parsed.
  ozntest::Parsed ask(const std::string& name, uint16_t type) {
    const Bytes q = ozntest::query(name, type);
    const auto r = ozn::serveMessage(q, cache_, buf_).reply;
    if (!r) return {};
    return ozntest::parseReply(std::span<const uint8_t>(buf_.data(), *r));
  }
  ozn::NameCache cache_;
  // Parentheses give kMaxMessage zero bytes; braces around the number would mean a list holding
  // one element.
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(dns::kMaxMessage);
};

struct AnswerCase {
  std::string name;
  std::string question;
  uint16_t type;
  int rcode;
  std::vector<std::string> answer;
};

// The owner in the answer is spelled as the question was, not as the record is stored: Mixed asked
// as mixed.qova. is answered under mixed.qova.
TEST_F(LetterCaseAnswer, OwnersRepeatTheQuestion) {
  const std::vector<AnswerCase> cases = {
      {"exact", "belvix.qova.", dns::kTypeA, 0, {"belvix.qova. A 300 192.0.2.20"}},
      {"capitals", "BELVIX.qova.", dns::kTypeA, 0, {"BELVIX.qova. A 300 192.0.2.20"}},
      {"zone in capitals too",
       "BelVix.QOVA.",
       dns::kTypeTXT,
       0,
       {"BelVix.QOVA. TXT 300 \"v=demo1\""}},
      {"stored with a capital", "mixed.qova.", dns::kTypeA, 0, {"mixed.qova. A 300 203.0.113.5"}},
      {"multi-label", "a.Example.qova.", dns::kTypeA, 0, {"a.Example.qova. A 300 198.51.100.1"}},
      {"missing stays NXDOMAIN", "BELVIXX.qova.", dns::kTypeA, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = ask(c.question, c.type);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.rcode(), c.rcode);
    // The authoritative bit is expected on the NXDOMAIN row as well.
    EXPECT_TRUE(p.aa());
    EXPECT_EQ(ozntest::texts(p.answer), c.answer);
  }
}

// A reverse answer names the record as stored: letter case plays no part in the address index.
TEST_F(LetterCaseAnswer, ReverseNamesAsStored) {
  const auto p = ask("5.113.0.203.in-addr.arpa.", dns::kTypePTR);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(ozntest::texts(p.answer),
            std::vector<std::string>({"5.113.0.203.in-addr.arpa. PTR 300 Mixed.qova."}));
}

}  // namespace
