#!/usr/bin/env bash
# The demo: a whole release, published and installed on this machine.
#
#   bash scripts/demo.sh
#
# It installs what it needs, makes a throwaway release key and a throwaway certificate
# authority, builds the setup program with that key and a loopback origin, builds a small sealed
# demo Vantoria.app, publishes it as a static release server, serves it with nginx over TLS, and
# opens the setup window installing into a sandbox folder. Where no display exists the window
# runs on a private Xvfb display and its screenshots are saved. Then an unattended reinstall
# (--headless) prints its result line. Everything stays inside one folder under /tmp.
#
# It prints only what a person reads; package installs, builds and tool output go to a log in that
# folder, which is named when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

work=$(mktemp -d /tmp/vantoria-demo-XXXXXX)
chmod 755 "$work"
log="$work/demo.log"
: >"$log"
trap 'echo "the demo failed; its full log is $log" >&2' ERR

# Runs a command with its output in the log. On failure: the command, the end of the log and
# the log's name.
quietly() {
  if ! "$@" >>"$log" 2>&1; then
    printf '\nfailed: %s\nthe last lines of its log (all of it is in %s):\n' "$*" "$log" >&2
    tail -n 20 "$log" | sed 's/^/  /' >&2
    trap - ERR
    exit 1
  fi
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
origin="https://127.0.0.1:$port"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }

step "The Debian packages it needs (installed when missing)"
quietly bash scripts/install-deps.sh

step "Building the release tool (a few minutes the first time)"
build=build-demo
quietly cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORIA_BUILD_TESTS=OFF \
  -DVANTORIA_BUILD_BENCH=OFF
quietly cmake --build "$build" -j "$(nproc)" --target vantoria-release vantoria_standins
release_tool="$repo/$build/bin/vantoria-release"

step "A throwaway release key"
key=$("$release_tool" keygen --out "$work/release.key")
echo "public key: $key"

step "Building the setup program for $origin with that key"
quietly cmake -S . -B "$build" -DVANTORIA_RELEASE_KEY="$key" -DVANTORIA_SERVER_ORIGIN="$origin"
quietly cmake --build "$build" -j "$(nproc)" --target vantoria-setup
setup_program="$repo/$build/bin/vantoria-setup"

step "A throwaway certificate authority and a certificate for 127.0.0.1"
ssl="$work/tls"
mkdir -p "$ssl"
quietly openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ssl/ca.key" \
  -out "$ssl/ca.pem" -days 2 -subj "/CN=Vantoria Demo CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
quietly openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$ssl/server.key" \
  -out "$ssl/server.csr" -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -addext "extendedKeyUsage=serverAuth"
quietly openssl x509 -req -in "$ssl/server.csr" -CA "$ssl/ca.pem" -CAkey "$ssl/ca.key" -set_serial 1 -days 2 \
  -copy_extensions copyall -out "$ssl/server.pem"

step "A demo Vantoria.app, sealed, packed and published"
app="$work/build/Vantoria.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
cat > "$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>Vantoria</string>
<key>CFBundleShortVersionString</key><string>2.1.0</string>
<key>LSMinimumSystemVersion</key><string>12.0</string>
</dict></plist>
PLIST
printf '#!/bin/sh\necho "Vantoria 2.1.0"\n' > "$app/Contents/MacOS/Vantoria"
chmod 755 "$app/Contents/MacOS/Vantoria"
# Some weight, so the download shows on the progress bar.
head -c 24000000 /dev/urandom > "$app/Contents/Resources/library.bin"
echo "2.1.0" > "$app/Contents/Resources/version.txt"
quietly "$release_tool" seal "$app"
quietly "$release_tool" pack "$app" --out "$work/build/Vantoria-2.1.0.zip"
quietly "$release_tool" publish --key "$work/release.key" --package "$work/build/Vantoria-2.1.0.zip" \
  --id vantoria-2-1-0 --version 2.1.0 --build 210 --out "$work/server"
echo "release server tree: $work/server"

step "nginx serving it at $origin"
nginx_dir="$work/nginx"
mkdir -p "$nginx_dir"
cat > "$nginx_dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 64; }
http {
  access_log $nginx_dir/access.log;
  client_body_temp_path $nginx_dir/client_body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  types { }
  default_type application/json;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $ssl/server.pem;
    ssl_certificate_key $ssl/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/server;
    # Slow enough to watch the progress bar.
    location /v1/updates/packages/ { limit_rate 6m; }
  }
}
CONF
/usr/sbin/nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" &
pids+=($!)
served=no
for _ in $(seq 50); do
  curl -sf --cacert "$ssl/ca.pem" "$origin/v1/updates/latest" >/dev/null 2>&1 && served=yes && break
  sleep 0.1
done
if [ "$served" != yes ]; then
  echo "nginx did not come up; its log is $nginx_dir/error.log" >&2
  exit 1
fi
export SSL_CERT_FILE="$ssl/ca.pem" # the demo's authority stands in for the system's trust store
echo "contract check: $("$release_tool" check-server "$origin" --key "$key" | tail -n 1)"
sandbox="$work/sandbox"
mkdir -p "$sandbox"

step "The setup window, installing into $sandbox"
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  VANTORIA_SETUP_SANDBOX="$sandbox" "$setup_program"
  echo "the window closed with status $?"
else
  shots="$work/screenshots"
  mkdir -p "$shots"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$work/display")"
  # A light window manager, so the window gets focus and a close button as on a desktop.
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
  echo "no display here: the window runs on Xvfb $DISPLAY with openbox"
  VANTORIA_SETUP_SANDBOX="$sandbox" "$setup_program" &
  program=$!
  n=0
  while kill -0 "$program" 2>/dev/null; do
    window=$(xdotool search --onlyvisible --name '^Vantoria Setup$' 2>/dev/null | head -n 1 || true)
    if [ -n "$window" ]; then
      import -window "$window" "$(printf '%s/window-%02d.png' "$shots" "$n")" 2>/dev/null && n=$((n + 1))
    fi
    sleep 0.4
  done
  status=0
  wait "$program" || status=$?
  echo "the window closed with status $status; $n screenshots of it are in $shots"
fi

step "Installed"
echo "Installed: $sandbox/Applications/Vantoria.app"
(cd "$sandbox/Applications" && find Vantoria.app | sort | sed 's/^/  /')
echo "Its executable says: $("$sandbox/Applications/Vantoria.app/Contents/MacOS/Vantoria")"

step "An unattended reinstall over it"
echo "\$ vantoria-setup --headless"
VANTORIA_SETUP_SANDBOX="$sandbox" "$setup_program" --headless || true

printf '\nEverything of this demo is in %s (the log of its installs and builds: %s)\n' "$work" "$log"
