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
dir=$(mktemp -d /tmp/tallyrig-claims-mining-XXXXXX)
trap 'rm -rf "$dir"' EXIT
(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2 \
    -subj "/CN=tallyrig test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout woc.key -out woc.csr \
    -subj "/CN=api.whatsonchain.com" 2>/dev/null
  printf 'subjectAltName=DNS:api.whatsonchain.com\nextendedKeyUsage=serverAuth\n' > ext.cnf
  openssl x509 -req -in woc.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out woc.crt -days 2 \
    -extfile ext.cnf 2>/dev/null
  printf '127.0.0.1 localhost\n127.0.0.1 api.whatsonchain.com\n' > hosts
)
cd "$here"
unshare -m -n sh -c '
  mount --make-rprivate / &&
  mount --bind "$1/hosts" /etc/hosts &&
  mount --bind "$1/ca.crt" /etc/ssl/certs/ca-certificates.crt &&
  ip link set lo up &&
  node --import ./polyfill.mjs claims_mining.mjs "$2" "$1"' sh "$dir" "$bin"
