#!/usr/bin/env bash
# Loopback benchmarks of the services against well-known peers. Not a test: it prints
# figures. One function per section; run all sections or the ones named.
# Usage: bench/bench.sh [section...]      (sections: mapper http socks)
# Env:   QUILLMOR_BENCH_BUILD  build folder (default build/bench, made here when missing)
#        BENCH_SECONDS         length of each iperf3 run (default 5)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOR_BENCH_BUILD:-$src/build/bench}
secs=${BENCH_SECONDS:-5}
work=$(mktemp -d /tmp/quillmor-bench-XXXXXX)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ensure_build() {
  if [ ! -x "$build/tests/quillmor-bench-mapper" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOR_UI=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" >/dev/null
  fi
}

# A loopback TCP/UDP port that was free a moment ago.
# Never the same port twice in one run: the system may repeat its choice.
free_port() {
  python3 - "$work/ports" <<'EOF'
import socket, sys
given = set(open(sys.argv[1]).read().split()) if __import__("os").path.exists(sys.argv[1]) else set()
for _ in range(100):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = str(s.getsockname()[1]); s.close()
    if p not in given:
        break
open(sys.argv[1], "a").write(p + "\n")
print(p)
EOF
}

# Waits until something accepts TCP on 127.0.0.1:$1 (at most 10 s).
wait_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "port $1 never opened" >&2
  return 1
}

start_bg() { "$@" >"$work/bg.$#.$RANDOM.log" 2>&1 & pids+=($!); }

# iperf3 client run against port $1 with extra args; prints Gbit/s received.
iperf_gbps() {
  local port=$1; shift
  iperf3 -c 127.0.0.1 -p "$port" -t "$secs" -J "$@" >"$work/iperf.json" 2>&1 || true
  python3 - "$work/iperf.json" <<'EOF'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
    print("%.2f" % (d["end"]["sum_received"]["bits_per_second"] / 1e9))
except Exception:
    print("fail")
EOF
}

# iperf3 clients at once, one per port given (other arguments go to each); prints the sum.
iperf_pairs() {
  local -a ports=() extra=() clients=()
  local a i
  for a in "$@"; do
    if [[ $a =~ ^[0-9]+$ ]]; then ports+=("$a"); else extra+=("$a"); fi
  done
  for i in "${!ports[@]}"; do
    iperf3 -c 127.0.0.1 -p "${ports[i]}" -t "$secs" -J "${extra[@]}" >"$work/pair$i.json" 2>&1 &
    clients+=($!)
  done
  for a in "${clients[@]}"; do wait "$a" || true; done
  python3 - "$work"/pair*.json <<'EOF'
import json, sys
total = 0.0
try:
    for f in sys.argv[1:]:
        total += json.load(open(f))["end"]["sum_received"]["bits_per_second"]
    print("%.2f" % (total / 1e9))
except Exception:
    print("fail")
EOF
  rm -f "$work"/pair*.json
}

# --- port mapper: TCP through our mapper, socat, rinetd and direct; UDP forwarding rate
bench_mapper() {
  bash "$src/scripts/install-deps.sh" bench >/dev/null
  ensure_build
  local origin ours socatp rinetdp
  origin=$(free_port); ours=$(free_port); socatp=$(free_port); rinetdp=$(free_port)

  start_bg iperf3 -s -p "$origin"
  start_bg "$build/tests/quillmor-bench-mapper" --own-port "$ours" --map-port "$origin" --tcp
  start_bg socat "TCP-LISTEN:$socatp,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$origin"
  printf '127.0.0.1 %s 127.0.0.1 %s\n' "$rinetdp" "$origin" >"$work/rinetd.conf"
  start_bg rinetd -f -c "$work/rinetd.conf"
  for p in "$origin" "$ours" "$socatp" "$rinetdp"; do wait_port "$p"; done

  echo "== mapper: TCP throughput through a port mapping, iperf3 ${secs}s, Gbit/s"
  printf '%-10s %10s %10s %10s %10s\n' path 1-stream 4-streams 1-reverse 4-reverse
  local name port
  for name in direct quillmor socat rinetd; do
    case $name in
      direct) port=$origin ;; quillmor) port=$ours ;; socat) port=$socatp ;; rinetd) port=$rinetdp ;;
    esac
    printf '%-10s %10s %10s %10s %10s\n' "$name" "$(iperf_gbps "$port")" "$(iperf_gbps "$port" -P 4)" \
      "$(iperf_gbps "$port" -R)" "$(iperf_gbps "$port" -R -P 4)"
  done

  # iperf3 3.x serves all streams of one test from one thread, which caps the -P 4 runs
  # above for every path alike; four separate client/server pairs through four mappings
  # take that cap away.
  echo "== mapper: 4 iperf3 pairs at once through 4 mappings each, Gbit/s summed"
  local -a o q s r
  local i
  for i in 0 1 2 3; do
    o[i]=$(free_port); q[i]=$(free_port); s[i]=$(free_port); r[i]=$(free_port)
    start_bg iperf3 -s -p "${o[i]}"
    start_bg "$build/tests/quillmor-bench-mapper" --own-port "${q[i]}" --map-port "${o[i]}" --tcp
    start_bg socat "TCP-LISTEN:${s[i]},bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:${o[i]}"
    printf '127.0.0.1 %s 127.0.0.1 %s\n' "${r[i]}" "${o[i]}" >>"$work/rinetd4.conf"
  done
  start_bg rinetd -f -c "$work/rinetd4.conf"
  for i in 0 1 2 3; do for p in "${o[i]}" "${q[i]}" "${s[i]}" "${r[i]}"; do wait_port "$p"; done; done
  printf '%-10s %10s %10s\n' path 4-pairs 4-reverse
  for name in direct quillmor socat rinetd; do
    local -a ports
    case $name in
      direct) ports=("${o[@]}") ;; quillmor) ports=("${q[@]}") ;; socat) ports=("${s[@]}") ;; rinetd) ports=("${r[@]}") ;;
    esac
    printf '%-10s %10s %10s\n' "$name" "$(iperf_pairs "${ports[@]}")" "$(iperf_pairs "${ports[@]}" -R)"
  done

  echo "== mapper: UDP datagrams forwarded (512 bytes each, 3 s at each rate)"
  local uown udst rate count got best=0
  uown=$(free_port); udst=$(free_port)
  start_bg "$build/tests/quillmor-bench-mapper" --own-port "$uown" --map-port "$udst" --udp
  sleep 0.5
  printf '%-12s %10s %10s %12s\n' rate/s sent received forwarded/s
  for rate in 1000 2000 3000 4000 5000 10000 20000; do
    count=$((rate * 3))
    python3 -u "$src/tests/support/MapperRemote.py" udp-count "$udst" 500 >"$work/count.log" 2>&1 &
    local counter=$!
    for _ in $(seq 50); do grep -q ready "$work/count.log" && break; sleep 0.1; done
    python3 "$src/tests/support/MapperRemote.py" udp-rate "$uown" "$count" "$rate" 512 >/dev/null
    wait "$counter" || true
    got=$(awk '/^count/ {print $2}' "$work/count.log")
    printf '%-12s %10s %10s %12s\n' "$rate" "$count" "${got:-0}" "$(( ${got:-0} / 3 ))"
    if [ "${got:-0}" -eq "$count" ]; then best=$rate; fi
  done
  echo "highest rate forwarded without loss: $best datagrams/s"
}

# --- HTTP proxy: CONNECT tunnel throughput and forwarded GET requests per second,
# through our service and through tinyproxy, against one loopback origin
bench_http() {
  bash "$src/scripts/install-deps.sh" bench >/dev/null
  local host=$build/tests/quillmor-bench-http
  [ -f "$build/build.ninja" ] || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOR_UI=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target quillmor-bench-http >/dev/null
  local origin ours tiny
  origin=$(free_port); ours=$(free_port); tiny=$(free_port)
  start_bg "$host" --origin-port "$origin"
  start_bg "$host" --proxy-port "$ours"
  printf '%s\n' "Port $tiny" "Listen 127.0.0.1" "Timeout 600" "MaxClients 1000" "LogLevel Critical" \
    "Allow 127.0.0.1" "DisableViaHeader Yes" >"$work/tinyproxy.conf"
  start_bg tinyproxy -d -c "$work/tinyproxy.conf"
  for p in "$origin" "$ours" "$tiny"; do wait_port "$p"; done

  local url="http://127.0.0.1:$origin" name best v port
  local -a proxy
  # Best of three curl downloads of $1 bytes with the proxy arguments in "proxy".
  best_mbs() {
    best=0
    for _ in 1 2 3; do
      v=$(curl -s "${proxy[@]}" -o /dev/null -w '%{speed_download}' "$url/bytes/$1" || echo 0)
      best=$(python3 -c "print(max($best, $v / 1e6))")
    done
    printf '%-10s %10.0f\n' "$name" "$best"
  }

  echo "== http: CONNECT tunnel throughput, curl -p downloading 1 GiB, MB/s (best of 3)"
  printf '%-10s %10s\n' path MB/s
  for name in direct quillmor tinyproxy; do
    case $name in
      direct) proxy=() ;;
      quillmor) proxy=(-p -x "http://127.0.0.1:$ours") ;;
      tinyproxy) proxy=(-p -x "http://127.0.0.1:$tiny") ;;
    esac
    best_mbs $((1024 * 1024 * 1024))
  done

  echo "== http: forwarded GET of 32 MiB (whole body read before it is relayed), MB/s (best of 3)"
  printf '%-10s %10s\n' path MB/s
  for name in quillmor tinyproxy; do
    case $name in
      quillmor) proxy=(-x "http://127.0.0.1:$ours") ;;
      tinyproxy) proxy=(-x "http://127.0.0.1:$tiny") ;;
    esac
    best_mbs $((32 * 1024 * 1024))
  done

  echo "== http: forwarded GET requests per second, wrk ${secs}s, 4 threads, 32 connections"
  # wrk puts wrk.path in the request line: an absolute URI makes it a proxy client.
  printf 'wrk.path = "%s/small"\n' "$url" >"$work/absolute.lua"
  printf '%-10s %12s %12s  %s\n' path requests/s latency-avg errors
  local out
  for name in quillmor tinyproxy; do
    case $name in quillmor) port=$ours ;; tinyproxy) port=$tiny ;; esac
    out=$(wrk -t 4 -c 32 -d "${secs}s" -s "$work/absolute.lua" "http://127.0.0.1:$port/" 2>&1 || true)
    printf '%-10s %12s %12s  %s\n' "$name" \
      "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
      "$(awk '/Latency/ {print $2; exit}' <<<"$out")" \
      "$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ';')"
  done
}

# --- SOCKS 5 CONNECT relay: through our service, Dante (danted) and microsocks, and
# direct: 1 and 4 streams of one download each, new connections per second, and 1,000
# relays held open at once (checked before and after; resident memory while held)
bench_socks() {
  bash "$src/scripts/install-deps.sh" bench >/dev/null
  local tool=$build/tests/quillmor-bench-socks
  [ -f "$build/build.ninja" ] || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOR_UI=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target quillmor-bench-socks >/dev/null
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  local bytes=${BENCH_SOCKS_BYTES:-4294967296}
  local target ours dante micro
  target=$(free_port); ours=$(free_port); dante=$(free_port); micro=$(free_port)
  start_bg "$tool" target --port "$target"
  start_bg "$tool" proxy --port "$ours" --buffer 64
  local ours_pid=${pids[-1]}
  cat >"$work/danted.conf" <<CONF
logoutput: /dev/null
internal: 127.0.0.1 port = $dante
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
CONF
  start_bg danted -f "$work/danted.conf"
  local dante_pid=${pids[-1]}
  start_bg microsocks -i 127.0.0.1 -p "$micro"
  local micro_pid=${pids[-1]}
  for p in "$target" "$ours" "$dante" "$micro"; do wait_port "$p"; done

  # Resident KiB of a process and all of its children (danted forks workers).
  socks_rss() {
    local all=$1 k
    for k in $(pgrep -P "$1" || true); do all="$all,$k"; done
    ps -o rss= -p "$all" 2>/dev/null | awk '{s += $1} END {print s + 0}'
  }
  local -A one four rate held rss
  local name port pid args
  for name in direct quillmor dante microsocks; do
    case $name in
      direct) port=0; pid= ;; quillmor) port=$ours; pid=$ours_pid ;;
      dante) port=$dante; pid=$dante_pid ;; microsocks) port=$micro; pid=$micro_pid ;;
    esac
    args=(--target "$target"); [ "$port" != 0 ] && args+=(--socks "$port")
    one[$name]=$("$tool" stream "${args[@]}" --bytes "$bytes" --streams 1 | awk '/^MiBps/ {print $2}' || true)
    four[$name]=$("$tool" stream "${args[@]}" --bytes "$bytes" --streams 4 | awk '/^MiBps/ {print $2}' || true)
    "$tool" hold "${args[@]}" --count 1000 --seconds 3 >"$work/hold.log" 2>&1 &
    local hp=$!
    for _ in $(seq 600); do grep -q '^HELD' "$work/hold.log" && break; sleep 0.1; done
    sleep 1
    rss[$name]=-; [ -n "$pid" ] && rss[$name]=$(socks_rss "$pid")
    wait "$hp" || true
    held[$name]="$(awk '/^HELD/ {print $2}' "$work/hold.log")/$(awk '/^OK/ {print $2}' "$work/hold.log")"
  done
  # Connection rates swing with the machine's load: three rounds across all paths in
  # turn, the best of each path counts.
  local round v
  for round in 1 2 3; do
    for name in direct quillmor dante microsocks; do
      case $name in
        direct) port=0 ;; quillmor) port=$ours ;; dante) port=$dante ;; microsocks) port=$micro ;;
      esac
      args=(--target "$target"); [ "$port" != 0 ] && args+=(--socks "$port")
      v=$("$tool" connrate "${args[@]}" --seconds "$secs" --parallel 8 | awk '/^connps/ {print $2}' || true)
      [ "${v:-0}" -gt "${rate[$name]:-0}" ] && rate[$name]=$v
    done
  done

  echo "== socks: SOCKS 5 CONNECT relay, loopback, $((bytes / 1048576)) MiB per throughput run"
  printf '%-11s %12s %12s %10s %16s %14s\n' path "1-stream" "4-streams" "conn/s" "1000 held/ok" "RSS held KiB"
  for name in direct quillmor dante microsocks; do
    printf '%-11s %7s MiB/s %7s MiB/s %10s %16s %14s\n' "$name" "${one[$name]:-fail}" "${four[$name]:-fail}" \
      "${rate[$name]:-fail}" "${held[$name]}" "${rss[$name]}"
  done
  local ratio='BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'
  echo "ratios quillmor / peer:"
  for name in direct dante microsocks; do
    printf '  vs %-11s 1-stream %s  4-streams %s  conn/s %s\n' "$name" \
      "$(awk -v a="${one[quillmor]:-0}" -v b="${one[$name]:-0}" "$ratio")" \
      "$(awk -v a="${four[quillmor]:-0}" -v b="${four[$name]:-0}" "$ratio")" \
      "$(awk -v a="${rate[quillmor]:-0}" -v b="${rate[$name]:-0}" "$ratio")"
  done
}

sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=(mapper http socks)
for s in "${sections[@]}"; do
  "bench_$s"
done
