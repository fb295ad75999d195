/*
 * Tests signing from key files to finished RRSIGs, both directly and through the cache. Records
 * are handed over as an answer would hold them, in mixed case, unsorted and repeated, and the
 * signature is then verified over a canonical form written out by hand. Other tests check which
 * key signs what, which input is refused, and that a cached signature is reused only while the
 * data, TTL, owner and window stay the same, also with several threads. Last, a small zone is
 * built from these signatures and given to BIND's validator.
 */
#include "cmd/ozn/dnssec/signer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ozn/dnssec/nsec.h"
#include "tests/support/dnssec_verify.h"
#include "zolt/clock.h"

namespace {

using ozn::dnssec::CachedSigner;
using ozn::dnssec::KeySet;
using ozn::dnssec::RRset;
using ozn::dnssec::Signer;
using ozn::dnssec::SignError;
using ozn::dnssec::Window;
using ozntest::Bytes;
using ozntest::lowerWire;
using ozntest::wireName;

const std::string kKeys = OZN_DNSSEC_KEYS;
const std::array<uint8_t, 16> kSecret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// A fixed window gives fresh and cached signatures the same times, so expectSignedRRset can
// compare both with it.
const Window kWindow = ozn::dnssec::windowAt(1767225600);

KeySet keys(const std::string& value) {
  auto set = ozn::dnssec::loadKeySet(value);
  EXPECT_TRUE(set.keys.has_value()) << zolt::ErrorText(set.err);
  return *set.keys;
}

struct KeyCase {
  std::string name;
  // One .private path for a combined key, or two joined by a comma for separate KSK and ZSK.
  std::string setting;
};

// Tests pick entries 0 and 1 by index, so the order matters: 0 must be a combined key, and 1 must
// be P-256, because the cache test relies on signatures that differ on every signing.
const KeyCase kKeyCases[] = {
    {"P-256 combined", kKeys + "/Kqova.+013+57320.private"},
    {"P-256 KSK and ZSK",
     kKeys + "/Kqova.+013+57320.private," + kKeys + "/Kqova.+013+36607.private"},
    {"Ed25519 combined", kKeys + "/Kqova.+015+04908.private"},
    {"Ed25519 KSK and ZSK",
     kKeys + "/Kqova.+015+40194.private," + kKeys + "/Kqova.+015+04908.private"},
};

// Each string gets a one-byte length in front, so "a\001z" becomes 03 61 01 7a. A string must
// therefore stay within 255 bytes.
Bytes txt(std::initializer_list<std::string> strings) {
  Bytes out;
  for (const auto& s : strings) {
    out.push_back(static_cast<uint8_t>(s.size()));
    for (const char ch : s)
      out.push_back(static_cast<uint8_t>(ch));
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Big-endian, as on the wire: 1800 becomes 00 00 07 08.
Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// One RRset as the answering path gives it, and the canonical form written out by hand.
struct RRsetCase {
  std::string name;
  std::string owner;  // as the question spelt it
  uint16_t type;
  uint32_t ttl;
  std::vector<Bytes> rdatas;
  std::vector<Bytes> canonical;  // lower-cased names, sorted, no repeats
  // The RRSIG label count leaves out the root and a leading "*", so "*.x.qova." counts 2 and
  // "a.b.c.qova." counts 4.
  uint8_t labels;
};

// The signer is needed because the DNSKEY case depends on the loaded keys, with one record for a
// combined key and two for a pair.
std::vector<RRsetCase> rrsetCases(const Signer& signer) {
  // Serial, refresh, retry, expire and minimum follow the two SOA names. Only the names are
  // lower-cased in the canonical form.
  const Bytes soaNumbers = cat({u32(1767225600), u32(1800), u32(900), u32(604800), u32(300)});
  std::vector<Bytes> dnskeys;
  for (const auto& r : signer.dnskeyRdatas())
    dnskeys.emplace_back(r.begin(), r.end());
  // Canonical order compares RDATA as unsigned bytes from the left, which is also how vectors of
  // uint8_t compare.
  std::vector<Bytes> dnskeysSorted = dnskeys;
  std::sort(dnskeysSorted.begin(), dnskeysSorted.end());
  // The builder already lower-cases the next name, so the NSEC cases use the same bytes as input
  // and as canonical form.
  const Bytes nx = *ozn::dnssec::compactNXNAMERdata(wireName("NoSuch.QOVA."));
  const std::vector<uint16_t> types{1, 16};
  const Bytes nodata = *ozn::dnssec::compactNODATARdata(wireName("Belvix.qova."), types);
  // This is ::ffff:192.0.2.7. Its leading zero bytes sort it before the 0x20 entry, so the case
  // also tests reordering.
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  return {
      {"A, two records",
       "belvix.qova.",
       1,
       300,
       {{192, 0, 2, 2}, {192, 0, 2, 1}},
       {{192, 0, 2, 1}, {192, 0, 2, 2}},
       2},
      {"A, mixed-case question", "BeLvIx.QoVa.", 1, 300, {{192, 0, 2, 1}}, {{192, 0, 2, 1}}, 2},
      {"AAAA with an IPv4-mapped entry",
       "belvix.qova.",
       28,
       300,
       {Bytes(16, 0x20), mapped},
       {mapped, Bytes(16, 0x20)},
       2},
      {"TXT with escapes and repeats",
       "Txt.qova.",
       16,
       60,
       {txt({"b\"q\\"}), txt({"a\001z"}), txt({"b\"q\\"}), txt({"a"})},
       {txt({"a"}), txt({"a\001z"}), txt({"b\"q\\"})},
       2},
      {"NS at a name",
       "Deleg.Qova.",
       2,
       3600,
       {wireName("NS2.Example."), wireName("ns1.deleg.QOVA.")},
       {lowerWire("ns1.deleg.qova."), lowerWire("ns2.example.")},
       2},
      {"apex SOA",
       "QOVA.",
       6,
       300,
       {cat({wireName("NS1.qova."), wireName("HostMaster.qova."), soaNumbers})},
       {cat({lowerWire("ns1.qova."), lowerWire("hostmaster.qova."), soaNumbers})},
       1},
      {"DNSKEY", "qova.", 48, 3600, dnskeys, dnskeysSorted, 1},
      {"NSEC of a nonexistent name", "NoSuch.QOVA.", 47, 300, {nx}, {nx}, 2},
      {"NSEC of a name without the type", "Belvix.qova.", 47, 300, {nodata}, {nodata}, 2},
      {"wildcard-looking owner", "*.x.qova.", 1, 60, {{192, 0, 2, 9}}, {{192, 0, 2, 9}}, 2},
      {"deep name", "a.b.c.qova.", 1, 60, {{192, 0, 2, 9}}, {{192, 0, 2, 9}}, 4},
  };
}

// Checks the RRSIG's fields first and then the signature itself, over the canonical records and
// not the ones passed to the signer. A signer that skipped sorting, lower-casing or removing
// repeats would fail here.
void expectSignedRRset(const Signer& signer, const RRsetCase& c, const ozn::dnssec::SignResult& r) {
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  // DNSKEY sets and other types may have different keys, so the expected tag and algorithm follow
  // from the type.
  const auto& key = signer.keyFor(c.type);
  const auto v = ozntest::readRRSIG(r.rrsig);
  EXPECT_EQ(v.typeCovered, c.type);
  EXPECT_EQ(v.algorithm, key.algorithm());
  EXPECT_EQ(v.labels, c.labels);
  EXPECT_EQ(v.originalTTL, c.ttl);
  EXPECT_EQ(v.expiration, kWindow.expiration);
  EXPECT_EQ(v.inception, kWindow.inception);
  EXPECT_EQ(v.keyTag, key.tag);
  EXPECT_EQ(v.signer, wireName("qova."));
  // Both algorithms in use give 64 bytes: P-256 as two 32-byte numbers, Ed25519 as one 64-byte
  // value.
  EXPECT_EQ(v.signature.size(), 64u);
  EXPECT_TRUE(
      ozntest::verifyRRSIG(key.dnskeyRdata, r.rrsig, lowerWire(c.owner), c.type, c.canonical));
  // The same signature does not cover anything else.
  std::vector<Bytes> more = c.canonical;
  // A first byte of 0xff sorts after each record in the cases, so the list stays in canonical
  // order and verification fails for its content alone.
  more.push_back(Bytes{0xff});
  EXPECT_FALSE(ozntest::verifyRRSIG(key.dnskeyRdata, r.rrsig, lowerWire(c.owner), c.type, more));
}

TEST(DNSSECSigner, EveryRRsetVerifiesOverItsCanonicalForm) {
  for (const auto& k : kKeyCases) {
    SCOPED_TRACE(k.name);
    const Signer signer(keys(k.setting));
    const CachedSigner cached(signer, 1 << 20, kSecret);
    for (const auto& c : rrsetCases(signer)) {
      SCOPED_TRACE(c.name);
      const Bytes owner = wireName(c.owner);
      // The spans point into c.rdatas and own nothing, so the case must outlive the calls that use
      // them.
      const std::vector<std::span<const uint8_t>> views(c.rdatas.begin(), c.rdatas.end());
      const RRset rrset{owner, c.type, c.ttl, views};
      expectSignedRRset(signer, c, signer.sign(rrset, kWindow));
      expectSignedRRset(signer, c, cached.sign(rrset, kWindow));
      expectSignedRRset(signer, c, cached.sign(rrset, kWindow));  // from the cache
    }
  }
}

TEST(DNSSECSigner, DNSKEYSetIsSignedByTheSEPKey) {
  for (const auto& k : kKeyCases) {
    SCOPED_TRACE(k.name);
    const CachedSigner cached(Signer(keys(k.setting)), 1 << 20, kSecret);
    const auto& ks = cached.signer().keys();
    const auto answer = cached.dnskey(3600, kWindow);
    ASSERT_TRUE(answer.rrsig.ok());
    // A combined key publishes one DNSKEY, a pair publishes two, and the key that signs the set
    // comes first.
    ASSERT_EQ(answer.rdatas.size(), ks.combined ? 1u : 2u);
    EXPECT_TRUE(std::equal(answer.rdatas[0].begin(), answer.rdatas[0].end(),
                           ks.dnskeySigner.dnskeyRdata.begin(), ks.dnskeySigner.dnskeyRdata.end()));
    std::vector<Bytes> sorted;
    for (const auto& r : answer.rdatas)
      sorted.emplace_back(r.begin(), r.end());
    // The answer puts the signing key first, which need not be canonical order, so the records are
    // sorted before verifying.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ozntest::readRRSIG(answer.rrsig.rrsig).keyTag, ks.dnskeySigner.tag);
    EXPECT_TRUE(ozntest::verifyRRSIG(ks.dnskeySigner.dnskeyRdata, answer.rrsig.rrsig,
                                     lowerWire("qova."), 48, sorted));
    if (!ks.combined) {
      // Every other RRset is the zone key's.
      EXPECT_EQ(cached.signer().keyFor(1).tag, ks.zoneSigner.tag);
      // The tag alone would not prove which key signed. The zone key failing to verify shows that
      // the signature is not its own.
      EXPECT_FALSE(ozntest::verifyRRSIG(ks.zoneSigner.dnskeyRdata, answer.rrsig.rrsig,
                                        lowerWire("qova."), 48, sorted));
    }
  }
}

TEST(DNSSECSigner, RefusesWhatItMustNotSign) {
  const Signer signer(keys(kKeyCases[0].setting));
  const CachedSigner cached(signer, 1 << 20, kSecret);
  const Bytes a{192, 0, 2, 1};
  // The last two bytes are a pointer to offset 12 of some message. A signature covers names
  // written out in full, and RDATA alone gives no way to resolve the pointer.
  const Bytes compressed{3, 'n', 's', '1', 0xc0, 12};
  struct Case {
    std::string name;
    Bytes owner;
    uint16_t type;
    std::vector<Bytes> rdatas;
    SignError error;
  } cases[] = {
      {"reverse name",
       wireName("1.2.0.192.in-addr.arpa."),
       12,
       {wireName("x.qova.")},
       SignError::OutOfZone},
      {"outside the zone", wireName("example."), 1, {a}, SignError::OutOfZone},
      {"malformed owner", {5, 'a'}, 1, {a}, SignError::BadOwner},
      {"no records", wireName("a.qova."), 1, {}, SignError::Empty},
      {"compressed name in NS", wireName("a.qova."), 2, {compressed}, SignError::BadRdata},
  };
  // The direct and the cached signer must refuse with the same error, so that putting the cache in
  // front doesn't change what a caller sees.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::span<const uint8_t>> views(c.rdatas.begin(), c.rdatas.end());
    const RRset rrset{c.owner, c.type, 60, views};
    EXPECT_EQ(signer.sign(rrset, kWindow).error, c.error);
    EXPECT_EQ(cached.sign(rrset, kWindow).error, c.error);
  }
  // The one cache saw every refused case, so a count of zero covers them all.
  EXPECT_EQ(cached.cache().size(), 0u) << "failures are not cached";
}

TEST(DNSSECSigner, CacheAnswersRepeatsAndNeverAnOldSignature) {
  // P-256 signatures differ on every signing, so equal bytes show a cache hit.
  const CachedSigner cached(Signer(keys(kKeyCases[1].setting)), 1 << 20, kSecret);
  const auto& zsk = cached.signer().keys().zoneSigner;
  const Bytes owner = wireName("belvix.qova.");
  const Bytes ownerUpper = wireName("BELVIX.QOVA.");
  const Bytes a{192, 0, 2, 1};
  const std::vector<std::span<const uint8_t>> one{a};
  const auto first = cached.sign({owner, 1, 300, one}, kWindow);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(cached.sign({owner, 1, 300, one}, kWindow).rrsig, first.rrsig);
  // The owner is signed in lower case, so spellings that differ only in case can share one entry.
  EXPECT_EQ(cached.sign({ownerUpper, 1, 300, one}, kWindow).rrsig, first.rrsig)
      << "the question's letter case does not matter";
  // This goes past the cache to the signer itself, which shows that the equal bytes above came
  // from a stored signature and not from repeatable signing.
  EXPECT_NE(cached.signer().sign({owner, 1, 300, one}, kWindow).rrsig, first.rrsig)
      << "signing afresh gives other bytes";

  // Whatever changes what a signature covers gives a new signature that verifies over it.
  const Window next = ozn::dnssec::windowAt(1767225600 + 86400);
  // Each case differs from the first request in exactly one input, so a failure names the input
  // that the cache lookup ignored.
  struct Case {
    std::string name;
    Bytes owner;
    uint32_t ttl;
    Bytes rdata;
    Window window;
  } cases[] = {
      {"new address", owner, 300, {192, 0, 2, 2}, kWindow},
      {"new TTL", owner, 301, a, kWindow},
      {"new owner", wireName("other.qova."), 300, a, kWindow},
      {"next window", owner, 300, a, next},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::span<const uint8_t>> views{c.rdata};
    const auto r = cached.sign({c.owner, 1, c.ttl, views}, c.window);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r.rrsig, first.rrsig);
    const auto v = ozntest::readRRSIG(r.rrsig);
    EXPECT_EQ(v.inception, c.window.inception);
    EXPECT_EQ(v.originalTTL, c.ttl);
    // The owners here are already lower case, so they serve as canonical names without conversion.
    EXPECT_TRUE(ozntest::verifyRRSIG(zsk.dnskeyRdata, r.rrsig, c.owner, 1, {c.rdata}));
  }
}

TEST(DNSSECSigner, ARecordReplacedManyTimesNeverGetsAnOldSignature) {
  const CachedSigner cached(Signer(keys(kKeyCases[0].setting)), 1 << 20, kSecret);
  const auto& key = cached.signer().keys().zoneSigner;
  const Bytes owner = wireName("belvix.qova.");
  // Each pass replaces the record and then asks twice, as answers between passes would.
  for (int pass = 0; pass < 60; ++pass) {
    const Bytes rdata{10, 0, static_cast<uint8_t>(pass / 3), static_cast<uint8_t>(pass % 3)};
    const std::vector<std::span<const uint8_t>> views{rdata};
    // The second ask repeats the first exactly, so a stored signature is verified as well as a
    // fresh one.
    for (int ask = 0; ask < 2; ++ask) {
      const auto r = cached.sign({owner, 1, 300, views}, kWindow);
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(ozntest::verifyRRSIG(key.dnskeyRdata, r.rrsig, owner, 1, {rdata}))
          << "pass " << pass << " ask " << ask;
    }
  }
}

TEST(DNSSECSigner, ManyWorkersShareOneCachedSigner) {
  const CachedSigner cached(Signer(keys(kKeyCases[0].setting)), 64 * 1024, kSecret);
  const auto& key = cached.signer().keys().zoneSigner;
  constexpr int kNames = 40;
  // Workers only count failures, and the main thread checks the total once they have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // 7 and 40 share no factor, so 60 steps take each worker through all 40 names. The offset
        // t makes the workers reach the same names at different moments.
        const int n = (i * 7 + t) % kNames;
        const Bytes owner = wireName("n" + std::to_string(n) + ".qova.");
        const Bytes rdata{10, 1, 0, static_cast<uint8_t>(n)};
        const std::vector<std::span<const uint8_t>> views{rdata};
        const auto r = cached.sign({owner, 1, 300, views}, kWindow);
        if (!r.ok() || !ozntest::verifyRRSIG(key.dnskeyRdata, r.rrsig, owner, 1, {rdata})) ++bad;
      }
    });
  }
  for (auto& w : workers)
    w.join();
  EXPECT_EQ(bad.load(), 0);
  // The record depends on n alone, so the 240 requests hold only 40 different ones, and two
  // workers signing the same one must not leave two entries.
  EXPECT_LE(cached.cache().size(), static_cast<size_t>(kNames));
}

// A record in RFC 3597's generic form, so BIND reads exactly the bytes made here.
std::string generic(const std::string& owner, uint32_t ttl, uint16_t type,
                    std::span<const uint8_t> rdata) {
  // For example, "belvix.qova. 300 IN TYPE1 \# 4 c0000201" for 192.0.2.1. The number after \# is
  // the count of bytes, not of hex digits.
  std::string line = owner + " " + std::to_string(ttl) + " IN TYPE" + std::to_string(type) +
                     " \\# " + std::to_string(rdata.size()) + " ";
  // Two hex digits and the terminating null.
  char hex[3];
  for (const uint8_t b : rdata) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    line += hex;
  }
  return line + "\n";
}

// BIND's own validator over a zone whose every RRSIG and NSEC comes from here: a second, outside
// reading of the canonical form, the RRSIG fields and the type bitmaps.
TEST(DNSSECSigner, BINDVerifiesAZoneSignedHere) {
  if (::access("/usr/bin/dnssec-verify", X_OK) != 0)
    GTEST_SKIP() << "dnssec-verify (bind9-utils) is not installed";
  // The validator compares signature times with the present, so this test takes the real clock in
  // place of kWindow.
  const Window now = ozn::dnssec::windowAt(zolt::UnixSeconds());
  const Bytes soa = cat({wireName("ns1.qova."), wireName("hostmaster.qova."), u32(1), u32(1800),
                         u32(900), u32(604800), u32(300)});
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  struct Node {
    std::string owner;  // as a question might spell it
    std::vector<std::pair<uint16_t, std::vector<Bytes>>> rrsets;
    // The next owner in canonical order. The nodes are listed in that order, and the last one
    // points back to the apex to close the chain.
    std::string next;
  };
  const std::vector<Node> nodes = {
      {"qova.", {{6, {soa}}}, "belvix.qova."},
      {"BeLvIx.qova.",
       {{1, {{192, 0, 2, 2}, {192, 0, 2, 1}}}, {28, {mapped, Bytes(16, 0x20)}}},
       "txt.qova."},
      {"Txt.QOVA.", {{16, {txt({"b\"q\\"}), txt({"a\001z"}), txt({"a"})}}}, "qova."},
  };
  for (const auto& k : kKeyCases) {
    SCOPED_TRACE(k.name);
    const CachedSigner cached(Signer(keys(k.setting)), 1 << 20, kSecret);
    std::string zone;
    // Appends the records of one RRset and then the RRSIG over them. The records are written as
    // given, unsorted and in mixed case, so the validator has to work out the canonical form for
    // itself.
    auto add = [&](const std::string& owner, uint32_t ttl, uint16_t type,
                   const std::vector<std::span<const uint8_t>>& rdatas, bool dnskey = false) {
      for (const auto& rd : rdatas)
        zone += generic(owner, ttl, type, rd);
      const Bytes ownerWire = wireName(owner);
      const auto r =
          dnskey ? cached.dnskey(ttl, now).rrsig : cached.sign({ownerWire, type, ttl, rdatas}, now);
      ASSERT_TRUE(r.ok()) << owner << " " << type;
      zone += generic(owner, ttl, 46, r.rrsig);
    };
    add("qova.", 3600, 48,
        {cached.signer().dnskeyRdatas().begin(), cached.signer().dnskeyRdatas().end()}, true);
    for (const auto& n : nodes) {
      std::vector<uint16_t> types;
      for (const auto& [type, rdatas] : n.rrsets) {
        types.push_back(type);
        add(n.owner, 300, type, {rdatas.begin(), rdatas.end()});
      }
      // The apex DNSKEY set was added before this loop and isn't among the node's rrsets, yet the
      // bitmap must list it.
      if (n.owner == "qova.") types.push_back(48);
      types.push_back(46);
      types.push_back(47);
      const Bytes nsec = ozn::dnssec::nsecRdata(wireName(n.next), types);
      // The NSEC comes last because its bitmap has to name every type at the owner, including
      // itself and the RRSIGs.
      add(n.owner, 300, 47, {std::span<const uint8_t>(nsec)});
    }
    // The zone as signed verifies; with one address changed after signing, it does not.
    std::string tampered = zone;
    // c0000201 is 192.0.2.1. The replacement has the same 13 characters except for the last digit
    // and leaves the RRSIG untouched, so only the signed data differs.
    const size_t at = tampered.find("\\# 4 c0000201");
    ASSERT_NE(at, std::string::npos);
    tampered.replace(at, 13, "\\# 4 c0000203");
    // A combined key is the only key of either role; -z says so (and -x that the DNSKEY RRset
    // carries the KSK's signature only, as with two keys here).
    const bool combined = cached.signer().keys().combined;
    // The process id keeps test processes running at the same time from writing to one file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("ozn-dnssec-zone-" + std::to_string(::getpid())))
            .string();
    auto verify = [&](const std::string& text, std::string& out) {
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the validator opens the file.
      std::ofstream(path) << text;
      const std::string cmd = std::string("dnssec-verify -q -x ") + (combined ? "-z " : "") +
                              "-o qova. " + path + " 2>&1";
      FILE* p = ::popen(cmd.c_str(), "r");
      if (!p) return -1;
      char buf[256];
      // Reading to the end lets the validator finish writing before pclose collects its exit
      // status, and keeps its messages for the failure text.
      while (std::fgets(buf, sizeof buf, p))
        out += buf;
      return ::pclose(p);
    };
    std::string out;
    EXPECT_EQ(verify(zone, out), 0) << out << "\n" << zone;
    std::string rejected;
    EXPECT_NE(verify(tampered, rejected), 0) << "the validator ran";
    std::filesystem::remove(path);
  }
}

}  // namespace
