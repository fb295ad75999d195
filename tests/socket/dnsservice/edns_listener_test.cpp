// The UDP listener with EDNS and cookies on and rate limiting at a tiny rate: a query with a
// valid server cookie is never limited, and a slipped reply keeps its OPT record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/ozn/dnsservice/server.h"
#include "tests/support/dns_cache.h"
#include "tests/support/dns_client.h"
#include "tests/support/dns_wire.h"
#include "tests/support/served_cache.h"

namespace {

using ozntest::Bytes;

// An A question for belvix.qova. with an OPT record holding one COOKIE option.
Bytes cookieQuery(uint16_t id, const Bytes& cookie) {
  Bytes q = ozntest::header(id, ozntest::kFlagRD, 1, 0, 0, 1);
  ozntest::append(q, ozntest::wireName("belvix.qova."));
  ozntest::put16(q, dns::kTypeA);
  ozntest::put16(q, dns::kClassIN);
  q.push_back(0);
  ozntest::put16(q, dns::kTypeOPT);
  ozntest::put16(q, 1232);
  ozntest::put32(q, 0);
  ozntest::put16(q, static_cast<uint16_t>(4 + cookie.size()));
  ozntest::put16(q, dns::kOptionCookie);
  ozntest::put16(q, static_cast<uint16_t>(cookie.size()));
  ozntest::append(q, cookie);
  return q;
}

struct Outcome {
  int full = 0;       // answered whole
  int slipped = 0;    // TC=1, no answer, the OPT record kept
  int malformed = 0;  // anything else
};

TEST(EdnsListener, ValidCookiesPassTheRateLimit) {
  // The serving threads never end: what they read is never destroyed.
  auto& cache = ozntest::forever<ozn::NameCache>();
  ozntest::store(cache, {"belvix", {"192.0.2.20"}, {}, {}, {}});
  ozn::DNSStandards s;
  s.ednsUDPSize = 1232;
  s.cookieSecret = "00112233445566778899aabbccddeeff";
  std::string problem;
  const auto& options = ozntest::forever<ozn::AnswerOptions>(*ozn::makeAnswerOptions(s, problem));
  ozn::DNSLimits limits;
  limits.rrlRate = 2;  // two replies a second to 127.0.0.0/24, then every one slips
  limits.rrlSlip = 1;
  const uint16_t port = ozntest::freePort();
  ASSERT_NE(port, 0);
  ASSERT_EQ(ozn::startDNSServer("127.0.0.1:" + std::to_string(port), cache, limits, options),
            nullptr);

  ozntest::UDPClient client;
  const Bytes clientCookie = {9, 8, 7, 6, 5, 4, 3, 2};
  std::optional<Bytes> first;
  for (int i = 0; i < 50 && !first; ++i) {  // until the listener is up
    client.send(port, cookieQuery(1, clientCookie));
    first = client.receive(100);
  }
  ASSERT_TRUE(first);
  ASSERT_GE(first->size(), 24u);
  // The OPT record ends the reply and its COOKIE option ends the record.
  const Bytes full(first->end() - 24, first->end());
  ASSERT_EQ(Bytes(full.begin(), full.begin() + 8), clientCookie);

  const auto run = [&](const Bytes& cookie) {
    Outcome o;
    for (uint16_t i = 0; i < 30; ++i) {
      client.send(port, cookieQuery(static_cast<uint16_t>(100 + i), cookie));
      const auto r = client.receive();
      if (!r) {
        ++o.malformed;
        continue;
      }
      const auto p = ozntest::parseReply(*r);
      if (p.ok && !p.tc() && p.answer.size() == 1 && p.counts[3] == 1) {
        ++o.full;
      } else if (p.ok && p.tc() && p.answer.empty() && p.counts[3] == 1 &&
                 p.additional[0].type == dns::kTypeOPT) {
        ++o.slipped;
      } else {
        ++o.malformed;
      }
    }
    return o;
  };
  const Outcome valid = run(full);
  EXPECT_EQ(valid.full, 30);
  EXPECT_EQ(valid.slipped, 0);
  EXPECT_EQ(valid.malformed, 0);
  const Outcome plain = run(clientCookie);
  EXPECT_LE(plain.full, 4);
  EXPECT_GE(plain.slipped, 26);
  EXPECT_EQ(plain.malformed, 0);
}

}  // namespace
