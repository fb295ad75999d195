// Arbitrary bytes through the listener's path: header checks, decoding and answering over a
// small cache. Also checks that a decoded question name's text encodes back to its wire bytes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<uint8_t> out(dns::kMaxMessage);
  const std::span<const uint8_t> in(data, size);
  const ozn::WireReply r = ozn::serveMessage(in, cache(), out).reply;
  if (r && (*r < dns::kHeaderSize || *r > out.size())) std::abort();

  dns::Message m;
  if (dns::decodeMessage(in, m) == dns::DecodeError::None && m.hasQuestion) {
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
    const ozn::ZoneLabel byText = ozn::parseQOVAName(text);
    const ozn::ZoneLabel byWire = ozn::parseQOVAName(m.question.name);
    if (byText.ok != byWire.ok || byText.label != byWire.label) std::abort();
    (void)ozn::arpaToIP(text);
  }
  return 0;
}
