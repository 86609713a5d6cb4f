#!/usr/bin/env python3
"""Upload benchmark: quaydropd side by side with a raw TCP-to-file sink.

Runs every workload against both servers, alternating, several times, and
prints per workload the median MB/s and files/s of each, the ratio
quaydrop/sink, server CPU seconds per GB, server peak RSS and how long the
slowest connection waited for its first reply; then the RSS of quaydropd
with 100 idle open connections. Each workload gets freshly started servers,
so that the peak RSS of one does not carry over into the next.

    bench/run.py --build build [--scale 1.0] [--reps 7] [--work DIR] [--only 1,4] [--verbose]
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


def threads(pid):
    return status_kb(pid, "Threads")


def wait_threads(pid, count, timeout=5.0):
    """Waits until the server is back to `count` threads (its connections
    have wound down), so that their last CPU time is counted."""
    end = time.time() + timeout
    while threads(pid) > count and time.time() < end:
        time.sleep(0.02)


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
            # The daemon as shipped (default log level 3), without the MP3 worker.
            cmd = [os.path.join(build, "daemon", "quaydropd"), "--save-dir", self.dir,
                   "--port", str(self.port), "--control-port", "0", "--no-mp3"]
        self.log = open(os.path.join(work, kind + ".log"), "a")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=self.log)
        wait_port(self.port, self.proc)
        # wait_port's probe connection must be gone before the idle count is taken.
        time.sleep(0.3)
        self.idle_threads = threads(self.proc.pid)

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
    # Every file is complete once the client returns (the last reply proves
    # it); the connection threads may still be ending.
    wait_threads(pid, server.idle_threads)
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
    """RSS of a freshly started server, then with `conns` connections open,
    each in the middle of a file."""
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


def fmt_row(cols, widths):
    return " ".join(("%-*s" if i == 0 else "%*s") % (w, c) for i, (c, w) in enumerate(zip(cols, widths)))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies sizes and file counts")
    ap.add_argument("--reps", type=int, default=7)
    ap.add_argument("--work", default=None, help="directory for received files")
    ap.add_argument("--warmup", type=int, default=1,
                    help="untimed runs per server before each workload's reps")
    ap.add_argument("--only", default="", help="comma-separated workload numbers (1-4), default all")
    ap.add_argument("--verbose", action="store_true", help="every run's figures on stderr")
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
    if args.only:
        keep = {int(x) for x in args.only.split(",")}
        workloads = [w for i, w in enumerate(workloads, 1) if i in keep]
    kinds = ("sink", "quaydrop")
    results = {}
    t_start = time.time()
    try:
        for name, conns, files, size in workloads:
            servers = {k: Server(k, build, work) for k in kinds}
            try:
                # The warm-up runs let both servers, the page cache and the
                # allocator settle (on a VM the first writes into fresh memory
                # can cost several times the usual); they are not counted.
                for rep in range(-args.warmup, args.reps):
                    # Alternate who goes first, so neither always follows the other.
                    for kind in (kinds if rep % 2 == 0 else kinds[::-1]):
                        srv = servers[kind]
                        srv.clean()
                        r = run_load(build, srv, "sink" if kind == "sink" else "quaydrop", conns,
                                     files, size, "w%d" % (rep + args.warmup))
                        if rep >= 0:
                            results.setdefault((name, kind), []).append(r)
                        if args.verbose:
                            print("  %s %-8s rep %d: %7.0f MB/s %7.0f f/s %5.2f s/GB" % (
                                name, kind, rep, r["bytes"] / MiB / r["seconds"],
                                r["files"] / r["seconds"], r["cpu"] / (r["bytes"] / (1024 * MiB))),
                                file=sys.stderr)
                        srv.clean()
            finally:
                for srv in servers.values():
                    srv.stop()
            print("done: %s (%.0f s)" % (name, time.time() - t_start), file=sys.stderr)
        idle = Server("quaydrop", build, work)
        try:
            base, held, nthreads = idle_rss(build, idle, 100, work)
        finally:
            idle.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("quaydrop upload benchmark (loopback, %d cores, scale %.3g, %d reps, medians; %.0f s)"
          % (os.cpu_count(), s, args.reps, time.time() - t_start))
    widths = [24, 9, 9, 6, 8, 8, 6, 9, 8, 8, 7, 11, 9]
    print(fmt_row(["workload", "sink MB/s", "qd MB/s", "ratio", "sink f/s", "qd f/s", "ratio",
                   "sink s/GB", "qd s/GB", "sink RSS", "qd RSS", "1st reply s", "slow/med"], widths))
    print(fmt_row(["", "", "", "", "", "", "", "", "", "", "", "sink/qd", "sink/qd"], widths))
    print("-" * (sum(widths) + len(widths) - 1))
    verdict = []
    for name, conns, files, size in workloads:
        row = {}
        for kind in kinds:
            rs = results[(name, kind)]
            row[kind] = dict(
                mbs=statistics.median(r["bytes"] / MiB / r["seconds"] for r in rs),
                fps=statistics.median(r["files"] / r["seconds"] for r in rs),
                cpu=statistics.median(r["cpu"] / (r["bytes"] / (1024 * MiB)) for r in rs),
                rss=max(r["peak_rss_kb"] for r in rs) / 1024,
                first=max(r["max_first_reply"] for r in rs),
                slow=max(r["slowest_conn"] / r["median_conn"] for r in rs))
        sk, qd = row["sink"], row["quaydrop"]
        print(fmt_row([name, "%.0f" % sk["mbs"], "%.0f" % qd["mbs"], "%.2f" % (qd["mbs"] / sk["mbs"]),
                       "%.0f" % sk["fps"], "%.0f" % qd["fps"], "%.2f" % (qd["fps"] / sk["fps"]),
                       "%.2f" % sk["cpu"], "%.2f" % qd["cpu"], "%.0fM" % sk["rss"], "%.0fM" % qd["rss"],
                       "%.2f/%.2f" % (sk["first"], qd["first"]),
                       "%.2f/%.2f" % (sk["slow"], qd["slow"])], widths))
        if files == 1 or conns == 100:
            ok = qd["mbs"] / sk["mbs"] >= 0.8
            text = "%s: MB/s ratio %.2f >= 0.8" % (name, qd["mbs"] / sk["mbs"])
            if conns == 100:
                # Every connection completed (run_load checks that). A stall is
                # a connection left waiting for its first reply, as the accept
                # queue does when it overflows; 200 busy threads on two cores
                # delay the sink's first replies too, hence the bound.
                bound = max(2.0, 1.5 * sk["first"])
                ok = ok and qd["first"] <= bound
                text += ", no stalls (longest wait for a first reply %.2f s <= %.2f s)" % (
                    qd["first"], bound)
        else:
            ok = qd["fps"] / sk["fps"] >= 0.4
            text = "%s: files/s ratio %.2f >= 0.4" % (name, qd["fps"] / sk["fps"])
        verdict.append((ok, text))
    per_conn = (held - base) / 100 / 1024
    print()
    print("quaydropd RSS: idle %.1f MB, with 100 open connections %.1f MB (%d threads): "
          "%.2f MB per connection" % (base / 1024, held / 1024, nthreads, per_conn))
    verdict.append((per_conn <= 1.5, "RSS per open connection %.2f MB <= 1.5 MB" % per_conn))
    print()
    for ok, text in verdict:
        print("%-4s %s" % ("ok" if ok else "MISS", text))
    print("(1st reply: the longest any connection waited, from its connect, for the server's first"
          " reply, worst rep;\n slow/med: slowest connection's time / the median connection's, worst"
          " rep: how evenly the\n connections were served)")


if __name__ == "__main__":
    main()
