#!/usr/bin/env bash
# A node behind a NAT-like router: three tallyrigd nodes on subnets of their
# own joined by a router namespace; the router masquerades what node 3 sends
# and forwards no new connection towards it (nftables). Nodes 1 and 2 can be
# dialled. AutoNAT must find node 3 unreachable, its DHT must turn client and
# leave node 1's routing table while the connection stays; node 1 must find
# itself public and keep serving.
# Usage: nat_test.sh <tallyrigd>
set -uo pipefail
BIN=$1
source "$(dirname "$0")/netlib.sh"
command -v nft > /dev/null || fail "nft (nftables) is needed"
net_init 100
net_routed 3
rt=$TAG-rt
ip netns exec "$rt" nft -f - << NFT || fail "nftables in the router namespace"
table ip nat {
  chain masq {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr 10.77.3.0/24 oifname != "tv${SHORT}r3" masquerade
  }
}
table ip filter {
  chain towards_node3 {
    type filter hook forward priority filter; policy accept;
    ip daddr 10.77.3.0/24 ct state new drop
  }
}
NFT

# Short AutoNAT timers; two agreeing IPs decide (there are only two others).
GOSSIP_EXTRA='  autonat_boot_delay: 2s
  autonat_retry_interval: 2s
  autonat_confidence: 2'
start_node 1 ""
wait_log 1 "[daemon] All systems online"
ID1=$(peer_id 1)
BOOT=/ip4/10.77.1.2/tcp/$PORT/p2p/$ID1
start_node 2 "$BOOT"
# Node 3 starts asking later, so that node 1 is seen to hold it first.
GOSSIP_EXTRA='  autonat_boot_delay: 8s
  autonat_retry_interval: 2s
  autonat_confidence: 2'
start_node 3 "$BOOT"
for i in 2 3; do
  wait_log "$i" "[daemon] All systems online"
  wait_log "$i" "[gossip] Connected to bootstrap peer"
done
say "three nodes online"

table_size() { api "$1" /metrics | awk '/^tallyrig_dht_routing_table_peers /{print $2; exit}'; }
wait_table() {  # wait_table <i> <size> <seconds>
  local deadline=$((SECONDS + $3)) n
  while ((SECONDS < deadline)); do
    n=$(table_size "$1")
    [[ $n == "$2" ]] && return 0
    alive_all 1 2 3
    sleep 0.2
  done
  fail "node $1: routing table holds ${n:-?} peers, not $2"
}
wait_table 1 2 10
say "node 1's routing table holds nodes 2 and 3"
t0=$SECONDS
wait_log 3 "[gossip] AutoNAT: reachability private" 60
wait_log 3 "[gossip] DHT mode: client (not publicly reachable)" 5
say "node 3 turned DHT client after $((SECONDS - t0)) s of probing"
wait_table 1 1 10
say "node 1's routing table dropped node 3"
((${PIDS[3]} > 0)) && [[ $(peers 1) -ge 2 ]] || fail "node 1 lost its connections"
wait_log 1 "[gossip] AutoNAT: reachability public" 30
grep -qF "[gossip] DHT mode: client" "$WORK/n1/stderr" && fail "node 1 turned client"
grep -qF "[gossip] AutoNAT: reachability private" "$WORK/n2/stderr" && fail "node 2 judged private"
say "PASS"
