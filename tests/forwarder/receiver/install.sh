#!/usr/bin/env bash
# Puts the test receiver, the SDK sender and their locked npm dependencies in a build folder,
# once per lock.
set -euo pipefail
source_dir=$1
target=$2
mkdir -p "$target"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$source_dir/receiver.js" "$source_dir/sdk_sender.js" "$target/"
# A certificate no one trusts, for the check that https certificates are verified.
if [ ! -f "$target/tls-cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$target/tls-key.pem" -out "$target/tls-cert.pem" 2>/dev/null
fi
# A private CA of the test's own and what it issues, for the https cases (tls/): the receiver's
# certificate for 127.0.0.1 and a client's; a second CA that trusts nothing of these, with a
# client certificate of its own. Made here, never committed: the keys are the build tree's.
# Made again when this script changes.
tls_stamp=$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)
if [ ! -f "$target/tls/stamp" ] || [ "$(cat "$target/tls/stamp")" != "$tls_stamp" ]; then
  made=$(mktemp -d "$target/tls.XXXXXX")
  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$made/$1-key.pem" 2>/dev/null; }
  ca() { # name, subject
    key "$1"
    openssl req -x509 -new -key "$made/$1-key.pem" -days 3650 -subj "/CN=$2" -out "$made/$1-cert.pem" 2>/dev/null
  }
  issue() { # name, CA, subject, extensions
    key "$1"
    openssl req -new -key "$made/$1-key.pem" -subj "/CN=$3" -out "$made/$1.csr" 2>/dev/null
    printf '%b' "basicConstraints=CA:FALSE\n$4\n" >"$made/$1.ext"
    openssl x509 -req -in "$made/$1.csr" -CA "$made/$2-cert.pem" -CAkey "$made/$2-key.pem" \
      -set_serial "0x$(openssl rand -hex 8)" -days 3650 -extfile "$made/$1.ext" -out "$made/$1-cert.pem" 2>/dev/null
    rm "$made/$1.csr" "$made/$1.ext"
  }
  ca ca "ZEM test CA"
  issue server ca 127.0.0.1 "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth"
  issue client ca "zem test client" "extendedKeyUsage=clientAuth"
  cat "$made/client-cert.pem" "$made/client-key.pem" >"$made/client.pem" # both in one file
  ca other-ca "ZEM other test CA"
  issue other-client other-ca "zem stranger" "extendedKeyUsage=clientAuth"
  # A stand-in for the system's trust that holds the private CA alone, in both of OpenSSL's
  # forms (a bundle and a hashed folder), for a test that mounts it over /etc/ssl/certs.
  mkdir "$made/system"
  cp "$made/ca-cert.pem" "$made/system/ca-certificates.crt"
  cp "$made/ca-cert.pem" "$made/system/$(openssl x509 -hash -noout -in "$made/ca-cert.pem").0"
  echo "$tls_stamp" >"$made/stamp"
  rm -rf "$target/tls"
  mv "$made" "$target/tls"
fi
stamp=$(sha256sum "$source_dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$target/node_modules/.zem-stamp" ] && [ "$(cat "$target/node_modules/.zem-stamp")" = "$stamp" ]; then
  exit 0
fi
(cd "$target" && npm ci --no-audit --no-fund --loglevel=error)
echo "$stamp" >"$target/node_modules/.zem-stamp"
