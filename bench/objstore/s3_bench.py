#!/usr/bin/env python3
"""The storage page's S3 transfers beside rclone and s3cmd, against s3rver and moto on loopback.

One random file (4 GiB by default) goes up and comes back with
  - kavri: kavri_bench_s3_transfer (one multipart upload of 16 MiB parts or one ranged download
    per process) at parallelism 1, 4 and 8, over one lane address (127.0.0.1) and over two
    (127.0.0.1 and 127.0.0.2; the servers listen on 127.0.0.1),
  - rclone with its defaults (upload concurrency 4 of 5 MiB chunks, 4 download streams) and
    with the same parallelism (--s3-upload-concurrency N, --multi-thread-streams N),
  - s3cmd (one part or one stream at a time; 16 MiB parts),
  - curl, one PUT and one GET of the whole file: what the server takes on one connection
    without multipart, its own limit beside the rows,
to the same server in the same run, rows interleaved in each round. Each row is the median of
--runs rounds: rate (file bytes over the tool's wall time), peak resident memory and CPU
seconds per GiB of the tool's process (children included), and the server's CPU seconds per
GiB and peak memory during the row (from /proc, its peak reset before each row). The machine's
one-minute load average is taken before every row.

Then the resume: an upload killed (SIGKILL) half-way and run again: kavri resumes from its
journal and the server's part list and sends only the missing parts (its lane counters say
what it sent); s3cmd's --continue-put is the anchor (it reads and hashes every part again and
skips those the server holds; its warnings say which).

  bench/objstore/s3_bench.py [--size-gib 4] [--runs 3] [--par 1,4,8] [--lanes 1,2] [--servers s3rver,moto]
                             [--work DIR] [--src-dir /dev/shm] [--build build] [--json out.json]
                             [--only kavri,rclone,s3cmd,curl,resume] [--gets all|curl,s3cmd,...] [--resume-only]

The source file lives in --src-dir (tmpfs by default, so the disk holds at most the server's
object and one download); the servers' data and the downloads go to --work. Needs node with
tests/support/npm installed (s3rver), moto's server in python3, rclone and s3cmd
(scripts/install-deps.sh installs them).
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
MIB = 1 << 20
GIB = 1 << 30
LANES = {1: ["127.0.0.1"], 2: ["127.0.0.1", "127.0.0.2"]}


def log(*a):
    print(time.strftime("%H:%M:%S"), "[s3-bench]", *a, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- servers


class Server:
    def __init__(self, kind, work):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix=f"{kind}-", dir=work)
        env = dict(os.environ, TMPDIR=self.dir)
        if kind == "s3rver":
            npm = os.path.join(TOP, "tests", "support", "npm")
            argv = ["node", "--openssl-legacy-provider", os.path.join(TOP, "tests", "support", "objstore_servers", "s3rver_server.js"),
                    npm, self.dir, "127.0.0.1", "bench"]
            self.access = self.secret = "S3RVER"
        else:
            argv = ["python3", "-c",
                    "import time\nfrom moto.server import ThreadedMotoServer\n"
                    "s = ThreadedMotoServer(ip_address='127.0.0.1', port=0, verbose=False)\ns.start()\n"
                    "print('moto listening on %s:%d' % s._server.server_address, flush=True)\n"
                    "while True: time.sleep(3600)\n"]
            self.access = self.secret = "testing"
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r":(\d+)\s*$", line)
        if not m:
            raise SystemExit(f"{kind} did not start: {line}{self.proc.stdout.read()}")
        self.port = int(m.group(1))
        # The server's later output (moto's warnings) is read and dropped: a full pipe would
        # block the server in the middle of a request.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.s3cfg = os.path.join(self.dir, "s3cfg")
        with open(self.s3cfg, "w") as f:
            f.write(f"[default]\naccess_key = {self.access}\nsecret_key = {self.secret}\n"
                    f"host_base = 127.0.0.1:{self.port}\nhost_bucket = 127.0.0.1:{self.port}\n"
                    "use_https = False\nsignature_v2 = False\nmultipart_chunk_size_mb = 16\n"
                    "check_ssl_certificate = False\nbucket_location = us-east-1\n")
        if kind == "moto":
            subprocess.run(["s3cmd", "-c", self.s3cfg, "mb", "s3://bench"], check=True, stdout=subprocess.DEVNULL)

    def stat(self):
        """CPU seconds so far and peak resident KiB since the last reset."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        hwm = 0
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
        return cpu, hwm

    def reset_peak(self):
        try:
            with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass

    def delete(self, key):
        subprocess.run(["s3cmd", "-c", self.s3cfg, "del", f"s3://bench/{key}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def abort_all(self, key):
        out = subprocess.run(["s3cmd", "-c", self.s3cfg, "multipart", "s3://bench"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[1].endswith("/" + key):
                subprocess.run(["s3cmd", "-c", self.s3cfg, "abortmp", parts[1], parts[2]], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- running one tool


def rclone_env(srv):
    env = dict(os.environ, RCLONE_CONFIG="/dev/null", RCLONE_CONFIG_B_TYPE="s3", RCLONE_CONFIG_B_PROVIDER="Other",
               RCLONE_CONFIG_B_ACCESS_KEY_ID=srv.access, RCLONE_CONFIG_B_SECRET_ACCESS_KEY=srv.secret,
               RCLONE_CONFIG_B_ENDPOINT=srv.endpoint, RCLONE_CONFIG_B_FORCE_PATH_STYLE="true")
    # A CA bundle named for AWS tools makes rclone refuse its own HTTP transport.
    env.pop("AWS_CA_BUNDLE", None)
    return env


def run(argv, env=None, kill_when=None):
    """Runs argv; wall s, CPU s, peak KiB, exit status, output. kill_when(line, elapsed) -> True kills it.

    Peak memory and CPU come from GNU time around the tool: a child forked from this driver
    would count the driver's own pages in its peak."""
    load = os.getloadavg()[0]
    fd, stats = tempfile.mkstemp(prefix="time-", suffix=".txt")
    os.close(fd)
    if kill_when is None:
        argv = ["/usr/bin/time", "-q", "-f", "%M %U %S", "-o", stats, *argv]
    t0 = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1,
                         start_new_session=True)
    out = []
    killed = False
    for line in p.stdout:
        out.append(line)
        if kill_when and not killed and kill_when(line, time.monotonic() - t0):
            os.killpg(p.pid, signal.SIGKILL)
            killed = True
    p.wait()
    secs = time.monotonic() - t0
    rss = cpu = 0.0
    try:
        with open(stats) as f:
            fields = f.read().split()[-3:]
        rss, cpu = int(fields[0]), float(fields[1]) + float(fields[2])
    except (OSError, ValueError, IndexError):
        pass
    os.unlink(stats)
    return {"secs": secs, "cpu": cpu, "rss_kib": rss, "rc": p.returncode, "out": "".join(out), "killed": killed, "load": load}


class Bench:
    def __init__(self, a):
        self.a = a
        self.peer = os.path.join(os.path.abspath(a.build), "bench", "objstore", "kavri_bench_s3_transfer")
        self.size = int(a.size_gib * GIB)
        self.results = {}  # (server, row, op) -> list of samples
        self.journal_root = os.path.join(a.work, "journal")

    def kavri(self, srv, op, par, lanes, key, path, kill_when=None):
        env = dict(os.environ, KAVRI_CONFIG_ROOT=self.journal_root)
        argv = [self.peer, op, srv.endpoint, srv.access, srv.secret, "bench", key, path, str(par), ",".join(LANES[lanes])]
        return run(argv, env, kill_when)

    def rclone(self, srv, op, par, key, path):
        argv = ["rclone", "--retries", "1"]
        if srv.kind == "moto":
            # After an upload rclone checks the object with HEAD ?versionId=null (moto answers
            # the upload with "x-amz-version-id: null"), which moto refuses with 400.
            argv.append("--s3-no-head")
        if op == "put":
            if par:
                argv += ["--s3-upload-concurrency", str(par)]
            argv += ["copyto", path, f"b:bench/{key}"]
        else:
            if par:
                argv += ["--multi-thread-streams", str(par)]
            argv += ["copyto", f"b:bench/{key}", path]
        return run(argv, rclone_env(srv))

    def s3cmd(self, srv, op, key, path, extra=(), kill_when=None):
        if op == "put":
            argv = ["s3cmd", "-c", srv.s3cfg, "--no-progress", *extra, "put", path, f"s3://bench/{key}"]
        else:
            argv = ["s3cmd", "-c", srv.s3cfg, "--no-progress", "--force", "get", f"s3://bench/{key}", path]
        return run(argv, None, kill_when)

    def curl(self, srv, op, key, path):
        sig = ["--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{srv.access}:{srv.secret}", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"]
        url = f"{srv.endpoint}/bench/{key}"
        if op == "put":
            return run(["curl", "-s", "-f", "-T", path, *sig, url])
        return run(["curl", "-s", "-f", "-o", path, *sig, url])

    def measure(self, srv, row, op, fn):
        srv.reset_peak()
        c0, _ = srv.stat()
        r = fn()
        c1, hwm = srv.stat()
        r["srv_cpu"] = c1 - c0
        r["srv_kib"] = hwm
        ok = r["rc"] == 0
        if not ok:
            log(f"{srv.kind} {row} {op} failed ({r['rc']}): {r['out'][-400:]}")
        else:
            log(f"{srv.kind} {row} {op}: {self.size / MIB / r['secs']:.1f} MiB/s, {r['rss_kib'] / 1024:.0f} MiB, "
                f"{r['cpu'] / (self.size / GIB):.2f} CPU s/GiB, server {r['srv_cpu'] / (self.size / GIB):.2f} s/GiB "
                f"{hwm / 1024:.0f} MiB, load {r['load']:.1f}")
        r.pop("out")
        r["ok"] = ok
        self.results.setdefault((srv.kind, row, op), []).append(r)
        return ok

    def rows(self):
        only = self.a.only
        out = []
        if "curl" in only:
            out.append(("curl, one PUT / GET", lambda s, op, k, p: self.curl(s, op, k, p)))
        for par in self.a.par:
            for lanes in self.a.lanes:
                if "kavri" in only:
                    out.append((f"kavri p{par} lanes {lanes}",
                                lambda s, op, k, p, par=par, lanes=lanes: self.kavri(s, op, par, lanes, k, p)))
            if "rclone" in only:
                # rclone's defaults are 4 parts of 5 MiB at once up and 4 streams down: its
                # default row is the one at parallelism 4.
                if par == 4:
                    out.append(("rclone default (p4)", lambda s, op, k, p: self.rclone(s, op, None, k, p)))
                else:
                    out.append((f"rclone p{par}", lambda s, op, k, p, par=par: self.rclone(s, op, par, k, p)))
        if "s3cmd" in only:
            out.append(("s3cmd", lambda s, op, k, p: self.s3cmd(s, op, k, p)))
        return out

    def round_on(self, srv, src, rnd):
        rows = self.rows()
        # Alternate the order between rounds so no row always follows the same neighbour.
        if rnd % 2:
            rows = rows[::-1]
        dl = os.path.join(self.a.work, "download.bin")
        for name, fn in rows:
            key = "obj-" + re.sub(r"[^a-z0-9]+", "-", name.lower())
            gets = self.a.gets == "all" or any(name.startswith(t) for t in self.a.gets.split(","))
            if self.measure(srv, name, "put", lambda: fn(srv, "put", key, src)) and gets:
                self.measure(srv, name, "get", lambda: fn(srv, "get", key, dl))
                if os.path.exists(dl) and os.path.getsize(dl) != self.size:
                    log(f"{name}: download holds {os.path.getsize(dl)} bytes of {self.size}")
                    self.results[(srv.kind, name, "get")][-1]["ok"] = False
            for leftover in (dl,):
                if os.path.exists(leftover):
                    os.unlink(leftover)
            srv.delete(key)
            srv.abort_all(key)

    def resume_on(self, srv, src):
        """Kill an upload half-way, run it again; what the second run sent."""
        out = {}
        half = self.size // 2
        parts = (self.size + 16 * MIB - 1) // (16 * MIB)

        def kavri_kill(line, _elapsed):
            m = re.match(r"PROGRESS (\d+) (\d+)", line)
            return bool(m) and int(m.group(1)) >= half

        shutil.rmtree(self.journal_root, ignore_errors=True)
        for rnd in range(self.a.runs):
            key = "resume-kavri"
            first = self.kavri(srv, "put", 4, 1, key, src, kavri_kill)
            acked = max([int(m) for m in re.findall(r"PROGRESS (\d+) ", first["out"])] or [0])
            srv.reset_peak()
            second = self.kavri(srv, "put", 4, 1, key, src)
            sent = sum(int(m) for m in re.findall(r"SENT \S+ (\d+)", second["out"]))
            ok = second["rc"] == 0 and first["killed"]
            log(f"{srv.kind} resume kavri: killed after {acked} acknowledged bytes; second run sent {sent} "
                f"({sent / 16 / MIB:.1f} parts of {parts}) in {second['secs']:.1f} s, ok {ok}")
            out.setdefault("kavri", []).append({"acked_at_kill": acked, "sent": sent, "secs": second["secs"],
                                                "rss_kib": second["rss_kib"], "ok": ok, "load": second["load"]})
            srv.delete(key)
            srv.abort_all(key)
        # s3cmd, killed the same way: as it starts the part after the first half (it tells its
        # parts only with its progress meter on).
        if "s3cmd" in self.a.only:
            def s3cmd_kill(line, _elapsed):
                m = re.search(r"\[part (\d+) of (\d+)", line)
                return bool(m) and int(m.group(1)) > int(m.group(2)) // 2

            for rnd in range(self.a.runs):
                key = "resume-s3cmd"
                first = self.s3cmd(srv, "put", key, src, extra=["--progress"], kill_when=s3cmd_kill)
                started = max([int(m) for m in re.findall(r"\[part (\d+) of", first["out"])] or [0])
                second = self.s3cmd(srv, "put", key, src, extra=["--continue-put"])
                skipped = len(re.findall(r"size and md5sum match", second["out"]))
                ok = second["rc"] == 0 and first["killed"]
                log(f"{srv.kind} resume s3cmd: killed as part {started} of {parts} started; second run skipped {skipped} parts, "
                    f"sent {parts - skipped}, in {second['secs']:.1f} s, ok {ok}")
                out.setdefault("s3cmd", []).append({"killed_at_part": started, "skipped": skipped, "sent_parts": parts - skipped,
                                                    "secs": second["secs"], "rss_kib": second["rss_kib"], "ok": ok,
                                                    "load": second["load"]})
                srv.delete(key)
                srv.abort_all(key)
        return out

    def report(self, resumes):
        gib = self.size / GIB
        print(f"\n{self.a.size_gib:g} GiB, medians of {self.a.runs} runs; MiB/s, peak MiB and CPU s/GiB of the tool; "
              f"server CPU s/GiB and peak MiB during the row; load = one-minute load average before the rows (median, range)")
        for kind in self.a.servers:
            print(f"\n{kind}")
            print("| row | put MiB/s | put peak MiB | put CPU s/GiB | get MiB/s | get peak MiB | get CPU s/GiB | server put / get CPU s/GiB | server peak MiB put / get | load |")
            print("|---|---|---|---|---|---|---|---|---|---|")
            for name, _ in self.rows():
                cells = []
                loads = []
                srv = []
                for op in ("put", "get"):
                    rs = [r for r in self.results.get((kind, name, op), []) if r["ok"]]
                    if not rs:
                        asked = op == "put" or self.a.gets == "all" or any(name.startswith(t) for t in self.a.gets.split(","))
                        cells += ["failed" if asked else "—", "", ""]
                        srv.append(("", ""))
                        continue
                    med = lambda f: statistics.median(f(r) for r in rs)
                    cells += [f"{med(lambda r: self.size / MIB / r['secs']):.1f}", f"{med(lambda r: r['rss_kib'] / 1024):.0f}",
                              f"{med(lambda r: r['cpu'] / gib):.2f}"]
                    srv.append((f"{med(lambda r: r['srv_cpu'] / gib):.2f}", f"{med(lambda r: r['srv_kib'] / 1024):.0f}"))
                    loads += [r["load"] for r in rs]
                ld = f"{statistics.median(loads):.1f} ({min(loads):.0f}–{max(loads):.0f})" if loads else ""
                print(f"| {name} | {' | '.join(cells)} | {srv[0][0]} / {srv[1][0]} | {srv[0][1]} / {srv[1][1]} | {ld} |")
            for tool, rs in resumes.get(kind, {}).items():
                for r in rs:
                    print(f"resume {tool}: {json.dumps(r)}")

    def main(self):
        a = self.a
        os.makedirs(a.work, exist_ok=True)
        src = os.path.join(a.src_dir, f"kavri-s3-bench-{os.getpid()}.bin")
        servers = []
        try:
            log(f"writing {a.size_gib:g} GiB of random bytes to {src}")
            with open(src, "wb") as f:
                left = self.size
                while left:
                    n = min(left, 64 * MIB)
                    f.write(os.urandom(n))
                    left -= n
            resumes = {}
            for kind in a.servers:
                srv = Server(kind, a.work)
                servers.append(srv)
                for rnd in range(0 if a.resume_only else a.runs):
                    log(f"{kind}: round {rnd + 1} of {a.runs}")
                    self.round_on(srv, src, rnd)
                if "resume" in a.only:
                    resumes[kind] = self.resume_on(srv, src)
                srv.stop()
                servers.remove(srv)
            self.report(resumes)
            if a.json:
                with open(a.json, "w") as f:
                    json.dump({"size": self.size, "results": [{"server": k[0], "row": k[1], "op": k[2], "runs": v}
                                                             for k, v in self.results.items()], "resume": resumes}, f, indent=1)
        finally:
            for s in servers:
                s.stop()
            if os.path.exists(src):
                os.unlink(src)
            shutil.rmtree(self.journal_root, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--size-gib", type=float, default=4)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--par", default="1,4,8")
    p.add_argument("--lanes", default="1,2", help="lane address counts of the kavri rows (1: 127.0.0.1; 2: and 127.0.0.2)")
    p.add_argument("--servers", default="s3rver,moto")
    p.add_argument("--work", default=os.path.join(TOP, "build", "s3-bench-work"))
    p.add_argument("--src-dir", default="/dev/shm")
    p.add_argument("--build", default=os.path.join(TOP, "build"))
    p.add_argument("--only", default="kavri,rclone,s3cmd,curl,resume")
    p.add_argument("--json")
    p.add_argument("--resume-only", action="store_true", help="only the resume after a kill")
    # moto answers each ranged GET by reading the whole object: ranged downloads of a large
    # object there measure that alone (--gets curl,s3cmd keeps the single-stream ones).
    p.add_argument("--gets", default="all", help="all, or the rows (by name prefix) that also download")
    a = p.parse_args()
    a.par = [int(x) for x in a.par.split(",")]
    a.servers = a.servers.split(",")
    a.lanes = [int(x) for x in a.lanes.split(",")]
    a.only = set(a.only.split(","))
    for tool in ("rclone", "s3cmd", "node", "python3"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing (scripts/install-deps.sh installs it)")
    Bench(a).main()


if __name__ == "__main__":
    main()
