#!/usr/bin/env bash
# The Debian package end to end: built by scripts/package from the build
# tree, checked by lintian (any E: fails), unpacked with dpkg -x and its
# binary run, then installed, used, upgraded, removed and purged with
# apt-get/dpkg in a throw-away root: an overlay over this machine's root in
# a private mount namespace, whose changes vanish with it. Run inside a
# private network namespace: the installed node starts once.
# Usage: package_test.sh <source dir> <build dir>
set -uo pipefail
if [[ ${1:-} == --inside ]]; then
  INSIDE=1
  shift
fi
SRC=$1
BUILD=$2
ADDR=1BoatSLRHtKNngkdXEeobR76b53LETtpyT

fail() { echo "FAIL: $*"; exit 1; }

# ---- In the throw-away root (chroot, private mounts). ----
if [[ -n ${INSIDE:-} ]]; then
  DEB=$3
  cd "$(dirname "$DEB")"
  getent passwd tallyrig >/dev/null && fail "user tallyrig exists before the install"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$(basename "$DEB")" > /tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log; fail "apt-get install of the package failed"; }
  # Installed, not enabled: that is the operator's one command.
  ls /etc/systemd/system/*.wants/tallyrigd.service 2>/dev/null && fail "the install enabled the service"
  IFS=: read -r _ _ uid _ _ home shell < <(getent passwd tallyrig) || fail "no user tallyrig"
  ((uid < 1000)) || fail "tallyrig is not a system user (uid $uid)"
  [[ $home == /var/lib/tallyrig && $shell == */nologin ]] || fail "user tallyrig: home $home, shell $shell"
  [[ $(stat -c '%U %a' /var/lib/tallyrig) == "tallyrig 700" ]] || fail "data dir $(stat -c '%U %a' /var/lib/tallyrig)"
  [[ $(stat -c '%U %a' /etc/tallyrig/tallyrig.env) == "root 600" ]] || fail "env file $(stat -c '%U %a' /etc/tallyrig/tallyrig.env)"
  /usr/bin/tallyrigd -version | grep -qE '^tallyrigd [0-9.]+ \(commit ' || fail "installed -version"
  man -w tallyrigd 2>/dev/null | grep -q '/usr/share/man/man1/tallyrigd.1.gz' || fail "man page not found by man"
  # The unit as systemd reads it (its dependencies, the binary it runs, its
  # settings); systemd itself does not run here.
  if ! systemd-analyze verify /lib/systemd/system/tallyrigd.service > /tmp/verify.log 2>&1 || [[ -s /tmp/verify.log ]]; then
    cat /tmp/verify.log
    fail "systemd-analyze verify refused the installed unit"
  fi
  echo "systemd-analyze verify: accepted"

  # The node as the service runs it: its user, its environment, the
  # installed configuration.
  run_node() {
    : > /tmp/node.log
    setpriv --reuid=tallyrig --regid=tallyrig --init-groups env -i HOME=/var/lib/tallyrig TALLYRIG_DATA_DIR=/var/lib/tallyrig \
      TALLYRIG_WALLET_ADDRESS=$ADDR /usr/bin/tallyrigd -config /etc/tallyrig/tallyrig.yaml \
      < /dev/null > /dev/null 2> /tmp/node.log &
    local pid=$! deadline=$((SECONDS + 30))
    until grep -qF "[daemon] All systems online" /tmp/node.log; do
      kill -0 $pid 2>/dev/null && ((SECONDS < deadline)) || { kill -9 $pid 2>/dev/null; cat /tmp/node.log; fail "node did not come up"; }
      sleep 0.1
    done
    kill -TERM $pid
    wait $pid; local rc=$?
    ((rc == 0)) || { cat /tmp/node.log; fail "node exit status $rc"; }
    grep -qF "Unknown config key" /tmp/node.log && fail "installed config: $(grep -F 'Unknown config key' /tmp/node.log)"
    return 0
  }
  run_node
  [[ $(stat -c %U /var/lib/tallyrig/tallyrig.db) == tallyrig ]] || fail "database not the service user's"
  node_id=$(grep -oE '\[daemon\] Node ID: [0-9a-f]+' /tmp/node.log)

  # Upgrade (dpkg runs the same scripts for a reinstall): the operator's
  # configuration and the node's data stay.
  echo "# operator's change" >> /etc/tallyrig/tallyrig.yaml
  echo "TALLYRIG_ARC_API_KEY=secret" >> /etc/tallyrig/tallyrig.env
  dpkg -i "$DEB" > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "upgrade failed"; }
  tail -1 /etc/tallyrig/tallyrig.yaml | grep -qxF "# operator's change" || fail "upgrade replaced the configuration"
  grep -qxF "TALLYRIG_ARC_API_KEY=secret" /etc/tallyrig/tallyrig.env || fail "upgrade replaced the env file"
  run_node
  grep -qF "$node_id" /tmp/node.log || fail "upgrade lost the node's data ($node_id)"

  # Remove keeps data and configuration; purge deletes them.
  dpkg -r tallyrigd > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "remove failed"; }
  [[ -e /usr/bin/tallyrigd ]] && fail "binary left after remove"
  [[ -s /var/lib/tallyrig/tallyrig.db ]] || fail "remove deleted the data"
  [[ -e /etc/tallyrig/tallyrig.yaml && -e /etc/tallyrig/tallyrig.env ]] || fail "remove deleted the configuration"
  dpkg -P tallyrigd > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "purge failed"; }
  [[ -e /var/lib/tallyrig || -e /etc/tallyrig ]] && fail "purge left $(ls -d /var/lib/tallyrig /etc/tallyrig 2>/dev/null)"
  echo "install, run, upgrade, remove, purge: ok"
  exit 0
fi

# ---- Outside: build, lint, unpack, then the throw-away root. ----
WORK=$(mktemp -d /tmp/tallyrig-pkgtest.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
for tool in lintian dpkg-deb dpkg-shlibdeps systemd-analyze; do
  command -v $tool >/dev/null || fail "$tool missing: run scripts/install-deps --package"
done

DEB=$("$SRC/scripts/package" --build-dir "$BUILD" --out "$WORK") || fail "scripts/package failed"
[[ $(basename "$DEB") =~ ^tallyrigd_[0-9.]+_$(dpkg --print-architecture)\.deb$ ]] || fail "package name $DEB"
echo "package: $(basename "$DEB") ($(stat -c %s "$DEB") bytes)"

# timeout: lintian on a 1 MB package takes seconds.
timeout 120 lintian --tag-display-limit 0 "$DEB" > "$WORK/lintian" 2>&1
grep -v 'running with root privileges' "$WORK/lintian" | sed 's/^/lintian: /'
grep -q '^E: ' "$WORK/lintian" && fail "lintian reports errors"

dpkg-deb -c "$DEB" | awk '{print $NF}' | sed 's|^\./|/|' | sort > "$WORK/files"
for f in /usr/bin/tallyrigd /lib/systemd/system/tallyrigd.service /etc/tallyrig/tallyrig.yaml \
  /usr/share/man/man1/tallyrigd.1.gz /usr/share/doc/tallyrigd/README.md.gz /usr/share/doc/tallyrigd/copyright \
  /usr/share/doc/tallyrigd/changelog.gz /usr/share/doc/tallyrigd/examples/tallyrig.yaml.example; do
  grep -qxF "$f" "$WORK/files" || fail "package lacks $f"
done
mkdir "$WORK/ctrl" && dpkg-deb -e "$DEB" "$WORK/ctrl"
grep -qxF /etc/tallyrig/tallyrig.yaml "$WORK/ctrl/conffiles" || fail "configuration is not a conffile"
for s in postinst prerm postrm; do sh -n "$WORK/ctrl/$s" || fail "$s does not parse"; done

dpkg-deb -x "$DEB" "$WORK/x"
"$WORK/x/usr/bin/tallyrigd" -version | tee "$WORK/version" | grep -qE '^tallyrigd [0-9.]+ \(commit ' ||
  fail "unpacked -version: $(cat "$WORK/version")"
echo "unpacked: $(cat "$WORK/version")"
cmp -s "$WORK/x/etc/tallyrig/tallyrig.yaml" "$SRC/contrib/tallyrig.yaml.example" || fail "conffile is not the example"

# The throw-away root: writes land in a tmpfs, the host's root stays as it
# was, and the mounts end with the namespace.
mkdir "$WORK/ov"
unshare -m bash -c '
  set -e
  ov=$1; src=$2; build=$3; deb=$4; self=$5
  mount -t tmpfs tmpfs "$ov"
  mkdir "$ov/u" "$ov/w" "$ov/m"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/u,workdir=$ov/w" "$ov/m"
  mount --rbind /proc "$ov/m/proc"
  mount --rbind /dev "$ov/m/dev"
  mkdir -p "$ov/m/mnt/pkg"
  mount --bind "$(dirname "$deb")" "$ov/m/mnt/pkg"
  cp "$self" "$ov/m/mnt/package_test.sh"
  exec chroot "$ov/m" bash /mnt/package_test.sh --inside "$src" "$build" "/mnt/pkg/$(basename "$deb")"
' _ "$WORK/ov" "$SRC" "$BUILD" "$DEB" "$0" || fail "in the throw-away root"
echo "PASS"
