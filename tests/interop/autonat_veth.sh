#!/usr/bin/env bash
# AutoNAT against js-libp2p across two network namespaces joined by a veth
# pair. js's AutoNAT neither dials nor asks about private addresses, nor
# dials peers on its own IP, so each side gets an address outside the
# private ranges; the namespaces have no route anywhere else. Creates and
# removes its namespaces itself (needs root).
# Usage: autonat_veth.sh <interop_autonat_peer binary>
set -euo pipefail
BIN=$(realpath "$1")
cd "$(dirname "$0")"
JS_NS=tran-js-$$
PEER_NS=tran-peer-$$
cleanup() {
  ip netns del "$JS_NS" 2>/dev/null || true
  ip netns del "$PEER_NS" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
ip netns add "$JS_NS"
ip netns add "$PEER_NS"
ip link add tran-a-$$ netns "$JS_NS" type veth peer name tran-b-$$ netns "$PEER_NS"
setup() {  # setup <namespace> <interface> <address>
  ip -n "$1" link set lo up
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" link set "$2" up
}
setup "$JS_NS" tran-a-$$ 11.78.0.1
setup "$PEER_NS" tran-b-$$ 11.78.0.2
ip netns exec "$JS_NS" env JS_IP=11.78.0.1 PEER_IP=11.78.0.2 PEER_NS="$PEER_NS" \
  timeout 100 node --import ./polyfill.mjs autonat_interop.mjs "$BIN"
