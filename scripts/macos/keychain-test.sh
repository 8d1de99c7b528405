#!/usr/bin/env bash
# On a Mac, after the build of the README: the Security framework's trust with the real keychain.
# A throwaway certificate authority is added to the administrator's trust settings with
# `security add-trusted-cert`, and the setup program (the test build, which takes its release key
# and origin from the environment) installs into a sandbox folder from a loopback HTTPS server:
#
#   the authority trusted                        -> result: ok 2.1.0
#   the authority marked -r deny                 -> result: offline, nothing installed
#   trusted again, an expired server certificate -> result: offline, nothing installed
#   trusted again, a certificate for another host -> result: offline, nothing installed
#
# Changing the trust settings needs sudo without a password, as CI runners have it; the authority
# leaves the system keychain again at the end. Everything else stays in one temporary folder.
#   bash scripts/macos/keychain-test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
program="$build/bin/vantoria-setup-e2e"
release_tool="$build/bin/vantoria-release"
openssl="$(brew --prefix openssl@3)/bin/openssl"
system_keychain=/Library/Keychains/System.keychain
for tool in "$program" "$release_tool" "$openssl"; do
  [ -x "$tool" ] || { echo "keychain-test: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vantoria-keychain-XXXXXX")
server_pid=
ca_sha1=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$ca_sha1" ]; then
    bounded 60 sudo security delete-certificate -Z "$ca_sha1" "$system_keychain" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# Runs a command for at most SECONDS: the security tool can wait for a prompt nobody answers.
bounded() {
  local seconds=$1
  shift
  perl -e 'alarm shift; exec @ARGV or die "exec: $!"' "$seconds" "$@"
}

# ---- Certificates: an authority, and three server certificates it signs ------------------------
"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=Vantoria Keychain Test CA $(date +%s)" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
ca_sha1=$("$openssl" x509 -in "$work/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')

# leaf NAME ALT_NAMES DAYS (negative: expired that many days ago)
leaf() {
  "$openssl" req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/$1.key" \
    -out "$work/$1.csr" -subj "/CN=$1" -addext "subjectAltName=$2" \
    -addext "extendedKeyUsage=serverAuth" -addext "keyUsage=critical,digitalSignature" 2>/dev/null
  "$openssl" x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial "$RANDOM$RANDOM" \
    -days "$3" -copy_extensions copyall -out "$work/$1.pem" 2>/dev/null
}
leaf good "IP:127.0.0.1,DNS:localhost" 2
leaf expired "IP:127.0.0.1,DNS:localhost" -1
leaf other-host "DNS:other.example" 2

# ---- A release: a small ad hoc signed Vantoria.app, published as a static server -----------------
app="$work/Vantoria.app"
mkdir -p "$app/Contents/MacOS"
printf 'int main(void) { return 0; }\n' | cc -x c -o "$app/Contents/MacOS/Vantoria" -
cat >"$app/Contents/Info.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Vantoria</string>
  <key>CFBundleIdentifier</key><string>app.vantoria.keychain-test</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleShortVersionString</key><string>2.1.0</string>
  <key>LSMinimumSystemVersion</key><string>11.0</string>
</dict>
</plist>
EOF
codesign --force --sign - "$app"
codesign --verify --deep --strict "$app"
ditto -c -k --keepParent "$app" "$work/Vantoria-2.1.0.zip"
key=$("$release_tool" keygen --out "$work/release.key")
"$release_tool" publish --key "$work/release.key" --package "$work/Vantoria-2.1.0.zip" \
  --id r-210 --version 2.1.0 --build 210 --out "$work/site" >/dev/null

# ---- The server: TLS 1.2 and later, HTTP/1.1, the certificate given ----------------------------
cat >"$work/serve.py" <<'EOF'
import functools, http.server, os, ssl, sys
root, cert, key, port_file = sys.argv[1:5]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
handler.func.protocol_version = "HTTP/1.1"
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.set_alpn_protocols(["http/1.1"])
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".partial", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".partial", port_file)
server.serve_forever()
EOF

serve() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -f "$work/port"
  python3 "$work/serve.py" "$work/site" "$work/$1.pem" "$work/$1.key" "$work/port" 2>>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/port" ] && return 0
    sleep 0.1
  done
  echo "keychain-test: the server did not start within 10 seconds" >&2
  cat "$work/server.log" >&2
  exit 1
}

failures=0
# install CASE EXPECTED_STATUS EXPECTED_LINE_START
install() {
  rm -rf "$work/sandbox"
  mkdir -p "$work/sandbox"
  local status=0 line
  line=$(env -u HTTPS_PROXY -u https_proxy -u ALL_PROXY -u all_proxy -u HTTP_PROXY -u http_proxy \
    VANTORIA_TEST_RELEASE_KEY="$key" VANTORIA_TEST_SERVER_ORIGIN="https://127.0.0.1:$(cat "$work/port")" \
    VANTORIA_SETUP_SANDBOX="$work/sandbox" "$program" --headless 2>>"$work/program.log") || status=$?
  local installed=no
  [ -d "$work/sandbox/Applications/Vantoria.app" ] && installed=yes
  if [ "$status" = "$2" ] && [[ "$line" == "$3"* ]] && { [ "$2" = 0 ] || [ "$installed" = no ]; }; then
    echo "keychain-test: $1: $line"
  else
    echo "keychain-test: $1: FAILED: status $status, '$line', installed: $installed (expected $2, '$3...')" >&2
    failures=$((failures + 1))
  fi
}

trust() {
  bounded 120 sudo security add-trusted-cert -d -r "$1" -k "$system_keychain" "$work/ca.pem"
}

# The administrator's trust settings change without a prompt where this is allowed.
bounded 60 sudo security authorizationdb write com.apple.trust-settings.admin allow >/dev/null 2>&1 || true

trust trustRoot
serve good
install "trusted authority" 0 "result: ok 2.1.0"

trust deny
install "authority marked deny" 6 "result: offline"

trust trustRoot
serve expired
install "expired certificate" 6 "result: offline"

serve other-host
install "certificate for another host" 6 "result: offline"

if [ "$failures" != 0 ]; then
  echo "keychain-test: $failures case(s) failed; the program's messages:" >&2
  cat "$work/program.log" >&2
  exit 1
fi
echo "keychain-test: all cases passed"
rm -rf "$work"
