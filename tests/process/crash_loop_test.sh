#!/usr/bin/env bash
# One mining node killed with SIGKILL at random moments and restarted each
# time on the same data directory, while it mines, syncs headers from a
# header service, makes mint claims through ARC and WhatsOnChain and takes
# in tokens and blocks from a gossip peer. After every restart:
#   - the database opens and PRAGMA integrity_check says ok;
#   - the restored chain is the stored one: own heights 1..n, each linked
#     to the one below, none twice, and every block the last run logged as
#     mined or announced is stored (at the height announced);
#   - the restored difficulty is the target the newest own block was stored
#     with;
#   - every claim linked to a block is a transaction ARC took that carries
#     that block's merkle root, and every tracked claim names its block.
# The headers stored are heights 0..n without a gap.
#
# Usage: crash_loop_test.sh <tallyrigd> <bench_headers_sync> <gossip_flood_peer> [kills] [seed]
# (kills: CRASH_LOOP_KILLS or 16.) Runs in its own network and mount
# namespaces: loopback only, and an /etc/hosts and CA bundle of its own in
# which the fake WhatsOnChain has its real name and a test CA's certificate.
set -uo pipefail
BIN=$1
BHS_BIN=$2
PEER_BIN=$3
KILLS=${4:-${CRASH_LOOP_KILLS:-16}}
SEED=${5:-${CRASH_LOOP_SEED:-$$}}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../support/woc_test_ca.sh"

if [[ -z ${TALLYRIG_CRASH_NS:-} ]]; then
  WORK=$(mktemp -d /tmp/tallyrig-crash.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
  make_woc_test_ca "$WORK" || { echo "FAIL: could not make the test certificates"; exit 1; }
  TALLYRIG_CRASH_NS=$WORK unshare -m -n bash -c '
    mount --make-rprivate / &&
    mount --bind "$TALLYRIG_CRASH_NS/hosts" /etc/hosts &&
    mount --bind "$TALLYRIG_CRASH_NS/ca.crt" /etc/ssl/certs/ca-certificates.crt &&
    ip link set lo up &&
    exec bash "$0" "$@"' "$0" "$BIN" "$BHS_BIN" "$PEER_BIN" "$KILLS" "$SEED"
  exit $?
fi

WORK=$TALLYRIG_CRASH_NS
RANDOM=$SEED
DATA=$WORK/data
DB=$DATA/tallyrig.db
ACCEPTED=$WORK/arc-accepted
API=http://127.0.0.1:8402
PID= PEER_PID= FAKES_PID= BHS_PID=
cleanup() {
  for p in $PEER_PID $PID; do kill -9 "$p" 2>/dev/null; done
  exec 3>&- 4>&- 2>/dev/null
  for p in $FAKES_PID $BHS_PID; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
RUN=0
LOG=$WORK/run-0.log
fail() {
  echo "FAIL (run $RUN, seed $SEED): $*"
  echo "--- log of run $RUN (last 40 lines)"
  tail -40 "$LOG" 2>/dev/null
  exit 1
}
say() { echo "[crash-loop +${SECONDS}s] $*"; }
q() { sqlite3 -readonly "$DB" "$1"; }

# The wallet key 1 (its P2PKH script below) funds the claims.
WIF=KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn
FUNDING_SCRIPT=76a914751e76e8199196d454941c45d1b3a323f1433bd688ac
: > "$ACCEPTED"
mkfifo "$WORK/fakes.in" "$WORK/bhs.in"
python3 "$HERE/mint_fakes.py" 18701 443 "$WORK/woc.key" "$WORK/woc.crt" "$ACCEPTED" "$FUNDING_SCRIPT" 300 \
  < "$WORK/fakes.in" > "$WORK/fakes.out" 2>&1 &
FAKES_PID=$!
exec 3>"$WORK/fakes.in"
# A long chain answered with a little delay: the sync is still under way at
# most kills.
"$BHS_BIN" serve 25 600000 < "$WORK/bhs.in" > "$WORK/bhs.url" 2>&1 &
BHS_PID=$!
exec 4>"$WORK/bhs.in"
for _ in $(seq 100); do
  grep -q READY "$WORK/fakes.out" 2>/dev/null && [[ -s $WORK/bhs.url ]] && break
  sleep 0.1
done
grep -q READY "$WORK/fakes.out" || fail "the ARC and WhatsOnChain fakes did not start: $(cat "$WORK/fakes.out")"
BHS_URL=$(head -1 "$WORK/bhs.url")
[[ $BHS_URL == http://127.0.0.1:* ]] || fail "the header service did not start: $BHS_URL"

mkdir -p "$WORK/home"
# A short retarget period and block time: the target moves every few blocks,
# so a restart that restores a stale one shows.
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
  key: $WIF
  address: 15mxSjFk25B2SbBygVrHNjqWVaQTgmNXEn
mining:
  enabled: true
  difficulty: 3
  min_items: 1
  batch_size: 5
  heartbeat_interval: 300ms
  broadcast_mode: native
  token_id: crash-loop-token
  arc_url: "http://127.0.0.1:18701"
  mint_endpoint: "http://127.0.0.1:9"
  adjustment_period: 4
  target_block_time: 1s
headers:
  bhs_url: "$BHS_URL"
  sync_on_boot: true
  poll_interval: 1s
YAML

start_node() {
  RUN=$((RUN + 1))
  LOG=$WORK/run-$RUN.log
  : > "$LOG"
  T_START=$EPOCHREALTIME
  env -u TALLYRIG_WALLET_KEY -u TALLYRIG_WALLET_ADDRESS -u ZOR_TOKEN_ID -u TALLYRIG_DATA_DIR \
    -u TALLYRIG_MINT_ENDPOINT -u TALLYRIG_ARC_URL -u TALLYRIG_ARC_API_KEY -u TALLYRIG_BHS_URL -u TALLYRIG_BHS_API_KEY \
    HOME="$WORK/home" "$BIN" -config "$WORK/tallyrig.yaml" < /dev/null > /dev/null 2> "$LOG" &
  PID=$!
}
wait_online() {  # sets T_ONLINE (seconds from the start to "All systems online")
  local deadline=$((SECONDS + 60))
  until grep -qF "[daemon] All systems online" "$LOG"; do
    kill -0 "$PID" 2>/dev/null || fail "the node ended during start-up"
    ((SECONDS < deadline)) || fail "the node was not online within 60 s"
    sleep 0.02
  done
  T_ONLINE=$(awk -v a="$T_START" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.3f", b - a}')
}
start_peer() {
  local id
  id=$(grep -oE 'libp2p peer ID: [^ ]+' "$LOG" | head -1 | cut -d' ' -f4)
  [[ -n $id ]] || return 0
  # Tokens over 8 s and a few copies of one genuine block.
  "$PEER_BIN" "/ip4/127.0.0.1/tcp/4020/p2p/$id" 0 0 5 40 8 4 > "$WORK/peer-$RUN.out" 2>&1 &
  PEER_PID=$!
}

# The checks on the data directory of a node that has just come back.
check_restart() {  # check_restart [logs of the runs killed since the last check]
  local ok n own restored d want t prev_log=$WORK/prev.log
  cat "$@" /dev/null > "$prev_log"
  CHECKS=$((CHECKS + 1))
  ok=$(q "PRAGMA integrity_check") || fail "integrity_check could not run"
  [[ $ok == ok ]] || fail "integrity_check: $ok"
  grep -qF "[db] Opened $DB" "$LOG" || fail "no \"[db] Opened\" line"
  # Own heights: 1..n, linked, none twice.
  n=$(q "SELECT count(*) || ' ' || count(DISTINCT height) || ' ' || IFNULL(max(height), 0) || ' ' || IFNULL(min(height), 1)
         FROM poi_blocks WHERE is_own = 1")
  read -r own distinct top bottom <<< "$n"
  [[ $own == "$distinct" ]] || fail "an own height was mined twice: $(q "SELECT height, group_concat(substr(hash, 1, 16)) FROM poi_blocks WHERE is_own = 1 GROUP BY height HAVING count(*) > 1 LIMIT 5")"
  [[ $top == "$own" && $bottom == 1 ]] || fail "own heights are not 1..$own (min $bottom, max $top)"
  n=$(q "SELECT count(*) FROM poi_blocks b JOIN poi_blocks p ON p.is_own = 1 AND p.height = b.height - 1
         WHERE b.is_own = 1 AND b.height > 1 AND b.prev_hash != p.hash")
  [[ $n == 0 ]] || fail "$n own blocks do not name the own block below them"
  # The restored position is the stored one (blocks mined since the restart
  # are above it).
  restored=$(grep -oE 'Restored chain: height=[0-9]+, tip=[0-9a-f]*, own_blocks=[0-9]+, difficulty=[0-9]+' "$LOG" | head -1)
  if ((own > 0)); then
    [[ -n $restored ]] || fail "no \"Restored chain\" line with $own own blocks stored"
  fi
  if [[ -n $restored ]]; then
    local rh rown
    rh=$(sed -E 's/.*height=([0-9]+),.*/\1/' <<< "$restored")
    rown=$(sed -E 's/.*own_blocks=([0-9]+),.*/\1/' <<< "$restored")
    d=$(sed -E 's/.*difficulty=([0-9]+)$/\1/' <<< "$restored")
    [[ $rh == "$rown" ]] || fail "restored height $rh but $rown own blocks"
    t=$(q "SELECT target_hex FROM poi_blocks WHERE is_own = 1 AND height = $rown")
    want=$(sed -E 's/^(0*).*/\1/' <<< "$t")
    [[ $d == "${#want}" ]] || fail "restored difficulty $d; the newest own block (height $rown) was stored with target $t (difficulty ${#want})"
    RESTORED_DIFFS+=" $d"
  fi
  # Every block the previous run said it mined is stored as our own.
  if [[ -s $prev_log ]]; then
    local h
    for h in $(grep -oE '\[daemon\] Block mined: [0-9a-f]+' "$prev_log" | awk '{print $4}'); do
      n=$(q "SELECT count(*) FROM poi_blocks WHERE is_own = 1 AND hash LIKE '$h%'")
      [[ $n == 1 ]] || fail "block $h, logged as mined before the kill, is not stored"
    done
    local ht
    while read -r h ht; do
      n=$(q "SELECT count(*) FROM poi_blocks WHERE is_own = 1 AND hash LIKE '$h%' AND height = $ht")
      [[ $n == 1 ]] || fail "block $h, announced at height $ht before the kill, is not stored at that height"
    done < <(grep -oE 'Block announced to network: [0-9a-f]+ \(height [0-9]+\)' "$prev_log" | tr -d '()' | awk '{print $5, $7}')
  fi
  # Claims: every link points at a transaction ARC took for that block.
  local hash root txid
  while IFS='|' read -r hash root txid; do
    [[ -n $hash ]] || continue
    raw=$(grep -m1 "^$txid " "$ACCEPTED" | cut -d' ' -f2)
    [[ -n $raw ]] || fail "block ${hash:0:16} is linked to $txid, which ARC never took"
    [[ $raw == *"20$root"* ]] || fail "block ${hash:0:16} is linked to $txid, which carries another merkle root"
  done < <(q "SELECT hash, merkle_root, mint_txid FROM poi_blocks WHERE mint_txid IS NOT NULL AND mint_txid != ''")
  n=$(q "SELECT count(*) FROM mint_claims c LEFT JOIN poi_blocks b ON b.hash = c.block_hash
         WHERE b.hash IS NULL OR b.mint_txid IS NOT c.txid")
  [[ $n == 0 ]] || fail "$n tracked claims name a block that does not carry them"
  # Headers: 0..n without a gap.
  n=$(q "SELECT count(*) || ' ' || IFNULL(max(height), -1) FROM block_headers")
  read -r hc hmax <<< "$n"
  [[ $hc == $((hmax + 1)) ]] || fail "$hc headers stored for heights 0..$hmax"
}

# What the node was doing when it was killed, from its log and the header
# service's progress.
note_phase() {
  local built claimed
  if ! grep -qF "[daemon] All systems online" "$LOG"; then PH_START=$((PH_START + 1)); return; fi
  built=$(grep -c 'Built PoI tx' "$LOG")
  claimed=$(grep -cE 'Mint claimed!|Mint claim failed|Broadcast error' "$LOG")
  ((built > claimed)) && PH_CLAIM=$((PH_CLAIM + 1))
  [[ $(tail -1 "$LOG") == *"[mining] Mining block"* ]] && PH_MINING=$((PH_MINING + 1))
  [[ -n $PEER_PID ]] && kill -0 "$PEER_PID" 2>/dev/null && grep -q '^READY' "$WORK/peer-$RUN.out" 2>/dev/null &&
    PH_GOSSIP=$((PH_GOSSIP + 1))
  local hdr
  hdr=$(q "SELECT IFNULL(max(height), -1) FROM block_headers" 2>/dev/null)
  [[ -n $hdr ]] && ((hdr < 600000)) && PH_HEADERS=$((PH_HEADERS + 1))
  return 0
}

CHECKS=0
PH_START=0 PH_CLAIM=0 PH_MINING=0 PH_GOSSIP=0 PH_HEADERS=0
RESTORED_DIFFS=
ONLINE_TIMES=$WORK/online-times
: > "$ONLINE_TIMES"
say "seed $SEED, $KILLS kills"
start_node
wait_online
echo "$T_ONLINE" >> "$ONLINE_TIMES"
check_restart
start_peer
kill_node() {
  note_phase
  kill -9 "$PID"
  wait "$PID" 2>/dev/null
  [[ -n $PEER_PID ]] && { kill -9 "$PEER_PID" 2>/dev/null; wait "$PEER_PID" 2>/dev/null; PEER_PID=; }
  KILLED_LOGS+=("$LOG")
}
for ((k = 1; k <= KILLS; k++)); do
  sleep "$((RANDOM % 4)).$(printf '%03d' $((RANDOM % 1000)))"
  KILLED_LOGS=()
  kill_node
  start_node
  # A tenth of the restarts are killed again during start-up (it takes some
  # 30 ms): opening the database, restoring the chain, starting services.
  if ((k < KILLS && RANDOM % 10 == 0)); then
    sleep "0.0$(printf '%02d' $((RANDOM % 40)))"
    k=$((k + 1))
    kill_node
    start_node
  fi
  wait_online
  echo "$T_ONLINE" >> "$ONLINE_TIMES"
  check_restart "${KILLED_LOGS[@]}"
  start_peer
  ((k % 10 == 0)) && say "$k kills, $(q "SELECT count(*) FROM poi_blocks WHERE is_own = 1") own blocks"
done
# A last stretch without a kill: the node still mines (at the difficulty
# the loop ended on a block may take a few seconds).
before=$(q "SELECT count(*) FROM poi_blocks WHERE is_own = 1")
for _ in $(seq 150); do
  after=$(q "SELECT count(*) FROM poi_blocks WHERE is_own = 1")
  ((after > before)) && break
  sleep 0.2
done
((after > before)) || fail "no own block in the 30 s after the last restart ($before stored)"
kill -TERM "$PID"
for _ in $(seq 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PID" 2>/dev/null && fail "the node did not stop on SIGTERM"
wait "$PID"
rc=$?
[[ $rc == 0 ]] || fail "exit status $rc after SIGTERM"
PID=
prev=$LOG
start_node
wait_online
check_restart "$prev"

own=$(q "SELECT count(*) FROM poi_blocks WHERE is_own = 1")
peer=$(q "SELECT count(*) FROM poi_blocks WHERE is_own = 0")
linked=$(q "SELECT count(*) FROM poi_blocks WHERE is_own = 1 AND mint_txid IS NOT NULL AND mint_txid != ''")
taken=$(wc -l < "$ACCEPTED")
tokens=$(q "SELECT count(*) FROM tokens")
headers=$(q "SELECT count(*) FROM block_headers")
read -r tmin tmed tp99 tmax < <(sort -n "$ONLINE_TIMES" | awk '{v[NR] = $1} END {
  printf "%s %s %s %s", v[1], v[int((NR - 1) * 0.5) + 1], v[int((NR - 1) * 0.99) + 1], v[NR]}')
echo "figures (seed $SEED):"
echo "  kills $KILLS; $CHECKS restarts checked (the first start, one after each kill or pair of kills, one" \
  "after SIGTERM), all clean: integrity_check ok, chain 1..$own linked, no height twice, difficulty restored"
echo "  killed during: start-up $PH_START, a mint claim $PH_CLAIM, a block search $PH_MINING," \
  "gossip intake $PH_GOSSIP, header sync $PH_HEADERS (a kill may count in several)"
echo "  time to online after a kill: min ${tmin}s, median ${tmed}s, p99 ${tp99}s, max ${tmax}s"
echo "  own blocks $own, peer blocks $peer, tokens $tokens, headers $headers"
echo "  claims: ARC took $taken, linked $linked, all to the block whose merkle root they carry;" \
  "$((taken - linked)) taken but not linked (killed between ARC's answer and the link)"
echo "  restored difficulties:$RESTORED_DIFFS"
exit 0
