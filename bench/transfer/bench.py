#!/usr/bin/env python3
"""Whole-transfer benchmark on loopback, side by side.

Sends a random file and a compressible corpus (4 GiB each by default) over loopback with
  - iperf3 TCP (the loopback limit, no file),
  - scp and rsync -e ssh against an OpenSSH server started here on a loopback port
    (its own host key, key-only login for the current user, everything in a temporary folder),
  - Kavri over QUIC and over TLS-over-TCP lanes, two engines run by the test driver
    (kavri_driver) through the signalling test server, when those binaries are given; they
    run in a network namespace of their own that holds only loopback (needs root),
  - the data path alone (kavri_pair_bench: send and receive sessions over one loopback QUIC
    connection in one process, no signalling), when --pair-bench is given.
Each measurement is the median of 3 runs: throughput (file bytes over the wall time of the
whole transfer), CPU seconds per GiB and peak resident memory of each side (from
/usr/bin/time -v; for the SSH tools the server side is the sshd started for the run and
everything below it).

Needs: openssh-server, openssh-client, rsync, iperf3, time (Debian packages).

  bench/transfer/bench.py [--size-gib 4] [--runs 3] [--work DIR]
                          [--driver build/tests/support/driver/kavri_driver]
                          [--signal-server build/tests/support/signal_server/kavri_signal_server]
                          [--pair-bench build/tests/support/driver/kavri_pair_bench]
                          [--only iperf3,scp,rsync,kavri-quic,kavri-https,kavri-pair] [--json out.json]
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30
TIME = "/usr/bin/time"


def log(*a):
    print("[bench]", *a, file=sys.stderr, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def parse_time_v(path):
    """CPU seconds (user + system) and peak RSS in KiB from a /usr/bin/time -v report."""
    text = open(path, encoding="utf-8", errors="replace").read()

    def num(label):
        m = re.search(re.escape(label) + r":\s*([0-9.]+)", text)
        return float(m.group(1)) if m else 0.0

    return {
        "cpu": num("User time (seconds)") + num("System time (seconds)"),
        "rss_kib": num("Maximum resident set size (kbytes)"),
    }


# ---------------------------------------------------------------- input files

def make_random(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    log(f"generating {size / GIB:.2f} GiB of random data in {path}")
    # AES-CTR over zeros: incompressible and far faster than /dev/urandom.
    key = os.urandom(16).hex()
    iv = os.urandom(16).hex()
    with open(path, "wb") as out:
        enc = subprocess.Popen(["openssl", "enc", "-aes-128-ctr", "-K", key, "-iv", iv, "-nosalt"],
                               stdin=subprocess.PIPE, stdout=out)
        zeros = bytes(8 << 20)
        left = size
        while left > 0:
            n = min(left, len(zeros))
            enc.stdin.write(zeros[:n])
            left -= n
        enc.stdin.close()
        enc.wait()
    os.truncate(path, size)


def corpus_block(seed, size):
    """Log-like text: timestamps, levels, paths, numbers; compresses about 4-6x with zstd."""
    import random
    rnd = random.Random(seed)
    words = ("connect accept read write flush chunk ack resume verify hash lane stream frame "
             "session ladder relay offer answer candidate commit reveal timeout retry "
             "sender receiver catalog select manifest journal partial finalize").split()
    levels = ["INFO", "DEBUG", "WARN", "ERROR"]
    parts = []
    n = 0
    t = 1_700_000_000.0
    while n < size:
        t += rnd.random() * 0.01
        line = "%.6f %s [%s] %s %s/%s/%s.bin off=%d len=%d rtt=%.2fms peer=10.%d.%d.%d:%d\n" % (
            t, levels[rnd.randrange(4)], rnd.choice(words), " ".join(rnd.choice(words) for _ in range(rnd.randrange(2, 7))),
            rnd.choice(words), rnd.choice(words), rnd.randrange(10000), rnd.randrange(1 << 32),
            rnd.randrange(1 << 20), rnd.random() * 40, rnd.randrange(256), rnd.randrange(256),
            rnd.randrange(256), rnd.randrange(1024, 65536))
        parts.append(line)
        n += len(line)
    return "".join(parts).encode()[:size]


def make_corpus(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    log(f"generating {size / GIB:.2f} GiB of compressible text in {path}")
    blocks = [corpus_block(s, 16 << 20) for s in range(8)]
    with open(path, "wb") as out:
        written = 0
        k = 0
        while written < size:
            # Eight different 16 MiB blocks, each copy stamped with its number, so that no
            # compressor window sees a plain repetition.
            b = bytearray(blocks[k % len(blocks)])
            stamp = b"copy %08d\n" % k
            b[: len(stamp)] = stamp
            n = min(len(b), size - written)
            out.write(b[:n])
            written += n
            k += 1


# ---------------------------------------------------------------- OpenSSH on loopback

class Sshd:
    def __init__(self, work):
        self.dir = os.path.join(work, "ssh")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.host_key = os.path.join(self.dir, "host_ed25519")
        self.user_key = os.path.join(self.dir, "user_ed25519")
        for k in (self.host_key, self.user_key):
            if not os.path.exists(k):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k], check=True)
        shutil.copy(self.user_key + ".pub", os.path.join(self.dir, "authorized_keys"))
        os.chmod(os.path.join(self.dir, "authorized_keys"), 0o600)
        self.port = free_port()
        self.sftp_time = os.path.join(self.dir, "sftp.time")
        self.config = os.path.join(self.dir, "sshd_config")
        with open(self.config, "w") as f:
            f.write(f"""ListenAddress 127.0.0.1
Port {self.port}
HostKey {self.host_key}
PidFile {self.dir}/sshd.pid
AuthorizedKeysFile {self.dir}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
Subsystem sftp /usr/lib/openssh/sftp-server
""")
        hostpub = open(self.host_key + ".pub").read().split()
        self.known = os.path.join(self.dir, "known_hosts")
        with open(self.known, "w") as f:
            f.write(f"[127.0.0.1]:{self.port} {hostpub[0]} {hostpub[1]}\n")
        os.makedirs("/run/sshd", exist_ok=True)  # privilege separation folder
        self.proc = None
        self.time_file = None

    def ssh_options(self):
        return ["-F", "/dev/null", "-i", self.user_key, "-o", "IdentitiesOnly=yes",
                "-o", f"UserKnownHostsFile={self.known}", "-o", "StrictHostKeyChecking=yes",
                "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]

    def ssh_command(self):
        return "ssh " + " ".join(self.ssh_options()) + f" -p {self.port}"

    def start(self, time_file):
        """One server per run, under /usr/bin/time: its report covers every process below it."""
        self.time_file = time_file
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        self.proc = subprocess.Popen([TIME, "-v", "-o", time_file, sshd, "-D", "-e", "-f", self.config],
                                     stderr=open(os.path.join(self.dir, "sshd.log"), "a"))
        if not wait_port(self.port):
            raise RuntimeError("sshd did not start; see " + os.path.join(self.dir, "sshd.log"))

    def stop(self):
        if not self.proc:
            return
        time.sleep(0.3)  # let the session processes of the finished transfer be reaped
        try:
            pid = int(open(os.path.join(self.dir, "sshd.pid")).read())
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            self.proc.terminate()
        self.proc.wait(timeout=20)
        self.proc = None


# ---------------------------------------------------------------- runs

def timed(cmd, time_file, **kw):
    start = time.monotonic()
    r = subprocess.run([TIME, "-v", "-o", time_file] + cmd, **kw)
    wall = time.monotonic() - start
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed with status {r.returncode}")
    return wall


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def run_ssh_tool(tool, sshd, src, dest_dir, work):
    dest = os.path.join(dest_dir, os.path.basename(src))
    if os.path.exists(dest):
        os.remove(dest)
    server_time = os.path.join(work, f"{tool}.server.time")
    client_time = os.path.join(work, f"{tool}.client.time")
    sshd.start(server_time)
    try:
        if tool == "scp":
            cmd = ["scp", "-q"] + sshd.ssh_options() + ["-P", str(sshd.port), src, f"127.0.0.1:{dest}"]
        else:
            cmd = ["rsync", "-a", "--whole-file", "-e", sshd.ssh_command(), src, f"127.0.0.1:{dest}"]
        wall = timed(cmd, client_time)
    finally:
        sshd.stop()
    return wall, parse_time_v(client_time), parse_time_v(server_time), dest


class Kavri:
    """Both engines and the signalling server in a network namespace that holds only
    loopback, so that the engines' interface gathering sees nothing else."""

    def __init__(self, driver, signal_server, work):
        self.driver = driver
        self.signal_server = signal_server
        self.work = work
        self.netns = f"kvbench{os.getpid()}"
        subprocess.run(["ip", "netns", "add", self.netns], check=True)
        subprocess.run(["ip", "-n", self.netns, "link", "set", "lo", "up"], check=True)
        # A host address for ICE on one end of a veth pair that stays inside: the engines'
        # packets to it still travel over loopback.
        for cmd in (["link", "add", "v0", "type", "veth", "peer", "name", "v1"],
                    ["addr", "add", "10.99.0.1/24", "dev", "v0"], ["link", "set", "v0", "up"],
                    ["link", "set", "v1", "up"]):
            subprocess.run(["ip", "-n", self.netns] + cmd, check=True)
        self.inside = ["ip", "netns", "exec", self.netns]
        self.env = dict(os.environ, KAVRI_ADVERTISE_IP="127.0.0.1", KAVRI_STUN_URL="stun:127.0.0.1:3478")

    def close(self):
        subprocess.run(["ip", "netns", "del", self.netns])

    def run(self, transport, src, dest_dir):
        dest = os.path.join(dest_dir, os.path.basename(src))
        if os.path.exists(dest):
            os.remove(dest)
        # The test server runs until its standard input closes.
        # Like the service, the server tells a newcomer that the room has a peer.
        sig = subprocess.Popen(self.inside + [self.signal_server, "--on-join", '{"type":"peerJoined","code":""}'],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
        try:
            url = sig.stdout.readline().strip().split()[-1]
            code = "BENCH" + os.urandom(13).hex().upper()[:25]
            send_time = os.path.join(self.work, f"kavri-{transport}.send.time")
            recv_time = os.path.join(self.work, f"kavri-{transport}.recv.time")
            common = ["--signal", url, "--code", code, "--transport", transport]
            start = time.monotonic()
            sender = subprocess.Popen(self.inside + [TIME, "-v", "-o", send_time, self.driver, "send"] + common + [src],
                                      env=self.env,
                                      stdout=subprocess.DEVNULL, stderr=open(send_time + ".log", "w"))
            receiver = subprocess.Popen(self.inside + [TIME, "-v", "-o", recv_time, self.driver, "receive"] + common +
                                        ["--dest", dest_dir], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=open(recv_time + ".log", "w"))
            rc_r = receiver.wait(timeout=3600)
            wall = time.monotonic() - start
            # The host serves until stopped: stop the driver under /usr/bin/time, by its id.
            for child in open(f"/proc/{sender.pid}/task/{sender.pid}/children").read().split():
                os.kill(int(child), signal.SIGTERM)
            rc_s = sender.wait(timeout=60)
            if rc_r != 0 or rc_s != 0:
                raise RuntimeError(f"kavri {transport}: sender status {rc_s}, receiver status {rc_r}")
        finally:
            sig.terminate()
            sig.wait()
        return wall, parse_time_v(send_time), parse_time_v(recv_time), dest


def run_pair(pair_bench, src, dest_dir, work):
    """The data path alone: both sessions in one process over one loopback QUIC connection."""
    dest = os.path.join(dest_dir, os.path.basename(src))
    if os.path.exists(dest):
        os.remove(dest)
    t = os.path.join(work, "pair.time")
    wall = timed([pair_bench, "--dest", dest_dir, src], t, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    both = parse_time_v(t)
    return wall, both, {"cpu": 0.0, "rss_kib": 0.0}, dest


def iperf3_limit(seconds=10):
    """iperf3 TCP on loopback; a one-off server per attempt, no probe connection (the server
    would take it for its one client)."""
    last = ""
    for _ in range(5):
        port = free_port()
        server = subprocess.Popen(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            r = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"],
                               capture_output=True, text=True)
            last = r.stdout[-500:]
            if r.returncode == 0:
                try:
                    return json.loads(r.stdout)["end"]["sum_received"]["bits_per_second"] / 8
                except (ValueError, KeyError):
                    pass  # a report without a result: try again
        finally:
            server.terminate()
            server.wait(timeout=30)
    raise RuntimeError("iperf3 gave no result: " + last)


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-gib", type=float, default=4.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=None, help="folder for inputs and outputs (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--driver", default=None)
    ap.add_argument("--signal-server", default=None)
    ap.add_argument("--pair-bench", default=None,
                    help="kavri_pair_bench: adds a row for the data path alone (both sides in one process)")
    ap.add_argument("--only", default="iperf3,scp,rsync,kavri-quic,kavri-https,kavri-pair")
    ap.add_argument("--json", default=None)
    args = ap.parse_args()

    only = set(args.only.split(","))
    size = int(args.size_gib * GIB)
    work = args.work or tempfile.mkdtemp(prefix="kavri-bench-")
    os.makedirs(work, exist_ok=True)
    inputs = os.path.join(work, "in")
    outputs = os.path.join(work, "out")
    os.makedirs(inputs, exist_ok=True)
    os.makedirs(outputs, exist_ok=True)
    files = {"random": os.path.join(inputs, "random.bin"), "corpus": os.path.join(inputs, "corpus.log")}
    make_random(files["random"], size)
    make_corpus(files["corpus"], size)

    results = {"size_bytes": size, "runs": args.runs, "rows": []}
    limit = None
    if "iperf3" in only:
        limit = statistics.median(iperf3_limit() for _ in range(args.runs))
        log(f"iperf3 TCP loopback: {limit / 1e6:.0f} MB/s")
        results["iperf3_bytes_per_s"] = limit

    tools = [t for t in ("scp", "rsync") if t in only]
    kavri = None
    if args.driver and args.signal_server and os.path.exists(args.driver):
        kavri = Kavri(os.path.abspath(args.driver), os.path.abspath(args.signal_server), work)
        tools += [t for t in ("kavri-quic", "kavri-https") if t in only]
    elif any(t.startswith("kavri") for t in only):
        log("no --driver/--signal-server given: Kavri rows left out")

    if args.pair_bench and "kavri-pair" in only:
        tools.append("kavri-pair")
    sshd = Sshd(work) if any(t in ("scp", "rsync") for t in tools) else None
    for kind, src in files.items():
        for tool in tools:
            runs = []
            for n in range(args.runs):
                if tool in ("scp", "rsync"):
                    wall, a, b, dest = run_ssh_tool(tool, sshd, src, outputs, work)
                elif tool == "kavri-pair":
                    wall, a, b, dest = run_pair(os.path.abspath(args.pair_bench), src, outputs, work)
                else:
                    wall, a, b, dest = kavri.run(tool.split("-", 1)[1], src, outputs)
                if n == 0 and not same_file(src, dest):
                    raise RuntimeError(f"{tool}: {dest} differs from {src}")
                os.remove(dest)
                gib = size / GIB
                runs.append({"wall": wall, "mbps": size / wall / 1e6,
                             "send_cpu_per_gib": a["cpu"] / gib, "recv_cpu_per_gib": b["cpu"] / gib,
                             "send_rss_mib": a["rss_kib"] / 1024, "recv_rss_mib": b["rss_kib"] / 1024})
                log(f"{kind} {tool} run {n + 1}: {runs[-1]['mbps']:.0f} MB/s")
            row = {"file": kind, "tool": tool}
            for key in runs[0]:
                row[key] = median_of(runs, key)
            results["rows"].append(row)

    # The table.
    print(f"\nLoopback, {size / GIB:g} GiB per file, median of {args.runs}"
          + (f"; iperf3 TCP limit {limit / 1e6:.0f} MB/s" if limit else "") + "\n")
    print("| file | tool | MB/s | share of limit | CPU s/GiB send | CPU s/GiB recv | peak MiB send | peak MiB recv |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for r in results["rows"]:
        share = f"{r['mbps'] * 1e6 / limit:.0%}" if limit else "-"
        if r["tool"] == "kavri-pair":  # one process: its figures cover both sides
            print(f"| {r['file']} | kavri data path (one process) | {r['mbps']:.0f} | {share} | "
                  f"{r['send_cpu_per_gib']:.2f} (both) | - | {r['send_rss_mib']:.0f} (both) | - |")
            continue
        print(f"| {r['file']} | {r['tool']} | {r['mbps']:.0f} | {share} | {r['send_cpu_per_gib']:.2f} | "
              f"{r['recv_cpu_per_gib']:.2f} | {r['send_rss_mib']:.0f} | {r['recv_rss_mib']:.0f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    if kavri:
        kavri.close()
    if not args.keep and not args.work:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
