/*
 * Turns a comma-separated list of private key paths into the one or two keys that sign the zone.
 * loadKeySet hands each path to loadKeyFile, which builds the signing key from the private text,
 * then reads the .key file beside it and accepts the pair only when both describe the same usable
 * key; makeZoneKey then derives the DNSKEY RDATA and tag. The text parsers return a reason, empty
 * on success, and the loader joins it to the path of the file at fault. The first failure ends the
 * load, so a caller gets a full set or one error.
 */
#include "cmd/ozn/dnssec/keyfile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "cmd/ozn/dnssec/base64.h"
#include "cmd/ozn/dnssec/keytag.h"
#include "zolt/string.h"

namespace ozn::dnssec {

namespace {

constexpr std::string_view kPrivateSuffix = ".private";
constexpr std::string_view kPublicSuffix = ".key";
// Key files are a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFile = 64 * 1024;

// Bytes that held key text, wiped when they go (the allocator would otherwise keep them).
template <class Buffer>
struct Wiped {
  Buffer b;
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    // A plain memset just before the memory is freed may be optimized away; OPENSSL_cleanse is
    // not. Only size() bytes are wiped, not spare capacity.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

struct FileCloser {
  int fd;
  ~FileCloser() {
    // The destructor also runs when open failed and fd is -1.
    if (fd >= 0) ::close(fd);
  }
};

zolt::ErrorPtr fileError(const std::string& path, std::string reason, zolt::ErrorPtr cause = {}) {
  return zolt::E("dnssec.keys", path + ": " + reason, std::move(cause));
}

// The failed call's errno, read before anything else can change it.
zolt::ErrorPtr unreadable(const std::string& path) {
  const std::error_code ec(errno, std::system_category());
  return fileError(path, "unreadable", zolt::SystemError(ec));
}

// Reads the whole file into out with one allocation, so no partial copy is left behind.
zolt::ErrorPtr readFile(const std::string& path, std::string& out) {
  const FileCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  // The error is built before f is destroyed, so the close cannot disturb the errno it reports.
  if (f.fd < 0) return unreadable(path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return unreadable(path);
  // A directory also opens read-only, and the size of anything but a regular file does not say how
  // much there is to read.
  if (!S_ISREG(st.st_mode)) return fileError(path, "unreadable: not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxKeyFile))
    return fileError(path, "malformed: too large for a key file");
  // The limit was checked first, so this allocates at most 64 KiB. An empty file gives an empty
  // string and no error here; the parsers then report the missing content.
  out.assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(path);
    // The file shrank after fstat. The resize below drops the zero bytes that were never filled.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return nullptr;
}

// Calls f on each line of text, views into it: no copy of a line that may hold key text.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // On a last line without a newline nl is npos, so substr takes the rest. "a\nb" gives "a" and
    // "b"; "a\n" gives just "a".
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  // The carriage return is dropped at the end only, which lets files with CRLF line ends parse.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole of s must be a decimal number that fits Int: "13x" fails because end stops at the x,
// and 65536 fails for a uint16_t.
template <class Int>
bool parseNumber(std::string_view s, Int& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool equalFold(std::string_view a, std::string_view b) {
  // The size test must come first, since this form of std::equal reads as many characters of b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

// A name from a key file fit to quote in a message: printable and short, else nothing.
std::string quotable(std::string_view name) {
  if (name.empty() || name.size() > 255) return {};
  // A byte above 0x7f is refused whether char is signed (negative, so below 0x21) or unsigned
  // (above 0x7e).
  for (const char c : name)
    if (c < 0x21 || c > 0x7e) return {};
  return std::string(name);
}

// The fields of a .private file this loader uses. privateKey points into the file text.
struct PrivateFields {
  bool formatSeen = false;
  std::optional<uint8_t> algorithm;
  std::optional<std::string_view> privateKey;
};

// Why a .private text is not one of ours, or "" when fields were filled in.
std::string parsePrivate(std::string_view text, PrivateFields& f) {
  std::string why;
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    const size_t colon = line.find(':');
    // The callback cannot stop forEachLine, so once a reason is set the remaining lines are
    // skipped here and the first problem is the one reported. Lines without a colon and unknown
    // field names are ignored; of a repeated field the last one counts.
    if (!why.empty() || colon == std::string_view::npos) return;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "Private-key-format") {
      if (!value.starts_with("v1.")) why = "malformed: Private-key-format is not v1.x";
      f.formatSeen = true;
    } else if (name == "Algorithm") {
      // "13 (ECDSAP256SHA256)": the number before the mnemonic.
      unsigned alg = 0;
      // The range is checked before the narrowing below, which would otherwise turn 269 into 13, a
      // supported algorithm.
      if (!parseNumber(value.substr(0, value.find(' ')), alg) || alg > 255)
        why = "malformed: Algorithm is not a number";
      f.algorithm = static_cast<uint8_t>(alg);
    } else if (name == "PrivateKey") {
      f.privateKey = value;
    }
  });
  if (!why.empty()) return why;
  // Missing fields are looked for after the whole text is read, so the lines may come in any
  // order.
  if (!f.formatSeen) return "malformed: no Private-key-format line";
  if (!f.algorithm) return "malformed: no Algorithm line";
  // Tested before the PrivateKey line, so a file of another algorithm that stores its key under
  // other field names is reported as unsupported, not as malformed.
  if (*f.algorithm != kAlgECDSAP256SHA256 && *f.algorithm != kAlgED25519)
    return "unsupported algorithm " + std::to_string(*f.algorithm) + " (13 and 15 are)";
  if (!f.privateKey) return "malformed: no PrivateKey line";
  return {};
}

struct PublicFields {
  std::string owner;
  uint16_t flags = 0;
  uint8_t protocol = 0;
  uint8_t algorithm = 0;
  std::vector<uint8_t> publicKey;
};

// Why the record line is not a DNSKEY record we can use, or "" when fields were filled in. The
// record is "owner [ttl] [class] DNSKEY flags protocol algorithm base64...", the key possibly in
// pieces.
std::string parseDNSKEYLine(std::string_view line, PublicFields& f) {
  std::vector<std::string_view> tok;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t')
      ++i;
    if (i > start) tok.push_back(line.substr(start, i - start));
  }
  // Token 0 is the owner. For "qova. 3600 IN DNSKEY 257 3 13 <key>" the loop moves i from 1 to 3;
  // with neither TTL nor class it stays at 1.
  size_t i = 1;
  uint32_t ttl = 0;
  // TTL and class may come in either order.
  for (int k = 0; k < 2 && i < tok.size(); ++k)
    if (parseNumber(tok[i], ttl) || equalFold(tok[i], "IN")) ++i;
  if (i >= tok.size() || !equalFold(tok[i], "DNSKEY")) return "malformed: no DNSKEY record";
  // From i on there must be the type, three numbers and at least one piece of the key: with i = 3,
  // eight tokens.
  if (tok.size() < i + 5) return "malformed: DNSKEY record is incomplete";
  unsigned protocol = 0;
  unsigned algorithm = 0;
  if (!parseNumber(tok[i + 1], f.flags) || !parseNumber(tok[i + 2], protocol) || protocol > 255 ||
      !parseNumber(tok[i + 3], algorithm) || algorithm > 255)
    return "malformed: DNSKEY flags, protocol or algorithm is not a number";
  f.owner = std::string(tok[0]);
  f.protocol = static_cast<uint8_t>(protocol);
  f.algorithm = static_cast<uint8_t>(algorithm);
  std::string key;
  for (size_t k = i + 4; k < tok.size(); ++k)
    key += tok[k];
  if (!decodeBase64(key, f.publicKey) || f.publicKey.empty())
    return "malformed: DNSKEY public key is not base64";
  return {};
}

// Why a .key text holds no DNSKEY record we can use (its first record line), or "".
std::string parsePublic(std::string_view text, PublicFields& f) {
  // Once set, even to "", the first record line has been handled; later records are then ignored
  // and cannot overwrite f.
  std::optional<std::string> why;
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view line = trim(raw);
    if (why || line.empty() || line.front() == ';') return;
    why = parseDNSKEYLine(line, f);
  });
  return why ? *why : "malformed: no DNSKEY record";
}

}  // namespace

ZoneKey makeZoneKey(SigningKey key, uint16_t flags, std::string file) {
  // The flags go in high byte first: 257 with algorithm 13 starts the RDATA 01 01 03 0d.
  std::vector<uint8_t> rdata{static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
                             kDNSKEYProtocol, key.algorithm()};
  const auto pub = key.publicKey();
  rdata.insert(rdata.end(), pub.begin(), pub.end());
  const uint16_t tag = keyTag(rdata);
  // key and rdata are moved from here, so the public key and the tag have to be taken from them
  // above.
  return ZoneKey{std::move(key), flags, tag, std::move(rdata), std::move(file)};
}

KeyFileLoad loadKeyFile(const std::string& privatePath) {
  // A bare ".private" is refused too. Past this check the suffix can be cut off below without the
  // length underflowing.
  if (privatePath.size() <= kPrivateSuffix.size() ||
      !std::string_view(privatePath).ends_with(kPrivateSuffix))
    return {std::nullopt, fileError(privatePath, "not a .private key file")};

  // Declared before pf because pf.privateKey is a view into this text, and wiped on each return
  // from here on.
  Wiped<std::string> privateText;
  if (auto err = readFile(privatePath, privateText.b)) return {std::nullopt, err};
  PrivateFields pf;
  if (auto why = parsePrivate(privateText.b, pf); !why.empty())
    return {std::nullopt, fileError(privatePath, why)};
  Wiped<std::vector<uint8_t>> privateKey;
  if (!decodeBase64(*pf.privateKey, privateKey.b))
    return {std::nullopt, fileError(privatePath, "malformed: PrivateKey is not base64")};
  std::string problem;
  // parsePrivate succeeded, so both optionals hold a value and the algorithm is 13 or 15.
  auto key = SigningKey::fromPrivate(*pf.algorithm, privateKey.b, problem);
  if (!key) return {std::nullopt, fileError(privatePath, "malformed: " + problem)};

  // For example "keys/a.private" becomes "keys/a.key".
  const std::string publicPath = privatePath.substr(0, privatePath.size() - kPrivateSuffix.size()) +
                                 std::string(kPublicSuffix);
  std::string publicText;
  if (auto err = readFile(publicPath, publicText)) return {std::nullopt, err};
  PublicFields f;
  if (auto why = parsePublic(publicText, f); !why.empty())
    return {std::nullopt, fileError(publicPath, why)};
  std::string owner = f.owner;
  // An owner written without the final dot is taken as absolute, so "qova" and "QOVA." both match.
  if (owner.empty() || owner.back() != '.') owner += '.';
  if (!equalFold(owner, "qova.")) {
    const std::string shown = quotable(f.owner);
    return {std::nullopt,
            fileError(publicPath, shown.empty() ? "key for another zone than qova."
                                                : "key for " + shown + ", not for qova.")};
  }
  if (f.algorithm != key->algorithm())
    return {std::nullopt, fileError(publicPath, "algorithm " + std::to_string(f.algorithm) +
                                                    " differs from the .private file's " +
                                                    std::to_string(key->algorithm()))};
  if (f.protocol != kDNSKEYProtocol)
    return {std::nullopt, fileError(publicPath, "malformed: DNSKEY protocol is not 3")};
  // Flags 256 and 257 both contain the zone bit 256; flags 1 do not. The next check refuses 385,
  // which is 257 plus the revoke bit 128.
  if (!(f.flags & kFlagZone))
    return {std::nullopt,
            fileError(publicPath, "not a zone key (flags " + std::to_string(f.flags) + ")")};
  if (f.flags & kFlagRevoke)
    return {std::nullopt,
            fileError(publicPath, "revoked key (flags " + std::to_string(f.flags) + ")")};
  const auto pub = key->publicKey();
  // With both end iterators given, keys of different lengths compare unequal and neither is read
  // past its end.
  if (!std::equal(pub.begin(), pub.end(), f.publicKey.begin(), f.publicKey.end()))
    return {std::nullopt,
            fileError(publicPath, "public key does not belong to the .private file's key")};
  return {makeZoneKey(std::move(*key), f.flags, privatePath), nullptr};
}

std::vector<const ZoneKey*> KeySet::published() const {
  // A combined set holds the same key in both members, and listing both would publish it twice.
  // The pointers lead into this KeySet and are good only while it lives.
  if (combined) return {&dnskeySigner};
  return {&dnskeySigner, &zoneSigner};
}

KeySetLoad loadKeySet(std::string_view dnssecKeys) {
  auto listError = [](const std::string& why) {
    return KeySetLoad{std::nullopt, zolt::E("dnssec.keys", "DNSSEC_KEYS: " + why, nullptr)};
  };
  std::vector<std::string> paths;
  for (const auto& part : zolt::Split(dnssecKeys, ","))
    paths.emplace_back(trim(part));
  if (paths.size() == 1 && paths[0].empty()) return listError("no key file named");
  for (const auto& p : paths)
    if (p.empty()) return listError("empty entry in the list");
  // Counted before any file is opened, so a list that is too long fails without reading key text.
  if (paths.size() > 2)
    return listError("more than two keys (one combined key, or a SEP key and a zone key)");

  std::vector<ZoneKey> keys;
  for (const auto& p : paths) {
    auto loaded = loadKeyFile(p);
    if (!loaded.key) return {std::nullopt, loaded.err};
    keys.push_back(std::move(*loaded.key));
  }
  if (keys.size() == 1) return {KeySet{keys[0], keys[0], true}, nullptr};

  // Compares the keys themselves, not the paths, so one key reached by two paths is caught. It
  // comes before the SEP check, which would refuse such a pair with a less useful reason.
  if (keys[0].dnskeyRdata == keys[1].dnskeyRdata) return listError("the same key twice");
  if (keys[0].algorithm() != keys[1].algorithm())
    return listError("two keys of different algorithms (" + std::to_string(keys[0].algorithm()) +
                     " and " + std::to_string(keys[1].algorithm()) +
                     "): every RRset would need a signature by each");
  if (keys[0].sep() == keys[1].sep())
    return listError("of two keys, exactly one must have the SEP flag (flags 257)");
  // List order does not matter: with flags 256 then 257, ksk is 1 and the zone signer is keys[0].
  const size_t ksk = keys[0].sep() ? 0 : 1;
  return {KeySet{keys[ksk], keys[1 - ksk], false}, nullptr};
}

}  // namespace ozn::dnssec
