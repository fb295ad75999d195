#!/usr/bin/env bash
# A few seconds of UDP queries from one source as fast as it can send: every DNS-over-TCP and
# HTTP client meanwhile is answered, and UDP is answered once the flood ends.
. "$(dirname "$0")/exhaust_lib.sh"
start_ozn 1024
python3 "$CLIENT" udp-flood "$dns_port" "$http_port" "${FLOOD_SECONDS:-3}" || fail "udp flood"
check_alive
echo "exhaust udp flood: ok"
