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
#               With SOAK_SECONDS=N the network then runs N more seconds,
#               every node's RSS is sampled each minute, and no crash,
#               bounded RSS growth and converged block tables are checked.
# Needs root (ip netns), curl and jq.
set -uo pipefail
BIN=$1
PEER_BIN=$2
CASE=$3
SOAK=${SOAK_SECONDS:-0}

PORT=4020
API=8402
# One rewards address per node: two nodes mining the same work item in the
# same second under one address would find the very same block.
ADDRS=(- 15mxSjFk25B2SbBygVrHNjqWVaQTgmNXEn 1CB78cC4B8vit1XjC7urHoXciEbjMsseGL 1AKxEUr19iSctuGDoERHJMcvj1kzrR4vGg
  1BksLcvnFpH66gctfh87wPKzjatmVKu5tx 1cYSrME6nXYMijyWBu4Y2hpxtJeU45wRh)
# Names carry this script's PID so that a later run can tell the leftovers
# of a killed run (a CTest timeout ends us with SIGKILL) from a live one.
TAG=trnet-$$
SHORT=$(printf '%x' $$)
WORK=$(mktemp -d /tmp/tallyrig-net.XXXXXX)
NAMESPACES=()
HOSTLINKS=()
PIDS=()
T_START=$SECONDS

say() { printf '%s [+%3ds] %s\n' "$(date -u +%H:%M:%S)" $((SECONDS - T_START)) "$*"; }

cleanup() {
  local p ns
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  [[ -n ${PEER_PID:-} ]] && kill -9 "$PEER_PID" 2>/dev/null
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  for l in "${HOSTLINKS[@]}"; do ip link del "$l" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL [$CASE]: $*"
  local f
  for f in "$WORK"/n*/stderr; do
    [[ -f $f ]] || continue
    echo "--- $(basename "$(dirname "$f")") log (last 60 lines)"
    tail -n 60 "$f"
  done
  exit 1
}

# Leftovers of runs that were killed before their trap ran: their
# namespaces (and any process still inside) go, by PID.
reap_stale() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^trnet-[0-9]+-'); do
    pid=${ns#trnet-}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null && continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
}

new_ns() {  # new_ns <name>
  ip netns add "$1" || fail "ip netns add $1"
  NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

ns_of() { echo "$TAG-$1"; }

# start_node <i> <bootstrap multiaddr or empty>
start_node() {
  local i=$1 boot=$2 dir=$WORK/n$1 list=
  [[ -n $boot ]] && list="\"$boot\""
  mkdir -p "$dir/home"
  cat > "$dir/tallyrig.yaml" <<YAML
data_dir: $dir/data
gossip:
  port: $PORT
  bootstrap_peers: [$list]
  enable_dht: true
api:
  port: $API
  bind: 127.0.0.1
wallet:
  address: ${ADDRS[$i]}
mining:
  enabled: true
  difficulty: 1
  min_items: 1
  batch_size: 10
  heartbeat_interval: 2s
  broadcast_mode: none
  arc_url: "http://127.0.0.1:9"
  mint_endpoint: "http://127.0.0.1:9"
  adjustment_period: 1000000
headers:
  bhs_url: "http://127.0.0.1:9"
  sync_on_boot: false
YAML
  : > "$dir/stderr"
  # ip netns exec itself (not a function, which would fork a subshell)
  # becomes the daemon: $! is the daemon's PID.
  ip netns exec "$(ns_of "$i")" env -u TALLYRIG_WALLET_KEY -u TALLYRIG_WALLET_ADDRESS -u ZOR_TOKEN_ID \
    -u TALLYRIG_DATA_DIR -u TALLYRIG_MINT_ENDPOINT -u TALLYRIG_ARC_URL -u TALLYRIG_ARC_API_KEY \
    -u TALLYRIG_BHS_URL -u TALLYRIG_BHS_API_KEY HOME="$dir/home" \
    "$BIN" -config "$dir/tallyrig.yaml" < /dev/null > "$dir/stdout" 2> "$dir/stderr" &
  PIDS[$i]=$!
}

wait_log() {  # wait_log <i> <text> [seconds]
  local deadline=$((SECONDS + ${3:-30})) f=$WORK/n$1/stderr
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$f" && return 0
    kill -0 "${PIDS[$1]}" 2>/dev/null || fail "node $1 exited while waiting for \"$2\""
    sleep 0.1
  done
  fail "node $1: no line \"$2\""
}

peer_id() { grep -oE '\[gossip\] libp2p peer ID: [^ ]+' "$WORK/n$1/stderr" | head -1 | awk '{print $NF}'; }

api() {  # api <i> <path>
  in_ns "$(ns_of "$1")" curl -sf --max-time 5 "http://127.0.0.1:$API$2"
}

peers() { api "$1" /health | jq -r '.peers' 2>/dev/null || echo 0; }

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

alive_all() {
  local i
  for i in "$@"; do
    kill -0 "${PIDS[$i]}" 2>/dev/null || fail "node $i is no longer running"
  done
}

# converged <from ms> <to ms> <nodes...>: the blocks stamped in [from, to]
# are the same set at every node, and each node has mined some of them and
# holds some mined elsewhere. Prints a summary; returns 1 when not so.
converged() {
  local from=$1 to=$2 i ref= own peer set
  shift 2
  for i in "$@"; do
    blocks "$i" > "$WORK/blocks.$i" || return 1
    set=$(awk -v f="$from" -v t="$to" '$2 >= f && $2 <= t {print $1}' "$WORK/blocks.$i" | sort)
    own=$(awk -v f="$from" -v t="$to" '$2 >= f && $2 <= t && $3 == "true"' "$WORK/blocks.$i" | wc -l)
    peer=$(awk -v f="$from" -v t="$to" '$2 >= f && $2 <= t && $3 == "false"' "$WORK/blocks.$i" | wc -l)
    echo "node $i: $(wc -l < "$WORK/blocks.$i") blocks stored, in window $((own + peer)) ($own own, $peer from peers)"
    ((own > 0 && peer > 0)) || return 1
    if [[ -z $ref ]]; then
      ref=$set
    elif [[ $set != "$ref" ]]; then
      echo "node $i differs from node $1: $(comm -3 <(echo "$ref") <(echo "$set") | wc -l) blocks"
      return 1
    fi
  done
  return 0
}

now_ms() { date +%s%3N; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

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

reap_stale
command -v jq >/dev/null || fail "jq is missing"
command -v curl >/dev/null || fail "curl is missing"

case $CASE in
two_nodes)
  new_ns "$(ns_of 1)"
  new_ns "$(ns_of 2)"
  ip link add "tv${SHORT}a" type veth peer name "tv${SHORT}b" || fail "ip link add veth"
  HOSTLINKS+=("tv${SHORT}a" "tv${SHORT}b")
  ip link set "tv${SHORT}a" netns "$(ns_of 1)"
  ip link set "tv${SHORT}b" netns "$(ns_of 2)"
  ip -n "$(ns_of 1)" addr add 10.77.0.1/24 dev "tv${SHORT}a"
  ip -n "$(ns_of 2)" addr add 10.77.0.2/24 dev "tv${SHORT}b"
  ip -n "$(ns_of 1)" link set "tv${SHORT}a" up
  ip -n "$(ns_of 2)" link set "tv${SHORT}b" up
  NODES=(1 2)
  ;;
five_nodes)
  BR=$TAG-br
  new_ns "$BR"
  ip -n "$BR" link add br0 type bridge || fail "ip link add bridge"
  ip -n "$BR" link set br0 up
  for i in 1 2 3 4 5; do
    new_ns "$(ns_of "$i")"
    ip link add "tv${SHORT}n$i" type veth peer name "tv${SHORT}b$i" || fail "ip link add veth $i"
    HOSTLINKS+=("tv${SHORT}n$i" "tv${SHORT}b$i")
    ip link set "tv${SHORT}n$i" netns "$(ns_of "$i")"
    ip link set "tv${SHORT}b$i" netns "$BR"
    ip -n "$BR" link set "tv${SHORT}b$i" master br0
    ip -n "$BR" link set "tv${SHORT}b$i" up
    ip -n "$(ns_of "$i")" addr add "10.77.0.$i/24" dev "tv${SHORT}n$i"
    ip -n "$(ns_of "$i")" link set "tv${SHORT}n$i" up
  done
  NODES=(1 2 3 4 5)
  ;;
*) fail "unknown case" ;;
esac
# The ends now live in the namespaces: deleting those removes them.
HOSTLINKS=()
say "namespaces and links up: ${NAMESPACES[*]}"

# ---------------------------------------------------------------- nodes

start_node 1 ""
wait_log 1 "[daemon] All systems online"
ID1=$(peer_id 1)
[[ -n $ID1 ]] || fail "node 1 logged no peer ID"
BOOT=/ip4/10.77.0.1/tcp/$PORT/p2p/$ID1
say "node 1 online as $ID1"
for i in "${NODES[@]:1}"; do start_node "$i" "$BOOT"; done
for i in "${NODES[@]:1}"; do
  wait_log "$i" "[daemon] All systems online"
  wait_log "$i" "[gossip] Connected to bootstrap peer"
done
say "all ${#NODES[@]} nodes online; bootstrap dials done"

# Connectivity: every node has the wanted number of peers.
WANT=$(( ${#NODES[@]} == 2 ? 1 : 2 ))
deadline=$((SECONDS + 60))
while :; do
  counts=()
  ok=1
  for i in "${NODES[@]}"; do
    c=$(peers "$i")
    counts+=("$c")
    ((c >= WANT)) || ok=0
  done
  ((ok)) && break
  ((SECONDS >= deadline)) && fail "peer counts ${counts[*]} after 60s, want each >= $WANT"
  alive_all "${NODES[@]}"
  sleep 0.5
done
say "connected: peer counts ${counts[*]} (each >= $WANT)"

# The mesh forms at the routers' next heartbeats; blocks stamped after that
# must reach everyone.
sleep 3
T0=$(now_ms)

if [[ $CASE == five_nodes ]]; then
  # A token announced at node 1 by a GossipSub peer connected to node 1
  # only, over node 1's loopback: the other four can learn it only through
  # the network of tallyrigd nodes.
  mkfifo "$WORK/peer.in"
  ip netns exec "$(ns_of 1)" "$PEER_BIN" < "$WORK/peer.in" > "$WORK/peer.out" 2>&1 &
  PEER_PID=$!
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
  declare -A FIRST MAX
  for i in "${NODES[@]}"; do FIRST[$i]=$(rss_kb "${PIDS[$i]}"); MAX[$i]=${FIRST[$i]}; done
  echo "minute ${NODES[*]/#/rss_kB_node}"
  echo "0 $(for i in "${NODES[@]}"; do printf '%s ' "${FIRST[$i]}"; done)"
  end=$((SECONDS + SOAK))
  minute=0
  while ((SECONDS < end)); do
    next=$((SECONDS + 60))
    ((next > end)) && next=$end
    while ((SECONDS < next)); do alive_all "${NODES[@]}"; sleep 1; done
    minute=$((minute + 1))
    line="$minute"
    for i in "${NODES[@]}"; do
      r=$(rss_kb "${PIDS[$i]}")
      line+=" $r"
      ((r > MAX[$i])) && MAX[$i]=$r
    done
    echo "$line"
    for i in "${NODES[@]}"; do
      echo "    node $i: peers $(peers "$i"), blocks $(api "$i" /api/blocks/count | jq -r '.total' 2>/dev/null)"
    done
  done
  alive_all "${NODES[@]}"
  out=$(wait_converged "$T0" 60 "${NODES[@]}") || fail "block tables did not converge after the soak: $out"
  echo "$out"
  # Bounded growth: the block tables grow by design (a few hundred rows), so
  # a fixed allowance over the first sample plus a relative one.
  for i in "${NODES[@]}"; do
    limit=$((FIRST[$i] * 3 / 2 + 32768))
    echo "node $i: RSS first ${FIRST[$i]} kB, peak ${MAX[$i]} kB, limit $limit kB"
    ((MAX[$i] <= limit)) || fail "node $i RSS grew from ${FIRST[$i]} kB to ${MAX[$i]} kB"
  done
  grep -l -E 'AddressSanitizer|runtime error:|terminate called' "$WORK"/n*/stderr && fail "sanitizer or abort report in a log"
  say "soak passed"
fi

stop_all "${NODES[@]}"
say "all nodes stopped cleanly"
echo "PASS [$CASE]"
