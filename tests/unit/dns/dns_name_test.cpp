/*
 * Checks the text form of DNS names against their wire form in both directions, along with the
 * tests for zone membership and for equality without regard to ASCII case. Expected wire bytes
 * come from labelBytes, which is given labels already unescaped, so it shares no escape handling
 * with the encoder. The encoder fills a caller's array and reports the length separately, so the
 * tests compare only that prefix of the array. Table rows run under SCOPED_TRACE, which puts the
 * row in the failure message.
 */
#include "dns/name.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

// Writes a length byte before each label and a zero for the root at the end: {"a.b", "qova"} gives
// 3 a . b 4 q o v a 0. A dot inside a label is plain data here.
Bytes labelBytes(std::initializer_list<std::string> labels) {
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

TEST(DNSName, IsFqdn) {
  struct Case {
    std::string in;
    bool want;
  };
  // The backslashes before the last dot decide: an even number leaves it a separator, an odd
  // number escapes it. In a\046. the backslash belongs to the decimal escape, so the last dot
  // still ends the name.
  const std::vector<Case> cases = {
      {"a.", true},        {"a", false},
      {".", true},         {"", false},
      {"a\\.", false},     {"a\\\\.", true},
      {"a\\\\\\.", false}, {"a\\046.", true},
      {"qova.", true},     {"example.qova", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dns::isFqdn(c.in), c.want);
  }
}

TEST(DNSName, EncodeName) {
  struct Case {
    std::string name;
    std::string in;
    dns::EncodeError err;
    Bytes want;
  };
  const std::string l63 = repeat('x', 63);
  // Three 63-byte labels take 3 * 64 = 192 wire bytes. A 61-byte label adds 62 and the root 1,
  // which makes 255, the longest name; 62 bytes make 256.
  const std::string l61 = repeat('y', 61);
  const std::string l62 = repeat('y', 62);
  // Decimal escapes take exactly three digits and wrap at 256, so \999 is 999 - 768 = 231. With
  // only two digits, as in \06, the backslash escapes the 0 alone and the 6 follows as an ordinary
  // character.
  const std::vector<Case> cases = {
      {"root", ".", dns::EncodeError::None, {0}},
      {"two labels", "example.qova.", dns::EncodeError::None, labelBytes({"example", "qova"})},
      {"case kept", "Ex.QOVA.", dns::EncodeError::None, labelBytes({"Ex", "QOVA"})},
      {"escaped dot stays in label", "a\\.b.qova.", dns::EncodeError::None,
       labelBytes({"a.b", "qova"})},
      {"decimal escape", "a\\065.", dns::EncodeError::None, labelBytes({"aA"})},
      {"decimal escape modulo 256", "\\256\\999.", dns::EncodeError::None, Bytes{2, 0, 231, 0}},
      {"escaped space and backslash", "a\\ b\\\\.", dns::EncodeError::None, labelBytes({"a b\\"})},
      {"short decimal is a char escape", "\\06.", dns::EncodeError::None, labelBytes({"06"})},
      {"empty inner label", "a..b.", dns::EncodeError::EmptyLabel, {}},
      {"leading dot", ".a.", dns::EncodeError::EmptyLabel, {}},
      {"not fully qualified", "a", dns::EncodeError::NotFqdn, {}},
      {"empty text", "", dns::EncodeError::NotFqdn, {}},
      {"final dot escaped", "a\\.", dns::EncodeError::NotFqdn, {}},
      {"63-byte label", l63 + ".", dns::EncodeError::None, labelBytes({l63})},
      {"64-byte label", l63 + "x.", dns::EncodeError::LabelTooLong, {}},
      {"64 bytes through an escape", l63 + "\\065.", dns::EncodeError::LabelTooLong, {}},
      {"255-byte name", l63 + "." + l63 + "." + l63 + "." + l61 + ".", dns::EncodeError::None,
       labelBytes({l63, l63, l63, l61})},
      {"256-byte name",
       l63 + "." + l63 + "." + l63 + "." + l62 + ".",
       dns::EncodeError::NameTooLong,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than the 256 bytes of the longest row, so that row has to fail on the name limit and
    // not for lack of room.
    std::array<uint8_t, 300> out{};
    size_t len = 0;
    const auto err = dns::encodeName(c.in, out, len);
    EXPECT_EQ(err, c.err);
    if (c.err == dns::EncodeError::None) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), c.want);
      EXPECT_LE(len, dns::kMaxNameWire);
    }
  }
}

TEST(DNSName, EncodeNameInTwoPieces) {
  std::array<uint8_t, 300> out{};
  size_t len = 0;
  ASSERT_EQ(dns::encodeName(dns::NameText{"Example", ".qova."}, out, len), dns::EncodeError::None);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)),
            labelBytes({"Example", "qova"}));
  // An escape may span the join: the backslash ends the head and escapes the tail's dot.
  ASSERT_EQ(dns::encodeName(dns::NameText{"ex\\", ".qova."}, out, len), dns::EncodeError::None);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), labelBytes({"ex.qova"}));
}

TEST(DNSName, EncodeNameIntoSmallBuffer) {
  std::array<uint8_t, 5> out{};
  size_t len = 0;
  EXPECT_EQ(dns::encodeName("example.qova.", out, len), dns::EncodeError::Overflow);
  // Needs 1 + 3 + 1 = 5 bytes and so fills the array exactly. It reuses out and len after the
  // failed call, which must not affect it.
  EXPECT_EQ(dns::encodeName("abc.", out, len), dns::EncodeError::None);
  EXPECT_EQ(len, 5u);
}

TEST(DNSName, LabelText) {
  struct Case {
    std::string name;
    Bytes in;
    std::string want;
  };
  // Bytes outside printable ASCII become three decimal digits, padded with zeros: 0x1f is \031.
  // Special characters get a single backslash.
  const std::vector<Case> cases = {
      {"plain, case kept", {'A', 'b', 'C'}, "AbC"},
      {"dot", {'a', '.', 'b'}, "a\\.b"},
      {"specials", {' ', '\'', '@', ';', '(', ')', '"', '\\'}, "\\ \\'\\@\\;\\(\\)\\\"\\\\"},
      {"non-printable", {0, 0x1f, 0x7f, 0xff}, "\\000\\031\\127\\255"},
      {"hyphen and digits", {'-', '0', '9', '_'}, "-09_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<char, 64> out{};
    const size_t n = dns::appendLabelText(c.in, out.data(), 0);
    EXPECT_EQ(std::string(out.data(), n), c.want);
  }
}

TEST(DNSName, LabelTextRoundTripsThroughEncode) {
  Bytes label;
  // Takes the longest label, 63 bytes, with values from 3 to 251 in steps of 4, so plain, special
  // and non-printable bytes all occur.
  for (int b = 0; b < 63; ++b)
    label.push_back(static_cast<uint8_t>(b * 4 + 3));
  std::array<char, 300> text{};
  size_t n = dns::appendLabelText(label, text.data(), 0);
  // The label text has no closing dot, and without one encodeName would answer NotFqdn.
  text[n++] = '.';
  std::array<uint8_t, 300> wire{};
  size_t len = 0;
  ASSERT_EQ(dns::encodeName(std::string_view(text.data(), n), wire, len), dns::EncodeError::None);
  ASSERT_EQ(len, label.size() + 2);
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 64), label);
}

TEST(DNSName, IsSubDomain) {
  struct Case {
    std::string parent, child;
    bool want;
  };
  // Matching goes by whole labels: xqova. ends in the same letters but is another name. In
  // a\.qova. the dot is escaped, so the name is the single label "a.qova"; in a\\.qova. the
  // backslash is escaped and the dot separates.
  const std::vector<Case> cases = {
      {"qova.", "qova.", true},
      {"qova.", "a.qova.", true},
      {"qova.", "QOVA.", true},
      {"qova.", "a.b.QoVa.", true},
      {"qova.", "qova", true},
      {"qova.", ".", false},
      {"qova.", "", false},
      {"qova.", "xqova.", false},
      {"qova.", "qova.com.", false},
      {"qova.", "a\\.qova.", false},
      {"qova.", "a\\\\.qova.", true},
      {"qova.", "a..qova.", false},
      {"in-addr.arpa.", "1.2.0.192.IN-ADDR.ARPA.", true},
      {"in-addr.arpa.", "in-addr.arpa.", true},
      {"in-addr.arpa.", "arpa.", false},
      {"in-addr.arpa.", "1.ip6.arpa.", false},
      {".", "a.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent + " / " + c.child);
    EXPECT_EQ(dns::isSubDomain(c.parent, c.child), c.want);
  }
}

TEST(DNSName, EqualFoldIsASCIIOnly) {
  const Bytes a = {'A', 0xC4};
  const Bytes b = {'a', 0xE4};  // Latin-1 Ä/ä differ: only ASCII letters fold
  EXPECT_FALSE(dns::equalFoldASCII(a, b));
  EXPECT_TRUE(dns::equalFoldASCII(Bytes{'Q', 'o'}, Bytes{'q', 'O'}));
  // These two differ by 0x20, just as a capital and its small letter do, so folding by that bit
  // without a check for letters would make them equal.
  EXPECT_FALSE(dns::equalFoldASCII(Bytes{'['}, Bytes{'{'}));
}

}  // namespace
