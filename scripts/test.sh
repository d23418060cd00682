#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: a normal build (all tests),
# an AddressSanitizer+UBSan build (unit tests) and a ThreadSanitizer build (thread tests).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/install-deps.sh" test
jobs=${JOBS:-$(nproc)}  # JOBS caps parallelism when several builds share a machine

xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$src" -B "$src/build/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$src/build/$dir" -j "$jobs"
}

status=0
# Every C++ source must be as the project's .clang-format writes it ("clang-format -i FILE" mends one).
if ! (cd "$src" && find core proxy mapper ui platform tests fuzz -name '*.cpp' -o -name '*.h' | sort |
      xargs clang-format --dry-run --Werror); then
  echo "Unformatted sources: see the lines above."
  status=1
fi
build main -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$src/build/main" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

build asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMOR_SANITIZE=address -DQUILLMOR_UI=OFF
(cd "$src/build/asan" && ctest --output-on-failure -j "$jobs" -L unit --timeout 600) || status=1

# ThreadSanitizer cannot map its shadow memory under high ASLR entropy; run without ASLR.
# An empty selection is an error: a label mistake must not pass as a clean run.
build tsan -DCMAKE_BUILD_TYPE=Debug -DQUILLMOR_SANITIZE=thread -DQUILLMOR_UI=OFF
(cd "$src/build/tsan" && setarch "$(uname -m)" -R ctest --output-on-failure --no-tests=error -j "$jobs" -L threads --timeout 600) || status=1

# Each fuzz target runs a short fixed time over its seed corpus under ASan+UBSan, so a
# parser regression shows here; new inputs go to a scratch folder, never into the tree.
if command -v clang++ >/dev/null; then
  fuzz_time=${FUZZ_SECONDS:-20}
  CC=clang CXX=clang++ build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOR_FUZZ=ON \
    -DQUILLMOR_SANITIZE=address -DQUILLMOR_TESTS=OFF -DQUILLMOR_UI=OFF
  fuzz_out=$src/build/fuzz/runs
  rm -rf "$fuzz_out"
  fuzz_one() { # name
    local name=$1 dir=$fuzz_out/$1
    mkdir -p "$dir/new"
    if "$src/build/fuzz/fuzz/fuzz_$name" -max_total_time="$fuzz_time" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/" "$dir/new" "$src/fuzz/corpus/$name" >"$dir/log" 2>&1; then
      echo "fuzz_$name: $(grep -o 'Done [0-9]* runs' "$dir/log")"
    else
      echo "fuzz_$name FAILED:"; tail -n 40 "$dir/log"; return 1
    fi
  }
  export -f fuzz_one
  export src fuzz_out fuzz_time
  ls "$src"/fuzz/*.cpp | xargs -n1 basename -s .cpp | xargs -P "$jobs" -I{} bash -c 'fuzz_one {}' || status=1
fi

if [ $status -ne 0 ]; then echo "Some tests failed."; fi
exit $status
