/*
 * Checks the helpers that work on domain names in wire form, where each label follows its length
 * byte and a zero byte ends the name. They measure a name, lower its letters, count its labels for
 * an RRSIG and tell whether it lies in the zone qova.
 */
#include "cmd/ozn/dnssec/wirename.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/dns_wire.h"

namespace {

using ozntest::Bytes;
using ozntest::wireName;

// Does not limit the label size, so that a size of 64 yields a length byte that is not allowed in
// a name.
Bytes labelsOf(size_t count, size_t size) {
  Bytes b;
  for (size_t i = 0; i < count; ++i) {
    b.push_back(static_cast<uint8_t>(size));
    b.insert(b.end(), size, 'a');
  }
  b.push_back(0);
  return b;
}

TEST(DNSSECWireName, LengthOfWellFormedNamesOnly) {
  const Bytes max255 = [] {
    Bytes b = labelsOf(3, 63);  // 192 bytes
    b.pop_back();
    b.push_back(61);  // 254 with the final zero
    b.insert(b.end(), 61, 'b');
    b.push_back(0);
    return b;
  }();
  Bytes over255 = max255;
  over255.insert(over255.begin() + 1, 'c');
  ++over255[0];
  // The name itself takes 8 bytes (1+1, 1+4 and the final zero), so the ninth byte added here must
  // not show in the result.
  Bytes trailing = wireName("a.qova.");
  trailing.push_back(7);
  struct Case {
    std::string name;
    Bytes in;
    size_t want;
  } cases[] = {
      {"root", {0}, 1},
      {"zone", wireName("qova."), 6},
      {"bytes after the name are not counted", trailing, 8},
      {"63-byte label", labelsOf(1, 63), 65},
      {"64-byte label", labelsOf(1, 64), 0},
      {"255 bytes in all", max255, 255},
      {"256 bytes in all", over255, 0},
      {"compression pointer", {3, 'w', 'w', 'w', 0xc0, 12}, 0},
      {"cut short", {4, 'q', 'o'}, 0},
      {"no final zero", {4, 'q', 'o', 'v', 'a'}, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero can stand for a malformed name because even the root, the shortest name, is one byte
    // long.
    EXPECT_EQ(ozn::dnssec::wireNameLength(c.in), c.want);
  }
}

TEST(DNSSECWireName, LowerCasesLabelsOnly) {
  // The symbols @ and [ sit directly before A and after Z in ASCII, so they catch a range that is
  // off by one. The byte 0xc4 catches lowering that goes beyond ASCII.
  struct Case {
    std::string name;
    Bytes in;
    Bytes want;
  } cases[] = {
      {"mixed case", wireName("WwW.QoVa."), wireName("www.qova.")},
      {"digits and symbols kept", wireName("A-1_Z@[.qova."), wireName("a-1_z@[.qova.")},
      {"bytes above ASCII kept",
       {2, 0xc4, 'X', 4, 'q', 'o', 'v', 'a', 0},
       {2, 0xc4, 'x', 4, 'q', 'o', 'v', 'a', 0}},
      {"root", {0}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lowering keeps the length, so an output of the input's size is enough.
    Bytes out(c.in.size());
    ozn::dnssec::lowerWireName(c.in, out.data());
    EXPECT_EQ(out, c.want);
    Bytes inPlace = c.in;
    // Input and output are the same memory here, so the function may not depend on bytes it has
    // already overwritten.
    ozn::dnssec::lowerWireName(inPlace, inPlace.data());
    EXPECT_EQ(inPlace, c.want);
  }
}

TEST(DNSSECWireName, LabelsAndZone) {
  struct Case {
    std::string name;
    Bytes in;
    uint8_t labels;
    bool inZone;
  } cases[] = {
      {"apex", wireName("qova."), 1, true},
      {"apex in capitals", wireName("QOVA."), 1, true},
      {"name", wireName("belvix.qova."), 2, true},
      {"deep name", wireName("a.b.c.qova."), 4, true},
      {"leading star not counted", wireName("*.x.qova."), 2, true},
      {"star inside counted", wireName("a.*.qova."), 3, true},
      {"star as part of a label counted", wireName("*a.qova."), 2, true},
      {"root", {0}, 0, false},
      {"reverse name", wireName("4.3.2.1.in-addr.arpa."), 6, false},
      {"suffix only, not a label", wireName("xqova."), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The final zero does not count, and a star counts unless it is the whole first label:
    // "*.x.qova." gives 2 but "*a.qova." also gives 2, from two ordinary labels.
    EXPECT_EQ(ozn::dnssec::rrsigLabels(c.in), c.labels);
    // Membership goes by whole labels in either letter case, so "xqova." is outside although its
    // text ends in the zone's name.
    EXPECT_EQ(ozn::dnssec::inZone(c.in), c.inZone);
  }
}

}  // namespace
