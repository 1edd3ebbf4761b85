#!/usr/bin/env bash
# WAV over TLS from a server on Python's ssl module (OpenSSL), with
# certificates that certtool makes
# here: verified against the test CA, the copy equals the source byte for
# byte; without the CA the system trust refuses the server; -tls_verify 0
# accepts it with a warning. Each server is waited for by its listening
# socket, never by a guessed time.
set -u
. "$(dirname "$0")/common.sh"
need sox certtool python3 cmp
cd "$tmp" || exit 1
sox -n -r 16000 -c 2 -b 16 src.wav synth 1 sine 440 sine 660 || fail "sox could not make the sample"
certtool --generate-privkey --key-type=ecdsa --outfile ca.key 2>/dev/null &&
  certtool --generate-privkey --key-type=ecdsa --outfile srv.key 2>/dev/null &&
  printf 'cn = "Test CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >ca.tmpl &&
  certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem 2>/dev/null &&
  printf 'cn = "localhost"\ndns_name = "localhost"\nip_address = "127.0.0.1"\ntls_www_server\nsigning_key\nexpiration_days = 2\n' >srv.tmpl &&
  certtool --generate-certificate --load-privkey srv.key --load-ca-certificate ca.pem --load-ca-privkey ca.key \
    --template srv.tmpl --outfile srv.pem 2>/dev/null || fail "certtool could not make the certificates"
exact=(-c copy -fflags +bitexact -map_metadata -1)

# serve: sends src.wav to one client and ends with close_notify ($server, $port).
serve() {
  port=$(free_tcp_port)
  python3 -c '
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain("srv.pem", "srv.key")
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
raw, _ = s.accept()
try:
    c = ctx.wrap_socket(raw, server_side=True)
    c.sendall(open("src.wav", "rb").read()); c.unwrap(); c.close()
except (ssl.SSLError, OSError):
    pass  # a client that refused the certificate' "$port" &
  server=$!
  wait_for_tcp_state "$port" 0A "$server"
}

serve
"$bin" -hide_banner -nostdin -y -v warning -ca_file ca.pem -i "tls://localhost:$port" "${exact[@]}" verified.wav \
  2>verified.err || fail "the verified TLS copy failed: $(cat verified.err)"
cmp src.wav verified.wav || fail "the copy over TLS differs from the source"
[ ! -s verified.err ] || fail "a verified TLS copy logged: $(cat verified.err)"

serve
"$bin" -hide_banner -nostdin -y -v warning -i "tls://localhost:$port" -c copy untrusted.wav 2>untrusted.err &&
  fail "a server the system trust does not know was accepted"
grep -q "Peer certificate failed verification" untrusted.err || fail "no verification failure: $(cat untrusted.err)"
wait "$server"

serve
"$bin" -hide_banner -nostdin -y -v warning -tls_verify 0 -i "tls://localhost:$port" "${exact[@]}" unverified.wav \
  2>unverified.err || fail "the unverified TLS copy failed: $(cat unverified.err)"
cmp src.wav unverified.wav || fail "the unverified copy over TLS differs from the source"
grep -q "verification is off" unverified.err || fail "-tls_verify 0 did not warn: $(cat unverified.err)"
echo "net_tls_test: ok"
