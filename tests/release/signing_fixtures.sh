#!/usr/bin/env bash
# Makes what the signing tests sign with, in DIR: a test CA; code-signing
# certificates issued by it (good, without the code-signing purpose,
# expired, and a second one whose key nothing else uses); PKCS#12 files of
# them under one password; a SoftHSM2 token, configured by DIR/softhsm2.conf,
# holding the good certificate's key under a PIN; and a time-stamping
# authority's certificate and configuration for openssl ts.
#
#   signing_fixtures.sh DIR
#
# DIR/password and DIR/pin hold the secrets, DIR/wrong-password a wrong one.
set -euo pipefail
dir=$1
mkdir -p "$dir/tokens"
cd "$dir"

openssl rand -hex 12 >password
openssl rand -hex 6 >pin
echo "not-the-password" >wrong-password
chmod 600 password pin wrong-password

quiet() { "$@" >/dev/null 2>&1 || { echo "signing_fixtures: failed: $*" >&2; exit 1; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -subj "/CN=Ulmaren Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign

# issue NAME EXTENDED_KEY_USAGE [faketime moment]: NAME.key and NAME.pem,
# valid for 30 days from now (or from the moment given).
issue() {
  local name=$1 usage=$2
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=Ulmaren Test $name"
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,%s\n' \
    "$usage" >"$name.ext"
  local -a clock=()
  [ "$#" -lt 3 ] || clock=(faketime "$3")
  quiet "${clock[@]}" openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile "$name.ext" -out "$name.pem"
  cat "$name.pem" ca.pem >"$name-chain.pem"
}
issue signer codeSigning
issue server serverAuth
issue expired codeSigning "2020-01-01 00:00:00"
issue stranger codeSigning
issue tsa timeStamping

for name in signer server expired; do
  quiet openssl pkcs12 -export -inkey "$name.key" -in "$name.pem" -certfile ca.pem -passout file:password \
    -out "$name.p12"
done

# The token: the signer's key, which the PKCS#11 path reaches by URI.
cat >softhsm2.conf <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
CONF
export SOFTHSM2_CONF=$dir/softhsm2.conf
quiet softhsm2-util --init-token --free --label ulmaren-test --pin "$(cat pin)" --so-pin "$(cat pin)0"
quiet openssl pkcs8 -topk8 -nocrypt -in signer.key -out signer.pk8
quiet softhsm2-util --import signer.pk8 --token ulmaren-test --label signing --id 01 --pin "$(cat pin)"
rm signer.pk8

cat >tsa.cnf <<CONF
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = $dir/tsa.serial
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
certs = $dir/ca.pem
default_policy = 1.2.3.4.1
digests = sha256
signer_digest = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
CONF
echo 01 >tsa.serial
