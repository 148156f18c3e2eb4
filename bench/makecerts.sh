#!/usr/bin/env bash
# Makes the certificates of a TLS benchmark run in DIR: a CA (ca.pem) and a server and a client
# certificate it signed (server.pem/.key, client.pem/.key, P-256, valid for 127.0.0.1, two days).
#
#   bench/makecerts.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
cd "$1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=bench-ca 2>/dev/null
for name in server client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key -out $name.csr \
    -subj /CN=$name 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >$name.ext
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem -days 2 \
    -extfile $name.ext 2>/dev/null
done
chmod 600 ./*.key
