#!/usr/bin/env bash
# Process-level checks of tallyrigd: start-up, shutdown, failures, dialogue.
# Usage: daemon_process_test.sh <path to tallyrigd> <case>
set -uo pipefail
BIN=$1
CASE=$2
WORK=$(mktemp -d /tmp/tallyrig-proc.XXXXXX)
trap 'kill -9 $PID 2>/dev/null; rm -rf "$WORK"' EXIT
PID=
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

case $CASE in
start_stop)
  write_config ""
  start -address 1TestAddr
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
  start -address 1TestAddr
  wait_for "[daemon] All systems online"
  kill -INT "$PID"
  finish 0
  expect_in_order "[main] Received interrupt, shutting down..." "[main] Goodbye."
  [[ $(stat -c %a "$HOME/nested/deeper/data") == 700 ]] || fail "data dir mode $(stat -c %a "$HOME/nested/deeper/data")"
  [[ $(stat -c %a "$HOME/nested") == 700 ]] || fail "parent dir mode"
  ;;
restart_keeps_node_id)
  write_config ""
  start -address 1TestAddr
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  first=$(grep -oE 'Node ID: [0-9a-f]+' "$LOG")
  [[ ${#first} == 25 ]] || fail "node ID not cut to 16 characters: $first"
  start -address 1TestAddr
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  second=$(grep -oE 'Node ID: [0-9a-f]+' "$LOG")
  [[ $first == "$second" ]] || fail "node ID changed: $first vs $second"
  ;;
dialogue)
  write_config ""
  printf '  1abc  \n' > "$WORK/answer"
  : > "$LOG"
  "$BIN" < "$WORK/answer" > "$OUT" 2> "$LOG" &
  PID=$!
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "Rewards currently go to the drevon project address:" "$OUT" || fail "no dialogue"
  grep -qF "  Address: " "$OUT" || fail "no prompt"
  grep -qF "Mining rewards → 1abc" "$OUT" || fail "entered address not confirmed"
  grep -qF "Tip: set wallet.address in $HOME/.tallyrig/tallyrig.yaml to skip this prompt." "$OUT" || fail "no tip"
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
  address: 1FromFile"
  start -address 1FromFlag
  wait_for "[daemon] All systems online"
  kill -TERM "$PID"; finish 0
  grep -qF "Address:" "$OUT" && fail "dialogue shown despite -address"
  TALLYRIG_WALLET_ADDRESS=1FromEnv start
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
  grep -qF "  Currently set to: 1FromFile" "$OUT" || fail "dialogue not offering the file's address"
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
  start -config "$WORK/bad.yaml" -address 1X
  finish 1
  [[ $(wc -l < "$LOG") == 1 ]] || fail "expected exactly one log line"
  grep -qE '^[0-9/]{10} [0-9:]{8} \[main\] Failed to load config: .+' "$LOG" || fail "no load failure line"
  printf 'mining:\n  heartbeat_interval: 15\n' > "$WORK/bad.yaml"
  start -config "$WORK/bad.yaml" -address 1X
  finish 1
  grep -qF "[main] Failed to load config: " "$LOG" || fail "bare number duration accepted"
  [[ -e $HOME/.tallyrig/tallyrig.db ]] && fail "database created despite the failure"
  ;;
config_is_directory)
  start -config "$WORK" -address 1X
  finish 1
  grep -qF "[main] Failed to load config: read $WORK: is a directory" "$LOG" || fail "wrong failure line"
  ;;
data_dir_uncreatable)
  write_config ""
  touch "$WORK/afile"
  TALLYRIG_DATA_DIR=$WORK/afile/sub start -address 1X
  finish 1
  grep -qF "[main] Failed to create data dir $WORK/afile/sub: " "$LOG" || fail "no data dir failure line"
  ;;
db_unopenable)
  write_config ""
  mkdir -p "$HOME/.tallyrig/tallyrig.db"
  start -address 1X
  finish 1
  grep -qF "[main] Failed to start daemon: db open: " "$LOG" || fail "no db open failure"
  grep -qF "[daemon] All systems online" "$LOG" && fail "started anyway"
  ;;
status_line)
  # The first status line comes a minute after the start, not at once: a
  # node stopped before then logs none.
  write_config ""
  start -address 1X
  wait_for "[daemon] All systems online"
  sleep 1
  kill -TERM "$PID"; finish 0
  grep -qF "[daemon] Peers:" "$LOG" && fail "status line before 60 s"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "PASS [$CASE]"
