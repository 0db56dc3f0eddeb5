# Sourced by tests that reach a fake WhatsOnChain under its real name: the
# node checks the service's certificate, so the fake serves one signed by a
# test CA that the test hands to the node, and a private hosts file sends the
# name to loopback.
#   make_woc_test_ca DIR   writes ca.crt, ca.key, woc.crt, woc.key and hosts
make_woc_test_ca() {
  (
    cd "$1"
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
}
