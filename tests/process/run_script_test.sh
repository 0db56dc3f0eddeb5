#!/usr/bin/env bash
# scripts/run must leave standard output to the node alone: with -mcp it is
# the JSON-RPC stream. Runs the script in a scratch tree where the installer,
# cmake and the node are stand-ins that each write to standard output.
# Usage: run_script_test.sh <path to scripts/run>
set -euo pipefail
RUN=$1
WORK=$(mktemp -d /tmp/tallyrig-run.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/tree/scripts" "$WORK/tree/build" "$WORK/bin"
cp "$RUN" "$WORK/tree/scripts/run"
printf '#!/bin/sh\necho "Reading package lists... Done"\n' > "$WORK/tree/scripts/install-deps"
printf '#!/bin/sh\necho "ninja: no work to do."\n' > "$WORK/bin/cmake"
printf '#!/bin/sh\necho "{\\"jsonrpc\\":\\"2.0\\",\\"args\\":\\"$*\\"}"\necho "node log line" >&2\n' > "$WORK/tree/build/tallyrigd"
chmod +x "$WORK/tree/scripts/run" "$WORK/tree/scripts/install-deps" "$WORK/bin/cmake" "$WORK/tree/build/tallyrigd"
PATH="$WORK/bin:$PATH" "$WORK/tree/scripts/run" -mcp > "$WORK/out" 2> "$WORK/err"
want='{"jsonrpc":"2.0","args":"-mcp"}'
if [[ $(cat "$WORK/out") != "$want" ]]; then
  echo "FAIL: standard output was:"; cat "$WORK/out"; exit 1
fi
grep -qF "ninja: no work to do." "$WORK/err" || { echo "FAIL: build output not on standard error"; exit 1; }
grep -qF "Reading package lists" "$WORK/err" || { echo "FAIL: installer output not on standard error"; exit 1; }
grep -qF "node log line" "$WORK/err" || { echo "FAIL: the node's standard error was lost"; exit 1; }
echo "PASS [run_script]"
