#!/usr/bin/env bash
# The Kademlia and mDNS interop across two network namespaces joined by a veth
# pair: the js node in one, our peer in the other, mDNS multicast on the link
# between them. Creates and removes its namespaces itself (needs root).
# Usage: kad_mdns_veth.sh <interop_kad_peer binary>
set -euo pipefail
BIN=$(realpath "$1")
cd "$(dirname "$0")"
JS_NS=trkm-js-$$
PEER_NS=trkm-peer-$$
cleanup() {
  ip netns del "$JS_NS" 2>/dev/null || true
  ip netns del "$PEER_NS" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
ip netns add "$JS_NS"
ip netns add "$PEER_NS"
ip link add trkm-a-$$ netns "$JS_NS" type veth peer name trkm-b-$$ netns "$PEER_NS"
setup() {  # setup <namespace> <interface> <address>
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up multicast on
  ip -n "$1" route add 224.0.0.0/4 dev "$2"
}
setup "$JS_NS" trkm-a-$$ 10.78.0.1
setup "$PEER_NS" trkm-b-$$ 10.78.0.2
ip netns exec "$JS_NS" env JS_IP=10.78.0.1 PEER_IP=10.78.0.2 PEER_NS="$PEER_NS" \
  timeout 150 node --import ./polyfill.mjs kad_mdns_interop.mjs "$BIN"
