/*
 * Checks reverse lookups, from the text rules for names up to the finished reply. The helpers
 * splitDot and arpaToIP are tested first, by tables and then against each other on random names.
 * The fixture tests after them fill a cache, send PTR queries through serveMessage and parse the
 * bytes it leaves in buf_; the last one calls handlePTR directly on a writer it has prepared
 * itself. SetUp fixes the clock and TearDown takes that clock away again, so it does not outlast
 * the test.
 */
#include "cmd/ozn/dnsservice/ptr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cmd/ozn/dnsservice/answer.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_wire.h"
#include "tests/support/reverse_oracle.h"
#include "zolt/clock.h"

namespace {

using ozntest::Bytes;
using Lines = std::vector<std::string>;

// A final dot adds no empty part, while leading and doubled dots do: ".." gives two empty parts,
// not three. A backslash is an ordinary character and does not protect the dot after it.
TEST(SplitDot, Table) {
  struct Case {
    std::string in;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"4.3.2.1", {"4", "3", "2", "1"}},
      {"4..2.1", {"4", "", "2", "1"}},
      {"3.2.1", {"3", "2", "1"}},
      {"a.b.", {"a", "b"}},
      {".a", {"", "a"}},
      {"..", {"", ""}},
      {"", {}},
      {"abc", {"abc"}},
      {"a\\.b.c", {"a\\", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ozntest::splitDot(c.in), c.want);
  }
}

// The labels are reversed as text and never checked as numbers, so 01 keeps its zero and letters
// pass. What counts is having exactly four labels, and an empty one is counted: 1..0.192 becomes
// 192.0..1. Any other number of labels gives an empty string.
TEST(ArpaToIP, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"1.2.0.192.in-addr.arpa.", "192.0.2.1"},
      {"1.2.0.192.IN-ADDR.ARPA.", "192.0.2.1"},
      {"01.2.0.192.in-addr.arpa.", "192.0.2.01"},
      {"a.b.c.d.in-addr.arpa.", "d.c.b.a"},
      {"2.0.192.in-addr.arpa.", ""},
      {"0.1.2.0.192.in-addr.arpa.", ""},
      {"in-addr.arpa.", ""},
      {".in-addr.arpa.", ""},
      {"1..0.192.in-addr.arpa.", "192.0..1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ozntest::arpaToIP(c.in), c.want);
  }
}

// arpaToIP as the reverse rule states it, through splitDot, for random texts made of dots,
// digits, letters and backslashes in front of a 14-character tail.
TEST(ArpaToIP, AgreesWithSplittingOnRandomNames) {
  auto reference = [](const std::string& name) -> std::string {
    // The suffix with its leading dot is 14 characters long. A name no longer than that has no
    // labels in front, and for a shorter one the subtraction below would wrap around.
    if (name.size() <= 14) return {};
    const auto parts = ozntest::splitDot(name.substr(0, name.size() - 14));
    if (parts.size() != 4) return {};
    return parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0];
  };
  // The dot is listed twice among ten characters, so about one pick in five is a dot and four-part
  // names, empty parts included, turn up often.
  const std::string alphabet = "..0129aZ\\-";
  // A fixed seed makes mt19937 produce the same names on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    // Lengths run from 0 to 39; zero leaves the bare suffix, which must give an empty string.
    const size_t len = rng() % 40;
    for (size_t k = 0; k < len; ++k)
      name += alphabet[rng() % alphabet.size()];
    name += rng() % 2 ? ".in-addr.arpa." : ".IN-ADDR.ARPA.";
    SCOPED_TRACE(name);
    ASSERT_EQ(ozntest::arpaToIP(name), reference(name));
  }
}

class PTR : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::SetClock([] { return ozntest::kTestClock; });
    // The expected holders in ReverseAnswers depend on what this helper stores.
    ozntest::fillTestCache(cache_);
  }
  void TearDown() override { zolt::SetClock(nullptr); }

  ozn::NameCache cache_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(dns::kMaxMessage);
};

TEST_F(PTR, ReverseAnswers) {
  struct Case {
    std::string name;
    std::string qname;
    int rcode;
    Lines answer;  // compared without regard to order
    bool reply = true;
  };
  // Owner, type and TTL shared by the three answers of the first row.
  const std::string o = "1.2.0.192.in-addr.arpa. PTR 300 ";
  const std::vector<Case> cases = {
      {"every matching entry of every name",
       "1.2.0.192.in-addr.arpa.",
       0,
       {o + "example.qova.", o + "example.qova.", o + "twin.qova."}},
      {"suffix in capitals, owner as asked",
       "1.2.0.192.IN-ADDR.ARPA.",
       0,
       {"1.2.0.192.IN-ADDR.ARPA. PTR 300 example.qova.",
        "1.2.0.192.IN-ADDR.ARPA. PTR 300 example.qova.",
        "1.2.0.192.IN-ADDR.ARPA. PTR 300 twin.qova."}},
      {"listed twice under one name",
       "9.113.0.203.in-addr.arpa.",
       0,
       {"9.113.0.203.in-addr.arpa. PTR 300 dup.qova.",
        "9.113.0.203.in-addr.arpa. PTR 300 dup.qova."}},
      {"capitals in the holder's name kept",
       "5.113.0.203.in-addr.arpa.",
       0,
       {"5.113.0.203.in-addr.arpa. PTR 300 Mixed.qova."}},
      {"text entries compared as text",
       "a.b.c.d.in-addr.arpa.",
       0,
       {"a.b.c.d.in-addr.arpa. PTR 300 odd.qova."}},
      {"leading zero matches its own text only",
       "01.2.0.192.in-addr.arpa.",
       0,
       {"01.2.0.192.in-addr.arpa. PTR 300 odd.qova."}},
      {"dotted holder name",
       "1.100.51.198.in-addr.arpa.",
       0,
       {"1.100.51.198.in-addr.arpa. PTR 300 a.b.qova."}},
      {"no holder", "1.1.1.1.in-addr.arpa.", 3, {}},
      {"address only in an AAAA list", "77.113.0.203.in-addr.arpa.", 3, {}},
      {"three labels", "2.0.192.in-addr.arpa.", 3, {}},
      {"five labels", "0.1.2.0.192.in-addr.arpa.", 3, {}},
      {"the suffix alone", "in-addr.arpa.", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Type 12 is PTR and class 1 is IN; the id is checked again in the reply.
    const Bytes q = ozntest::query(c.qname, 12, 1, 0x7777);
    const auto r = ozn::serveMessage(q, cache_, buf_).reply;
    ASSERT_EQ(r.has_value(), c.reply);
    if (!r) continue;
    const auto p = ozntest::parseReply(std::span(buf_.data(), *r));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.id, 0x7777);
    EXPECT_TRUE(p.qr());
    EXPECT_TRUE(p.aa());
    EXPECT_FALSE(p.ra());
    EXPECT_TRUE(p.rd());
    EXPECT_EQ(p.rcode(), c.rcode);
    EXPECT_EQ(p.question, c.qname + " PTR 1");
    EXPECT_TRUE(p.authority.empty());  // never an SOA for reverse answers
    EXPECT_TRUE(p.additional.empty());
    auto got = ozntest::texts(p.answer);
    auto want = c.answer;
    // Sorting both sides removes the order but keeps duplicates, so a name that lists the address
    // twice must still be answered twice.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(PTR, EmptyCacheIsNXDomain) {
  // Used in place of the filled cache_, where this same question finds three answers.
  ozn::NameCache empty;
  const auto r =
      ozn::serveMessage(ozntest::query("1.2.0.192.in-addr.arpa.", 12), empty, buf_).reply;
  ASSERT_TRUE(r);
  const auto p = ozntest::parseReply(std::span(buf_.data(), *r));
  EXPECT_EQ(p.rcode(), 3);
  EXPECT_TRUE(p.answer.empty());
  EXPECT_TRUE(p.authority.empty());
}

TEST_F(PTR, UnencodableTargetIsLeftOut) {
  // A DNS label holds at most 63 bytes, so this name can be stored but not written as a PTR
  // target. It is the only holder of the address, and the reply must then be NXDOMAIN rather than
  // a success without answers.
  ozntest::store(cache_, {std::string(64, 'L'), {"192.0.2.200"}, {}, {}, {}});
  const auto alone =
      ozn::serveMessage(ozntest::query("200.2.0.192.in-addr.arpa.", 12), cache_, buf_).reply;
  ASSERT_TRUE(alone);
  const auto none = ozntest::parseReply(std::span(buf_.data(), *alone));
  EXPECT_EQ(none.rcode(), 3);
  EXPECT_TRUE(none.answer.empty());
  // A 63-byte label is the longest that can be written; it is answered beside the other.
  ozntest::store(cache_, {std::string(63, 'L'), {"192.0.2.200"}, {}, {}, {}});
  const auto r =
      ozn::serveMessage(ozntest::query("200.2.0.192.in-addr.arpa.", 12), cache_, buf_).reply;
  ASSERT_TRUE(r);
  const auto p = ozntest::parseReply(std::span(buf_.data(), *r));
  EXPECT_EQ(p.rcode(), 0);
  // Both names now hold the address, yet one line is expected: the 64-byte name is dropped without
  // spoiling the answer for the other.
  EXPECT_EQ(ozntest::texts(p.answer),
            std::vector<std::string>{"200.2.0.192.in-addr.arpa. PTR 300 " + std::string(63, 'L') +
                                     ".qova."});
}

TEST_F(PTR, HandlePTRCompletesThePreparedReply) {
  dns::Message m;
  const Bytes q = ozntest::query("5.113.0.203.in-addr.arpa.", 12, 3, 0x0101, 0);
  ASSERT_EQ(dns::decodeMessage(q, m), dns::DecodeError::None);
  dns::Writer w(buf_);
  // The header and the question have to be on the writer before handlePTR runs; it adds the
  // answers and returns the length of the whole message in buf_.
  w.header = ozn::replyHeader(m.header);
  w.question(m.question.name.wire(), m.question.type, m.question.qclass);
  const auto r = ozn::handlePTR(w, m.question, cache_);
  ASSERT_TRUE(r);
  const auto p = ozntest::parseReply(std::span(buf_.data(), *r));
  EXPECT_EQ(p.question, "5.113.0.203.in-addr.arpa. PTR 3");
  EXPECT_EQ(ozntest::texts(p.answer), Lines{"5.113.0.203.in-addr.arpa. PTR 300 Mixed.qova."});
  // Guards the index on the next line.
  ASSERT_EQ(p.answer.size(), 1u);
  // The question was asked in class 3 and is echoed so, but the answer record carries class 1.
  EXPECT_EQ(p.answer[0].cls, 1);
}

}  // namespace
