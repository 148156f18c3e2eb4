// SPDX-License-Identifier: MIT
// The certificates of the TLS tests, made for each run with the openssl command.
#pragma once

namespace testcertificates {

// A CA and a leaf certificate made with openssl: "ca NAME" or "leaf NAME CA SUBJECT_ALT_NAMES DAYS"
// (negative days: already expired). Keys are private to the owner.
constexpr const char* kMakeCertificates = R"(set -e
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
         -days 30 -subj "/CN=$1" 2>/dev/null; }
leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
           -subj "/CN=$1" 2>/dev/null
         printf 'subjectAltName=%s\n' "$3" > "$1.ext"
         openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days "$4" \
           -extfile "$1.ext" 2>/dev/null; }
ca ca
ca otherca
leaf server ca IP:127.0.0.1,IP:::1,DNS:localhost 30
leaf elsewhere ca DNS:elsewhere.example 30
leaf client ca DNS:client 30
leaf revoked ca DNS:revoked 30
leaf stranger otherca DNS:stranger 30
leaf expired ca DNS:expired -1
chmod 600 ./*.key
cp client.key shared.key
chmod 640 shared.key
printf 'not a certificate\n' > garbage.pem
# Revocation lists: crl.pem (ca's, revoking "revoked"), empty.crl (ca's, revoking nothing),
# other.crl (otherca's only).
crl() { mkdir -p "crl-$1"; : > "crl-$1/index.txt"; echo 01 > "crl-$1/number"
        printf '[ca]\ndefault_ca=d\n[d]\ndatabase=crl-%s/index.txt\ncrlnumber=crl-%s/number\ndefault_md=sha256\ndefault_crl_days=30\n' \
          "$1" "$1" > "crl-$1.cnf"; }
crl ca && openssl ca -config crl-ca.cnf -keyfile ca.key -cert ca.pem -revoke revoked.pem 2>/dev/null
openssl ca -config crl-ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out crl.pem 2>/dev/null
crl empty && openssl ca -config crl-empty.cnf -keyfile ca.key -cert ca.pem -gencrl -out empty.crl 2>/dev/null
crl other && openssl ca -config crl-other.cnf -keyfile otherca.key -cert otherca.pem -gencrl -out other.crl 2>/dev/null
)";

}  // namespace testcertificates
