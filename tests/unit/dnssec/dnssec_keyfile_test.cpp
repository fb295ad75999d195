/*
 * Loads DNSSEC key pairs from disk and compares the resulting key, or the exact error text, with
 * what each row expects. loadKeyFile takes the path of a .private file and reads the .key beside
 * it; loadKeySet takes a comma-separated list of such paths and settles which key signs the DNSKEY
 * set and which signs the zone's other data. Good keys come from the directory in OZN_DNSSEC_KEYS.
 * Broken or unusual pairs are made by editing the text of a good one and writing it to a TempDir,
 * which must live until the load is done.
 */
#include "cmd/ozn/dnssec/keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/dnssec_verify.h"

namespace {

namespace fs = std::filesystem;
using ozn::dnssec::loadKeyFile;
using ozn::dnssec::loadKeySet;

// File names carry the zone, the algorithm in three digits and the key tag in five, so +015+04908
// means algorithm 15 and tag 4908. This string has to be defined before the four below, which are
// built from it in order at start-up.
const std::string kKeys = OZN_DNSSEC_KEYS;
const std::string kKSK13 = kKeys + "/Kqova.+013+57320";
const std::string kZSK13 = kKeys + "/Kqova.+013+36607";
const std::string kKSK15 = kKeys + "/Kqova.+015+40194";
const std::string kZSK15 = kKeys + "/Kqova.+015+04908";

// A directory of its own under the system's temporary one, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string that belongs to this
    // call.
    std::string tmpl = (fs::temp_directory_path() / "ozn-dnssec-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    // With an error code the removal reports a failure there instead of throwing a filesystem
    // error out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned.
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// Returns the first run of non-space characters after the field name, or an empty string when
// there is none. The match refers to privateText, so the result is copied into a string before
// returning.
std::string privateKeyValue(const std::string& privateText) {
  std::smatch m;
  std::regex_search(privateText, m, std::regex("PrivateKey: (\\S+)"));
  return m[1];
}

TEST(DNSSECKeyFile, LoadsWhatDNSSECKeygenWrote) {
  struct Case {
    std::string base;
    uint8_t algorithm;
    uint16_t flags;
    uint16_t tag;
  } cases[] = {
      {kKSK13, 13, 257, 57320},
      {kZSK13, 13, 256, 36607},
      {kKSK15, 15, 257, 40194},
      {kZSK15, 15, 256, 4908},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto loaded = loadKeyFile(c.base + ".private");
    ASSERT_TRUE(loaded.key.has_value()) << zolt::ErrorText(loaded.err);
    const auto& k = *loaded.key;
    EXPECT_EQ(k.algorithm(), c.algorithm);
    EXPECT_EQ(k.flags, c.flags);
    // 257 is the zone key flag 256 plus the SEP bit 1; 256 alone marks a key without SEP.
    EXPECT_EQ(k.sep(), c.flags == 257);
    EXPECT_EQ(k.tag, c.tag);
    EXPECT_EQ(k.file, c.base + ".private");
    // The DNSKEY RDATA is what the .key file publishes.
    std::string keyText = ozntest::readText(c.base + ".key");
    // The rdata begins with the flags, high byte first, then the protocol, which is 3, and the
    // algorithm. 257 is stored as 1, 1.
    EXPECT_EQ(k.dnskeyRdata[0] << 8 | k.dnskeyRdata[1], c.flags);
    EXPECT_EQ(k.dnskeyRdata[2], 3);
    EXPECT_EQ(k.dnskeyRdata[3], c.algorithm);
    // After those 4 bytes comes the public key: 64 bytes for algorithm 13, the two 32-byte
    // coordinates of a P-256 point, and 32 for Ed25519.
    EXPECT_EQ(k.dnskeyRdata.size(), 4u + (c.algorithm == 13 ? 64u : 32u));
  }
}

// Keys made by the installed dnssec-keygen now, so a change in what it writes shows here.
TEST(DNSSECKeyFile, LoadsKeysFreshFromDNSSECKeygen) {
  if (::access("/usr/bin/dnssec-keygen", X_OK) != 0)
    GTEST_SKIP() << "dnssec-keygen (bind9-utils) is not installed";
  TempDir dir;
  struct Case {
    std::string args;
    uint8_t algorithm;
    uint16_t flags;
  } cases[] = {
      {"-a ECDSAP256SHA256 -f KSK", 13, 257},
      {"-a ECDSAP256SHA256", 13, 256},
      {"-a ED25519", 15, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string cmd =
        "dnssec-keygen -q -K " + dir.path() + " " + c.args + " qova. 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    // dnssec-keygen prints the base name of the pair it made, and that one line is all the test
    // needs from it.
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    // Checked before the line itself, so the pipe is closed and the process collected even when
    // nothing was printed.
    ASSERT_EQ(::pclose(p), 0);
    ASSERT_TRUE(got);
    std::string base(buf);
    // The line end has to go, because regex_match compares the whole string and the name becomes
    // part of a path.
    while (!base.empty() && (base.back() == '\n' || base.back() == '\r'))
      base.pop_back();
    std::smatch m;
    // Group 1 is the algorithm without its leading zero and group 2 the tag: +013+57320 gives 13
    // and 57320. The groups point into base, so base must not change while m is in use.
    ASSERT_TRUE(std::regex_match(base, m, std::regex("Kqova\\.\\+0(\\d\\d)\\+(\\d{5})")));
    const auto loaded = loadKeyFile(dir.path() + "/" + base + ".private");
    ASSERT_TRUE(loaded.key.has_value()) << zolt::ErrorText(loaded.err);
    EXPECT_EQ(loaded.key->algorithm(), c.algorithm);
    EXPECT_EQ(std::stoi(m[1]), c.algorithm);
    EXPECT_EQ(loaded.key->flags, c.flags);
    // stoi reads decimal even with zeros in front, so 04908 compares as 4908.
    EXPECT_EQ(loaded.key->tag, std::stoi(m[2])) << "the tag dnssec-keygen put in the name";
  }
}

// Each broken key file stops the load with the file's name and the reason, and no key text.
TEST(DNSSECKeyFile, ErrorsNameTheFileAndTheReason) {
  TempDir dir;
  const std::string priv13 = ozntest::readText(kKSK13 + ".private");
  const std::string pub13 = ozntest::readText(kKSK13 + ".key");
  const std::string pubZSK13 = ozntest::readText(kZSK13 + ".key");
  const std::string pub15 = ozntest::readText(kZSK15 + ".key");
  // Changes the first occurrence only. If the text isn't found, the pair stays good, the load
  // succeeds and the row fails, so an edit that missed its place is noticed.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Removes the line break before the line together with the line. The prefix goes into the
  // pattern as it stands, so it must not contain characters special to a regex.
  auto without = [](const std::string& text, const std::string& prefix) {
    return std::regex_replace(text, std::regex("(^|\\n)" + prefix + "[^\\n]*"), "");
  };
  const std::string secret = privateKeyValue(priv13);
  // An empty secret would be found at position 0 of any message, and the edits that replace it
  // would insert text at the front instead.
  ASSERT_FALSE(secret.empty());
  // A pair written under name; returns the .private path.
  auto pair = [&](const std::string& name, const std::string& privText,
                  const std::string& pubText) {
    dir.write(name + ".key", pubText);
    return dir.write(name + ".private", privText);
  };
  // The name ends in .private, so the path gets past the check on the ending and fails because it
  // isn't a regular file.
  fs::create_directory(dir.path() + "/Kdir.private");

  // The pair and write calls in the rows create their files while the table is built, before any
  // load. path is always what gets loaded, but file names the .key when the fault lies there.
  // Edits aim at one check each: 40 characters and four pads keep the length a multiple of four,
  // so only the padding is wrong. Flags 385 are 257 plus the revoke bit 128, and flags 1 lack the
  // zone bit 256.
  struct Case {
    std::string name;
    std::string path;
    std::string file;    // the file the message must name
    std::string reason;  // what must follow it
  } cases[] = {
      {"no such file", dir.path() + "/Kqova.+013+00001.private",
       dir.path() + "/Kqova.+013+00001.private", "unreadable: No such file or directory"},
      {"a directory", dir.path() + "/Kdir.private", dir.path() + "/Kdir.private",
       "unreadable: not a regular file"},
      {"not a .private file", kKSK13 + ".key", kKSK13 + ".key", "not a .private key file"},
      {"no .key beside it", dir.write("Klone.private", priv13), dir.path() + "/Klone.key",
       "unreadable: No such file or directory"},
      {"no format line", pair("Knoformat", without(priv13, "Private-key-format"), pub13),
       dir.path() + "/Knoformat.private", "malformed: no Private-key-format line"},
      {"another format", pair("Kv2", replaced(priv13, "v1.3", "v2.0"), pub13),
       dir.path() + "/Kv2.private", "malformed: Private-key-format is not v1.x"},
      {"no algorithm line", pair("Knoalg", without(priv13, "Algorithm"), pub13),
       dir.path() + "/Knoalg.private", "malformed: no Algorithm line"},
      {"algorithm not a number", pair("Kalgname", replaced(priv13, "13 (", "x ("), pub13),
       dir.path() + "/Kalgname.private", "malformed: Algorithm is not a number"},
      {"unsupported algorithm 8", kKeys + "/Kqova.+008+31786.private",
       kKeys + "/Kqova.+008+31786.private", "unsupported algorithm 8 (13 and 15 are)"},
      {"no private key line", pair("Knokey", without(priv13, "PrivateKey"), pub13),
       dir.path() + "/Knokey.private", "malformed: no PrivateKey line"},
      {"private key not base64", pair("Kbad64", replaced(priv13, secret, secret + "*"), pub13),
       dir.path() + "/Kbad64.private", "malformed: PrivateKey is not base64"},
      {"private key with bad padding",
       pair("Kshort", replaced(priv13, secret, secret.substr(0, 40) + "===="), pub13),
       dir.path() + "/Kshort.private", "malformed: PrivateKey is not base64"},
      {"private key of 30 bytes",
       pair("K30", replaced(priv13, secret, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd"), pub13),
       dir.path() + "/K30.private", "malformed: private key is 30 bytes, not 32"},
      {"another zone", kKeys + "/Kexample.+013+07310.private", kKeys + "/Kexample.+013+07310.key",
       "key for example., not for qova."},
      {"a subdomain of the zone", pair("Ksub", priv13, replaced(pub13, "qova. IN", "a.qova. IN")),
       dir.path() + "/Ksub.key", "key for a.qova., not for qova."},
      {"no DNSKEY record", pair("Knorecord", priv13, "; only a comment\n"),
       dir.path() + "/Knorecord.key", "malformed: no DNSKEY record"},
      {"record of another type", pair("Kds", priv13, replaced(pub13, "DNSKEY", "DS")),
       dir.path() + "/Kds.key", "malformed: no DNSKEY record"},
      {"DNSKEY cut short", pair("Kcut", priv13, "qova. IN DNSKEY 257 3\n"),
       dir.path() + "/Kcut.key", "malformed: DNSKEY record is incomplete"},
      {"flags not a number", pair("Kflags", priv13, replaced(pub13, "257 3 13", "KSK 3 13")),
       dir.path() + "/Kflags.key",
       "malformed: DNSKEY flags, protocol or algorithm is not a number"},
      {"public key not base64", pair("Kpub64", priv13, replaced(pub13, "257 3 13 ", "257 3 13 *")),
       dir.path() + "/Kpub64.key", "malformed: DNSKEY public key is not base64"},
      {"algorithms differ", pair("Kmixed", priv13, pub15), dir.path() + "/Kmixed.key",
       "algorithm 15 differs from the .private file's 13"},
      {"protocol not 3", pair("Kproto", priv13, replaced(pub13, "257 3 13", "257 4 13")),
       dir.path() + "/Kproto.key", "malformed: DNSKEY protocol is not 3"},
      {"not a zone key", pair("Knozone", priv13, replaced(pub13, "257 3 13", "1 3 13")),
       dir.path() + "/Knozone.key", "not a zone key (flags 1)"},
      {"revoked", pair("Krevoked", priv13, replaced(pub13, "257 3 13", "385 3 13")),
       dir.path() + "/Krevoked.key", "revoked key (flags 385)"},
      {"another key's public half", pair("Kother", priv13, pubZSK13), dir.path() + "/Kother.key",
       "public key does not belong to the .private file's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = loadKeyFile(c.path);
    ASSERT_FALSE(loaded.key.has_value());
    const std::string text = zolt::ErrorText(loaded.err);
    // The whole message is compared, so a change to its wording or to the file it names has to be
    // made here as well.
    EXPECT_EQ(text, "dnssec.keys: " + c.file + ": " + c.reason);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  }
}

TEST(DNSSECKeyFile, AcceptsWhatDNSSECKeygenMayAlsoWrite) {
  TempDir dir;
  const std::string priv = ozntest::readText(kKSK13 + ".private");
  const std::string pub = ozntest::readText(kKSK13 + ".key");
  // Starts at the record itself and leaves out whatever precedes it in the file.
  const std::string record = pub.substr(pub.find("qova. IN"));
  // 9 is the length of "257 3 13 ", so what remains is the base64 key with its line end.
  const std::string key = record.substr(record.find("257 3 13 ") + 9);
  // The rows write one and the same key in different ways. TTL, class, letter case and spacing are
  // not part of the DNSKEY rdata, so the tag must come out as 57320 each time.
  struct Case {
    std::string name;
    std::string pub;
  } cases[] = {
      {"a TTL before the class", "qova. 3600 IN DNSKEY 257 3 13 " + key},
      {"a TTL after the class", "qova. IN 3600 DNSKEY 257 3 13 " + key},
      {"no class", "qova. DNSKEY 257 3 13 " + key},
      {"owner and type in capitals", "QOVA. in dnskey 257 3 13 " + key},
      {"owner not fully qualified", "qova IN DNSKEY 257 3 13 " + key},
      {"key in pieces, CR LF ends",
       "; comment\r\n\r\nqova. IN DNSKEY 257 3 13 " + key.substr(0, 20) + " " + key.substr(20)},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names such as Kq0 say nothing of algorithm or tag, so the loader has to take both from the
    // contents.
    const std::string name = "Kq" + std::to_string(i++);
    dir.write(name + ".key", c.pub);
    const auto loaded = loadKeyFile(dir.write(name + ".private", priv));
    ASSERT_TRUE(loaded.key.has_value()) << zolt::ErrorText(loaded.err);
    EXPECT_EQ(loaded.key->tag, 57320);
  }
}

TEST(DNSSECKeyFile, KeySetsFromTheSetting) {
  // A single key does both jobs, with or without the SEP flag. With two keys the flag decides and
  // not the order: 57320 signs the DNSKEY set and 36607 the zone, whichever is listed first. The
  // tags default to 0 so that error rows can leave them out.
  struct Case {
    std::string name;
    std::string value;
    std::string error;  // "" when the set loads
    uint16_t dnskeySigner = 0;
    uint16_t zoneSigner = 0;
  } cases[] = {
      {"one combined key", kKSK13 + ".private", "", 57320, 57320},
      {"one key without SEP is combined too", kZSK15 + ".private", "", 4908, 4908},
      {"KSK then ZSK", kKSK13 + ".private," + kZSK13 + ".private", "", 57320, 36607},
      {"ZSK then KSK, spaces around", " " + kZSK13 + ".private , " + kKSK13 + ".private ", "",
       57320, 36607},
      {"Ed25519 pair", kZSK15 + ".private," + kKSK15 + ".private", "", 40194, 4908},
      {"empty", "", "dnssec.keys: DNSSEC_KEYS: no key file named"},
      {"only spaces", "  ", "dnssec.keys: DNSSEC_KEYS: no key file named"},
      {"empty entry", kKSK13 + ".private,", "dnssec.keys: DNSSEC_KEYS: empty entry in the list"},
      {"three keys", kKSK13 + ".private," + kZSK13 + ".private," + kZSK15 + ".private",
       "dnssec.keys: DNSSEC_KEYS: more than two keys (one combined key, or a SEP key and a zone "
       "key)"},
      {"the same key twice", kKSK13 + ".private," + kKSK13 + ".private",
       "dnssec.keys: DNSSEC_KEYS: the same key twice"},
      {"different algorithms", kKSK13 + ".private," + kZSK15 + ".private",
       "dnssec.keys: DNSSEC_KEYS: two keys of different algorithms (13 and 15): every RRset "
       "would need a signature by each"},
      {"a bad file among good ones", kKSK13 + ".private," + kKeys + "/Kqova.+008+31786.private",
       "dnssec.keys: " + kKeys +
           "/Kqova.+008+31786.private: unsupported algorithm 8 (13 and 15 "
           "are)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = loadKeySet(c.value);
    // A successful load gives an empty error text, so this comparison serves both kinds of row.
    EXPECT_EQ(zolt::ErrorText(set.err), c.error);
    ASSERT_EQ(set.keys.has_value(), c.error.empty());
    if (!set.keys) continue;
    EXPECT_EQ(set.keys->dnskeySigner.tag, c.dnskeySigner);
    EXPECT_EQ(set.keys->zoneSigner.tag, c.zoneSigner);
    EXPECT_EQ(set.keys->combined, c.dnskeySigner == c.zoneSigner);
    // A combined key fills both signer roles but is published once; a pair is published as two
    // keys.
    EXPECT_EQ(set.keys->published().size(), set.keys->combined ? 1u : 2u);
  }
}

TEST(DNSSECKeyFile, TwoKeysNeedExactlyOneSEPKey) {
  TempDir dir;
  // A second P-256 key of known bytes, its files written here with the flags of each row.
  std::string problem;
  // Bytes 1 to 32. The PrivateKey line in priv must encode the same bytes, or the loader would
  // find that the public key doesn't belong to it.
  std::vector<uint8_t> scalar(32);
  for (size_t i = 0; i < scalar.size(); ++i)
    scalar[i] = static_cast<uint8_t>(i + 1);
  const auto other = ozn::dnssec::SigningKey::fromPrivate(13, scalar, problem);
  ASSERT_TRUE(other.has_value()) << problem;
  const auto pub = other->publicKey();
  // EVP_ENCODE_LENGTH is an upper bound that leaves room for the terminating zero. EVP_EncodeBlock
  // returns the length without that zero, here 88 characters for 64 bytes, and the resize cuts the
  // string to it.
  std::string b64(EVP_ENCODE_LENGTH(pub.size()), '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 pub.data(), static_cast<int>(pub.size()))));
  const std::string priv =
      "Private-key-format: v1.3\nAlgorithm: 13 (ECDSAP256SHA256)\n"
      "PrivateKey: AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n";
  // Each row pairs a stored key with the new one under the same flags. Both keys use algorithm 13
  // and they differ, so the checks for repeated keys and mixed algorithms don't apply and only the
  // SEP rule can refuse the set.
  struct Case {
    std::string name;
    std::string first;
    uint16_t flags;
  } cases[] = {
      {"two zone-signing keys", kZSK13 + ".private", 256},
      {"two SEP keys", kKSK13 + ".private", 257},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "Kz" + std::to_string(c.flags);
    dir.write(base + ".key", "qova. IN DNSKEY " + std::to_string(c.flags) + " 3 13 " + b64);
    const std::string path = dir.write(base + ".private", priv);
    // The new pair has to load by itself first, so that the error below can only come from
    // combining the two keys.
    ASSERT_TRUE(loadKeyFile(path).key.has_value()) << zolt::ErrorText(loadKeyFile(path).err);
    const auto set = loadKeySet(c.first + "," + path);
    EXPECT_EQ(zolt::ErrorText(set.err),
              "dnssec.keys: DNSSEC_KEYS: of two keys, exactly one must have the SEP flag (flags "
              "257)");
  }
}

}  // namespace
