# The fault schedule of bench/netsim (sourced by it once the fault-free
# figures are taken; every name it uses is bench/netsim's). Each fault
# writes what it measured to $WORK/faults/<k>-<fault>/: "info" (key value
# lines), the block lists of the miners at the heal and after it, and for
# killed nodes one line each in "restarts".
FAULT_S=${NETSIM_FAULT_S:-180}
ISOLATE_S=${NETSIM_ISOLATE_S:-600}
RESTART_S=${NETSIM_RESTART_S:-30}
KILL_SPREAD=${NETSIM_KILL_SPREAD:-60}
DISKFULL_S=${NETSIM_DISKFULL_S:-120}
HEAL_WAIT=${NETSIM_HEAL_WAIT:-180}
AFTER_TOKENS=${NETSIM_AFTER_TOKENS:-10}
declare -A DOWN=()

info() { echo "$1 $2" >> "$FDIR/info"; }

live_nodes() {
  local i
  for i in "${NODES[@]}"; do [[ -z ${DOWN[$i]:-} ]] && echo "$i"; done
}

# A node that is neither down on purpose nor running has died: it is
# recorded (once) and left out from then on, and the run goes on.
note_crashes() {
  local i
  for i in $(live_nodes); do
    kill -0 "${PIDS[$i]}" 2>/dev/null && continue
    DOWN[$i]=crashed
    echo "$i $(now_ms) ${FNAME:-base}" >> "$WORK/faults/crashes"
    say "node $i is no longer running"
  done
}

announce() {  # announce <phase>
  local tok t
  tok=sim-$1-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  t=$(now_ms)
  printf 'pub %s {"id":"%s","type":"ANNOUNCE_TOKEN","version":"0.1.0","sender_id":"%s","timestamp":%s,"ttl":300,"hops":0,"payload":{"token_id":"%s","name":"Sim","current_supply":7,"current_price_sats":10,"base_price_sats":10,"pricing_model":"fixed","verified":false}}\n' \
    "$TOPIC" "$(rnd)" "$(rnd)" "$t" "$tok" >&7
  echo "$tok $t $1" >> "$WORK/published.tsv"
}

# hold <seconds>: the fault holds; node 1 announces a token every 10 s.
hold() {
  local until=$(($(now_ms) + $1 * 1000)) next=$(now_ms)
  while (($(now_ms) < until)); do
    if (($(now_ms) >= next)); then
      announce "$FNAME-during"
      next=$((next + 10000))
    fi
    note_crashes
    sleep 1
  done
}

# nft_node <i> <rules...>: replaces node i's fault table with one whose
# input and output chains hold the given rule each; with no rules the
# table goes. Loopback is never touched: the test peer and the
# API live there.
nft_node() {
  local i=$1 ns
  ns=$(ns_of "$i")
  shift
  ip netns exec "$ns" nft delete table inet netsim 2>/dev/null
  (($# == 0)) && return 0
  {
    echo "table inet netsim {"
    [[ -n ${NFT_SET:-} ]] && printf '  set far {\n    type ipv4_addr\n    elements = { %s }\n  }\n' "$NFT_SET"
    printf '  chain in {\n    type filter hook input priority 0;\n    iifname "lo" accept\n    %s\n  }\n' "$1"
    printf '  chain out {\n    type filter hook output priority 0;\n    oifname "lo" accept\n    %s\n  }\n' "$2"
    echo "}"
  } > "$WORK/nft.$i"
  ip netns exec "$ns" nft -f "$WORK/nft.$i" || fail "nft rules for node $i: $(cat "$WORK/nft.$i")"
}

list_miners() {  # list_miners <dir>: each live miner's stored blocks
  local i
  mkdir -p "$1"
  for i in "${MINER_LIST[@]}"; do
    [[ -n ${DOWN[$i]:-} ]] && continue
    list_blocks "$i" > "$1/$i.txt" 2>/dev/null || echo "node $i: block list failed" >&2
  done
}

# PRAGMA integrity_check on a copy of node i's database files (the node
# may be running; the copy is what a crash at this instant would leave),
# and its own blocks: "result own_count max_own_height".
db_check() {
  local d c
  d=$(datadir "$1")
  c=$WORK/dbcheck.$1
  rm -rf "$c" && mkdir -p "$c"
  cp "$d"/tallyrig.db* "$c/" 2>/dev/null
  echo "$(sqlite3 "$c/tallyrig.db" 'PRAGMA integrity_check' 2>&1 | tr '\n ' '; ' | cut -c1-200)" \
    "$(sqlite3 "$c/tallyrig.db" 'SELECT count(*), coalesce(max(height), 0) FROM poi_blocks WHERE is_own = 1' 2>/dev/null | tr '|' ' ')"
  rm -rf "$c"
}

# heal_wait <from ms>: polls every node until each is within D_low..D_high
# on every topic; records the time from <from>, and for every node in
# REJOIN (node -> its restart ms) the time until it alone was within.
heal_wait() {
  local from=$1 deadline=$((SECONDS + HEAL_WAIT)) snap=0 bad i t
  declare -A rejoined=()
  while ((SECONDS < deadline)); do
    note_crashes
    snap=$((snap + 1))
    rm -rf "$WORK/heal"
    api_all /api/p2p/mesh "$WORK/heal"
    t=$(now_ms)
    bad=" $(python3 "$ROOT/bench/netsim_report.py" meshcheck "$WORK/heal" $(live_nodes) | tr '\n' ' ') "
    for i in "${!REJOIN[@]}"; do
      [[ -z ${rejoined[$i]:-} && $bad != *" $i "* ]] && { rejoined[$i]=1; echo "$i $((t - REJOIN[$i]))" >> "$FDIR/rejoin"; }
    done
    if [[ $bad == "  " ]]; then
      info heal_ms $((t - from))
      say "$FNAME: every node within D_low..D_high $((t - from)) ms after the heal"
      return 0
    fi
    sleep 2
  done
  info heal_ms -1
  info heal_bad "$(echo $bad | tr ' ' ',')"
  say "$FNAME: not healed within $HEAL_WAIT s; still outside: $bad"
}

# after_heal: the tokens after the fault and the block lists after it.
after_heal() {
  local k
  for ((k = 1; k <= AFTER_TOKENS; k++)); do announce "$FNAME-after"; sleep 1; done
  sleep 10
  note_crashes
  live_nodes | tr '\n' ' ' > "$FDIR/live"
  list_miners "$FDIR/blocks.after"
  info t_end "$(now_ms)"
}

fault_begin() {
  FNAME=$1
  FDIR=$WORK/faults/$FNUM-$1
  FNUM=$((FNUM + 1))
  mkdir -p "$FDIR"
  declare -gA REJOIN=()
  info t_apply "$(now_ms)"
  say "fault $FNAME"
}

fault_heal() {  # the instant the fault ends, after the block lists at it
  list_miners "$FDIR/blocks.heal"
  info t_heal "$(now_ms)"
}

# ---------------------------------------------------------------- faults
fault_loss() {  # fault_loss <percent>
  local pct=$1 sub=$((S > 1 ? 2 : 1)) i on=()
  for i in "${NODES[@]}"; do ((SUBNET[i] == sub)) && on+=("$i"); done
  info nodes "$(echo "${on[@]}" | tr ' ' ',')"
  for i in "${on[@]}"; do
    nft_node "$i" "numgen random mod 100 < $pct drop" "numgen random mod 100 < $pct drop"
  done
  hold "$FAULT_S"
  fault_heal
  for i in "${on[@]}"; do nft_node "$i"; done
  heal_wait "$(now_ms)"
}

fault_partition() {
  local half=$((N / 2)) i a b
  a=$(for ((i = 1; i <= half; i++)); do echo -n "${NODE_IP[$i]}, "; done)
  b=$(for ((i = half + 1; i <= N; i++)); do echo -n "${NODE_IP[$i]}, "; done)
  info halves "1-$half,$((half + 1))-$N"
  for i in "${NODES[@]}"; do
    if ((i <= half)); then NFT_SET=${b%, }; else NFT_SET=${a%, }; fi
    nft_node "$i" "ip saddr @far drop" "ip daddr @far drop"
  done
  NFT_SET=
  hold "$FAULT_S"
  fault_heal
  for i in "${NODES[@]}"; do nft_node "$i"; done
  heal_wait "$(now_ms)"
}

fault_kill() {
  local i t0 ev t act lines last
  declare -A LINES=()
  t0=$(now_ms)
  info killed "$(echo "${KILLED[@]}" | tr ' ' ',')"
  for i in "${KILLED[@]}"; do
    t=$((RANDOM % (KILL_SPREAD * 1000)))
    echo "$t kill $i"
    echo "$((t + RESTART_S * 1000)) restart $i"
  done | sort -n > "$FDIR/events"
  while read -r t act i; do
    while (($(now_ms) < t0 + t)); do sleep 0.2; done
    if [[ $act == kill ]]; then
      last=$(tail -1 "$WORK/n$i/stderr" | cut -c21- | cut -c1-80)
      kill -9 "${PIDS[$i]}"
      wait "${PIDS[$i]}" 2>/dev/null
      DOWN[$i]=killed
      LINES[$i]=$(wc -l < "$WORK/n$i/stderr")
      echo "$i $(now_ms) $(db_check "$i") | $last" >> "$FDIR/kills"
      say "killed node $i (last line: $last)"
    else
      run_node "$i"
      unset "DOWN[$i]"
      write_pids
      REJOIN[$i]=$(now_ms)
      say "restarted node $i"
    fi
  done < "$FDIR/events"
  fault_heal
  for i in "${KILLED[@]}"; do
    local deadline=$((SECONDS + 90)) restored=
    until tail -n +$((LINES[$i] + 1)) "$WORK/n$i/stderr" | grep -qF "[daemon] All systems online"; do
      ((SECONDS >= deadline)) && break
      sleep 0.2
    done
    restored=$(tail -n +$((LINES[$i] + 1)) "$WORK/n$i/stderr" | grep -oE 'Restored chain: .*' | head -1)
    echo "$i ${REJOIN[$i]} $(tail -n +$((LINES[$i] + 1)) "$WORK/n$i/stderr" | grep -c "All systems online") ${restored:-no-restored-chain-line}" >> "$FDIR/restarts"
  done
  heal_wait "$(now_ms)"
}

fault_diskfull() {
  local i=$DISKFULL lines pid
  lines=$(wc -l < "$WORK/n$i/stderr")
  pid=${PIDS[$i]}
  info node "$i"
  info before "$(db_check "$i")"
  dd if=/dev/zero of="$DF_MNT/filler" bs=64k 2>/dev/null
  info filled "$(df -k --output=avail "$DF_MNT" | tail -1 | tr -d ' ')"
  hold "$DISKFULL_S"
  info during "$(db_check "$i")"
  fault_heal
  rm -f "$DF_MNT/filler"
  local own0 own deadline=$((SECONDS + 120)) t0
  own0=$(db_check "$i" | awk '{print $(NF - 1)}')
  t0=$(now_ms)
  info recovered_ms -1
  while ((SECONDS < deadline)); do
    own=$(db_check "$i" | awk '{print $(NF - 1)}')
    if ((own > own0)); then
      sed -i '/^recovered_ms /d' "$FDIR/info"
      info recovered_ms $(($(now_ms) - t0))
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 2
  done
  info same_process "$(kill -0 "$pid" 2>/dev/null && [[ ${PIDS[$i]} == "$pid" ]] && echo yes || echo no)"
  heal_wait "$(now_ms)"
  info after "$(db_check "$i")"
  tail -n +$((lines + 1)) "$WORK/n$i/stderr" | grep -iE 'full|disk|sqlite|fail' | cut -c21- |
    sed -E 's/[0-9a-f]{16,}/<hash>/g; s/sim-[a-z0-9-]+/<token>/g' | sort | uniq -c | sort -rn | head -20 > "$FDIR/loglines"
}

fault_isolate() {
  local i=$ISOLATED
  info node "$i"
  info difficulty_before "$(api "$i" /api/mining/status | jq -c '{difficulty, blocks_mined, network: .network.total_network_blocks}' 2>/dev/null)"
  nft_node "$i" "drop" "drop"
  hold "$ISOLATE_S"
  info difficulty_isolated "$(api "$i" /api/mining/status | jq -c '{difficulty, blocks_mined, network: .network.total_network_blocks}' 2>/dev/null)"
  fault_heal
  nft_node "$i"
  REJOIN[$i]=$(now_ms)
  heal_wait "$(now_ms)"
  info difficulty_after "$(api "$i" /api/mining/status | jq -c '{difficulty, blocks_mined, network: .network.total_network_blocks}' 2>/dev/null)"
  info difficulty_node1 "$(api 1 /api/mining/status | jq -c '{difficulty, blocks_mined, network: .network.total_network_blocks}' 2>/dev/null)"
}

FNUM=1
mkdir -p "$WORK/faults"
: > "$WORK/faults/crashes"
for f in ${FAULTS//,/ }; do
  fault_begin "$f"
  case $f in
    loss*) fault_loss "${f#loss}" ;;
    partition) fault_partition ;;
    kill) fault_kill ;;
    diskfull) fault_diskfull ;;
    isolate) fault_isolate ;;
  esac
  after_heal
done
FNAME=end
note_crashes
# Sanitizer reports and crashes in any node's log, whole run.
grep -lE 'AddressSanitizer|UndefinedBehaviorSanitizer|runtime error:|LeakSanitizer|terminate called' \
  "$WORK"/n*/stderr 2>/dev/null | sed 's|.*/n\([0-9]*\)/stderr|\1|' > "$WORK/faults/sanitizer"
resources > "$WORK/faults/resources.end"
say "faults done"
