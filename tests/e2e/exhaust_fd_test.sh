#!/usr/bin/env bash
# The binary under a 64-descriptor limit: idle connections past what it can accept, on the HTTP
# port or the DNS TCP port (second argument: http, dns-tcp, or both comma-separated); once they
# go, HTTP, DNS over TCP and DNS over UDP are all served again.
. "$(dirname "$0")/exhaust_lib.sh"
kinds="${2:-http,dns-tcp}"
start_ozn 64
python3 "$CLIENT" fd-limit "$dns_port" "$http_port" 120 "$kinds" || fail "fd limit ($kinds)"
check_alive
echo "exhaust fd ($kinds): ok"
