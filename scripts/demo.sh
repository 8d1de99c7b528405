#!/usr/bin/env bash
# The demo: installs what the project needs, builds the setup program with a throwaway release
# key and a loopback release server, builds and publishes a small sealed Vantoria.app, serves it
# with nginx over TLS (a throwaway certificate authority), installs it with
# `vantoria-setup --headless` into a sandbox folder and shows where it went.
#
#   bash scripts/demo.sh
#
# Everything it makes lives in one temporary folder (printed at the start) and build-demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

demo=$(mktemp -d /tmp/vantoria-demo-XXXXXX)
echo "demo folder: $demo"
nginx_pid=""
stop_nginx() { if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi; }
trap stop_nginx EXIT

# 1. The publisher's tools, then a throwaway release key.
build=build-demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORIA_BUILD_TESTS=OFF \
  -DVANTORIA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vantoria-release vantoria_standins
key=$("$build/bin/vantoria-release" keygen --out "$demo/release.key")
echo "release key: $key"

# 2. The setup program, built with that key and a loopback origin on a free port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
origin="https://127.0.0.1:$port"
cmake -S . -B "$build" -DVANTORIA_RELEASE_KEY="$key" -DVANTORIA_SERVER_ORIGIN="$origin" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vantoria-setup

# 3. A small Vantoria.app, sealed, packed and published as a static release server.
app="$demo/build/Vantoria.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
cat >"$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>Vantoria</string>
  <key>CFBundleShortVersionString</key><string>2.1.0</string>
  <key>LSMinimumSystemVersion</key><string>12.0</string>
</dict></plist>
PLIST
printf '#!/bin/sh\necho "Vantoria 2.1.0 (demo)"\n' >"$app/Contents/MacOS/Vantoria"
chmod 755 "$app/Contents/MacOS/Vantoria"
echo "Release notes of the demo build." >"$app/Contents/Resources/notes.txt"
release="$build/bin/vantoria-release"
"$release" seal "$app"
"$release" pack "$app" --out "$demo/Vantoria-2.1.0.zip"
"$release" publish --key "$demo/release.key" --package "$demo/Vantoria-2.1.0.zip" --id demo-2-1-0 \
  --version 2.1.0 --build 210 --notes "The demo release" --out "$demo/server" >/dev/null
echo "published:"; (cd "$demo/server" && find . -type f | sort | sed 's/^/  /')

# 4. A throwaway certificate authority and nginx serving the release over TLS.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$demo/ca.key" \
  -out "$demo/ca.pem" -days 1 -subj "/CN=Vantoria Demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$demo/server.key" \
  -out "$demo/server.csr" -subj "/CN=localhost" -addext "subjectAltName=IP:127.0.0.1" \
  -addext "extendedKeyUsage=serverAuth" 2>/dev/null
openssl x509 -req -in "$demo/server.csr" -CA "$demo/ca.pem" -CAkey "$demo/ca.key" -set_serial 1 -days 1 \
  -copy_extensions copyall -out "$demo/server.pem" 2>/dev/null
mkdir -p "$demo/nginx"
cat >"$demo/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $demo/nginx/access.log;
  client_body_temp_path $demo/nginx/body;
  proxy_temp_path $demo/nginx/proxy;
  fastcgi_temp_path $demo/nginx/fastcgi;
  uwsgi_temp_path $demo/nginx/uwsgi;
  scgi_temp_path $demo/nginx/scgi;
  types { }
  default_type application/json;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $demo/server.pem;
    ssl_certificate_key $demo/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $demo/server;
  }
}
NGINX
/usr/sbin/nginx -p "$demo/nginx" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.05
done
echo "release server: $origin (nginx)"

# 5. The installation, unattended, into a sandbox folder that trusts only the demo authority.
sandbox="$demo/sandbox"
mkdir -p "$sandbox"
echo
echo "\$ vantoria-setup --headless"
SSL_CERT_FILE="$demo/ca.pem" SSL_CERT_DIR="$demo/nginx" VANTORIA_SETUP_SANDBOX="$sandbox" \
  "$build/bin/vantoria-setup" --headless

echo
echo "Installed: $sandbox/Applications/Vantoria.app"
(cd "$sandbox/Applications" && find Vantoria.app | sort | sed 's/^/  /')
echo "Its executable says: $("$sandbox/Applications/Vantoria.app/Contents/MacOS/Vantoria")"
