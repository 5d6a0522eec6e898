#!/usr/bin/env bash
# Makes the test PKI in <outdir> (once; a complete set made by this version of
# the script is reused):
#   ca.pem ca.der ca.key         the test root CA
#   localhost.pem/.key           for localhost and 127.0.0.1, signed by the CA
#   otherhost.pem/.key           for other.example only, signed by the CA
#   expired.pem/.key             for localhost, signed by the CA, expired in 2020
#   rogue.pem/.key               for localhost, signed by an unknown CA (rogue-ca.pem)
# Each server's .pem holds its certificate followed by the CA's.
#
# The keys are RSA. Windows verifies any signature itself; Wine verifies RSA
# signatures in its own code but elliptic-curve ones only through the host's
# GnuTLS, and where Wine cannot load it every chain under test would fail as
# "a certificate's signature is invalid". The code that judges a chain is the
# same for either kind of key.
set -euo pipefail
out=${1:?outdir}
mkdir -p "$out"
stamp=$(sha256sum <"$0" | cut -d' ' -f1)
made() { [ "$(cat "$out/.complete" 2>/dev/null)" = "$stamp" ]; }
made && exit 0
# Drivers that run at once must not each make a set and mix their files.
exec 9>"$out/.lock"
flock 9
made && exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

ca() {  # ca <name> <subject>
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" \
    -days 3650 -subj "$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
}
leaf() {  # leaf <name> <ca> <san> [startdate enddate]
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=${3%%,*}" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
    "$(echo "$3" | sed -E 's/([^,]+)/DNS:\1/g; s/DNS:([0-9.]+)/IP:\1/g')" >"$1.ext"
  if [ $# -ge 5 ]; then
    mkdir -p db && : >db/index.txt && echo 01 >db/serial
    cat >ca.cnf <<CNF
[ca]
default_ca = c
[c]
database = db/index.txt
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = p
copy_extensions = none
unique_subject = no
[p]
commonName = supplied
CNF
    openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.crt" \
      -startdate "$4" -enddate "$5" -extfile "$1.ext" -notext 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.crt" -days 3650 \
      -extfile "$1.ext" 2>/dev/null
  fi
  cat "$1.crt" "$2.pem" >"$1.full.pem"
}

# A set made by another version of this script names its CA apart: a prefix
# that still trusts the old CA must not take it for the issuer of the new.
ca ca "/CN=Kivrun Test Root CA ${stamp:0:8}"
ca rogue-ca "/CN=Unknown Root CA"
leaf localhost ca "localhost,127.0.0.1"
leaf otherhost ca "other.example"
leaf expired ca "localhost,127.0.0.1" 20200101000000Z 20200201000000Z
leaf rogue rogue-ca "localhost,127.0.0.1"
openssl x509 -in ca.pem -outform DER -out ca.der
for n in localhost otherhost expired rogue; do
  cp "$n.full.pem" "$out/$n.pem"
  cp "$n.key" "$out/$n.key"
done
cp ca.pem ca.der ca.key rogue-ca.pem "$out/"
echo "$stamp" >"$out/.complete"
