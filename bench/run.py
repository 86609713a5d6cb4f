#!/usr/bin/env python3
"""Upload benchmark: quaydropd side by side with a raw TCP-to-file sink.

Runs every workload against both servers, alternating, several times, and
prints per workload the median MB/s and files/s of each, the ratio
quaydrop/sink, server CPU seconds per GB and server peak RSS; then the RSS
of quaydropd with 100 idle open connections.

    bench/run.py --build build [--scale 1.0] [--reps 3] [--work DIR]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise SystemExit("server exited early with status %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not listen on %d" % port)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


class Server:
    def __init__(self, kind, build, work):
        self.kind = kind
        self.dir = os.path.join(work, kind)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        if kind == "sink":
            cmd = [os.path.join(build, "bench", "qd_sink"), str(self.port), self.dir]
        else:
            cmd = [os.path.join(build, "daemon", "quaydropd"), "--save-dir", self.dir,
                   "--port", str(self.port), "--control-port", "0", "--no-mp3",
                   "--log-level", "2"]
        self.log = open(os.path.join(work, kind + ".log"), "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=self.log)
        wait_port(self.port, self.proc)

    def clean(self):
        for name in os.listdir(self.dir):
            p = os.path.join(self.dir, name)
            shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def run_load(build, server, proto, conns, files, size, tag):
    load = os.path.join(build, "bench", "qd_load")
    pid = server.proc.pid
    reset_peak(pid)
    cpu0 = cpu_seconds(pid)
    out = subprocess.run([load, "run", "--proto", proto, "--port", str(server.port),
                          "--conns", str(conns), "--files", str(files), "--size", str(size),
                          "--tag", tag], capture_output=True, text=True, timeout=1800)
    # The sink's threads may still be closing files; give it a moment for the CPU figure.
    cpu1 = cpu_seconds(pid)
    if out.returncode != 0:
        raise SystemExit("%s load failed: %s %s" % (server.kind, out.stdout, out.stderr))
    r = json.loads(out.stdout)
    ver = subprocess.run([load, "verify", "--dir", server.dir, "--conns", str(conns),
                          "--files", str(files), "--size", str(size), "--tag", tag],
                         capture_output=True, text=True, timeout=1800)
    if ver.returncode != 0:
        raise SystemExit("%s: files did not arrive complete: %s" % (server.kind, ver.stdout))
    r["cpu"] = cpu1 - cpu0
    r["peak_rss_kb"] = status_kb(pid, "VmHWM")
    r["verified"] = json.loads(ver.stdout)["verified"]
    return r


def idle_rss(build, server, conns, work):
    load = os.path.join(build, "bench", "qd_load")
    pid = server.proc.pid
    time.sleep(0.5)
    base = status_kb(pid, "VmRSS")
    ready = os.path.join(work, "idle.ready")
    if os.path.exists(ready):
        os.unlink(ready)
    proc = subprocess.Popen([load, "idle", "--port", str(server.port), "--conns", str(conns),
                             "--hold", "6", "--ready", ready, "--tag", "idle"])
    end = time.time() + 60
    while not os.path.exists(ready) and time.time() < end and proc.poll() is None:
        time.sleep(0.05)
    time.sleep(1.0)
    held = status_kb(pid, "VmRSS")
    threads = status_kb(pid, "Threads")
    proc.wait(timeout=60)
    return base, held, threads


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies sizes and file counts")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--work", default=None, help="directory for received files")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="quaydrop-bench-", dir=args.work)
    s = args.scale

    def sz(n):
        return max(4096, int(n * s))

    def cnt(n):
        return max(1, int(n * s))

    workloads = [
        ("1 conn x 1 GiB", 1, 1, sz(1024 * MiB)),
        ("8 conns x 256 MiB", 8, 1, sz(256 * MiB)),
        ("100 conns x 2 x 8 MiB", 100, 2, sz(8 * MiB)),
        ("4 conns x 2000 x 64 KiB", 4, cnt(2000), 64 * 1024),
    ]
    servers = {k: Server(k, build, work) for k in ("sink", "quaydrop")}
    results = {}
    try:
        for name, conns, files, size in workloads:
            for rep in range(args.reps):
                for kind in ("sink", "quaydrop"):
                    srv = servers[kind]
                    srv.clean()
                    r = run_load(build, srv, "sink" if kind == "sink" else "quaydrop", conns,
                                 files, size, "w%d" % rep)
                    results.setdefault((name, kind), []).append(r)
                    srv.clean()
            print("done: %s" % name, file=sys.stderr)
        base, held, threads = idle_rss(build, servers["quaydrop"], 100, work)
    finally:
        for srv in servers.values():
            srv.stop()
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("quaydrop upload benchmark (loopback, %d cores, scale %.3g, %d reps, medians)"
          % (os.cpu_count(), s, args.reps))
    hdr = "%-26s %10s %10s %7s %10s %10s %7s %9s %9s %9s %9s %8s" % (
        "workload", "sink MB/s", "qd MB/s", "ratio", "sink f/s", "qd f/s", "ratio",
        "sink s/GB", "qd s/GB", "sink RSS", "qd RSS", "qd slow")
    print(hdr)
    print("-" * len(hdr))
    for name, conns, files, size in workloads:
        row = {}
        for kind in ("sink", "quaydrop"):
            rs = results[(name, kind)]
            mbs = statistics.median(r["bytes"] / MiB / r["seconds"] for r in rs)
            fps = statistics.median(r["files"] / r["seconds"] for r in rs)
            cpu = statistics.median(r["cpu"] / (r["bytes"] / (1024 * MiB)) for r in rs)
            rss = max(r["peak_rss_kb"] for r in rs) / 1024
            slow = statistics.median(r["slowest_conn"] / r["seconds"] for r in rs)
            row[kind] = (mbs, fps, cpu, rss, slow)
        sk, qd = row["sink"], row["quaydrop"]
        print("%-26s %10.1f %10.1f %7.2f %10.0f %10.0f %7.2f %9.2f %9.2f %8.0fM %8.0fM %8.2f" % (
            name, sk[0], qd[0], qd[0] / sk[0], sk[1], qd[1], qd[1] / sk[1], sk[2], qd[2],
            sk[3], qd[3], qd[4]))
    per_conn = (held - base) / 100 / 1024
    print()
    print("quaydropd RSS: idle %.1f MB, with 100 open connections %.1f MB (%d threads): "
          "%.2f MB per connection" % (base / 1024, held / 1024, threads, per_conn))
    print("targets: ratio >= 0.8 for the first three workloads, files/s ratio >= 0.4 for the "
          "last, <= 1.5 MB per connection")
    print("('qd slow': slowest connection's time / whole run; 1.00 = no connection lagged)")


if __name__ == "__main__":
    main()
