#!/usr/bin/env bash
# tallyrigd processes on a small private network: each node in its own
# network namespace, joined by veth pairs (and a bridge) that this script
# creates and always removes again. Nothing here touches the host's network:
# outside services point at a loopback port where nothing listens, and mDNS
# stays on the namespaces' links.
#
# Usage: network_test.sh <tallyrigd> <gossip test peer> <case>
#   two_nodes   A and B on one veth pair, B bootstraps from A; both mine and
#               each stores the other's blocks.
#   five_nodes  five nodes on a bridge, all bootstrapping from the first;
#               each connects to two or more others, a token announced at
#               the first reaches all, and the block tables converge.
#   five_nodes_routed  the same with each node on its own subnet behind a
#               router namespace: no mDNS, so every peer beyond the
#               bootstrap one is found through the DHT.
#               With SOAK_SECONDS=N the network then runs N more seconds,
#               every node's RSS, open descriptors and database size are
#               sampled each minute, and no crash,
#               bounded RSS growth and converged block tables are checked.
#   clock_skew  three nodes on a bridge, the third with its clock ten
#               minutes ahead (libfaketime); for CLOCK_SECONDS (120) they
#               mine and announce. Each keeps both peers in its meshes, no
#               node holds a message against a peer, the skewed node
#               warns about its clock once, and the others store its blocks.
# Needs root (ip netns), curl and jq; clock_skew needs faketime.
set -uo pipefail
BIN=$1
PEER_BIN=$2
CASE=$3
SOAK=${SOAK_SECONDS:-0}

fail() {
  echo "FAIL [$CASE]: $*"
  local f keep=/tmp/tallyrig-net-failed.$$
  for f in "$WORK"/n*/stderr; do
    [[ -f $f ]] || continue
    echo "--- $(basename "$(dirname "$f")") log (last 60 lines)"
    tail -n 60 "$f"
  done
  # The whole logs (and block lists) outlive the run for a look afterwards.
  mkdir -p "$keep" && cp -r "$WORK"/. "$keep"/ 2>/dev/null && echo "logs kept in $keep"
  exit 1
}
source "$(dirname "$0")/netlib.sh"
# Inside CTest's 150 s; a soak (run by hand) gets twice its length on top,
# the clock case its announcing time.
[[ $CASE == clock_skew ]] && SOAK_EXTRA=${CLOCK_SECONDS:-120} || SOAK_EXTRA=0
net_init $((135 + 2 * SOAK + SOAK_EXTRA))

# Every stored block of node i as "hash timestamp is_own", all pages.
blocks() {
  local off=0 page n
  while :; do
    page=$(api "$1" "/api/blocks?limit=200&offset=$off") || return 1
    n=$(jq 'length' <<<"$page")
    jq -r '.[] | "\(.hash) \(.timestamp) \(.is_own)"' <<<"$page"
    ((n < 200)) && return 0
    off=$((off + 200))
  done
}

# converged <from ms> <to ms> <nodes...>: every block stamped in [from, to]
# that any node holds is held by every node, and each node has mined some of
# them and holds some mined elsewhere. The listings are paged while blocks
# keep arriving (rows shift between pages), so a block missing from one
# node's listing is asked for by its hash before it counts as missing.
# Prints a summary; returns 1 when not so.
converged() {
  local from=$1 to=$2 i h own peer missing
  shift 2
  : > "$WORK/window.all"
  for i in "$@"; do
    blocks "$i" | sort -u > "$WORK/blocks.$i" || return 1
    awk -v f="$from" -v t="$to" '$2 >= f && $2 <= t {print $1}' "$WORK/blocks.$i" | sort -u > "$WORK/window.$i"
    cat "$WORK/window.$i" >> "$WORK/window.all"
  done
  sort -u -o "$WORK/window.all" "$WORK/window.all"
  for i in "$@"; do
    own=$(awk -v f="$from" -v t="$to" '$2 >= f && $2 <= t && $3 == "true"' "$WORK/blocks.$i" | wc -l)
    peer=$(awk -v f="$from" -v t="$to" '$2 >= f && $2 <= t && $3 == "false"' "$WORK/blocks.$i" | wc -l)
    missing=0
    for h in $(comm -23 "$WORK/window.all" "$WORK/window.$i"); do
      api "$i" "/api/blocks/$h" >/dev/null || missing=$((missing + 1))
    done
    echo "node $i: $(wc -l < "$WORK/blocks.$i") blocks stored, $(wc -l < "$WORK/window.all") in window" \
      "($own own, $peer from peers listed), $missing missing"
    ((own > 0 && peer > 0 && missing == 0)) || return 1
  done
  return 0
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
db_kb() { echo $(($(cat "$WORK/n$1/data"/tallyrig.db* 2>/dev/null | wc -c) / 1024)); }

# Waits until blocks stamped in [from, now - settle] have converged.
wait_converged() {  # wait_converged <from ms> <seconds> <nodes...>
  local from=$1 limit=$2 deadline to out
  shift 2
  deadline=$((SECONDS + limit))
  while :; do
    to=$(($(now_ms) - 4000))
    out=$(converged "$from" "$to" "$@") && { echo "$out"; return 0; }
    ((SECONDS >= deadline)) && { echo "$out"; return 1; }
    alive_all "$@"
    sleep 2
  done
}

stop_all() {  # SIGTERM each node; each must end cleanly
  local i rc
  for i in "$@"; do kill -TERM "${PIDS[$i]}" 2>/dev/null; done
  for i in "$@"; do
    local deadline=$((SECONDS + 20))
    while kill -0 "${PIDS[$i]}" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -0 "${PIDS[$i]}" 2>/dev/null && fail "node $i did not stop within 20s of SIGTERM"
    wait "${PIDS[$i]}"
    rc=$?
    ((rc == 0)) || fail "node $i exited with status $rc"
    grep -qF "[daemon] Shutdown complete" "$WORK/n$i/stderr" || fail "node $i: no \"Shutdown complete\""
  done
  PIDS=()
}

# ---------------------------------------------------------------- topology

command -v jq >/dev/null || fail "jq is missing"
command -v curl >/dev/null || fail "curl is missing"

case $CASE in
two_nodes) net_veth_pair; NODES=(1 2) ;;
five_nodes) net_bridge 5; NODES=(1 2 3 4 5) ;;
five_nodes_routed) net_routed 5; NODES=(1 2 3 4 5) ;;
clock_skew)
  FAKETIME_LIB=$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -1)
  [[ -n $FAKETIME_LIB ]] || fail "libfaketime is missing (Debian package faketime)"
  net_bridge 3
  NODES=(1 2 3)
  # Preloaded into the daemon itself (the faketime command would stay its
  # parent and take its signals); timers run on the monotonic clock, which
  # stays true.
  # A sanitizer build wants its runtime first among the preloaded.
  ASAN_LIB=$(ldd "$BIN" | grep -o '/[^ ]*libasan\.so[^ ]*' | head -1)
  NODE_WRAP[3]="env LD_PRELOAD=${ASAN_LIB:+$ASAN_LIB:}$FAKETIME_LIB FAKETIME=+10m FAKETIME_DONT_FAKE_MONOTONIC=1"
  ;;
*) fail "unknown case" ;;
esac
say "namespaces and links up: ${NAMESPACES[*]}"

# ---------------------------------------------------------------- nodes

start_network "${NODES[@]}"

# Connectivity: every node has the wanted number of peers.
WANT=$(( ${#NODES[@]} == 2 ? 1 : 2 ))
wait_peers "$WANT" 60 "${NODES[@]}" || fail "peer counts ${COUNTS[*]} after 60s, want each >= $WANT"
say "connected: peer counts ${COUNTS[*]} (each >= $WANT)"
if [[ $CASE == five_nodes_routed ]]; then
  # No multicast crosses the router and each node was given node 1 alone:
  # every other connection was dialled from Kademlia results (the DHT's own
  # queries or the discovery crawl).
  grep -hF "[gossip] mDNS discovered peer" "$WORK"/n*/stderr && fail "mDNS found a peer across the router"
  say "no mDNS discoveries: peers beyond node 1 came from the DHT"
fi

if [[ $CASE == clock_skew ]]; then
  metric() {  # metric <i> <family>: the sum of its samples
    api "$1" /metrics | awk -v f="$2" '$1 ~ "^"f"({|$)" {s += $2} END {print s + 0}'
  }
  in_meshes() {  # in_meshes <i>: every other node is in node i's block mesh
    local m j
    m=$(api "$1" /api/p2p/mesh | jq -r '.topics[] | select(.topic == "$KVX/blocks/v1") | .mesh_peers[]') || return 1
    for j in "${NODES[@]}"; do
      [[ $j == "$1" ]] && continue
      grep -qF "$(peer_id "$j")" <<<"$m" || return 1
    done
  }
  end=$((SECONDS + ${CLOCK_SECONDS:-120}))
  while ((SECONDS < end)); do alive_all "${NODES[@]}"; sleep 2; done
  for i in "${NODES[@]}"; do
    in_meshes "$i" || fail "node $i lost a peer from its block mesh: $(api "$i" /api/p2p/mesh)"
    r=$(metric "$i" tallyrig_gossip_messages_rejected_total)
    ((r == 0)) || fail "node $i held $r messages against its peers"
    say "node $i: both peers in its mesh; $(metric "$i" tallyrig_gossip_messages_ignored_total) ignored," \
      "0 rejected; clock offset $(metric "$i" tallyrig_clock_offset_seconds)s"
  done
  n=$(grep -c "\[gossip\] WARNING: this node's clock runs 10m" "$WORK/n3/stderr")
  ((n == 1)) || fail "the skewed node warned $n times about its clock"
  grep -qF "WARNING: this node's clock" "$WORK/n1/stderr" "$WORK/n2/stderr" && fail "a true clock was warned about"
  (($(metric 3 tallyrig_gossip_messages_ignored_total) > 0)) || fail "the skewed node saw nothing expired"
  for i in 1 2; do
    c=$(api "$i" "/api/blocks?limit=200" | jq --arg a "${ADDRS[3]}" '[.[] | select(.miner_address == $a)] | length')
    ((c > 0)) || fail "node $i stored no block of the skewed node"
  done
  grep -qF "[daemon] Accepted peer block" "$WORK/n1/stderr" || fail "node 1 accepted no peer block"
  stop_all "${NODES[@]}"
  say "all nodes stopped cleanly"
  echo "PASS [$CASE]"
  exit 0
fi

# The mesh forms at the routers' next heartbeats; blocks stamped after that
# must reach everyone.
sleep 3
T0=$(now_ms)

if [[ $CASE == five_nodes* ]]; then
  # A token announced at node 1 by a GossipSub peer connected to node 1
  # only, over node 1's loopback: the other four can learn it only through
  # the network of tallyrigd nodes.
  mkfifo "$WORK/peer.in"
  ip netns exec "$(ns_of 1)" "$PEER_BIN" < "$WORK/peer.in" > "$WORK/peer.out" 2>&1 &
  EXTRA_PIDS+=($!)
  exec 7> "$WORK/peer.in"
  TOPIC='$KVX/tokens/v1'
  echo "connect /ip4/127.0.0.1/tcp/$PORT/p2p/$ID1" >&7
  echo "sub $TOPIC" >&7
  deadline=$((SECONDS + 20))
  until grep -q "^MESH $TOPIC [1-9].*$ID1" "$WORK/peer.out"; do
    ((SECONDS >= deadline)) && fail "test peer never meshed with node 1: $(cat "$WORK/peer.out")"
    echo "mesh $TOPIC" >&7
    sleep 0.3
  done
  grep -q '^CONNECTED' "$WORK/peer.out" || fail "test peer: $(cat "$WORK/peer.out")"
  TOKEN=net-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  rnd() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
  printf 'pub %s {"id":"%s","type":"ANNOUNCE_TOKEN","version":"0.1.0","sender_id":"%s","timestamp":%s,"ttl":300,"hops":0,"payload":{"token_id":"%s","name":"Net","current_supply":7,"current_price_sats":10,"base_price_sats":10,"pricing_model":"fixed","verified":false}}\n' \
    "$TOPIC" "$(rnd)" "$(rnd)" "$(now_ms)" "$TOKEN" >&7
  t_pub=$SECONDS
  for i in "${NODES[@]}"; do
    deadline=$((SECONDS + 20))
    until api "$i" /api/tokens | jq -e --arg t "$TOKEN" 'any(.[]; .token_id == $t)' >/dev/null 2>&1; do
      ((SECONDS >= deadline)) && fail "node $i never stored token $TOKEN"
      sleep 0.2
    done
  done
  grep -q '^PUBLISHED' "$WORK/peer.out" || fail "test peer: $(cat "$WORK/peer.out")"
  say "token $TOKEN announced at node 1 is stored by all five nodes (within $((SECONDS - t_pub))s)"
  exec 7>&-
fi

# Blocks: let each node mine a few after T0, then every node must hold the
# same blocks of that window, its own and the others'.
sleep 8
out=$(wait_converged "$T0" 30 "${NODES[@]}") || fail "block tables did not converge: $out"
echo "$out"
say "block tables converged"

if ((SOAK > 0)); then
  say "soak: running ${SOAK}s, sampling RSS every minute"
  declare -A FIRST MAX SAMPLES
  for i in "${NODES[@]}"; do FIRST[$i]=$(rss_kb "${PIDS[$i]}"); MAX[$i]=${FIRST[$i]}; SAMPLES[$i,0]=${FIRST[$i]}; done
  echo "minute ${NODES[*]/#/rss_kB_node}   (then per node: open fds, database+WAL kB)"
  echo "0 $(for i in "${NODES[@]}"; do printf '%s ' "${FIRST[$i]}"; done)  $(for i in "${NODES[@]}"; do printf '%s/%s ' "$(fds "${PIDS[$i]}")" "$(db_kb "$i")"; done)"
  end=$((SECONDS + SOAK))
  minute=0
  while ((SECONDS < end)); do
    next=$((SECONDS + 60))
    ((next > end)) && next=$end
    while ((SECONDS < next)); do alive_all "${NODES[@]}"; sleep 1; done
    minute=$((minute + 1))
    line="$minute"
    extra=""
    for i in "${NODES[@]}"; do
      r=$(rss_kb "${PIDS[$i]}")
      line+=" $r"
      extra+=" $(fds "${PIDS[$i]}")/$(db_kb "$i")"
      SAMPLES[$i,$minute]=$r
      ((r > MAX[$i])) && MAX[$i]=$r
    done
    echo "$line  $extra"
    for i in "${NODES[@]}"; do
      echo "    node $i: peers $(peers "$i"), blocks $(api "$i" /api/blocks/count | jq -r '.total' 2>/dev/null)"
    done
  done
  alive_all "${NODES[@]}"
  out=$(wait_converged "$T0" 60 "${NODES[@]}") || fail "block tables did not converge after the soak: $out"
  echo "$out"
  # Bounded growth: the block tables grow by design (a few hundred rows), so
  # a fixed allowance over the first sample plus a relative one.
  half=$(((minute + 1) / 2))
  for i in "${NODES[@]}"; do
    limit=$((FIRST[$i] * 3 / 2 + 32768))
    mid=${SAMPLES[$i,$half]} last=${SAMPLES[$i,$minute]}
    echo "node $i: RSS first ${FIRST[$i]} kB, peak ${MAX[$i]} kB (limit $limit kB), last ${last} kB;" \
      "growth over the last $((minute - half)) minutes $(((last - mid) / (minute - half > 0 ? minute - half : 1))) kB/min;" \
      "database $(db_kb "$i") kB with its WAL, $(fds "${PIDS[$i]}") open fds"
    ((MAX[$i] <= limit)) || fail "node $i RSS grew from ${FIRST[$i]} kB to ${MAX[$i]} kB"
  done
  grep -l -E 'AddressSanitizer|runtime error:|terminate called' "$WORK"/n*/stderr && fail "sanitizer or abort report in a log"
  # The node logs outlive the run when asked for (SOAK_KEEP=<dir>).
  [[ -n ${SOAK_KEEP:-} ]] && mkdir -p "$SOAK_KEEP" && for i in "${NODES[@]}"; do cp "$WORK/n$i/stderr" "$SOAK_KEEP/node$i.log"; done
  say "soak passed"
fi

stop_all "${NODES[@]}"
say "all nodes stopped cleanly"
echo "PASS [$CASE]"
