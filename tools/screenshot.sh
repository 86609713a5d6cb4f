#!/usr/bin/env bash
# Saves a PNG of the desktop program's main window with a few live uploads.
# Builds nothing: give it a build directory holding app/quaydrop (and, if
# built, tools/quaydrop-send; a small Python client stands in otherwise).
#
#   tools/screenshot.sh [BUILD_DIR] [OUTPUT.png]
#
# Starts Xvfb on a free display, runs a copy of the program restored, with a
# temporary save directory, automatic run and free ports, starts the
# uploads, waits, grabs the window, stops everything it started and prints
# the PNG's path.
set -euo pipefail

build=${1:-build}
out=${2:-}
build=$(cd "$build" && pwd)
prog="$build/app/quaydrop"
sender="$build/tools/quaydrop-send"
[ -x "$prog" ] || { echo "screenshot: $prog not found (build the quaydrop target)" >&2; exit 1; }
for tool in Xvfb import xwininfo python3; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quaydrop-shot.XXXXXX)
[ -n "$out" ] || out="$work/quaydrop.png"
pids=()
xvfb_pid=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # Keep the picture and the logs only.
  rm -rf "$work/bin" "$work/save" "$work/src" "$work/cwd" "$work/xdg" "$work/send.py"
}
trap cleanup EXIT

# The interpreter itself, not a version-manager shim that is slow to start.
py=$(python3 -c 'import sys; print(sys.executable)')
free_port() {
  "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
free_udp_port() {
  "$py" -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A display nobody uses.
disp=99
while [ -e "/tmp/.X${disp}-lock" ] || [ -e "/tmp/.X11-unix/X${disp}" ]; do disp=$((disp + 1)); done
Xvfb ":$disp" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  DISPLAY=":$disp" xwininfo -root >/dev/null 2>&1 && break
  sleep 0.1
done
export DISPLAY=":$disp"

# A copy of the program, so that its config_file.ini lies in the temp dir.
mkdir -p "$work/bin" "$work/save" "$work/cwd" "$work/src" "$work/xdg"
cp "$prog" "$work/bin/quaydrop"
cat >"$work/bin/config_file.ini" <<EOF
[Base]
Path=$work/save/
AutoStart=1
AutoSystemStartup=0
EOF
port=$(free_port)
ctrl=$(free_udp_port)
(cd "$work/cwd" && XDG_CONFIG_HOME="$work/xdg" QUAYDROP_SHOW=1 \
  exec "$work/bin/quaydrop" --show "--ports=$port,$ctrl") >"$work/quaydrop.log" 2>&1 &
pids+=($!)

# The automatic run starts the service about a second after the window opens.
listening=0
for _ in $(seq 100); do
  if "$py" -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1', $port)))" 2>/dev/null; then
    listening=1; break
  fi
  sleep 0.1
done
[ "$listening" = 1 ] || { echo "screenshot: the service did not start (see $work/quaydrop.log)" >&2; exit 1; }

# Raw client for when quaydrop-send is not built: file-begin, then data
# messages at a limited rate.
cat >"$work/send.py" <<'EOF'
import socket, struct, sys, time
port, name, size, rate = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4])
def header(cmd, param, fixed, payload):
    return b"DMCC" + struct.pack("<9I", 0, cmd, 0, param & 0xFFFFFFFF, 0, 0, fixed, 0, payload)
s = socket.create_connection(("127.0.0.1", port))
begin = header(1, 2, 324, 0) + struct.pack("<IIiIq", 7, 0, 0, 0, size) + name[:259].ljust(260, b"\0")
s.sendall(begin)
ack = b""
while len(ack) < 56:
    part = s.recv(56 - len(ack))
    if not part:
        sys.exit(1)
    ack += part
offset = struct.unpack("<q", ack[48:56])[0]
sent, chunk = max(offset, 0), 8192
start = time.time()
while sent < size:
    n = min(chunk, size - sent)
    s.sendall(header(3, 0, 44, n) + struct.pack("<I", 7) + b"\x55" * n)
    sent += n
    delay = (sent - max(offset, 0)) / rate - (time.time() - start)
    if delay > 0:
        time.sleep(delay)
s.sendall(header(3, 0, 44, 0) + struct.pack("<I", 7))
s.close()
EOF

# Several devices at different speeds; none finishes before the grab.
uploads=(
  "dev01/录音-20200908-0815.wav 307200"
  "dev02/会议记录-第3季度.wav 1200000"
  "dev07/call_0042.wav 4500000"
  "dev12/备份/日志.txt 20000"
)
for u in "${uploads[@]}"; do
  name=${u% *}
  rate=${u##* }
  size=$((rate * 30))
  if [ -x "$sender" ]; then
    src="$work/src/$(echo "$name" | tr '/' '_')"
    head -c "$size" /dev/zero >"$src"
    "$sender" --port "$port" --as "$name" --limit-rate "$rate" "$src" >/dev/null 2>&1 &
  else
    "$py" "$work/send.py" "$port" "$name" "$size" "$rate" >/dev/null 2>&1 &
  fi
  pids+=($!)
done

# Wait until every upload is connected, then for two rate samples (one
# every 2 seconds).
for _ in $(seq 100); do
  n=$(ss -Htn state established "( dport = :$port )" 2>/dev/null | wc -l)
  [ "$n" -ge "${#uploads[@]}" ] && break
  sleep 0.1
done
sleep "${QUAYDROP_SHOT_WAIT:-4.5}"

win=$(xwininfo -root -tree | awk '/"自动上传服务器"/ {print $1; exit}')
[ -n "$win" ] || { echo "screenshot: the main window was not found" >&2; exit 1; }
import -window "$win" "$out"
echo "$out"
