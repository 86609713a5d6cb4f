#!/usr/bin/env bash
# Installs what quaydrop needs on Debian 12, skipping what is already there.
# Usage: scripts/deps.sh [run|test|bench]
set -euo pipefail

what=${1:-test}
pkgs=(build-essential cmake pkg-config git qt6-base-dev fonts-wqy-microhei ffmpeg)
case "$what" in
  test) pkgs+=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
              xvfb xauth x11-utils imagemagick xdotool) ;;
  bench) pkgs+=(googletest libgtest-dev libgmock-dev libbenchmark-dev python3 valgrind) ;;
  run) pkgs+=(googletest libgtest-dev libgmock-dev libbenchmark-dev) ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; fi
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
