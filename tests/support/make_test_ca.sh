#!/bin/bash
# Makes throw-away certificates for the local HTTPS test server.
#
#   make_test_ca.sh DIR
#
# Writes into DIR (created if missing), all keys EC P-256, valid 30 days:
#   ca.pem                        the test CA that clients are told to trust (SSL_CERT_FILE)
#   server.pem, server.key        signed by ca.pem, for 127.0.0.1, ::1 and localhost
#   untrusted.pem, untrusted.key  same names, signed by another CA that nobody trusts
#   wronghost.pem, wronghost.key  signed by ca.pem, but only for elsewhere.test
# Nothing else on the machine is touched.
set -euo pipefail

dir=${1:?usage: make_test_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"

curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)

make_ca() {  # name, common name
  openssl req -x509 "${curve[@]}" -keyout "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

make_leaf() {  # name, signing CA, subjectAltName
  openssl req "${curve[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 30 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "Fennrow Test CA"
make_ca rogue-ca "Untrusted Test CA"
make_leaf server ca "IP:127.0.0.1,IP:::1,DNS:localhost"
make_leaf untrusted rogue-ca "IP:127.0.0.1,IP:::1,DNS:localhost"
make_leaf wronghost ca "DNS:elsewhere.test"
rm -f rogue-ca.key
chmod 600 ./*.key
