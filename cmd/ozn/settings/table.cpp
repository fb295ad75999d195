/*
 * Holds the descriptive rows for the service's environment variables and hands them out as a
 * read-only view. The rows are compile-time constants, so settingsTable does no work, cannot fail
 * and needs no set-up before its first call. The fallback column is text for people: some rows
 * give a literal value such as "5354", others words such as "off" or "every address", so it cannot
 * be parsed as a value in general.
 */
#include "cmd/ozn/settings/table.h"

namespace ozn {

namespace {

// Row order is what callers see, so moving a row changes the order of anything printed from the
// table. A row with three fields takes SettingReader::Service from the struct's default; one read
// by libcurl or set by systemd has to name its reader.
constexpr SettingRow kRows[] = {
    {"DAEMON_URL", "http://127.0.0.1:46941", "chain daemon; /json_rpc is appended"},
    {"HSD_URL", "http://127.0.0.1:14037", "HSD node JSON-RPC endpoint, used as given"},
    {"HSD_API_KEY", "empty", "Basic-auth password sent to the HSD node"},
    {"DNS_PORT", "5354", "DNS port, UDP and TCP"},
    {"DNS_ADDRESSES", "every address", "DNS listen addresses, comma-separated"},
    {"CHECK_INTERVAL", "15", "seconds from the end of one sync pass to the next"},
    {"OZN_MODE", "light", "label reported in the banner, /health and /names"},
    {"HTTP_PORT", "5553", "HTTP API port"},
    {"HTTP_ADDRESSES", "every address", "HTTP API listen addresses, comma-separated"},
    {"HTTP_HEADER_TIMEOUT", "60", "seconds a request's header block may take"},
    {"HTTP_IDLE_TIMEOUT", "75", "seconds a kept-alive connection may wait"},
    {"HTTP_WRITE_TIMEOUT", "60", "seconds a reply may go without progress"},
    {"HTTP_MEMORY_BUDGET", "256", "MiB held for HTTP requests and replies in all"},
    {"METRICS_PORT", "off", "Prometheus metrics port (GET /metrics)"},
    {"METRICS_ADDRESSES", "every address", "metrics listen addresses, comma-separated"},
    {"RRL_RATE", "off", "UDP replies per second per /24 or /56"},
    {"RRL_SLIP", "2", "every n-th rate-limited reply goes out truncated"},
    {"DNS_TCP_WRITE_TIMEOUT", "15", "seconds a DNS TCP reply may go without progress"},
    {"EDNS_UDP_SIZE", "off", "EDNS(0): the UDP size offered, 512 to 4096 (1232 advised)"},
    {"NSID", "off", "name server identifier (needs EDNS_UDP_SIZE)"},
    {"DNS_COOKIE_SECRET", "off", "DNS cookies: 32 hex digits or random (needs EDNS_UDP_SIZE)"},
    {"ZONE_NS", "off", "the apex name servers: NAME or NAME=ADDR ADDR..., comma-separated"},
    {"DNSTAP_SOCKET", "off", "dnstap reader's Unix socket: queries and replies logged"},
    {"HTTP_PROXY", "unset", "proxy for the peer calls over http", SettingReader::Peers},
    {"HTTPS_PROXY", "unset", "proxy for the peer calls over https", SettingReader::Peers},
    {"NO_PROXY", "unset", "hosts the peer calls reach without a proxy", SettingReader::Peers},
    {"NOTIFY_SOCKET", "set by systemd", "where READY=1 and STATUS= lines go",
     SettingReader::Manager},
    {"JOURNAL_STREAM", "set by systemd", "output is the journal: lines carry priorities",
     SettingReader::Manager},
};

}  // namespace

// The span points at an array with static storage, so it and the texts in it stay valid for the
// life of the process.
std::span<const SettingRow> settingsTable() {
  return kRows;
}

}  // namespace ozn
