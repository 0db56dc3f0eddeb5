#!/usr/bin/env bash
# Process-level checks of tallyrigd: start-up, shutdown, failures, dialogue.
# Usage: daemon_process_test.sh <path to tallyrigd> <case> <path to fake_service>
set -uo pipefail
BIN=$1
CASE=$2
FAKE=${3:-}
WORK=$(mktemp -d /tmp/tallyrig-proc.XXXXXX)
trap 'kill -9 $PID $FAKE_PID 2>/dev/null; rm -rf "$WORK"' EXIT
PID=
FAKE_PID=
export HOME=$WORK/home
mkdir -p "$HOME"
unset TALLYRIG_WALLET_KEY TALLYRIG_WALLET_ADDRESS ZOR_TOKEN_ID TALLYRIG_DATA_DIR TALLYRIG_MINT_ENDPOINT \
  TALLYRIG_ARC_URL TALLYRIG_ARC_API_KEY TALLYRIG_BHS_URL TALLYRIG_BHS_API_KEY
LOG=$WORK/stderr
OUT=$WORK/stdout

fail() { echo "FAIL [$CASE]: $*"; echo "--- stderr"; cat "$LOG" 2>/dev/null; echo "--- stdout"; cat "$OUT" 2>/dev/null; exit 1; }

# A quiet configuration: nothing reaches beyond loopback, fast ports.
write_config() {
  mkdir -p "$HOME/.tallyrig"
  cat > "$HOME/.tallyrig/tallyrig.yaml" <<YAML
gossip:
  port: 0
  bootstrap_peers:
  enable_dht: false
api:
  port: 0
headers:
  bhs_url: "http://127.0.0.1:9"
  sync_on_boot: false
mining:
  enabled: false
$1
YAML
}

start() {  # start [args...] — runs the daemon in the background, stdin from $WORK/stdin
  : > "$WORK/stdin"
  : > "$LOG"  # before the launch: a wait must never see the previous run's lines
  "$BIN" "$@" < "$WORK/stdin" > "$OUT" 2> "$LOG" &
  PID=$!
}

wait_for() {  # wait_for <text> [seconds]
  local deadline=$((SECONDS + ${2:-20}))
  while ((SECONDS < deadline)); do
    grep -qF -- "$1" "$LOG" && return 0
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.05
  done
  grep -qF -- "$1" "$LOG" || fail "no line \"$1\""
}

finish() {  # finish <expected status>
  local deadline=$((SECONDS + 20))
  while kill -0 "$PID" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  kill -0 "$PID" 2>/dev/null && fail "process did not end"
  wait "$PID"
  local rc=$?
  PID=
  [[ $rc == "$1" ]] || fail "exit status $rc, want $1"
}

# Lines must appear in this order (each after the previous one).
expect_in_order() {
  local from=0 line n
  for text in "$@"; do
    n=$(grep -nF -- "$text" "$LOG" | awk -F: -v f="$from" '$1 > f {print $1; exit}')
    [[ -n $n ]] || fail "line \"$text\" missing or out of order"
    from=$n
  done
}

log_format_ok() {
  # Every line: "YYYY/MM/DD HH:MM:SS [tag] ..."
  if grep -vqE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[[a-z]+\] ' "$LOG"; then
    fail "log line with a bad format: $(grep -vE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[[a-z]+\] ' "$LOG" | head -1)"
  fi
}

# A header service on 127.0.0.1:$1 that accepts and never answers; the first
# line of every request it gets lands in $WORK/requests.
silent_service() {
  : > "$WORK/requests"
  "$FAKE" silent "$1" "$WORK/requests" &
  FAKE_PID=$!
  local deadline=$((SECONDS + 10))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    ((SECONDS < deadline)) || fail "fake service did not listen"
    sleep 0.05
  done
}

wait_request() {  # wait_request <text>: the silent service got such a request
  local deadline=$((SECONDS + 20))
  until grep -qF -- "$1" "$WORK/requests"; do
    ((SECONDS < deadline)) || fail "no request \"$1\" reached the service"
    sleep 0.05
  done
}

# Sends SIGTERM and expects exit status 0 within $1 seconds.
term_and_expect_exit_within() {
  local t0=$EPOCHREALTIME
  kill -TERM "$PID"
  local deadline=$((SECONDS + $1 + 1))
  while kill -0 "$PID" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  local took
  took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')
  kill -0 "$PID" 2>/dev/null && fail "still running ${took}s after SIGTERM"
  wait "$PID"
  local rc=$?
  PID=
  [[ $rc == 0 ]] || fail "exit status $rc after SIGTERM"
  awk -v t="$took" -v m="$1" 'BEGIN {exit !(t <= m)}' || fail "took ${took}s after SIGTERM, more than $1 s"
  echo "exit after SIGTERM: ${took}s"
}

ROOT=$(printf 'ab%.0s' {1..32})
# Valid mainnet P2PKH addresses (the node refuses any other rewards address).
ADDR=1BoatSLRHtKNngkdXEeobR76b53LETtpyT
ADDR2=15mxSjFk25B2SbBygVrHNjqWVaQTgmNXEn
ADDR3=1CB78cC4B8vit1XjC7urHoXciEbjMsseGL
ADDR_FILE=1AKxEUr19iSctuGDoERHJMcvj1kzrR4vGg

case $CASE in
start_stop)
  write_config ""
  start -address $ADDR
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"
  finish 0
  expect_in_order "[main] Data dir: $HOME/.tallyrig" "[db] Opened $HOME/.tallyrig/tallyrig.db" "[daemon] Node ID: " \
    "[daemon] All systems online" "[main] Received terminated, shutting down..." "[daemon] Shutting down..." \
    "[db] Closed" "[daemon] Shutdown complete" "[main] Goodbye."
  log_format_ok
  [[ $(stat -c %a "$HOME/.tallyrig/tallyrig.db") == 600 ]] || fail "database file mode $(stat -c %a "$HOME/.tallyrig/tallyrig.db")"
  # Banner on stdout, nothing of the log there.
  grep -qF "Proof-of-Indexing Miner  v0.2.0" "$OUT" || fail "no banner"
  grep -qF "[daemon]" "$OUT" && fail "log line on stdout"
  ;;
sigint)
  write_config ""
  sed -i '1i data_dir: ~/nested/deeper/data' "$HOME/.tallyrig/tallyrig.yaml"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  kill -INT "$PID"
  finish 0
  expect_in_order "[main] Received interrupt, shutting down..." "[main] Goodbye."
  [[ $(stat -c %a "$HOME/nested/deeper/data") == 700 ]] || fail "data dir mode $(stat -c %a "$HOME/nested/deeper/data")"
  [[ $(stat -c %a "$HOME/nested") == 700 ]] || fail "parent dir mode"
  ;;
restart_keeps_node_id)
  write_config ""
  start -address $ADDR
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  first=$(grep -oE 'Node ID: [0-9a-f]+' "$LOG")
  [[ ${#first} == 25 ]] || fail "node ID not cut to 16 characters: $first"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  second=$(grep -oE 'Node ID: [0-9a-f]+' "$LOG")
  [[ $first == "$second" ]] || fail "node ID changed: $first vs $second"
  ;;
dialogue)
  write_config ""
  printf '  %s  \n' "$ADDR2" > "$WORK/answer"
  : > "$LOG"
  "$BIN" < "$WORK/answer" > "$OUT" 2> "$LOG" &
  PID=$!
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "Rewards currently go to the drevon project address:" "$OUT" || fail "no dialogue"
  grep -qF "  Address: " "$OUT" || fail "no prompt"
  grep -qF "Mining rewards → $ADDR2" "$OUT" || fail "entered address not confirmed"
  grep -qF "Tip: start with -address $ADDR2 or set TALLYRIG_WALLET_ADDRESS to skip this prompt." "$OUT" || fail "no tip"
  # End of input keeps the project address.
  : > "$LOG"
  "$BIN" < /dev/null > "$OUT" 2> "$LOG" &
  PID=$!
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "Donating rewards to drevon project. Thank you!" "$OUT" || fail "no donation line on end of input"
  ;;
no_dialogue_with_address)
  write_config "wallet:
  address: $ADDR_FILE"
  start -address $ADDR2
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "Address:" "$OUT" && fail "dialogue shown despite -address"
  TALLYRIG_WALLET_ADDRESS=$ADDR3 start
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "Address:" "$OUT" && fail "dialogue shown despite TALLYRIG_WALLET_ADDRESS"
  # A file address alone does not suppress it.
  printf '\n' > "$WORK/answer"
  : > "$LOG"
  "$BIN" < "$WORK/answer" > "$OUT" 2> "$LOG" &
  PID=$!
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "  Currently set to: $ADDR_FILE" "$OUT" || fail "dialogue not offering the file's address"
  ;;
flags)
  "$BIN" -h > "$OUT" 2> "$LOG"; rc=$?
  [[ $rc == 0 ]] || fail "-h exit $rc"
  grep -qF "path to tallyrig.yaml" "$LOG" || fail "usage not on stderr"
  [[ -s $OUT ]] && fail "-h wrote to stdout"
  "$BIN" --bogus > "$OUT" 2> "$LOG"; rc=$?
  [[ $rc == 2 ]] || fail "undefined flag exit $rc"
  grep -qF "flag provided but not defined: -bogus" "$LOG" || fail "no flag error"
  [[ -s $OUT ]] && fail "flag error printed the banner"
  "$BIN" -config > "$OUT" 2> "$LOG"; rc=$?
  [[ $rc == 2 ]] || fail "missing value exit $rc"
  ;;
bad_yaml)
  mkdir -p "$HOME/.tallyrig"
  printf 'mining: [1, 2\n' > "$WORK/bad.yaml"
  start -config "$WORK/bad.yaml" -address $ADDR
  finish 1
  [[ $(wc -l < "$LOG") == 1 ]] || fail "expected exactly one log line"
  grep -qE '^[0-9/]{10} [0-9:]{8} \[main\] Failed to load config: .+' "$LOG" || fail "no load failure line"
  printf 'mining:\n  heartbeat_interval: 15\n' > "$WORK/bad.yaml"
  start -config "$WORK/bad.yaml" -address $ADDR
  finish 1
  grep -qF "[main] Failed to load config: " "$LOG" || fail "bare number duration accepted"
  [[ -e $HOME/.tallyrig/tallyrig.db ]] && fail "database created despite the failure"
  # Each of these is one fatal line naming the key.
  for bad in "api:|  port: 70000|api.port" "gossip:|  port: -1|gossip.port" \
             "mining:|  heartbeat_interval: 0|mining.heartbeat_interval"; do
    IFS='|' read -r section line key <<< "$bad"
    printf '%s\n%s\n' "$section" "$line" > "$WORK/bad.yaml"
    start -config "$WORK/bad.yaml" -address $ADDR
    finish 1
    [[ $(wc -l < "$LOG") == 1 ]] || fail "$key: expected exactly one log line"
    grep -qF "[main] Failed to load config: " "$LOG" || fail "$key: not refused"
    grep -qF "$key: " "$LOG" || fail "$key: line does not name the key"
  done
  ;;
config_is_directory)
  start -config "$WORK" -address $ADDR
  finish 1
  grep -qF "[main] Failed to load config: read $WORK: is a directory" "$LOG" || fail "wrong failure line"
  ;;
data_dir_uncreatable)
  write_config ""
  touch "$WORK/afile"
  TALLYRIG_DATA_DIR=$WORK/afile/sub start -address $ADDR
  finish 1
  grep -qF "[main] Failed to create data dir $WORK/afile/sub: " "$LOG" || fail "no data dir failure line"
  ;;
db_unopenable)
  write_config ""
  mkdir -p "$HOME/.tallyrig/tallyrig.db"
  start -address $ADDR
  finish 1
  grep -qF "[main] Failed to start daemon: db open: " "$LOG" || fail "no db open failure"
  grep -qF "[daemon] All systems online" "$LOG" && fail "started anyway"
  ;;
thread_names)
  # Every thread but the main one (whose name is the process's) names
  # itself, so top -H tells the miner from a reader from a network thread.
  # The sync task waits on a header service that never answers, and the
  # full-speed search pool runs, so their threads are in the list too.
  silent_service 18091
  write_config ""
  sed -i -e 's|bhs_url: "http://127.0.0.1:9"|bhs_url: "http://127.0.0.1:18091"|' \
    -e 's|sync_on_boot: false|sync_on_boot: true|' -e 's|  enabled: false|  enabled: true\n  threads: 2|' \
    "$HOME/.tallyrig/tallyrig.yaml"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  wait_request "GET /api/v1/chain/tip/longest"
  sleep 0.5
  main_name=$(cat "/proc/$PID/comm")
  names=()
  for task in /proc/"$PID"/task/*; do
    [[ ${task##*/} == "$PID" ]] && continue
    names+=("$(cat "$task/comm" 2>/dev/null)")
  done
  for n in "${names[@]}"; do
    [[ -n $n && $n != "$main_name" ]] || fail "a thread without a name of its own (\"$n\") among: ${names[*]}"
  done
  for want in io-0 io-1 status history heartbeat miner-0 miner-1 gossip-rd-0 gossip-rd-5 hdr-sync api-0; do
    printf '%s\n' "${names[@]}" | grep -qx -- "$want" || fail "no thread \"$want\" among: ${names[*]}"
  done
  echo "threads: $((${#names[@]} + 1)) (main \"$main_name\" and: $(printf '%s\n' "${names[@]}" | sort | tr '\n' ' '))"
  term_and_expect_exit_within 6
  ;;
status_line)
  # The first status line comes a minute after the start, not at once: a
  # node stopped before then logs none.
  write_config ""
  start -address $ADDR
  wait_for "[daemon] All systems online"
  sleep 1
  kill -TERM "$PID"; finish 0
  grep -qF "[daemon] Peers:" "$LOG" && fail "status line before 60 s"
  ;;
silent_header_service_daemon)
  # A merkle-root check waits on a header service that never answers; the
  # node still stops at once on SIGTERM. The sync task waits on it too.
  silent_service 18090
  write_config ""
  sed -i -e 's|bhs_url: "http://127.0.0.1:9"|bhs_url: "http://127.0.0.1:18090"|' \
    -e 's|sync_on_boot: false|sync_on_boot: true|' -e '/^api:/,/port/ s|port: 0|port: 18402|' \
    "$HOME/.tallyrig/tallyrig.yaml"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  wait_request "GET /api/v1/chain/tip/longest"
  exec 3<>/dev/tcp/127.0.0.1/18402
  printf 'GET /api/headers/verify?root=%s&height=5 HTTP/1.1\r\nHost: 127.0.0.1:18402\r\n\r\n' "$ROOT" >&3
  wait_request "POST /api/v1/chain/merkleroot/verify"
  term_and_expect_exit_within 6
  exec 3>&-
  expect_in_order "[main] Received terminated, shutting down..." "[daemon] Shutting down..." \
    "[api] HTTP server stopped" "[headers] Sync service stopped" "[db] Closed" "[daemon] Shutdown complete" \
    "[main] Goodbye."
  ;;
silent_header_service_mcp)
  # The same through the MCP tool: the client closes its input while the
  # tool call waits. Alone that ends the process after the tools' grace
  # period; with SIGTERM it ends at once.
  silent_service 18090
  write_config ""
  sed -i -e 's|bhs_url: "http://127.0.0.1:9"|bhs_url: "http://127.0.0.1:18090"|' "$HOME/.tallyrig/tallyrig.yaml"
  call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tallyrig_verify_merkle","arguments":{"root":"'$ROOT'","height":5}}}'
  for with_signal in 0 1; do
    mkfifo "$WORK/in.$with_signal"
    : > "$LOG"; : > "$WORK/requests"
    "$BIN" -mcp < "$WORK/in.$with_signal" > "$OUT" 2> "$LOG" &
    PID=$!
    exec 4> "$WORK/in.$with_signal"
    wait_for "[mcp] Daemon started in background"
    printf '%s\n' "$call" >&4
    wait_request "POST /api/v1/chain/merkleroot/verify"
    exec 4>&-
    if ((with_signal)); then
      sleep 0.5
      term_and_expect_exit_within 6
      expect_in_order "[mcp] Received terminated, shutting down..." "[daemon] Shutdown complete" "[mcp] Goodbye."
    else
      finish 0
      expect_in_order "[daemon] Shutting down..." "[daemon] Shutdown complete" "[mcp] Goodbye."
    fi
    # The tool call was answered, as a failed verification.
    grep -qF '"id":1' "$OUT" || fail "tool call not answered"
    grep -qF 'verification failed: ' "$OUT" || fail "no failure text in the answer: $(cat "$OUT")"
  done
  ;;
fatal_start_repeated)
  # A fatal start ends with status 1 and its one fatal line last, every
  # time, while header sync already talks to its service.
  "$FAKE" hold 18020 &
  FAKE_PID=$!
  sleep 0.2
  write_config ""
  sed -i -e '/^gossip:/,/port/ s|port: 0|port: 18020|' -e 's|sync_on_boot: false|sync_on_boot: true|' \
    "$HOME/.tallyrig/tallyrig.yaml"
  for i in $(seq 1 "${FATAL_RUNS:-50}"); do
    start -address $ADDR
    local_deadline=$((SECONDS + 20))
    while kill -0 "$PID" 2>/dev/null && ((SECONDS < local_deadline)); do sleep 0.01; done
    kill -0 "$PID" 2>/dev/null && fail "run $i: still running"
    wait "$PID"; rc=$?; PID=
    [[ $rc == 1 ]] || fail "run $i: exit status $rc, want 1"
    tail -n 1 "$LOG" | grep -qE '^[0-9/]{10} [0-9:]{8} \[main\] Failed to start daemon: gossip start: ' ||
      fail "run $i: last line is not the fatal one"
    [[ $(grep -c "Failed to start daemon" "$LOG") == 1 ]] || fail "run $i: fatal line not once"
  done
  ;;
home_unset_tilde)
  # Without HOME the tilde of data_dir is relative to the working directory,
  # never the root's. A name of this run only, so nothing else's is touched.
  name=tallyrig-tilde-$$-$RANDOM
  write_config "data_dir: ~/$name"
  mv "$HOME/.tallyrig/tallyrig.yaml" "$WORK/cfg.yaml"
  mkdir "$WORK/cwd"
  : > "$LOG"
  (cd "$WORK/cwd" && exec env -u HOME "$BIN" -config "$WORK/cfg.yaml" -address $ADDR < /dev/null > "$OUT" 2> "$LOG") &
  PID=$!
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  [[ -e /$name ]] && { rm -rf "/${name:?}"; fail "/$name created"; }
  grep -qF "[main] Data dir: $name" "$LOG" || fail "data dir not relative"
  [[ -f $WORK/cwd/$name/tallyrig.db ]] || fail "no database under the working directory"
  ;;
urls_redacted)
  # Credentials in a service URL never reach the log.
  write_config ""
  sed -i -e 's|bhs_url: "http://127.0.0.1:9"|bhs_url: "http://bhsuser:bhs-secret@127.0.0.1:9"|' \
    -e 's|sync_on_boot: false|sync_on_boot: true|' -e 's|enabled: false|enabled: true\n  broadcast_mode: http|' \
    "$HOME/.tallyrig/tallyrig.yaml"
  TALLYRIG_MINT_ENDPOINT="https://mintuser:mint-secret@127.0.0.1:9/mint" start -address $ADDR
  wait_for "[headers] Failed to get chain tip: "
  # A signal that arrives before the handlers are in place ends the node with 143.
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF '[daemon] HTTP mint broadcaster configured: https://***@127.0.0.1:9/mint' "$LOG" ||
    fail "mint endpoint not logged redacted"
  grep -qF 'http://***@127.0.0.1:9/api/v1/chain/tip/longest' "$LOG" || fail "header service URL not logged redacted"
  grep -qE 'secret|bhsuser|mintuser' "$LOG" && fail "credentials in the log: $(grep -E 'secret|bhsuser|mintuser' "$LOG")"
  ;;
address_checks)
  BADSUM=1BoatSLRHtKNngkdXEeobR76b53LETtpyU
  write_config ""
  # The flag: one line saying why, status 2, before anything else happens.
  "$BIN" -address 1YourAddr < /dev/null > "$OUT" 2> "$LOG"; rc=$?
  [[ $rc == 2 ]] || fail "bad -address exit $rc, want 2"
  [[ $(wc -l < "$LOG") == 1 ]] || fail "expected exactly one line for a bad -address"
  grep -qF 'invalid value "1YourAddr" for flag -address: wrong length' "$LOG" || fail "no flag error line"
  [[ -s $OUT ]] && fail "banner printed before the flag error"
  # The file and the environment: a fatal configuration error of one line.
  write_config "wallet:
  address: $BADSUM"
  start
  finish 1
  [[ $(wc -l < "$LOG") == 1 ]] || fail "expected exactly one log line for a bad file address"
  grep -qF "[main] Failed to load config: wallet.address: invalid rewards address \"$BADSUM\": checksum mismatch" "$LOG" ||
    fail "no fatal line for the file's address"
  [[ -e $HOME/.tallyrig/tallyrig.db ]] && fail "database created despite a bad address"
  write_config ""
  TALLYRIG_WALLET_ADDRESS=hello start
  finish 1
  grep -qF '[main] Failed to load config: TALLYRIG_WALLET_ADDRESS: invalid rewards address "hello": not Base58' "$LOG" ||
    fail "no fatal line for the environment's address"
  TALLYRIG_WALLET_ADDRESS=35qHobVejtroxX2SRp7xvTjubUmuitsaz2 start -mcp
  finish 1
  grep -qF '[mcp] Failed to load config: TALLYRIG_WALLET_ADDRESS: invalid rewards address' "$LOG" ||
    fail "MCP mode took a P2SH address"
  # The dialogue explains, asks again, and the valid answer is mined for.
  printf 'hello\n%s\n' "$ADDR2" > "$WORK/answer"
  : > "$LOG"
  "$BIN" < "$WORK/answer" > "$OUT" 2> "$LOG" &
  PID=$!
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "Not a usable rewards address: not Base58" "$OUT" || fail "bad answer not explained"
  [[ $(grep -c "  Address: " "$OUT") == 2 ]] || fail "not asked again"
  grep -qF "[wallet] Mining rewards → $ADDR2" "$LOG" || fail "second answer not used"
  ;;
config_notes)
  write_config "  dificulty: 4
bootstrap: []"
  # A -config file that does not exist: one line, and the node still starts.
  start -config "$WORK/missing.yaml" -address $ADDR
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "[main] Config file $WORK/missing.yaml not found; using the defaults and the environment" "$LOG" ||
    fail "no line for the missing -config file"
  grep -qF "Unknown config key" "$LOG" && fail "unknown-key line for a file that was not read"
  # The default path missing says nothing: that is the usual first start.
  mv "$HOME/.tallyrig/tallyrig.yaml" "$WORK/cfg.yaml"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "not found" "$LOG" && fail "missing default file reported"
  # One line per unknown key, and they change nothing.
  start -config "$WORK/cfg.yaml" -address $ADDR
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "[main] Unknown config key \"mining.dificulty\" in $WORK/cfg.yaml ignored" "$LOG" || fail "no line for mining.dificulty"
  grep -qF "[main] Unknown config key \"bootstrap\" in $WORK/cfg.yaml ignored" "$LOG" || fail "no line for bootstrap"
  [[ $(grep -c "Unknown config key" "$LOG") == 2 ]] || fail "expected two unknown-key lines"
  ;;
data_dir_lock)
  write_config ""
  start -address $ADDR
  wait_for "[daemon] All systems online"
  first=$PID
  # A second node on the same directory fails at once, before the database.
  t0=$EPOCHREALTIME
  "$BIN" -address $ADDR < /dev/null > /dev/null 2> "$WORK/second"; rc=$?
  took=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')
  [[ $rc == 1 ]] || { cat "$WORK/second"; fail "second process exit $rc, want 1"; }
  grep -qF "[main] Failed to lock data dir $HOME/.tallyrig: another tallyrigd (pid $first) is using it" "$WORK/second" ||
    { cat "$WORK/second"; fail "no lock failure line"; }
  grep -qF "[db]" "$WORK/second" && fail "second process opened the database"
  awk -v t="$took" 'BEGIN {exit !(t < 3)}' || fail "second process took ${took}s to fail"
  # MCP mode takes the same lock.
  "$BIN" -mcp -address $ADDR < /dev/null > /dev/null 2> "$WORK/second"; rc=$?
  [[ $rc == 1 ]] || fail "second process in MCP mode exit $rc, want 1"
  grep -qF "[mcp] Failed to lock data dir" "$WORK/second" || fail "no lock failure line in MCP mode"
  kill -0 "$first" || fail "the first node died"
  kill -TERM "$PID"; finish 0
  # Once the first has gone, the directory is free again.
  start -address $ADDR
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  ;;
metrics)
  # /metrics of the real node, read with the Prometheus client's parser:
  # every gossip topic is counted, the libp2p host's connections and the
  # header height are there, the DHT (disabled) is left out.
  write_config ""
  start -address $ADDR
  wait_for "[daemon] All systems online"
  port=$(grep -oE '\[api\] HTTP API listening on 127\.0\.0\.1:[0-9]+' "$LOG" | grep -oE '[0-9]+$')
  parse="/usr/bin/python3 $(dirname "$0")/../server/parse_metrics.py"
  curl -sf "http://127.0.0.1:$port/metrics" > "$WORK/m1" || fail "no /metrics"
  curl -sf "http://127.0.0.1:$port/metrics" > "$WORK/m2" || fail "no /metrics"
  $parse < "$WORK/m2" > "$WORK/samples" || fail "/metrics does not parse: $(cat "$WORK/samples")"
  for t in tokens transfers stamps chat content blocks; do
    n=$(grep -c "\"topic\": \"\$KVX/$t/v1\"" "$WORK/samples")
    [[ $n == 4 ]] || fail "topic $t: $n samples, want received, accepted, rejected and ignored"
  done
  for name in tallyrig_p2p_connections tallyrig_header_height tallyrig_header_sync_errors_total tallyrig_peers \
    tallyrig_gossip_throttled_total \
    tallyrig_uptime_seconds process_resident_memory_bytes; do
    grep -q "\"name\": \"$name\"" "$WORK/samples" || fail "no $name"
  done
  grep -q '"name": "tallyrig_dht_routing_table_peers"' "$WORK/samples" && fail "DHT figure without a DHT"
  grep -q '"labels": {"route": "/metrics", "status": "200"}, "name": "tallyrig_http_requests_total", "type": "counter", "value": 1.0' \
    "$WORK/samples" || fail "first scrape not counted: $(grep http_requests "$WORK/samples")"
  kill -TERM "$PID"
  finish 0
  ;;
api_access)
  # A page whose name was rebound to 127.0.0.1, or another site's page,
  # gets nothing; the node's own names and api.allowed_hosts are served,
  # with the security headers on every answer.
  write_config ""
  sed -i -e '/^api:/a\  allowed_hosts: [node.lan]' -e '/^api:/,/port/ s|port: 0|port: 18402|' "$HOME/.tallyrig/tallyrig.yaml"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  code=$(curl -s -o "$WORK/body" -w '%{http_code}' -H 'Host: evil.example' http://127.0.0.1:18402/status)
  [[ $code == 421 ]] || fail "rebinding request answered $code"
  grep -qxF '{"error":"host not allowed"}' "$WORK/body" || fail "421 body: $(cat "$WORK/body")"
  code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: other.lan:18402' http://127.0.0.1:18402/)
  [[ $code == 421 ]] || fail "unlisted name answered $code"
  code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' http://127.0.0.1:18402/status)
  [[ $code == 403 ]] || fail "cross-origin request answered $code"
  for host in 127.0.0.1:18402 localhost:18402 localhost node.lan:18402 NODE.lan; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host" http://127.0.0.1:18402/status)
    [[ $code == 200 ]] || fail "Host $host answered $code"
  done
  curl -s -D "$WORK/headers" -o /dev/null http://127.0.0.1:18402/
  for h in 'X-Content-Type-Options: nosniff' 'Referrer-Policy: no-referrer' 'X-Frame-Options: DENY' \
    "Content-Security-Policy: default-src 'none'; script-src 'sha256-"; do
    grep -qiF "$h" "$WORK/headers" || fail "page without $h: $(cat "$WORK/headers")"
  done
  kill -TERM "$PID"; finish 0
  ;;
api_token)
  # Beyond loopback every request but the page needs the bearer token: a
  # fresh one in a file only this user can read, gone at stop; or the
  # configured api.token, and then no file.
  write_config ""
  sed -i -e '/^api:/a\  bind: 0.0.0.0' -e '/^api:/,/port/ s|port: 0|port: 18402|' "$HOME/.tallyrig/tallyrig.yaml"
  TOK=$HOME/.tallyrig/.api_token
  echo stale > "$TOK"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  grep -qF "[api] Bind 0.0.0.0 is beyond loopback: requests need the bearer token in $TOK" "$LOG" || fail "no token line"
  [[ $(stat -c %a "$TOK") == 600 ]] || fail "token file mode $(stat -c %a "$TOK")"
  token=$(cat "$TOK")
  [[ $token =~ ^[0-9a-f]{64}$ ]] || fail "token file holds \"$token\""
  check() {  # check <want> <path> [token]
    local code
    code=$(curl -s -o /dev/null -w '%{http_code}' ${3:+-H "Authorization: Bearer $3"} "http://127.0.0.1:18402$2")
    [[ $code == "$1" ]] || fail "$2 with token \"${3:-}\" answered $code, want $1"
  }
  check 401 /status; check 401 /health; check 401 /health stale; check 200 /status "$token"; check 200 /
  kill -TERM "$PID"; finish 0
  [[ -e $TOK ]] && fail "token file left after stop"
  sed -i '/^api:/a\  token: "configured-secret"' "$HOME/.tallyrig/tallyrig.yaml"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  grep -qF "[api] Bind 0.0.0.0 is beyond loopback: requests need the configured api.token" "$LOG" || fail "no token line"
  [[ -e $TOK ]] && fail "token file written although api.token is set"
  check 401 /status; check 401 /status "$token"; check 200 /status configured-secret
  kill -TERM "$PID"; finish 0
  # A token file that cannot be written: no one could be shown the token,
  # so the API stays closed and the node runs on without it.
  sed -i '/^  token: "configured-secret"/d' "$HOME/.tallyrig/tallyrig.yaml"
  mkdir "$TOK"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  grep -qF "[daemon] WARNING: HTTP API failed to start: API token file not written: remove $TOK: is a directory" \
    "$LOG" || fail "no line saying why the API is closed"
  grep -qF "[api] Bind 0.0.0.0 is beyond loopback" "$LOG" && fail "token line without a token file"
  code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:18402/)
  [[ $code == 000 ]] || fail "port 18402 answered $code without a token file"
  kill -0 "$PID" 2>/dev/null || fail "the node ended without its API"
  kill -TERM "$PID"; finish 0
  [[ -d $TOK ]] || fail "what stood in the token file's place was removed"
  rmdir "$TOK"
  ;;
verify_slots)
  # A header service that accepts and never answers: four merkle checks
  # wait on it until their deadline, the next four are refused at once,
  # and /status keeps answering quickly meanwhile.
  silent_service 18090
  write_config ""
  sed -i -e 's|bhs_url: "http://127.0.0.1:9"|bhs_url: "http://127.0.0.1:18090"|' \
    -e '/^api:/,/port/ s|port: 0|port: 18402|' "$HOME/.tallyrig/tallyrig.yaml"
  start -address $ADDR
  wait_for "[daemon] All systems online"
  pids=()
  for i in 1 2 3 4 5 6 7 8; do
    curl -s -m 30 -o "$WORK/v$i" -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:18402/api/headers/verify?root=$ROOT&height=5" > "$WORK/v$i.code" &
    pids+=($!)
  done
  deadline=$((SECONDS + 10))
  until (($(cat "$WORK"/v*.code 2>/dev/null | wc -l) >= 4)); do
    ((SECONDS < deadline)) || fail "no request was refused"
    sleep 0.02
  done
  wait_request "POST /api/v1/chain/merkleroot/verify"
  slowest=0
  for i in $(seq 20); do
    t=$(curl -s -o /dev/null -w '%{time_total}' http://127.0.0.1:18402/status)
    slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN {print (b > a ? b : a)}')
  done
  echo "slowest of 20 /status answers while four checks waited: ${slowest}s"
  awk -v t="$slowest" 'BEGIN {exit !(t < 0.1)}' || fail "/status took ${slowest}s"
  wait "${pids[@]}"
  refused=0; expired=0
  for i in 1 2 3 4 5 6 7 8; do
    read -r code took < "$WORK/v$i.code"
    [[ $code == 503 ]] || fail "verify $i answered $code: $(cat "$WORK/v$i")"
    if grep -qxF '{"error":"too many header checks in progress"}' "$WORK/v$i"; then
      awk -v t="$took" 'BEGIN {exit !(t < 1)}' || fail "a refusal took ${took}s"
      refused=$((refused + 1))
    elif grep -qxF '{"error":"header service did not answer within 10s"}' "$WORK/v$i"; then
      awk -v t="$took" 'BEGIN {exit !(t >= 9.5 && t < 15)}' || fail "a deadline came after ${took}s"
      expired=$((expired + 1))
    else
      fail "verify $i: $(cat "$WORK/v$i")"
    fi
  done
  [[ $refused == 4 && $expired == 4 ]] || fail "$refused refused and $expired expired, want 4 and 4"
  kill -TERM "$PID"; finish 0
  ;;
data_dir_safety)
  # The data directory is the node's alone: opened up to others it is
  # closed again (one line), the files in it are the user's only (the
  # process runs under umask 077 whatever it was started with), a
  # symlinked database is refused without touching its target, and a
  # directory of another user is not used at all.
  write_config ""
  D=$HOME/.tallyrig
  chmod 0755 "$D"
  umask 022
  start -address $ADDR
  wait_for "[daemon] All systems online"
  mask=$(awk '$1 == "Umask:" {print $2}' "/proc/$PID/status")
  [[ $mask == 0077 ]] || fail "running with umask \"$mask\", want 0077"
  grep -qF "[main] Data dir $D was open to other users (mode 0755); tightened to 0700" "$LOG" || fail "no tightening line"
  [[ $(stat -c %a "$D") == 700 ]] || fail "data dir mode $(stat -c %a "$D")"
  for f in tallyrig.db tallyrig.db-wal tallyrig.lock; do
    [[ $(stat -c %a "$D/$f") == 600 ]] || fail "$f mode $(stat -c %a "$D/$f")"
  done
  kill -TERM "$PID"; finish 0
  start -address $ADDR
  wait_for "[daemon] All systems online"
  grep -qF "tightened" "$LOG" && fail "tightened again"
  kill -TERM "$PID"; finish 0

  rm -f "$D"/tallyrig.db*
  echo untouched > "$WORK/elsewhere"
  ln -s "$WORK/elsewhere" "$D/tallyrig.db"
  start -address $ADDR
  finish 1
  grep -qF "[main] Failed to start daemon: db open: $D/tallyrig.db is a symbolic link; refusing to open it" "$LOG" ||
    fail "no symlink refusal"
  [[ $(cat "$WORK/elsewhere") == untouched ]] || fail "the link's target was written"
  rm "$D/tallyrig.db"

  chown 65534 "$D"
  start -address $ADDR
  finish 1
  grep -qF "[main] Unsafe data dir $D: $D is owned by uid 65534, not by this user (uid $(id -u))" "$LOG" ||
    fail "no ownership refusal"
  grep -qF "[db]" "$LOG" && fail "opened the database in another user's directory"
  chown "$(id -u)" "$D"
  ;;
build_info)
  # -version answers alone; the running node reports the same build on
  # /health (beside the API's own version) and as a metric.
  "$BIN" -version > "$OUT" 2> "$LOG"; rc=$?
  [[ $rc == 0 ]] || fail "-version exit $rc"
  [[ -s $LOG ]] && fail "-version wrote to stderr"
  line=$(cat "$OUT")
  [[ $line =~ ^tallyrigd\ 0\.2\.0\ \(commit\ ([0-9a-f]{12}(-dirty)?|unknown),\ build\ type\ ([A-Za-z]+)\)$ ]] ||
    fail "-version printed: $line"
  commit=${BASH_REMATCH[1]} type=${BASH_REMATCH[3]}
  if git -C "$(dirname "$0")" rev-parse HEAD >/dev/null 2>&1; then
    [[ $commit == $(git -C "$(dirname "$0")" rev-parse --short=12 HEAD)* ]] || fail "commit $commit is not HEAD"
  fi
  write_config ""
  start -address $ADDR
  wait_for "[daemon] All systems online"
  port=$(grep -oE '\[api\] HTTP API listening on 127\.0\.0\.1:[0-9]+' "$LOG" | grep -oE '[0-9]+$')
  health=$(curl -sf "http://127.0.0.1:$port/health") || fail "no /health"
  want="{\"build\":{\"build_type\":\"$type\",\"commit\":\"$commit\",\"version\":\"0.2.0\"},\"node_id\":"
  [[ $health == "$want"* ]] || fail "/health: $health"
  [[ $health == *'"status":"ok","uptime_ms":'*',"version":"0.1.0"}' ]] || fail "/health lost a key: $health"
  curl -sf "http://127.0.0.1:$port/metrics" > "$WORK/m" || fail "no /metrics"
  grep -qxF "tallyrig_build_info{version=\"0.2.0\",commit=\"$commit\",build_type=\"$type\"} 1" "$WORK/m" ||
    fail "no build info metric: $(grep build_info "$WORK/m")"
  kill -TERM "$PID"; finish 0
  ;;
example_config)
  # The example configuration as shipped (every key commented out) and with
  # every key switched on: the node starts on both, and knows every key.
  # Its defaults reach nothing here: the namespace has only loopback.
  ex=$(dirname "$0")/../../contrib/tallyrig.yaml.example
  cp "$ex" "$WORK/shipped.yaml"
  sed -E 's/^( *)#([a-z_]+:|- )/\1\2/' "$ex" > "$WORK/on.yaml"
  grep -qE '^  port: 4020$' "$WORK/on.yaml" || fail "example keys not switched on"
  for f in shipped on; do
    start -config "$WORK/$f.yaml" -address $ADDR
    wait_for "[daemon] All systems online"
    kill -TERM "$PID"; finish 0
    grep -qF "Unknown config key" "$LOG" && fail "$f: $(grep -F 'Unknown config key' "$LOG")"
    grep -qF "[main] Data dir: $HOME/.tallyrig" "$LOG" || fail "$f: not the default data dir"
    log_format_ok
  done
  ;;
log_json)
  # log.format json: every line one JSON object with time, level, area and
  # message, the fields a line carries among them; a format the node cannot
  # write is refused naming the key.
  write_config "log:
  format: json"
  start -address $ADDR
  wait_for '"message":"All systems online"'
  kill -TERM "$PID"; finish 0
  /usr/bin/python3 - "$LOG" <<'PY' || fail "bad JSON log"
import json, re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) > 10, len(lines)
areas = set()
for line in lines:
    j = json.loads(line)
    assert list(j)[:4] == ["time", "level", "area", "message"], line
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", j["time"]), line
    assert j["level"] in ("info", "warning"), line
    assert not j["message"].startswith("["), line
    areas.add(j["area"])
assert {"main", "daemon", "db", "api"} <= areas, areas
assert any(json.loads(l)["message"] == "Goodbye." for l in lines)
PY
  grep -qE '^[0-9]{4}/' "$LOG" && fail "a text line among the JSON ones"
  write_config "log:
  format: xml"
  start -address $ADDR
  finish 1
  grep -qF '[main] Failed to load config: yaml: log.format: unknown format "xml" (text or json)' "$LOG" ||
    fail "format xml accepted"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "PASS [$CASE]"
