#!/usr/bin/env bash
# Installs what is missing, builds, and starts quaydrop: the desktop program
# when a display is available, the headless daemon otherwise.
# Extra arguments go to the daemon (see quaydropd --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/app/quaydrop ]; then
  exec build/app/quaydrop
fi
if [ -x build/daemon/quaydropd ]; then
  exec build/daemon/quaydropd "$@"
fi
echo "run: no server program was built" >&2
exit 1
