# shellcheck shell=bash disable=SC2154 # state, deploy: set by deploy/sim
# HTTPS in the simulation, sourced by deploy/sim: a certificate authority of
# the simulation's own (made afresh by every "up", its key never leaving
# the state folder), the edge's certificates signed by it, the edge's
# config files next to its nginx.conf, and clients that trust the CA.
#
# The edge's public name in the simulation is its address: certificates
# name it as an IP address, and the pages link to https://ADDRESS/. The
# CA's OCSP responder (openssl ocsp) runs on the dcs host, port 2560, and
# its certificates name it, so that the edge staples its answers.

tls_ocsp_port=2560

tls_dir() { echo "$state/tls"; }

# tls_issue NAME KEYSPEC: a key (openssl genpkey arguments) and a
# certificate for the edge's address, signed by the CA, in tls/NAME.{key,crt}.
tls_issue() {
  local name=$1 t
  shift
  t=$(tls_dir)
  openssl genpkey "$@" -out "$t/$name.key" 2>/dev/null
  openssl req -new -key "$t/$name.key" -subj "/CN=$(addr_of edge)" -out "$t/$name.csr" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:$(addr_of edge)" \
    "authorityInfoAccess=OCSP;URI:http://$(addr_of dcs):$tls_ocsp_port" >"$t/$name.ext"
  openssl x509 -req -in "$t/$name.csr" -CA "$t/ca.crt" -CAkey "$t/ca.key" -CAcreateserial -days 30 \
    -sha256 -extfile "$t/$name.ext" -out "$t/$name.crt" 2>/dev/null
  # What nginx serves: the certificate, then the CA's (as certbot's
  # fullchain.pem holds the intermediate).
  cat "$t/$name.crt" "$t/ca.crt" >"$t/$name.chain.pem"
  rm -f "$t/$name.csr" "$t/$name.ext"
  chmod 600 "$t/$name.key"
  # The CA's record of what it issued, which its responder answers from
  # (openssl ca's index format; the responder reads it again when it changes).
  local end
  end=$(date -u -d "$(openssl x509 -in "$t/$name.crt" -noout -enddate | cut -d= -f2)" +%y%m%d%H%M%SZ)
  printf 'V\t%s\t\t%s\tunknown\t%s\n' "$end" "$(openssl x509 -in "$t/$name.crt" -noout -serial | cut -d= -f2)" \
    "$(openssl x509 -in "$t/$name.crt" -noout -subject -nameopt compat | sed 's/^subject=//')" >>"$t/index.txt"
}

# The CA and the edge's two certificates: ECDSA P-256 (the one served) and
# RSA 2048 (for comparing handshake costs).
tls_certificates() {
  local t
  t=$(tls_dir)
  mkdir -p "$t"
  chmod 700 "$t"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$t/ca.key" 2>/dev/null
  chmod 600 "$t/ca.key"
  : >"$t/index.txt"
  # Renewals repeat the subject.
  echo "unique_subject = no" >"$t/index.txt.attr"
  openssl req -x509 -new -key "$t/ca.key" -subj "/CN=Mirovel simulation CA" -days 30 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$t/ca.crt" 2>/dev/null
  tls_issue edge-ecdsa -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  tls_issue edge-rsa -algorithm RSA -pkeyopt rsa_keygen_bits:2048
  chmod 644 "$t/ca.crt"
  tls_spki
  # The CA's OCSP responder, its answers signed by the CA itself, valid a day.
  spawn dcs "$t/ocsp.log" openssl ocsp -index "$t/index.txt" -port "$tls_ocsp_port" -CA "$t/ca.crt" \
    -rsigner "$t/ca.crt" -rkey "$t/ca.key" -ndays 1 -ignore_err
  # Listening before the edge asks: nginx tries again only minutes after a failure.
  wait_for 10 "the OCSP responder" tls_client openssl ocsp -issuer "$t/ca.crt" -cert "$t/edge-ecdsa.crt" \
    -CAfile "$t/ca.crt" -url "http://$(addr_of dcs):$tls_ocsp_port"
}

# The served key's SPKI hash, in tls/edge-ecdsa.spki, which Chromium is
# told to accept (--ignore-certificate-errors-spki-list): it has no way to
# trust a CA file short of an NSS database.
tls_spki() {
  openssl x509 -in "$(tls_dir)/edge-ecdsa.crt" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64 >"$(tls_dir)/edge-ecdsa.spki"
}

# The edge's files but nginx.conf and microcache.conf, into its conf
# folder $1, with this deployment's values filled in.
tls_edge_files() {
  local conf=$1 f
  mkdir -p "$conf/errors" "$conf/static"
  # No name to resolve in the simulation (the responder is an address).
  for f in tls headers errors static cache-control compression; do
    fill "$deploy/edge/$f.conf" "$conf/$f.conf" CONF="$conf" RESOLVER=127.0.0.1
  done
  cp "$deploy/edge/ffdhe2048.pem" "$conf/"
  cp "$deploy/edge/errors/"*.html "$conf/errors/"
  cp "$deploy/edge/static/favicon.ico" "$conf/static/"
  fill "$deploy/edge/static/robots.txt" "$conf/static/robots.txt" PUBLIC_HOST="$(addr_of edge)"
}

# Runs a command on the client host with the simulation's CA as the one
# trusted (curl, openssl, Python): "deploy/sim exec client" does.
tls_client() {
  local ca
  ca=$(tls_dir)/ca.crt
  in_ns client env SSL_CERT_FILE="$ca" CURL_CA_BUNDLE="$ca" REQUESTS_CA_BUNDLE="$ca" "$@"
}

# What certbot does on renewal: a new key and certificate in place of the
# old, then the edge reloaded (its deploy hook: "systemctl reload nginx").
# nginx's old workers finish the requests they hold; new connections get
# the new certificate.
tls_renew() {
  tls_issue edge-ecdsa -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  tls_spki
  in_ns edge nginx -p "$state/edge/nginx" -c "$state/edge/nginx.conf" -s reload 2>>"$state/edge/nginx.out"
}
