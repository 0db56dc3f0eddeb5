#!/usr/bin/env bash
# One hostile peer floods a mining node's block topic with blocks that cost
# nothing, envelopes that do not decode and copies of one genuine block,
# while an honest peer announces tokens. Afterwards the node's difficulty is
# unchanged, no junk block is stored and the genuine one is counted once,
# the log grew by less than 1 MB and stayed one valid UTF-8 line per
# message, every honest token was stored, and the node cut the hostile peer
# off while the honest one stayed connected.
#
# Usage (inside a private network namespace with loopback up):
#   flood_test.sh <tallyrigd> <gossip_flood_peer> ci|bench [count] [seconds]
# ci: a short form for the test suite; bench: the full flood (100,000 of
# each kind in 60 s by default) with the figures of bench/gossip-flood.
set -uo pipefail
BIN=$1
PEER=$2
MODE=$3
if [[ $MODE == bench ]]; then
  COUNT=${4:-100000}
  SECONDS_FLOOD=${5:-60}
  DIFFICULTY=6      # the miner stays busy: its hash rate is measured
  HEARTBEAT=1s
  MIN_ITEMS=1
  PERIOD=1000000    # own blocks must not retarget while the rate is compared
else
  COUNT=${4:-15000}
  SECONDS_FLOOD=${5:-20}
  DIFFICULTY=3
  HEARTBEAT=15s
  MIN_ITEMS=5       # about 25 own blocks: fewer than a period
  PERIOD=50         # junk counted as blocks would retarget many times over
fi
HONEST=100
WORK=$(mktemp -d /tmp/tallyrig-flood.XXXXXX)
PID=
PEER_PID=
cleanup() {
  [[ -n $PEER_PID ]] && kill -9 "$PEER_PID" 2>/dev/null
  [[ -n $PID ]] && kill -9 "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
LOG=$WORK/stderr
DB=$WORK/data/tallyrig.db
API=http://127.0.0.1:8402

fail() {
  echo "FAIL: $*"
  echo "--- log (last 40 lines)"
  tail -40 "$LOG"
  echo "--- peer"
  cat "$WORK/peer.out" 2>/dev/null
  exit 1
}
say() { echo "[flood +${SECONDS}s] $*"; }

mkdir -p "$WORK/home"
cat > "$WORK/tallyrig.yaml" <<YAML
data_dir: $WORK/data
gossip:
  port: 4020
  bootstrap_peers: []
  enable_dht: false
api:
  port: 8402
  bind: 127.0.0.1
wallet:
  address: 15mxSjFk25B2SbBygVrHNjqWVaQTgmNXEn
mining:
  enabled: true
  difficulty: $DIFFICULTY
  min_items: $MIN_ITEMS
  batch_size: 10
  heartbeat_interval: $HEARTBEAT
  broadcast_mode: none
  arc_url: "http://127.0.0.1:9"
  mint_endpoint: "http://127.0.0.1:9"
  adjustment_period: $PERIOD
  target_block_time: 10m
headers:
  bhs_url: "http://127.0.0.1:9"
  sync_on_boot: false
YAML

env -u TALLYRIG_WALLET_KEY -u TALLYRIG_WALLET_ADDRESS -u ZOR_TOKEN_ID -u TALLYRIG_DATA_DIR \
  -u TALLYRIG_MINT_ENDPOINT -u TALLYRIG_ARC_URL -u TALLYRIG_ARC_API_KEY -u TALLYRIG_BHS_URL -u TALLYRIG_BHS_API_KEY \
  HOME="$WORK/home" "$BIN" -config "$WORK/tallyrig.yaml" < /dev/null > "$WORK/stdout" 2> "$LOG" &
PID=$!

wait_log() {  # wait_log <text> <seconds>
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    grep -qF -- "$1" "$LOG" && return 0
    kill -0 "$PID" 2>/dev/null || fail "the node ended"
    sleep 0.1
  done
  fail "no line \"$1\""
}
status() { curl -s --max-time 5 "$API/api/mining/status"; }
# CPU seconds (user + system) and the age in seconds of the node's process.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$PID/stat"; }
age_seconds() {
  awk -v hz="$(getconf CLK_TCK)" -v up="$(cut -d' ' -f1 /proc/uptime)" '{printf "%.3f", up - $22 / hz}' "/proc/$PID/stat"
}
# Hashes so far: the status gives a lifetime average over the service's
# life, which begins a fraction of a second after the process.
hashes() { echo "$(status | jq '.hash_rate') $(age_seconds)" | awk '{printf "%.0f", $1 * $2}'; }

wait_log "[daemon] All systems online" 30
PEER_ID=$(grep -oE 'libp2p peer ID: [^ ]+' "$LOG" | head -1 | cut -d' ' -f4)
[[ -n $PEER_ID ]] || fail "no peer ID in the log"
D0=$(status | jq '.difficulty')
[[ $D0 == "$DIFFICULTY" ]] || fail "difficulty $D0 at start, want $DIFFICULTY"

if [[ $MODE == bench ]]; then
  # The miner's idle rate, over 10 s of mining without any peer.
  wait_log "[mining] Mining block with" 30
  sleep 2
  h1=$(hashes); a1=$(age_seconds)
  sleep 10
  h2=$(hashes); a2=$(age_seconds)
  IDLE_RATE=$(awk -v h1="$h1" -v h2="$h2" -v a1="$a1" -v a2="$a2" 'BEGIN {printf "%.0f", (h2 - h1) / (a2 - a1)}')
  say "idle hash rate $IDLE_RATE/s"
fi
LOG0=$(stat -c %s "$LOG")
FLOOR=$((DIFFICULTY > 1 ? DIFFICULTY - 1 : 1))  # the genuine block costs what the node asks of a peer
CPU0=$(cpu_seconds)

"$PEER" "/ip4/127.0.0.1/tcp/4020/p2p/$PEER_ID" "$COUNT" "$COUNT" "$COUNT" "$HONEST" "$SECONDS_FLOOD" "$FLOOR" \
  > "$WORK/peer.out" 2>&1 &
PEER_PID=$!
deadline=$((SECONDS + 60))
until grep -q '^READY' "$WORK/peer.out"; do
  kill -0 "$PEER_PID" 2>/dev/null || fail "the peers ended before the flood"
  ((SECONDS < deadline)) || fail "the peers never got ready"
  sleep 0.1
done
say "flood: $COUNT free blocks, $COUNT undecodable, $COUNT replays, $HONEST honest tokens in ${SECONDS_FLOOD}s"
[[ $MODE == bench ]] && { h3=$(hashes); a3=$(age_seconds); }

# Arrival of each honest token, polled from the database (bench only).
declare -A SEEN
poll_tokens() {
  local t now
  now=$(date +%s%3N)
  for t in $(sqlite3 -readonly "$DB" "SELECT token_id FROM tokens WHERE token_id LIKE 'honest-token-%'" 2>/dev/null); do
    [[ -n ${SEEN[$t]:-} ]] || SEEN[$t]=$now
  done
}
deadline=$((SECONDS + SECONDS_FLOOD * 3 + 30))
until grep -q '^HOSTILE' "$WORK/peer.out"; do
  kill -0 "$PEER_PID" 2>/dev/null || fail "the peers ended early"
  ((SECONDS < deadline)) || fail "the flood did not end in time"
  if [[ $MODE == bench ]]; then poll_tokens; sleep 0.05; else sleep 0.2; fi
done
[[ $MODE == bench ]] && { h4=$(hashes); a4=$(age_seconds); }
say "$(grep '^HOSTILE' "$WORK/peer.out")"
# The node works off what it has queued.
for _ in $(seq 100); do
  [[ $MODE == bench ]] && poll_tokens
  n=$(sqlite3 -readonly "$DB" "SELECT count(*) FROM tokens WHERE token_id LIKE 'honest-token-%'" 2>/dev/null)
  [[ $n == "$HONEST" ]] && break
  sleep 0.1
done
wait "$PEER_PID"
PEER_PID=
CPU1=$(cpu_seconds)
say "$(grep '^CONNECTED' "$WORK/peer.out")"

# The verdicts.
n=$(sqlite3 -readonly "$DB" "SELECT count(*) FROM tokens WHERE token_id LIKE 'honest-token-%'")
[[ $n == "$HONEST" ]] || fail "$n of $HONEST honest tokens stored"
D1=$(status | jq '.difficulty')
[[ $D1 == "$D0" ]] || fail "difficulty moved from $D0 to $D1"
GENUINE=$(grep '^REPLAYED' "$WORK/peer.out" | cut -d' ' -f2)
peer_rows=$(sqlite3 -readonly "$DB" "SELECT count(*) FROM poi_blocks WHERE is_own = 0")
genuine_rows=$(sqlite3 -readonly "$DB" "SELECT count(*) FROM poi_blocks WHERE hash = '$GENUINE'")
[[ $peer_rows == 1 && $genuine_rows == 1 ]] || fail "$peer_rows peer blocks stored ($genuine_rows genuine), want only the genuine one"
# Own blocks keep coming: read until the two counts agree in time.
for _ in 1 2 3 4 5; do
  own=$(sqlite3 -readonly "$DB" "SELECT count(*) FROM poi_blocks WHERE is_own = 1")
  total=$(status | jq '.network.total_network_blocks')
  [[ $total == $((own + 1)) ]] && break
  sleep 0.5
done
[[ $total == $((own + 1)) ]] || fail "the adjuster counted $total blocks, want $own own + the genuine one once"
grown=$(($(stat -c %s "$LOG") - LOG0))
((grown < 1000000)) || fail "the log grew by $grown bytes"
# The router may cut the hostile peer off before it used its log budget:
# only the bound is checked (the summary line has its unit test).
junk_lines=$(grep -cE 'Bad message|Invalid message|REJECTED block|Block from' "$LOG")
((junk_lines <= 2000)) || fail "$junk_lines log lines about the flood"
iconv -f UTF-8 -t UTF-8 "$LOG" > /dev/null 2>&1 || fail "the log is not valid UTF-8"
if LC_ALL=C grep -qP '[\x00-\x08\x0b-\x1f\x7f]' "$LOG"; then fail "a control character reached the log"; fi
if grep -q '^2026/01/01 00:00:00 \[daemon\] forged' "$LOG"; then fail "a peer forged a log line"; fi
grep -q '^CONNECTED .*honest=1' "$WORK/peer.out" || fail "the honest peer lost its connection"
grep -q '^CONNECTED hostile=0 ' "$WORK/peer.out" || fail "the hostile peer is still connected"
say "ok: difficulty $D1, 1 peer block counted once, log +$grown bytes ($junk_lines lines about the flood), $HONEST/$HONEST honest tokens"

if [[ $MODE == bench ]]; then
  FLOOD_RATE=$(awk -v h1="$h3" -v h2="$h4" -v a1="$a3" -v a2="$a4" 'BEGIN {printf "%.0f", (h2 - h1) / (a2 - a1)}')
  LAT=$WORK/latency
  : > "$LAT"
  while read -r _ i tok ms rest; do
    [[ -n ${SEEN[$tok]:-} ]] && echo $((SEEN[$tok] - ms)) >> "$LAT"
  done < <(grep '^HONEST' "$WORK/peer.out")
  sort -n "$LAT" -o "$LAT"
  nlat=$(wc -l < "$LAT")
  p50=$(awk -v n="$nlat" 'NR == int((n - 1) * 0.50) + 1' "$LAT")
  p99=$(awk -v n="$nlat" 'NR == int((n - 1) * 0.99) + 1' "$LAT")
  rss=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
  echo "figures:"
  echo "  hash rate idle $IDLE_RATE/s, during the flood $FLOOD_RATE/s: share $(awk -v a="$FLOOD_RATE" -v b="$IDLE_RATE" 'BEGIN {printf "%.2f", a / b}') (aim >= 0.9)"
  echo "  honest delivery latency over $nlat tokens (polled every ~50 ms): p50 ${p50} ms, p99 ${p99} ms (aim p99 < 2000 ms)"
  echo "  peak RSS $((rss / 1024)) MiB (aim < 64 MiB)"
  echo "  CPU seconds during the flood: $(awk -v a="$CPU0" -v b="$CPU1" 'BEGIN {printf "%.1f", b - a}')"
  echo "  log growth $grown bytes; $(grep '^HOSTILE' "$WORK/peer.out")"
fi
kill -TERM "$PID"
for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
PID=
exit 0
