#!/usr/bin/env bash
# Generates a development PKI and a server configuration into DIR (default
# dev-pki): a root CA, a server certificate for localhost/127.0.0.1, the
# device-issuing CAs whose names the identity code accepts, one device of each
# kind, and DIR/config.json that runs the server on 127.0.0.1:8443 with the
# logging back-end. Nothing here is for production: every key sits unencrypted
# in DIR, which is git-ignored. Running it again keeps what exists.
#
#   tools/dev-pki.sh [DIR]
set -euo pipefail

dir=${1:-dev-pki}
days=825
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

vin=00LSAMPLE0CAR0001
board_cn=BD1234567890
energy_cn=EN1234567890

expected=(root-ca.pem server.pem server.key ca.pem config.json
  vehicle.pem vehicle.key vehicle-chain.pem
  board.pem board.key board-chain.pem
  energy.pem energy.key energy-chain.pem)

summary() {
  cat <<SUMMARY
dev-pki: $1 in $dir
  server:  server.pem / server.key       (CN localhost, SAN localhost, 127.0.0.1; issued by root-ca.pem)
  trust:   ca.pem                        (root and device-issuing CAs; the server's ca_file, the devices' --ca)
  vehicle: vehicle.pem / vehicle.key / vehicle-chain.pem   (CN $vin, issuer "Zelvar Issuing CA")
  board:   board.pem / board.key / board-chain.pem         (CN $board_cn, OU "Zelvar Motors SN", issuer "Zelvar Motors Products CA")
  energy:  energy.pem / energy.key / energy-chain.pem      (CN $energy_cn, EKU 1.3.6.1.4.1.57731.2.4.2, issuer "Zelvar Energy Product Issuing CA")
  config:  config.json                   (127.0.0.1:8443, records V/alerts/errors/connectivity -> logger)
SUMMARY
}

complete=1
for f in "${expected[@]}"; do
  [ -s "$dir/$f" ] || complete=0
done
if [ "$complete" = 1 ]; then
  summary "already generated"
  exit 0
fi

command -v openssl >/dev/null || { echo "dev-pki: openssl not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# issue NAME SUBJECT ISSUER EXTENSIONS: signs DIR/NAME.pem with the key of
# ISSUER (a name made by this script; "self" for the root).
issue() {
  local name=$1 subject=$2 issuer=$3 ext=$4
  newkey "$work/$name.key"
  printf '%s\n' "$ext" > "$work/$name.ext"
  if [ "$issuer" = self ]; then
    openssl req -new -x509 -key "$work/$name.key" -subj "$subject" -days $((days * 4)) \
      -extensions v3 -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[v3]\n%s\n' "$ext") \
      -out "$work/$name.pem" 2>/dev/null
  else
    openssl req -new -key "$work/$name.key" -subj "$subject" -out "$work/$name.csr" 2>/dev/null
    openssl x509 -req -in "$work/$name.csr" -CA "$work/$issuer.pem" -CAkey "$work/$issuer.key" \
      -set_serial "0x$(openssl rand -hex 12)" -days "$days" -extfile "$work/$name.ext" \
      -out "$work/$name.pem" 2>/dev/null
  fi
}

ca_ext='basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash'
sub_ca_ext='basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid'
leaf_ext() {
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\nauthorityKeyIdentifier=keyid\n' "$1"
}

issue root-ca "/O=lumatrace development/CN=lumatrace dev root CA" self "$ca_ext"
issue vehicle-ca "/O=lumatrace development/CN=Zelvar Issuing CA" root-ca "$sub_ca_ext"
issue board-ca "/O=lumatrace development/CN=Zelvar Motors Products CA" root-ca "$sub_ca_ext"
issue energy-ca "/O=lumatrace development/CN=Zelvar Energy Product Issuing CA" root-ca "$sub_ca_ext"

issue server "/O=lumatrace development/CN=localhost" root-ca "$(leaf_ext serverAuth)
subjectAltName=DNS:localhost,IP:127.0.0.1"
issue vehicle "/O=lumatrace development/CN=$vin" vehicle-ca "$(leaf_ext clientAuth)"
issue board "/O=lumatrace development/OU=Zelvar Motors SN/CN=$board_cn" board-ca "$(leaf_ext clientAuth)"
issue energy "/O=lumatrace development/CN=$energy_cn" energy-ca \
  "$(leaf_ext clientAuth,1.3.6.1.4.1.57731.2.4.2)"

for f in root-ca server vehicle board energy; do
  cp "$work/$f.pem" "$dir/$f.pem"
done
for f in server vehicle board energy; do
  cp "$work/$f.key" "$dir/$f.key"
  chmod 600 "$dir/$f.key"
done
cat "$work/vehicle.pem" "$work/vehicle-ca.pem" > "$dir/vehicle-chain.pem"
cat "$work/board.pem" "$work/board-ca.pem" > "$dir/board-chain.pem"
cat "$work/energy.pem" "$work/energy-ca.pem" > "$dir/energy-chain.pem"
cat "$work/root-ca.pem" "$work/vehicle-ca.pem" "$work/board-ca.pem" "$work/energy-ca.pem" > "$dir/ca.pem"
chmod 644 "$dir"/*.pem

cat > "$dir/config.json" <<JSON
{
  "host": "127.0.0.1",
  "port": 8443,
  "log_level": "info",
  "json_log_enable": true,
  "tls": {
    "server_cert": "$dir/server.pem",
    "server_key": "$dir/server.key",
    "ca_file": "$dir/ca.pem"
  },
  "records": {
    "V": ["logger"],
    "alerts": ["logger"],
    "errors": ["logger"],
    "connectivity": ["logger"]
  }
}
JSON
chmod 644 "$dir/config.json"

# Every device chain must verify against the bundle the server trusts.
for d in vehicle board energy; do
  openssl verify -CAfile "$dir/ca.pem" -purpose sslclient "$dir/$d.pem" >/dev/null
done
openssl verify -CAfile "$dir/ca.pem" -purpose sslserver "$dir/server.pem" >/dev/null

summary "generated"
