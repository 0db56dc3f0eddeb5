#!/usr/bin/env bash
# Peers that keep every rule flood a mining node with valid, worthless
# tokens, transfers and blocks (every field at its bound, a fresh sender ID
# each time) while an honest peer announces a token a second. The node's
# quotas hold what the flood can make it store, queue and log: the database
# and the log grow within their budgets, memory stays bounded, every honest
# token is stored promptly, and every flooding peer is throttled without
# being held to account for it (it may only be relaying).
#
# Usage (inside a private network namespace with loopback up):
#   junk_flood_test.sh <tallyrigd> <junk_flood_peer> ci|bench [flooders] [seconds]
# ci: a short form for the test suite (10 peers, 15 s); bench: the full
# flood of bench/junk-flood (50 peers, 10 minutes) with its figures.
set -uo pipefail
BIN=$1
PEER=$2
MODE=$3
if [[ $MODE == bench ]]; then
  FLOODERS=${4:-50}
  SECONDS_FLOOD=${5:-600}
else
  FLOODERS=${4:-10}
  SECONDS_FLOOD=${5:-15}
fi
DIFFICULTY=3
WORK=$(mktemp -d /tmp/tallyrig-junk.XXXXXX)
PID=
PEER_PID=
SAMPLER_PID=
cleanup() {
  [[ -n $SAMPLER_PID ]] && kill "$SAMPLER_PID" 2>/dev/null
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
  cp "$LOG" /tmp/tallyrig-junk-failed.log 2>/dev/null && echo "log kept in /tmp/tallyrig-junk-failed.log"
  echo "--- log (last 40 lines)"
  tail -40 "$LOG"
  echo "--- peer (last 20 lines)"
  tail -20 "$WORK/peer.out" 2>/dev/null
  exit 1
}
say() { echo "[junk +${SECONDS}s] $*"; }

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
  min_items: 5
  batch_size: 10
  heartbeat_interval: 15s
  broadcast_mode: none
  arc_url: "http://127.0.0.1:9"
  mint_endpoint: "http://127.0.0.1:9"
  target_block_time: 10m
  # The difficulty stays where the flooders' blocks meet its floor: they
  # are to keep every rule for the whole flood.
  adjustment_period: 1000000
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
# The database's own size (its pages, those still in the write-ahead log
# included), not the log's file, which stays at its largest between
# checkpoints.
db_bytes() { sqlite3 -readonly "$DB" "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()"; }
metric() { curl -s --max-time 5 "$API/metrics" | awk -v f="$1" '$1 ~ "^"f"({|$)" {s += $2} END {print s + 0}'; }

wait_log "[daemon] All systems online" 30
PEER_ID=$(grep -oE 'libp2p peer ID: [^ ]+' "$LOG" | head -1 | cut -d' ' -f4)
[[ -n $PEER_ID ]] || fail "no peer ID in the log"
FLOOR=$((DIFFICULTY - 1))

"$PEER" "/ip4/127.0.0.1/tcp/4020/p2p/$PEER_ID" "$FLOODERS" "$SECONDS_FLOOD" "$FLOOR" > "$WORK/peer.out" 2>&1 &
PEER_PID=$!
deadline=$((SECONDS + 90))
until grep -q '^READY' "$WORK/peer.out"; do
  kill -0 "$PEER_PID" 2>/dev/null || fail "the peers ended before the flood"
  ((SECONDS < deadline)) || fail "the peers never got ready"
  sleep 0.1
done
DB0=$(db_bytes)
LOG0=$(stat -c %s "$LOG")
say "flood: $FLOODERS peers for ${SECONDS_FLOOD}s, one honest token a second"

# Peak RSS and mempool, sampled every second.
(
  while kill -0 "$PID" 2>/dev/null; do
    echo "$(awk '/^VmRSS:/ {print $2}' "/proc/$PID/status") $(curl -s --max-time 2 "$API/api/mining/status" | jq '.mempool_size' 2>/dev/null)"
    sleep 1
  done
) > "$WORK/samples" 2>/dev/null &
SAMPLER_PID=$!

# Arrival of each honest token, polled from the database.
declare -A SEEN
poll_tokens() {
  local t now
  now=$(date +%s%3N)
  for t in $(sqlite3 -readonly "$DB" "SELECT token_id FROM tokens WHERE token_id LIKE 'honest-token-%'" 2>/dev/null); do
    [[ -n ${SEEN[$t]:-} ]] || SEEN[$t]=$now
  done
}
deadline=$((SECONDS + SECONDS_FLOOD * 3 + 60))
until grep -q '^FLOOD' "$WORK/peer.out"; do
  kill -0 "$PEER_PID" 2>/dev/null || fail "the peers ended early"
  ((SECONDS < deadline)) || fail "the flood did not end in time"
  poll_tokens
  sleep 0.1
done
say "$(grep '^FLOOD' "$WORK/peer.out")"
for _ in $(seq 50); do poll_tokens; sleep 0.1; done
wait "$PEER_PID"
PEER_PID=
say "$(grep '^CONNECTED' "$WORK/peer.out")"
kill "$SAMPLER_PID" 2>/dev/null
SAMPLER_PID=

HONEST=$(grep -c '^HONEST' "$WORK/peer.out")
LAT=$WORK/latency
: > "$LAT"
while read -r _ _ tok ms _; do
  [[ -n ${SEEN[$tok]:-} ]] && echo $((SEEN[$tok] - ms)) >> "$LAT"
done < <(grep '^HONEST' "$WORK/peer.out")
sort -n "$LAT" -o "$LAT"
stored=$(wc -l < "$LAT")
p50=$(awk -v n="$stored" 'NR == int((n - 1) * 0.50) + 1' "$LAT")
p99=$(awk -v n="$stored" 'NR == int((n - 1) * 0.99) + 1' "$LAT")
log_growth=$(($(stat -c %s "$LOG") - LOG0))
peak_rss=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
mempool_peak=$(awk '$2 ~ /^[0-9]+$/ && $2 > m {m = $2} END {print m + 0}' "$WORK/samples")
throttled=$(metric tallyrig_gossip_throttled_total)
rejected_total=$(metric tallyrig_gossip_messages_rejected_total)
# The node writes what is left of the quota's summary when it stops.
kill -TERM "$PID"
for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
PID=
db_growth=$(($(db_bytes) - DB0))
rows=$(sqlite3 -readonly "$DB" "SELECT (SELECT count(*) FROM tokens) || ' tokens, ' || (SELECT count(*) FROM transfers) || ' transfers, ' || (SELECT count(*) FROM poi_blocks WHERE is_own = 0) || ' peer blocks, ' || (SELECT count(*) FROM poi_blocks WHERE is_own = 1) || ' own blocks'")

echo "figures ($FLOODERS flooding peers, ${SECONDS_FLOOD}s):"
echo "  database growth $((db_growth / 1024)) KiB ($rows); aim < 50 MiB in 10 minutes"
echo "  log growth $((log_growth / 1024)) KiB; aim < 5 MiB in 10 minutes"
echo "  peak RSS $((peak_rss / 1024)) MiB; aim < 64 MiB"
echo "  mempool peak $mempool_peak items"
echo "  honest tokens stored $stored of $HONEST; delivery latency p50 ${p50:-?} ms, p99 ${p99:-?} ms; aim p99 < 2000 ms"
# Each quota summary line names how many peers were throttled in its minute.
throttled_peers=$(grep -oE 'Throttled [0-9]+ messages over quota .* from [0-9]+ peers' "$LOG" |
  awk '{print $(NF-1)}' | sort -n | tail -1)
echo "  throttled $throttled messages, rejected $rejected_total; flooding peers throttled in one minute:" \
  "${throttled_peers:-0} of $FLOODERS; $(grep '^CONNECTED' "$WORK/peer.out")"

# The verdicts: the budgets scale with the flood's length (a minute at least).
minutes=$(( (SECONDS_FLOOD + 59) / 60 ))
((stored == HONEST)) || fail "$stored of $HONEST honest tokens stored"
((db_growth < 50 * 1024 * 1024 * minutes / 10 + 4 * 1024 * 1024)) || fail "the database grew by $db_growth bytes"
((log_growth < 5 * 1024 * 1024 * minutes / 10 + 512 * 1024)) || fail "the log grew by $log_growth bytes"
# A sanitizer build keeps freed memory in quarantine and shadows all of it:
# its RSS says nothing of the node's, so only a plain build is held to it.
if ldd "$BIN" | grep -q libasan; then
  echo "  (sanitizer build: peak RSS not judged)"
else
  ((peak_rss < 64 * 1024)) || fail "peak RSS $peak_rss kB"
fi
((throttled > 0)) || fail "nothing was throttled"
((${throttled_peers:-0} >= FLOODERS)) || fail "only ${throttled_peers:-0} of $FLOODERS flooding peers were throttled"
grep -q '^CONNECTED .*honest=1' "$WORK/peer.out" || fail "the honest peer lost its connection"
# Over quota is no offence: nothing a flooder sent was held against it. (A
# flooder that stops reading what the node relays to it is still cut off
# as a slow peer, which CONNECTED shows.)
((rejected_total == 0)) || fail "$rejected_total messages of the flood were rejected"
if [[ $MODE == bench ]]; then
  ((p99 < 2000)) || fail "honest p99 latency ${p99} ms"
  # The flood lasted: a summary of what was throttled in every minute of it
  # (the last one written at the stop).
  flood_minutes=$(grep -c 'Throttled [0-9]* messages over quota' "$LOG")
  echo "  minutes with throttled messages: $flood_minutes of $minutes"
  ((flood_minutes >= minutes)) || fail "the flood reached the node in $flood_minutes of $minutes minutes"
fi
say "ok"
exit 0
