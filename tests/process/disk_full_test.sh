#!/usr/bin/env bash
# A mining node whose data directory (a 12 MiB tmpfs) fills up while it
# mines and takes in tokens and a block from a gossip peer, then gets room
# again, without a restart:
#   - while full: one "[db] Disk full" line and a handful of others, no
#     block announced or counted that is not stored;
#   - after: the same process stores blocks and tokens again and says once
#     that writes resume;
#   - the database passes integrity_check, own heights are 1..n, linked and
#     none twice, and a restart continues at n + 1.
#
# Usage: disk_full_test.sh <tallyrigd> <gossip_flood_peer>
# Makes its own mount and network namespaces (loopback only).
set -uo pipefail
BIN=$1
PEER_BIN=$2
if [[ -z ${TALLYRIG_DISKFULL_NS:-} ]]; then
  WORK=$(mktemp -d /tmp/tallyrig-diskfull.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  TALLYRIG_DISKFULL_NS=$WORK unshare -m -n bash -c '
    mount --make-rprivate / &&
    mkdir -p "$TALLYRIG_DISKFULL_NS/data" &&
    mount -t tmpfs -o size=12m,mode=0700 tmpfs "$TALLYRIG_DISKFULL_NS/data" &&
    ip link set lo up &&
    exec bash "$0" "$@"' "$0" "$BIN" "$PEER_BIN"
  exit $?
fi

WORK=$TALLYRIG_DISKFULL_NS
DATA=$WORK/data
DB=$DATA/tallyrig.db
LOG=$WORK/node.log
API=http://127.0.0.1:8402
PID= PEER_PID=
cleanup() { for p in $PEER_PID $PID; do kill -9 "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- log (last 40 lines)"
  tail -40 "$LOG"
  exit 1
}
say() { echo "[disk-full +${SECONDS}s] $*"; }
q() { sqlite3 -readonly "$DB" "$1"; }
own() { q "SELECT count(*) FROM poi_blocks WHERE is_own = 1"; }
mined() { curl -s --max-time 5 "$API/api/mining/status" | jq '.blocks_mined'; }

mkdir -p "$WORK/home"
cat > "$WORK/tallyrig.yaml" <<YAML
data_dir: $DATA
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
  difficulty: 3
  min_items: 1
  batch_size: 5
  heartbeat_interval: 200ms
  broadcast_mode: none
headers:
  bhs_url: "http://127.0.0.1:9"
  sync_on_boot: false
YAML
start_node() {
  env -u TALLYRIG_WALLET_KEY -u TALLYRIG_WALLET_ADDRESS -u ZOR_TOKEN_ID -u TALLYRIG_DATA_DIR \
    -u TALLYRIG_MINT_ENDPOINT -u TALLYRIG_ARC_URL -u TALLYRIG_ARC_API_KEY -u TALLYRIG_BHS_URL -u TALLYRIG_BHS_API_KEY \
    HOME="$WORK/home" "$BIN" -config "$WORK/tallyrig.yaml" < /dev/null > /dev/null 2>> "$LOG" &
  PID=$!
}
wait_until() {  # wait_until <seconds> <what> <command...>
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    kill -0 "$PID" 2>/dev/null || fail "the node ended while waiting for $what"
    ((SECONDS < deadline)) || fail "no $what within the time"
    sleep 0.2
  done
}
online() { grep -qF "[daemon] All systems online" "$LOG"; }
own_at_least() { (($(own) >= $1)); }

: > "$LOG"
start_node
wait_until 30 "start" online
ID=$(grep -oE 'libp2p peer ID: [^ ]+' "$LOG" | head -1 | cut -d' ' -f4)
# Tokens for a minute, and copies of one genuine block.
"$PEER_BIN" "/ip4/127.0.0.1/tcp/4020/p2p/$ID" 0 0 30 300 60 2 > "$WORK/peer.out" 2>&1 &
PEER_PID=$!
wait_until 30 "own blocks before the fill" own_at_least 10
wait_until 30 "tokens before the fill" eval '(($(q "SELECT count(*) FROM tokens") > 0))'

# Something else takes all the room that is left.
dd if=/dev/zero of="$DATA/ballast" bs=64k 2>/dev/null
say "disk full: $(df -k "$DATA" | awk 'NR == 2 {print $4}') KiB left, $(own) own blocks"
L0=$(wc -l < "$LOG")
wait_until 20 "\"[db] Disk full\" line" grep -qF "[db] Disk full: " "$LOG"
sleep 12
L1=$(wc -l < "$LOG")
own_full=$(own)
mined_full=$(mined)
tokens_full=$(q "SELECT count(*) FROM tokens")
[[ $mined_full == "$own_full" ]] || fail "the miner counts $mined_full blocks, $own_full are stored"
n=$(grep -cF "[db] Disk full: " "$LOG")
[[ $n == 1 ]] || fail "$n \"Disk full\" lines"
spell=$((L1 - L0))
((spell <= 10)) || fail "$spell log lines while the disk was full: $(sed -n "$((L0 + 1)),${L1}p" "$LOG" | head -20)"
grep -q 'Block announced to network' <(sed -n "$((L0 + 2)),${L1}p" "$LOG") &&
  fail "a block was announced while the disk was full"
say "while full: $spell log lines in 12 s, $own_full own blocks stored = $mined_full counted:"
sed -n "$((L0 + 1)),${L1}p" "$LOG" | cut -c21- | sed 's/^/    /'

rm -f "$DATA/ballast"
PID0=$PID
wait_until 20 "\"[db] Disk has room again\" line" grep -qF "[db] Disk has room again; writes resume" "$LOG"
wait_until 20 "own blocks after room returned" own_at_least $((own_full + 3))
wait_until 30 "tokens after room returned" eval '(($(q "SELECT count(*) FROM tokens") > tokens_full))'
[[ $PID == "$PID0" ]] && kill -0 "$PID" || fail "the node did not recover by itself"
say "room again: $(own) own blocks, $(q "SELECT count(*) FROM tokens") tokens (was $tokens_full), same process"

check_chain() {
  local ok n
  ok=$(q "PRAGMA integrity_check")
  [[ $ok == ok ]] || fail "integrity_check: $ok"
  read -r n distinct top < <(q "SELECT count(*), count(DISTINCT height), max(height) FROM poi_blocks WHERE is_own = 1" | tr '|' ' ')
  [[ $n == "$distinct" && $n == "$top" ]] || fail "own heights: $n blocks, $distinct distinct, highest $top"
  n=$(q "SELECT count(*) FROM poi_blocks b JOIN poi_blocks p ON p.is_own = 1 AND p.height = b.height - 1
         WHERE b.is_own = 1 AND b.height > 1 AND b.prev_hash != p.hash")
  [[ $n == 0 ]] || fail "$n own blocks do not name the own block below them"
}
check_chain
kill -TERM "$PEER_PID" 2>/dev/null; wait "$PEER_PID" 2>/dev/null; PEER_PID=
kill -TERM "$PID"; wait "$PID"; PID=
before=$(own)
start_node
wait_until 30 "restart" eval '(($(grep -cF "[daemon] All systems online" "$LOG") == 2))'
wait_until 20 "an own block after the restart" own_at_least $((before + 1))
check_chain
say "ok: restart continued at height $((before + 1)); integrity_check ok; heights 1..$(own)"
kill -TERM "$PID"; wait "$PID"; PID=
exit 0
