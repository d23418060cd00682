#!/usr/bin/env bash
# Loopback benchmarks of the services against well-known peers. Not a test: it prints
# figures. One function per section; run all sections or the ones named.
# Usage: bench/bench.sh [section...]      (sections: mapper http socks memory)
# Env:   QUILLMOR_BENCH_BUILD  build folder (default build/bench, made here when missing and
#                              brought up to date with the sources before every section)
#        BENCH_SECONDS         length of each iperf3 run (default 5)
#        BENCH_ROUNDS          rounds of the rate measures, the median counts (default 3)
#        BENCH_BURST           relays per burst of the memory section (default 10000)
# Ratios are ours / the peer's from the same run.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${QUILLMOR_BENCH_BUILD:-$src/build/bench}
secs=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
work=$(mktemp -d /tmp/quillmor-bench-XXXXXX)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Configures the build folder when needed and rebuilds the named targets whenever a
# source is newer than its build (ninja decides), so a run never measures an old binary.
# The build's output shows only when it fails, and then the run stops.
ensure_build() {
  if [ ! -f "$build/build.ninja" ] &&
      ! cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOR_UI=OFF >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    echo "bench: configuring $build failed" >&2
    exit 1
  fi
  if ! cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "$@" >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    echo "bench: building $* failed" >&2
    exit 1
  fi
}

# a / b with two decimals, "n/a" when either is missing or b is 0.
ratio() {
  awk -v a="${1:-}" -v b="${2:-}" 'BEGIN {
    if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.2f", a / b; else printf "n/a" }'
}

# Median of the numbers given ("fail" when none is a number).
median() {
  printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -n | awk '{v[NR] = $1} END {
    if (NR == 0) print "fail"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Proportional set size of a process in KiB (its share of pages it shares with others).
pss_kib() { awk '/^Pss:/ {print $2; exit}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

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
  ensure_build quillmor-bench-mapper
  local tool=$build/tests/quillmor-bench-mapper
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
  local -A t1 t4 r1 r4
  for name in direct quillmor socat rinetd; do
    case $name in
      direct) port=$origin ;; quillmor) port=$ours ;; socat) port=$socatp ;; rinetd) port=$rinetdp ;;
    esac
    t1[$name]=$(iperf_gbps "$port"); t4[$name]=$(iperf_gbps "$port" -P 4)
    r1[$name]=$(iperf_gbps "$port" -R); r4[$name]=$(iperf_gbps "$port" -R -P 4)
    printf '%-10s %10s %10s %10s %10s\n' "$name" "${t1[$name]}" "${t4[$name]}" "${r1[$name]}" "${r4[$name]}"
  done
  for name in direct socat rinetd; do
    printf 'quillmor / %-8s %8s %10s %10s %10s\n' "$name" "$(ratio "${t1[quillmor]}" "${t1[$name]}")" \
      "$(ratio "${t4[quillmor]}" "${t4[$name]}")" "$(ratio "${r1[quillmor]}" "${r1[$name]}")" \
      "$(ratio "${r4[quillmor]}" "${r4[$name]}")"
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
  local -A p4 p4r
  for name in direct quillmor socat rinetd; do
    local -a ports
    case $name in
      direct) ports=("${o[@]}") ;; quillmor) ports=("${q[@]}") ;; socat) ports=("${s[@]}") ;; rinetd) ports=("${r[@]}") ;;
    esac
    p4[$name]=$(iperf_pairs "${ports[@]}"); p4r[$name]=$(iperf_pairs "${ports[@]}" -R)
    printf '%-10s %10s %10s\n' "$name" "${p4[$name]}" "${p4r[$name]}"
  done
  for name in direct socat rinetd; do
    printf 'quillmor / %-8s %8s %10s\n' "$name" "$(ratio "${p4[quillmor]}" "${p4[$name]}")" \
      "$(ratio "${p4r[quillmor]}" "${p4r[$name]}")"
  done

  # Datagrams of 512 bytes to a sink on loopback, straight and through one forwarder:
  # ours, and socat (UDP4-RECV, -u: UDP4-RECVFROM without fork forwards the first
  # datagram only, with fork it starts a process per datagram).
  local uown usocat usink
  uown=$(free_port); usocat=$(free_port); usink=$(free_port)
  start_bg "$tool" --own-port "$uown" --map-port "$usink" --udp
  start_bg socat -u "UDP4-RECV:$usocat,bind=127.0.0.1" "UDP4-SENDTO:127.0.0.1:$usink"
  sleep 0.5
  # udp_run PORT COUNT RATE: sends COUNT datagrams at RATE/s (0: as fast as the sender
  # can) to PORT; sets got (datagrams at the sink) and fwd (their rate, first to last).
  local got fwd
  udp_run() {
    "$tool" udp-count "$usink" 500 >"$work/count.log" 2>&1 &
    local counter=$!
    for _ in $(seq 50); do grep -q ready "$work/count.log" && break; sleep 0.1; done
    "$tool" udp-send "$1" "$2" "$3" 512 >/dev/null
    wait "$counter" || true
    got=$(awk '/^count/ {print $2}' "$work/count.log")
    fwd=$(awk '/^count/ {if ($4 > 0) printf "%.0f", $2 / $4; else print 0}' "$work/count.log")
  }
  local -A paced sat
  local i
  for name in direct quillmor socat; do
    case $name in direct) port=$usink ;; quillmor) port=$uown ;; socat) port=$usocat ;; esac
    local -a p=() f=()
    for i in $(seq "$rounds"); do
      udp_run "$port" 200000 100000; p+=("${got:-0}")
      udp_run "$port" 200000 0; f+=("${fwd:-0}")
    done
    paced[$name]=$(median "${p[@]}"); sat[$name]=$(median "${f[@]}")
  done
  echo "== mapper: UDP, 200,000 datagrams of 512 B, medians of $rounds rounds"
  printf '%-10s %22s %10s %18s\n' path "delivered at 100,000/s" "%" "saturated fwd/s"
  for name in direct quillmor socat; do
    printf '%-10s %22s %10s %18s\n' "$name" "${paced[$name]}" \
      "$(awk -v g="${paced[$name]}" 'BEGIN {printf "%.1f", g / 2000}')" "${sat[$name]}"
  done
  printf 'quillmor / socat: delivered %s, saturated %s\n' "$(ratio "${paced[quillmor]}" "${paced[socat]}")" \
    "$(ratio "${sat[quillmor]}" "${sat[socat]}")"
}

# --- HTTP proxy: CONNECT tunnel throughput and forwarded GET requests per second,
# through our service and through tinyproxy, against one loopback origin
bench_http() {
  bash "$src/scripts/install-deps.sh" bench >/dev/null
  local host=$build/tests/quillmor-bench-http
  ensure_build quillmor-bench-http
  # Each origin listens on 16 ports, over which the request rates below spread their
  # requests: a proxy that closes its origin connection first (as it must with an origin
  # that keeps alive) leaves its local port in TIME_WAIT, and the ports of a single
  # address pair would then cap the rate of new connections, for every proxy alike.
  local -a closing=() keeping=() originArgs=()
  local i
  for i in $(seq 16); do
    closing+=("$(free_port)"); keeping+=("$(free_port)")
    originArgs+=(--origin-port "${closing[-1]}" --keep-origin-port "${keeping[-1]}")
  done
  local origin=${closing[0]} ours tiny
  ours=$(free_port); tiny=$(free_port)
  start_bg "$host" "${originArgs[@]}"
  start_bg "$host" --proxy-port "$ours"
  printf '%s\n' "Port $tiny" "Listen 127.0.0.1" "Timeout 600" "MaxClients 1000" "LogLevel Critical" \
    "Allow 127.0.0.1" "DisableViaHeader Yes" >"$work/tinyproxy.conf"
  start_bg tinyproxy -d -c "$work/tinyproxy.conf"
  for p in "${closing[@]}" "${keeping[@]}" "$ours" "$tiny"; do wait_port "$p"; done

  local url="http://127.0.0.1:$origin" name best v port
  local -a proxy
  # Best of three curl downloads of $1 bytes with the proxy arguments in "proxy".
  local -A mbs
  best_mbs() {
    best=0
    for _ in 1 2 3; do
      v=$(curl -s "${proxy[@]}" -o /dev/null -w '%{speed_download}' "$url/bytes/$1" || echo 0)
      best=$(python3 -c "print(max($best, $v / 1e6))")
    done
    mbs[$name]=$(printf '%.0f' "$best")
    printf '%-10s %10s\n' "$name" "${mbs[$name]}"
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
  printf 'quillmor / direct %s, quillmor / tinyproxy %s\n' "$(ratio "${mbs[quillmor]}" "${mbs[direct]}")" \
    "$(ratio "${mbs[quillmor]}" "${mbs[tinyproxy]}")"

  echo "== http: forwarded GET of 32 MiB (whole body read before it is relayed), MB/s (best of 3)"
  printf '%-10s %10s\n' path MB/s
  for name in quillmor tinyproxy; do
    case $name in
      quillmor) proxy=(-x "http://127.0.0.1:$ours") ;;
      tinyproxy) proxy=(-x "http://127.0.0.1:$tiny") ;;
    esac
    best_mbs $((32 * 1024 * 1024))
  done
  printf 'quillmor / tinyproxy %s\n' "$(ratio "${mbs[quillmor]}" "${mbs[tinyproxy]}")"

  # Two origins: one that answers "Connection: close" to the proxy's close request and
  # closes, as most do, and one that answers "Connection: keep-alive" and stays open.
  # Either way wrk keeps its connections to the proxy for as long as the proxy lets it.
  local kind out round
  local -a ports
  for kind in close keep-alive; do
    case $kind in close) ports=("${closing[@]}") ;; keep-alive) ports=("${keeping[@]}") ;; esac
    echo "== http: forwarded GET requests per second, origin answering $kind, wrk ${secs}s, 4 threads," \
      "32 connections, median of $rounds rounds"
    # The request line carries an absolute URI, which makes wrk a proxy client; each
    # request goes to the next of the origin's ports.
    {
      printf 'local ports = {%s}\n' "$(IFS=,; echo "${ports[*]}")"
      printf '%s\n' 'local n = 0' 'request = function()' '  n = n % #ports + 1' \
        '  return wrk.format(nil, "http://127.0.0.1:" .. ports[n] .. "/small")' 'end'
    } >"$work/absolute.lua"
    local -A rps=() lat=() errs=()
    local -a rq=() rt=()
    for round in $(seq "$rounds"); do
      for name in quillmor tinyproxy; do
        case $name in quillmor) port=$ours ;; tinyproxy) port=$tiny ;; esac
        out=$(wrk -t 4 -c 32 -d "${secs}s" -s "$work/absolute.lua" "http://127.0.0.1:$port/" 2>&1 || true)
        v=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
        if [ "$name" = quillmor ]; then rq+=("$v"); else rt+=("$v"); fi
        lat[$name]=$(awk '/Latency/ {print $2; exit}' <<<"$out")
        errs[$name]="${errs[$name]:-}$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)"
      done
    done
    rps[quillmor]=$(median "${rq[@]}"); rps[tinyproxy]=$(median "${rt[@]}")
    printf '%-10s %12s %12s  %s\n' path requests/s latency-avg errors
    for name in quillmor tinyproxy; do
      printf '%-10s %12s %12s  %s\n' "$name" "${rps[$name]}" "${lat[$name]}" "${errs[$name]}"
    done
    printf 'quillmor / tinyproxy %s (rounds: quillmor %s; tinyproxy %s)\n' \
      "$(ratio "${rps[quillmor]}" "${rps[tinyproxy]}")" "${rq[*]}" "${rt[*]}"
  done
}

# --- SOCKS 5 CONNECT relay: through our service, Dante (danted) and microsocks, and
# direct: 1 and 4 streams of one download each, new connections per second, and 1,000
# relays held open at once (checked before and after; resident memory while held)
bench_socks() {
  bash "$src/scripts/install-deps.sh" bench >/dev/null
  local tool=$build/tests/quillmor-bench-socks
  ensure_build quillmor-bench-socks
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  local bytes=${BENCH_SOCKS_BYTES:-4294967296}
  local target ours dante micro
  target=$(free_port); ours=$(free_port); dante=$(free_port); micro=$(free_port)
  local -A limited_port=([quillmor]=$(free_port) [microsocks]=$(free_port))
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

  # PSS in KiB of a process and all of its children (danted forks workers).
  socks_pss() {
    local sum k
    sum=$(pss_kib "$1")
    for k in $(pgrep -P "$1" || true); do sum=$((sum + $(pss_kib "$k"))); done
    echo "$sum"
  }
  # Open descriptors of a process and its children.
  socks_fds() {
    local k n=0
    for k in $1 $(pgrep -P "$1" || true); do n=$((n + $(ls /proc/"$k"/fd 2>/dev/null | wc -l))); done
    echo "$n"
  }
  local -A one four rate held pss fds
  local name port pid args
  for name in direct quillmor dante microsocks; do
    case $name in
      direct) port=0; pid= ;; quillmor) port=$ours; pid=$ours_pid ;;
      dante) port=$dante; pid=$dante_pid ;; microsocks) port=$micro; pid=$micro_pid ;;
    esac
    args=(--target "$target"); [ "$port" != 0 ] && args+=(--socks "$port")
    one[$name]=$("$tool" stream "${args[@]}" --bytes "$bytes" --streams 1 | awk '/^MiBps/ {print $2}' || true)
    four[$name]=$("$tool" stream "${args[@]}" --bytes "$bytes" --streams 4 | awk '/^MiBps/ {print $2}' || true)
    local before=0 fds0=0
    [ -n "$pid" ] && before=$(socks_pss "$pid") && fds0=$(socks_fds "$pid")
    "$tool" hold "${args[@]}" --count 1000 --seconds 3 >"$work/hold.log" 2>&1 &
    local hp=$!
    for _ in $(seq 600); do grep -q '^HELD' "$work/hold.log" && break; sleep 0.1; done
    sleep 1
    # Growth per held relay while 1,000 are held.
    pss[$name]=-; fds[$name]=-
    [ -n "$pid" ] && pss[$name]=$(awk -v a="$(socks_pss "$pid")" -v b="$before" 'BEGIN {printf "%.1f", (a - b) / 1000}')
    [ -n "$pid" ] && fds[$name]=$(awk -v a="$(socks_fds "$pid")" -v b="$fds0" 'BEGIN {printf "%.2f", (a - b) / 1000}')
    wait "$hp" || true
    held[$name]="$(awk '/^HELD/ {print $2}' "$work/hold.log")/$(awk '/^OK/ {print $2}' "$work/hold.log")"
  done
  # 10,000 relays held by a proxy whose descriptor limit is 20,000; before the connection
  # rates, whose closed connections can use up the loopback ports for a while.
  local -A many
  local limited
  for name in quillmor microsocks; do
    limited=${limited_port[$name]}
    case $name in
      quillmor) start_bg bash -c "ulimit -n 20000 && exec '$tool' proxy --port $limited --buffer 64" ;;
      microsocks) start_bg bash -c "ulimit -n 20000 && exec microsocks -i 127.0.0.1 -p $limited" ;;
    esac
    wait_port "$limited"
    "$tool" hold --target "$target" --socks "$limited" --count 10000 --seconds 3 >"$work/hold.log" 2>&1 || true
    many[$name]="$(awk '/^HELD/ {print $2}' "$work/hold.log")/$(awk '/^OK/ {print $2}' "$work/hold.log")"
  done

  # Connection rates swing with the machine's load: rounds across all paths in turn,
  # the median of each path counts.
  local round v
  local -A rates
  for round in $(seq "$rounds"); do
    for name in direct quillmor dante microsocks; do
      case $name in
        direct) port=0 ;; quillmor) port=$ours ;; dante) port=$dante ;; microsocks) port=$micro ;;
      esac
      args=(--target "$target"); [ "$port" != 0 ] && args+=(--socks "$port")
      v=$("$tool" connrate "${args[@]}" --seconds "$secs" --parallel 16 | awk '/^connps/ {print $2}' || true)
      rates[$name]="${rates[$name]:-} ${v:-fail}"
    done
  done
  for name in direct quillmor dante microsocks; do
    # shellcheck disable=SC2086
    rate[$name]=$(median ${rates[$name]})
  done

  echo "== socks: SOCKS 5 CONNECT relay, loopback, $((bytes / 1048576)) MiB per throughput run"
  printf '%-11s %12s %12s %10s %16s %16s %10s %14s\n' path "1-stream" "4-streams" "conn/s" "1000 held/ok" \
    "PSS KiB/relay" "fd/relay" "10000 held/ok"
  for name in direct quillmor dante microsocks; do
    printf '%-11s %7s MiB/s %7s MiB/s %10s %16s %16s %10s %14s\n' "$name" "${one[$name]:-fail}" \
      "${four[$name]:-fail}" "${rate[$name]:-fail}" "${held[$name]}" "${pss[$name]}" "${fds[$name]}" \
      "${many[$name]:--}"
  done
  echo "(10000 held/ok: each proxy started with a descriptor limit of 20000)"
  echo "ratios quillmor / peer (conn/s: medians of $rounds rounds of 16 workers; PSS: peer / quillmor, above 1 = we use less):"
  for name in direct dante microsocks; do
    printf '  vs %-11s 1-stream %s  4-streams %s  conn/s %s  PSS %s\n' "$name" \
      "$(ratio "${one[quillmor]:-}" "${one[$name]:-}")" "$(ratio "${four[quillmor]:-}" "${four[$name]:-}")" \
      "$(ratio "${rate[quillmor]:-}" "${rate[$name]:-}")" "$(ratio "${pss[$name]:-}" "${pss[quillmor]:-}")"
  done
}

# --- memory: the headless host (the program without its window) through three bursts of
# held SOCKS relays, each released at once: resident memory at the start, the peak while
# a burst is held, the peak while it closes, and 15 s after the last burst.
bench_memory() {
  local tool=$build/tests/quillmor-bench-socks host=$build/tests/quillmor-headless
  ensure_build quillmor-bench-socks quillmor-headless
  # Two descriptors per relay in the host, one in each of the client and the target.
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  local burst=${BENCH_BURST:-10000} limit
  limit=$(ulimit -n)
  if [ $((burst * 2 + 64)) -gt "$limit" ]; then
    burst=$(((limit - 64) / 2))
    echo "(descriptor limit $limit: bursts of $burst relays)"
  fi
  local target socks dir=$work/memory
  target=$(free_port); socks=$(free_port)
  mkdir -p "$dir"
  printf '[Quillmor]\nStart=1\nUpdate=0\nError=1\n[Socks]\nType=Proxy\nHost=127.0.0.1\nPort=%s\nQueue=4096\nLimit=0\nBuffer=64\nWait=5\nFive=1\nFour=1\nHTTP=0\nSecure=0\nEnable=1\n' \
    "$socks" >"$dir/Quillmor.ini"
  start_bg "$tool" target --port "$target"
  (cd "$dir" && exec "$host" >"$dir/out.log" 2>"$dir/err.log") &
  local hpid=$!
  pids+=("$hpid")
  for p in "$target" "$socks"; do wait_port "$p"; done
  sleep 1
  rss() { awk '/^VmRSS:/ {print $2; exit}' "/proc/$1/status" 2>/dev/null || echo 0; }
  # Samples the host's RSS every 50 ms into $1 until the file $2 exists.
  sample() { while [ ! -e "$2" ]; do rss "$hpid" >>"$1"; sleep 0.05; done; }
  local start round held_peak=0 close_peak=0 v
  start=$(rss "$hpid")
  echo "== memory: headless host, 3 bursts of $burst held SOCKS 5 relays, each released at once, KiB RSS"
  printf '%-8s %10s %10s %14s %12s\n' round held/ok "held peak" "closing peak" "3 s after"
  for round in 1 2 3; do
    rm -f "$dir/held" "$dir/released" "$dir/done"
    : >"$dir/s.held"; : >"$dir/s.close"
    "$tool" hold --target "$target" --socks "$socks" --count "$burst" --seconds 3 >"$dir/hold.log" 2>&1 &
    local hp=$!
    for _ in $(seq 1200); do grep -q '^HELD' "$dir/hold.log" && break; sleep 0.1; done
    sample "$dir/s.held" "$dir/released" &
    local sp=$!
    for _ in $(seq 100); do grep -q '^OK' "$dir/hold.log" && break; sleep 0.1; done
    wait "$hp" || true
    : >"$dir/released"; wait "$sp" || true
    sample "$dir/s.close" "$dir/done" &
    sp=$!
    sleep 3
    : >"$dir/done"; wait "$sp" || true
    local hp_k cp_k after
    hp_k=$(sort -n "$dir/s.held" | tail -1); cp_k=$(sort -n "$dir/s.close" | tail -1); after=$(rss "$hpid")
    [ "${hp_k:-0}" -gt "$held_peak" ] && held_peak=$hp_k
    [ "${cp_k:-0}" -gt "$close_peak" ] && close_peak=$cp_k
    printf '%-8s %10s %10s %14s %12s\n' "$round" \
      "$(awk '/^HELD/ {print $2}' "$dir/hold.log")/$(awk '/^OK/ {print $2}' "$dir/hold.log")" "$hp_k" "$cp_k" "$after"
  done
  sleep 12
  v=$(rss "$hpid")
  printf 'start %s KiB, 15 s after the last burst %s KiB (%+d MiB; target within 64 MiB)\n' "$start" "$v" \
    $(((v - start) / 1024))
  printf 'peak while closing %s KiB, while held %s KiB (target: closing no higher)\n' "$close_peak" "$held_peak"
  printf 'threads now %s\n' "$(ls /proc/$hpid/task | wc -l)"
}

sections=("$@")
[ ${#sections[@]} -eq 0 ] && sections=(mapper http socks memory)
for s in "${sections[@]}"; do
  "bench_$s"
done
