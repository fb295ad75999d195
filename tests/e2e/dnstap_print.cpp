// Prints a captured dnstap file (Frame Streams, as fstrm_capture writes it) one message a line,
// for the end-to-end scripts to check with grep and awk:
//   AUTH_QUERY UDP 127.0.0.1#40000 127.0.0.1#5354 id=4660 qr=0 tc=0 rcode=0 an=0
//       qname=belvix.qova. qtype=1 len=52 identity=HOST version=ozn/0.1.0
// (one line; the version's space written as '/'). The first line is "content-type TYPE". Decoded
// with the test decoder (tests/support/dnstap_decode.h), apart from the service's encoder. Exit
// status 1 when the file is not Frame Streams or a frame is not a Dnstap message.
//   dnstap_print FILE

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/dnstap_decode.h"

namespace {

namespace field = ozntest::field;

std::string address(const ozntest::Bytes& a, uint64_t port) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.size() == 4) ::inet_ntop(AF_INET, a.data(), text, sizeof text);
  if (a.size() == 16) ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return std::string(text) + "#" + std::to_string(port);
}

// The header's fields and the first question of a DNS message, as "key=value" words.
std::string dnsWords(const ozntest::Bytes& m) {
  if (m.size() < 12) return "short len=" + std::to_string(m.size());
  const auto u16 = [&](size_t at) { return unsigned(m[at]) << 8 | m[at + 1]; };
  std::string out = "id=" + std::to_string(u16(0)) + " qr=" + std::to_string(m[2] >> 7) +
                    " tc=" + std::to_string((m[2] >> 1) & 1) +
                    " rcode=" + std::to_string(m[3] & 0x0f) + " an=" + std::to_string(u16(6));
  std::string name;
  size_t at = 12;
  while (u16(4) > 0 && at < m.size() && m[at] != 0 && m[at] < 64 && at + 1 + m[at] <= m.size()) {
    name.append(reinterpret_cast<const char*>(&m[at + 1]), m[at]);
    name += '.';
    at += 1 + m[at];
  }
  if (u16(4) > 0 && at + 4 < m.size()) {
    out += " qname=" + (name.empty() ? std::string(".") : name) +
           " qtype=" + std::to_string(u16(at + 1));
  }
  return out + " len=" + std::to_string(m.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dnstap_print FILE\n");
    return 2;
  }
  const auto file = ozntest::readFrameFile(argv[1]);
  if (!file) {
    std::fprintf(stderr, "dnstap_print: %s is not a Frame Streams file\n", argv[1]);
    return 1;
  }
  std::printf("content-type %s\n", file->contentType.c_str());
  for (const ozntest::Bytes& frame : file->frames) {
    const auto d = ozntest::parseDnstap(frame);
    if (!d) {
      std::fprintf(stderr, "dnstap_print: a frame that is not a Dnstap message\n");
      return 1;
    }
    const ozntest::Fields& m = d->message;
    const uint64_t type = m.number(field::kMsgType);
    const uint64_t protocol = m.number(field::kProtocol);
    const bool response = type == ozntest::kAuthResponse;
    std::string version = d->top.text(field::kVersion);
    std::replace(version.begin(), version.end(), ' ', '/');
    std::printf("%s %s %s %s %s identity=%s version=%s\n",
                type == ozntest::kAuthQuery      ? "AUTH_QUERY"
                : type == ozntest::kAuthResponse ? "AUTH_RESPONSE"
                                                 : "OTHER",
                protocol == ozntest::kUDP   ? "UDP"
                : protocol == ozntest::kTCP ? "TCP"
                                            : "OTHER",
                address(m.data(field::kQueryAddress), m.number(field::kQueryPort)).c_str(),
                address(m.data(field::kResponseAddress), m.number(field::kResponsePort)).c_str(),
                dnsWords(m.data(response ? field::kResponseMessage : field::kQueryMessage)).c_str(),
                d->top.text(field::kIdentity).c_str(), version.c_str());
  }
  return 0;
}
