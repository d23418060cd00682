#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build (all tests),
# an AddressSanitizer+UBSan build (unit tests), a ThreadSanitizer build (thread tests)
# and the fuzz targets. A failing step never skips the others. The last line sums up:
# "N passed, N failed", counting the tests, the fuzz targets and the format check; a
# build that fails, or a test run that reports no result, counts as one failure. The
# exit status is non-zero when anything failed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/install-deps.sh" test
jobs=${JOBS:-$(nproc)}  # JOBS caps parallelism when several builds share a machine
logs=$src/build/test-logs
mkdir -p "$logs"

passed=0
failed=0
skipped=0
failures=()
fail() { # what failed
  failed=$((failed + 1))
  failures+=("$1")
}

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT

# Xvfb on a free display number, waited for until it accepts clients (at most 10 s per
# try); a display number in use makes Xvfb exit at once, and the next try takes another.
start_xvfb() {
  local try display
  for try in 1 2 3 4 5; do
    display=:$((90 + RANDOM % 400))
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
      if xdpyinfo -display "$display" >/dev/null 2>&1; then
        export DISPLAY=$display
        echo "Xvfb ready on $display"
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  echo "Xvfb did not accept clients (see $logs/xvfb.log); the window's tests will fail."
  return 1
}
if [ -z "${DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null || ! command -v xdpyinfo >/dev/null; then
    echo "Xvfb or xdpyinfo missing; the window's tests will fail."
  else
    start_xvfb || true
  fi
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$src" -B "$src/build/$dir" -G Ninja "$@" >/dev/null && cmake --build "$src/build/$dir" -j "$jobs"
}

# A ctest command run in a build folder; adds its counts to the totals.
run_ctest() { # dir, command...
  local dir=$1; shift
  local log=$logs/ctest-$dir.log counts
  (cd "$src/build/$dir" && "$@" --output-on-failure -j "$jobs" --timeout 600) 2>&1 | tee "$log" || true
  counts=$(grep -Eo '[0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$counts" ]; then
    fail "ctest in build/$dir reported no result (see $log)"
    return
  fi
  local bad all notrun
  bad=$(awk '{print $1}' <<<"$counts")
  all=$(awk '{print $NF}' <<<"$counts")
  # ctest counts a skipped test as passed; here it is neither.
  notrun=$(grep -cE '^\s*[0-9]+ - .* \((Skipped|Disabled)\)$' "$log" || true)
  skipped=$((skipped + notrun))
  passed=$((passed + all - bad - notrun))
  if [ "$bad" -gt 0 ]; then
    failed=$((failed + bad))
    failures+=("$bad of $all tests in build/$dir (see $log)")
  fi
}

# Every C++ source of the tree must be as the project's .clang-format writes it
# ("clang-format -i FILE" mends one). The sources are formatted with clang-format 14,
# Debian 12's; another version may format some lines differently.
format_check() {
  local cf=clang-format version
  command -v clang-format-14 >/dev/null && cf=clang-format-14
  if ! command -v "$cf" >/dev/null; then
    fail "format check: clang-format 14 not found"
    return
  fi
  version=$("$cf" --version | grep -Eo 'version [0-9.]+' | awk '{print $2}')
  if [ "${version%%.*}" = 14 ]; then
    echo "Format check with $cf $version (the sources are formatted with clang-format 14)"
  else
    echo "WARNING: the format check expects clang-format 14 (Debian 12's); $cf is version ${version:-unknown},"
    echo "WARNING: so lines it formats differently show up as unformatted."
  fi
  if (cd "$src" && find . \( -path ./build -o -path './build-*' -o -path ./.git \) -prune -o -type f \
        \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print | sort |
        xargs "$cf" --dry-run --Werror); then
    passed=$((passed + 1))
  else
    echo "Unformatted sources: see the lines above."
    fail "format check"
  fi
}
format_check

if build main -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest main ctest
else
  fail "build main"
fi

if build asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMOR_SANITIZE=address -DQUILLMOR_UI=OFF; then
  run_ctest asan ctest -L unit
else
  fail "build asan"
fi

# ThreadSanitizer cannot map its shadow memory under high ASLR entropy; run without ASLR.
# An empty selection is an error: a label mistake must not pass as a clean run.
if build tsan -DCMAKE_BUILD_TYPE=Debug -DQUILLMOR_SANITIZE=thread -DQUILLMOR_UI=OFF; then
  run_ctest tsan setarch "$(uname -m)" -R ctest --no-tests=error -L threads
else
  fail "build tsan"
fi

# Each fuzz target runs a short fixed time over its seed corpus under ASan+UBSan, so a
# parser regression shows here; new inputs go to a scratch folder, never into the tree.
if ! command -v clang++ >/dev/null; then
  fail "fuzz targets: clang++ not found"
elif ! CC=clang CXX=clang++ build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOR_FUZZ=ON \
    -DQUILLMOR_SANITIZE=address -DQUILLMOR_TESTS=OFF -DQUILLMOR_UI=OFF; then
  fail "build fuzz"
else
  fuzz_time=${FUZZ_SECONDS:-20}
  fuzz_out=$src/build/fuzz/runs
  rm -rf "$fuzz_out"
  fuzz_one() { # name; leaves "passed" or "failed" in its folder
    local name=$1 dir=$fuzz_out/$1
    mkdir -p "$dir/new"
    if "$src/build/fuzz/fuzz/fuzz_$name" -max_total_time="$fuzz_time" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/" "$dir/new" "$src/fuzz/corpus/$name" >"$dir/log" 2>&1; then
      echo "fuzz_$name: $(grep -o 'Done [0-9]* runs' "$dir/log")"
      echo passed >"$dir/result"
    else
      echo "fuzz_$name FAILED:"; tail -n 40 "$dir/log"
      echo failed >"$dir/result"
    fi
  }
  export -f fuzz_one
  export src fuzz_out fuzz_time
  targets=$(ls "$src"/fuzz/*.cpp | xargs -n1 basename -s .cpp)
  xargs -P "$jobs" -I{} bash -c 'fuzz_one {}' <<<"$targets" || true
  for name in $targets; do
    case $(cat "$fuzz_out/$name/result" 2>/dev/null) in
      passed) passed=$((passed + 1)) ;;
      *) fail "fuzz_$name (see $fuzz_out/$name/log)" ;;
    esac
  done
fi

if [ $failed -ne 0 ]; then
  echo "Failed:"
  printf '  %s\n' "${failures[@]}"
fi
[ $skipped -eq 0 ] || echo "($skipped tests skipped, counted neither way; logs in $logs)"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
