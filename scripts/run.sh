#!/usr/bin/env bash
# Installs what is missing, builds Quillmor and starts it in the current directory.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
bash "$src/scripts/install-deps.sh" build
cmake -S "$src" -B "$src/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOR_TESTS=OFF >/dev/null
cmake --build "$src/build/release"
if [ -x "$src/build/release/quillmor" ]; then
  exec "$src/build/release/quillmor"
else
  echo "The build made no quillmor program: are the GTK development files installed?" >&2
  exit 1
fi
