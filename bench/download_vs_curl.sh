#!/usr/bin/env bash
# The package download against `curl -o`, in one run against the same loopback nginx (TLS, a
# throwaway CA made here) and the same 256 MiB package; then the peak resident memory of
# downloading a 1 GiB package (/usr/bin/time -v).
#   bash bench/download_vs_curl.sh [BUILD_DIR]      (default: build)
# Rounds (ROUNDS, default 7) alternate between the two; the best time of each counts, and the
# least CPU time (user + system) of each is shown beside it. The ratio is our throughput
# over curl's (the target is at least 0.9); the memory target is at most 32 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ninja -C "$build" download_run >/dev/null
ours="$(pwd)/$build/bench/download_run"

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 1 -subj "/CN=Bench CA" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 1 -days 1 \
  -copy_extensions copyall -out "$work/server.pem" 2>/dev/null

mkdir -p "$work/root" "$work/out"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/root/p256"
head -c $((1024 * 1024 * 1024)) /dev/zero >"$work/root/p1g"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/t1; proxy_temp_path $work/t2; fastcgi_temp_path $work/t3;
  uwsgi_temp_path $work/t4; scgi_temp_path $work/t5;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/root;
  }
}
CONF
/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

export SSL_CERT_FILE="$work/ca.pem"
origin="https://127.0.0.1:$port"
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# Wall time and CPU time (user + system) of one run: "WALL CPU".
timed() { /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null && awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/t"; }
best_curl=999 best_ours=999 cpu_curl=999 cpu_ours=999
for round in $(seq "${ROUNDS:-7}"); do
  read -r t c < <(timed curl -sS --http1.1 --cacert "$work/ca.pem" -o "$work/out/curl" "$origin/p256")
  best_curl=$(calc "$t < $best_curl ? $t : $best_curl")
  cpu_curl=$(calc "$c < $cpu_curl ? $c : $cpu_curl")
  rm -f "$work/out/curl"

  read -r t c < <(timed "$ours" "$origin" /p256 $((256 * 1024 * 1024)) "$work/out/ours")
  best_ours=$(calc "$t < $best_ours ? $t : $best_ours")
  cpu_ours=$(calc "$c < $cpu_ours ? $c : $cpu_ours")
  cmp -s "$work/out/ours" "$work/root/p256" || { echo "downloaded package differs" >&2; exit 1; }
  rm -f "$work/out/ours"
done

echo "curl -o:                  $best_curl s  $(calc "256 / $best_curl") MiB/s  (cpu $cpu_curl s)"
echo "online::download_package: $best_ours s  $(calc "256 / $best_ours") MiB/s  (cpu $cpu_ours s)"
echo "ratio (ours / curl throughput): $(calc "$best_curl / $best_ours")"

/usr/bin/time -v "$ours" "$origin" /p1g $((1024 * 1024 * 1024)) "$work/out/ours" 2>"$work/time.txt" >/dev/null
peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
echo "peak resident memory downloading 1 GiB: $(calc "$peak / 1024") MiB"
