#!/usr/bin/env bash
# Installs, with apt-get, only the Debian packages that are missing.
# Usage: install-deps.sh [build|test|bench]
set -euo pipefail
mode=${1:-build}
pkgs=(build-essential cmake ninja-build pkg-config ca-certificates
      libgtkmm-3.0-dev libssl-dev libcurl4-openssl-dev libpcre2-dev zlib1g-dev openssl
      # what the window draws with at run time: GTK's theme asks for SVG icons (the loader
      # is only a recommendation of GTK), the MIME database finds the loader, and the
      # fonts its compact layout is measured for (DejaVu Sans and DejaVu Sans Condensed)
      librsvg2-common shared-mime-info adwaita-icon-theme hicolor-icon-theme
      fonts-dejavu-core fonts-dejavu-extra)
if [ "$mode" = test ] || [ "$mode" = bench ]; then
  pkgs+=(libgtest-dev libgmock-dev python3 curl xvfb xauth x11-utils socat iperf3 procps clang libclang-rt-14-dev clang-format clang-format-14
        # the desktop tests: a window manager, the real pointer, and Xlib to read what the
        # window manager set on the windows
        openbox xdotool libx11-dev)
fi
if [ "$mode" = bench ]; then
  pkgs+=(dante-server microsocks tinyproxy rinetd wrk)
fi
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
