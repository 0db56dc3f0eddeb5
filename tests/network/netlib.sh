# Shared by the network tests and the network benchmark (sourced, not run):
# private networks of network namespaces, and tallyrigd nodes on them.
#
# The sourcing script sets BIN (tallyrigd) and calls net_init first; it may
# define fail() before sourcing (the default prints and exits 1). Node i
# lives in namespace "$TAG-i" at 10.77.0.i/24, its files in $WORK/n<i>.
# Names carry the sourcing script's PID, so that a later run can tell the
# leftovers of a killed run (a CTest timeout ends with SIGKILL, which skips
# every trap) from those of a live one.

PORT=4020
API=8402
# One rewards address per node: two nodes mining the same work item in the
# same second under one address would find the very same block.
ADDRS=(- 15mxSjFk25B2SbBygVrHNjqWVaQTgmNXEn 1CB78cC4B8vit1XjC7urHoXciEbjMsseGL 1AKxEUr19iSctuGDoERHJMcvj1kzrR4vGg
  1BksLcvnFpH66gctfh87wPKzjatmVKu5tx 1cYSrME6nXYMijyWBu4Y2hpxtJeU45wRh 173oRjs3pUv3fwFpLXiCf2SGnNV8cAuwyr)
NAMESPACES=()
HOSTLINKS=()
NODE_IP=()  # set by topologies whose node addresses are not 10.77.0.i
# Per-node settings a larger network may change (start_node): whether node
# i mines (default yes), its rewards address (default ADDRS[i]), and the
# miners' heartbeat.
NODE_MINING=()
NODE_ADDR=()
# A command node i runs under (for example faketime), empty for none.
NODE_WRAP=()
# Node i's data directory when not $WORK/n<i>/data (for example a small
# tmpfs), and mount points the cleanup unmounts once the nodes are gone.
NODE_DATA=()
MOUNTS=()
NET_HEARTBEAT=2s
PIDS=()
EXTRA_PIDS=()

declare -F fail >/dev/null || fail() { echo "FAIL: $*"; exit 1; }

say() { printf '%s [+%3ds] %s\n' "$(date -u +%H:%M:%S)" $((SECONDS - T_START)) "$*"; }

now_ms() { date +%s%3N; }

# net_init [seconds]: with a limit, the run ends itself (through the TERM
# trap, so everything is removed) before an outer timeout would kill it
# outright.
net_init() {
  TAG=trnet-$$
  SHORT=$(printf '%x' $$)
  WORK=$(mktemp -d "/tmp/tallyrig-net.$$.XXXXXX")
  T_START=$SECONDS
  trap net_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  net_reap_stale
  if [[ -n ${1:-} ]]; then
    local me=$$
    # The sleep holds none of our output: CTest waits for every holder.
    (
      sleep "$1" < /dev/null > /dev/null 2>&1 &
      sp=$!
      trap 'kill "$sp" 2>/dev/null; exit 0' TERM
      wait "$sp" && { echo "time limit of $1 s reached"; kill -TERM "$me"; }
    ) &
    EXTRA_PIDS+=($!)
  fi
}

net_cleanup() {
  local p ns l alive
  for p in "${PIDS[@]}" "${EXTRA_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    alive=0
    for p in "${PIDS[@]}" "${EXTRA_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${PIDS[@]}" "${EXTRA_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  for l in "${MOUNTS[@]}"; do umount -l "$l" 2>/dev/null; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  for l in "${HOSTLINKS[@]}"; do ip link del "$l" 2>/dev/null; done
  rm -rf "$WORK"
}

net_reap_stale() {
  local ns pid p d
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^trnet-[0-9]+-'); do
    pid=${ns#trnet-}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null && continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  for d in /tmp/tallyrig-net.*.*; do
    [[ -d $d ]] || continue
    pid=${d#/tmp/tallyrig-net.}
    pid=${pid%%.*}
    [[ $pid =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null && rm -rf "$d"
  done
}

new_ns() {  # new_ns <name>
  ip netns add "$1" || fail "ip netns add $1"
  NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

ns_of() { echo "$TAG-$1"; }

# net_veth <end a> <namespace a> <end b> <namespace b>: a veth pair with one
# end, up, in each namespace. While the ends are still the host's, cleanup
# removes them.
net_veth() {
  ip link add "$1" type veth peer name "$3" || fail "ip link add veth $1"
  HOSTLINKS+=("$1" "$3")
  ip link set "$1" netns "$2"
  ip link set "$3" netns "$4"
  HOSTLINKS=()  # the ends live in the namespaces now: deleting those removes them
  ip -n "$2" link set "$1" up
  ip -n "$4" link set "$3" up
}

# Two namespaces (nodes 1 and 2) joined by one veth pair.
net_veth_pair() {
  new_ns "$(ns_of 1)"
  new_ns "$(ns_of 2)"
  net_veth "tv${SHORT}a" "$(ns_of 1)" "tv${SHORT}b" "$(ns_of 2)"
  ip -n "$(ns_of 1)" addr add 10.77.0.1/24 dev "tv${SHORT}a"
  ip -n "$(ns_of 2)" addr add 10.77.0.2/24 dev "tv${SHORT}b"
}

# A bridge in a namespace of its own, and node namespaces 1..n on it, each
# by a veth pair.
net_bridge() {  # net_bridge <n>
  local br=$TAG-br i
  new_ns "$br"
  ip -n "$br" link add br0 type bridge || fail "ip link add bridge"
  ip -n "$br" link set br0 up
  for ((i = 1; i <= $1; i++)); do net_bridge_add "$i"; done
}

net_bridge_add() {  # net_bridge_add <i>: one more node namespace on the bridge
  local br=$TAG-br i=$1
  new_ns "$(ns_of "$i")"
  net_veth "tv${SHORT}n$i" "$(ns_of "$i")" "tv${SHORT}b$i" "$br"
  ip -n "$br" link set "tv${SHORT}b$i" master br0
  ip -n "$(ns_of "$i")" addr add "10.77.0.$i/24" dev "tv${SHORT}n$i"
}

# Node namespaces 1..n each on a subnet of its own (10.77.i.2/24), joined
# by a router namespace that forwards between them. Link-local multicast is
# not routed, so mDNS finds nobody: nodes meet only through bootstrap
# entries and the DHT. Node i's address is then 10.77.i.2, not 10.77.0.i.
net_routed() {  # net_routed <n>
  local rt=$TAG-rt i
  new_ns "$rt"
  ip netns exec "$rt" sysctl -qw net.ipv4.ip_forward=1 || fail "router forwarding"
  for ((i = 1; i <= $1; i++)); do
    new_ns "$(ns_of "$i")"
    net_veth "tv${SHORT}n$i" "$(ns_of "$i")" "tv${SHORT}r$i" "$rt"
    ip -n "$rt" addr add "10.77.$i.1/24" dev "tv${SHORT}r$i"
    ip -n "$(ns_of "$i")" addr add "10.77.$i.2/24" dev "tv${SHORT}n$i"
    # Only the test network goes through the router; there is no default route.
    ip -n "$(ns_of "$i")" route add 10.77.0.0/16 via "10.77.$i.1"
  done
  NODE_IP=(- $(for ((i = 1; i <= $1; i++)); do echo "10.77.$i.2"; done))
}

# start_node <i> <bootstrap multiaddrs, space-separated, or empty>: a mining
# node (difficulty 1, a heartbeat every NET_HEARTBEAT, no retargeting,
# nothing broadcast) whose outside services point at a loopback port where
# nothing listens.
start_node() {
  local i=$1 boot=$2 dir=$WORK/n$1 list= b
  for b in $boot; do list+="${list:+, }\"$b\""; done
  rm -rf "$dir"
  mkdir -p "$dir/home"
  cat > "$dir/tallyrig.yaml" <<YAML
data_dir: ${NODE_DATA[$i]:-$dir/data}
gossip:
  port: $PORT
  bootstrap_peers: [$list]
  enable_dht: true
${GOSSIP_EXTRA:-}
api:
  port: $API
  bind: 127.0.0.1
wallet:
  address: ${NODE_ADDR[$i]:-${ADDRS[$i]:-${ADDRS[1]}}}
mining:
  enabled: ${NODE_MINING[$i]:-true}
  difficulty: 1
  min_items: 1
  batch_size: 10
  heartbeat_interval: $NET_HEARTBEAT
  broadcast_mode: none
  arc_url: "http://127.0.0.1:9"
  mint_endpoint: "http://127.0.0.1:9"
  adjustment_period: 1000000
headers:
  bhs_url: "http://127.0.0.1:9"
  sync_on_boot: false
YAML
  : > "$dir/stderr"
  run_node "$i"
}

# run_node <i>: starts node i from the files start_node wrote, its log
# appended to (a restart keeps the data directory and the earlier log).
run_node() {
  local i=$1 dir=$WORK/n$1
  # ip netns exec itself (not a function, which would fork a subshell)
  # becomes the daemon: $! is the daemon's PID.
  ip netns exec "$(ns_of "$i")" env -u TALLYRIG_WALLET_KEY -u TALLYRIG_WALLET_ADDRESS -u ZOR_TOKEN_ID \
    -u TALLYRIG_DATA_DIR -u TALLYRIG_MINT_ENDPOINT -u TALLYRIG_ARC_URL -u TALLYRIG_ARC_API_KEY \
    -u TALLYRIG_BHS_URL -u TALLYRIG_BHS_API_KEY HOME="$dir/home" \
    ${NODE_WRAP[$i]:-} "$BIN" -config "$dir/tallyrig.yaml" < /dev/null >> "$dir/stdout" 2>> "$dir/stderr" &
  PIDS[$i]=$!
}

wait_log() {  # wait_log <i> <text> [seconds]
  local deadline=$((SECONDS + ${3:-30})) f=$WORK/n$1/stderr
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$f" && return 0
    kill -0 "${PIDS[$1]}" 2>/dev/null || fail "node $1 exited while waiting for \"$2\""
    sleep 0.05
  done
  fail "node $1: no line \"$2\""
}

peer_id() { grep -oE '\[gossip\] libp2p peer ID: [^ ]+' "$WORK/n$1/stderr" | head -1 | awk '{print $NF}'; }

api() {  # api <i> <path>
  ip netns exec "$(ns_of "$1")" curl -sf --max-time 5 "http://127.0.0.1:$API$2"
}

peers() { api "$1" /health | jq -r '.peers' 2>/dev/null || echo 0; }

alive_all() {
  local i
  for i in "$@"; do
    kill -0 "${PIDS[$i]}" 2>/dev/null || fail "node $i is no longer running"
  done
}

# Starts node 1, then the others bootstrapping from it; returns when each
# is online and has dialled its bootstrap peer. Sets ID1 and BOOT.
start_network() {  # start_network <nodes...>
  local i
  start_node "$1" ""
  wait_log "$1" "[daemon] All systems online"
  ID1=$(peer_id "$1")
  [[ -n $ID1 ]] || fail "node $1 logged no peer ID"
  BOOT=/ip4/${NODE_IP[$1]:-10.77.0.$1}/tcp/$PORT/p2p/$ID1
  say "node $1 online as $ID1"
  for i in "${@:2}"; do start_node "$i" "$BOOT"; done
  for i in "${@:2}"; do
    wait_log "$i" "[daemon] All systems online"
    wait_log "$i" "[gossip] Connected to bootstrap peer"
  done
  say "all $# nodes online; bootstrap dials done"
}

# Waits (up to <seconds>) until every node has at least <want> peers; sets
# COUNTS to the last figures.
wait_peers() {  # wait_peers <want> <seconds> <nodes...>
  local want=$1 deadline=$((SECONDS + $2)) ok i c
  shift 2
  while :; do
    COUNTS=()
    ok=1
    for i in "$@"; do
      c=$(peers "$i")
      COUNTS+=("$c")
      ((c >= want)) || ok=0
    done
    ((ok)) && return 0
    ((SECONDS >= deadline)) && return 1
    alive_all "$@"
    sleep 0.5
  done
}
