// Arbitrary bytes through the listener's path: header checks, decoding and answering over a
// small cache. Also checks that a decoded question name's text encodes back to its wire bytes,
// and that the OPT facts agree with the options as iterated and survive being written back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "cmd/ozn/dnsservice/answer.h"
#include "cmd/ozn/dnsservice/ptr.h"
#include "dns/message.h"
#include "dns/name.h"
#include "dns/writer.h"
#include "tests/support/reverse_oracle.h"
#include "tests/support/zone_label.h"

namespace {

const ozn::NameCache& cache() {
  static const ozn::NameCache* c = [] {
    static ozn::NameCache instance;
    auto store = [](ozn::NameRecord r) { instance.write().store(r); };
    store({"example",
           {"192.0.2.1", "x", "::ffff:192.0.2.2"},
           {"2001:db8::1", "192.0.2.1"},
           {"hello", "a\\\"b\\065"},
           {"ns1.example.com", "", "a..b"}});
    store({"long", {"192.0.2.3"}, {}, {std::string(300, 'x')}, {std::string(70, 'n')}});
    store({"Mixed", {"1.2.3.4", "1.2.3.4"}, {}, {}, {}});
    return &instance;
  }();
  return *c;
}

bool within(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkCookie(const dns::CookieOption& k, std::span<const uint8_t> data) {
  const size_t n = data.size();
  const bool clientOnly = n == dns::kClientCookieSize;
  const bool withServer = n >= dns::kClientCookieSize + dns::kMinServerCookieSize &&
                          n <= dns::kClientCookieSize + dns::kMaxServerCookieSize;
  const auto want = clientOnly   ? dns::CookieShape::ClientOnly
                    : withServer ? dns::CookieShape::WithServer
                                 : dns::CookieShape::Malformed;
  if (k.shape != want) std::abort();
  if (clientOnly || withServer) {
    if (k.client.data() != data.data() || k.client.size() != dns::kClientCookieSize) std::abort();
    if (clientOnly ? !k.server.empty()
                   : k.server.data() != data.data() + dns::kClientCookieSize ||
                         k.server.size() != n - dns::kClientCookieSize)
      std::abort();
  } else if (!k.client.empty() || !k.server.empty()) {
    std::abort();
  }
}

// Holds on every decoding, failed ones too: the OPT facts are those of the options as iterated,
// every view lies inside the message, and the record written back decodes to the same facts.
void checkEdns(std::span<const uint8_t> in, const dns::Message& m) {
  const dns::Edns& e = m.edns;
  if (!e.present()) {
    if (!e.rdata.empty() || e.nsid || e.cookie.shape != dns::CookieShape::Absent ||
        !e.optionsWellFormed || e.udpSize != 0 || e.flags != 0 || e.version != 0 ||
        e.extendedRcode != 0 || e.rootOwner)
      std::abort();
    return;
  }
  if (!within(e.rdata, in)) std::abort();
  size_t used = 0;
  bool nsid = false;
  bool cookie = false;
  for (const auto& o : e.options()) {
    if (o.data.data() != e.rdata.data() + used + 4) std::abort();
    used += 4 + o.data.size();
    if (used > e.rdata.size()) std::abort();
    nsid = nsid || o.code == dns::kOptionNSID;
    if (o.code == dns::kOptionCookie && !cookie) {
      cookie = true;
      checkCookie(e.cookie, o.data);
    }
  }
  if (e.optionsWellFormed != (used == e.rdata.size()) || e.nsid != nsid) std::abort();
  if (!cookie && e.cookie.shape != dns::CookieShape::Absent) std::abort();
  if (!m.hasQuestion) return;

  static std::vector<uint8_t> buf(dns::kMaxMessage);
  dns::Writer w(buf);
  w.question(m.question.name.wire(), m.question.type, m.question.qclass);
  w.beginOPT({e.udpSize, e.extendedRcode, e.version, e.flags, {}, {}});
  for (const auto& o : e.options())
    w.ednsOption(o.code, o.data);
  w.endRecord();
  const auto n = w.finish();
  if (!n) {
    // Only a message past 65535 bytes may fail: a long name sent compressed comes out whole.
    if (dns::kHeaderSize + m.question.name.wire().size() + 4 + 11 + used <= dns::kMaxMessage)
      std::abort();
    return;
  }
  dns::Message back;
  if (dns::decodeMessage(std::span(buf.data(), *n), back) != dns::DecodeError::None) std::abort();
  const dns::Edns& b = back.edns;
  if (b.count != 1 || b.section != dns::Section::Additional || !b.rootOwner ||
      b.udpSize != e.udpSize || b.extendedRcode != e.extendedRcode || b.version != e.version ||
      b.flags != e.flags || b.nsid != e.nsid || b.cookie.shape != e.cookie.shape ||
      !b.optionsWellFormed || b.rdata.size() != used ||
      (used > 0 && std::memcmp(b.rdata.data(), e.rdata.data(), used) != 0))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> out(dns::kMaxMessage);
  const std::span<const uint8_t> in(data, size);
  const ozn::WireReply r = ozn::serveMessage(in, cache(), out).reply;
  if (r && (*r < dns::kHeaderSize || *r > out.size())) std::abort();

  dns::Message m;
  const dns::DecodeError decoded = dns::decodeMessage(in, m);
  checkEdns(in, m);
  if (decoded == dns::DecodeError::None && m.hasQuestion) {
    const auto text = m.question.name.text();
    if (!dns::isFqdn(text)) std::abort();
    std::array<uint8_t, dns::kMaxNameWire> wire{};
    size_t len = 0;
    const auto err = dns::encodeName(text, wire, len);
    const auto want = m.question.name.wire();
    // The root's text "." is the one name whose encoding is the zero byte alone.
    if (err != dns::EncodeError::None || len != want.size() ||
        std::memcmp(wire.data(), want.data(), len) != 0)
      std::abort();
    const ozn::ZoneLabel byText = ozntest::parseQOVAName(text);
    const ozn::ZoneLabel byWire = ozn::parseQOVAName(m.question.name);
    if (byText.ok != byWire.ok || byText.label != byWire.label) std::abort();
    (void)ozntest::arpaToIP(text);
  }
  return 0;
}
