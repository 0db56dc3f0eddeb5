#!/bin/sh
# A mining node's claims moving from pending to confirmed, against fakes of
# every outside service. WhatsOnChain's address is fixed in the node, so the
# test gives it a namespace of its own: a private network (loopback only)
# and a private mount table in which /etc/hosts names api.whatsonchain.com
# 127.0.0.1 and the CA bundle holds only a test CA made here, which signed
# the fake's certificate. Nothing outside the namespaces is touched.
# Usage: claims_mining.sh <tallyrigd>
set -eu
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/woc_test_ca.sh"
dir=$(mktemp -d /tmp/tallyrig-claims-mining-XXXXXX)
trap 'rm -rf "$dir"' EXIT
make_woc_test_ca "$dir"
cd "$here"
unshare -m -n sh -c '
  mount --make-rprivate / &&
  mount --bind "$1/hosts" /etc/hosts &&
  mount --bind "$1/ca.crt" /etc/ssl/certs/ca-certificates.crt &&
  ip link set lo up &&
  node --import ./polyfill.mjs claims_mining.mjs "$2" "$1"' sh "$dir" "$bin"
