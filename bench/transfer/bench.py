#!/usr/bin/env python3
"""Whole-transfer benchmark on loopback, side by side, with the machine's limits beside it.

Sends a random file and a compressible corpus (4 GiB each by default) over loopback with
  - iperf3 TCP (the loopback limit, no file),
  - dd of the same amount into the destination folder, into the page cache, with fsync and
    past the page cache (oflag=direct) with fsync (the receiver's page-cache and disk limits),
  - scp and rsync -e ssh against an OpenSSH server started here on a loopback port
    (a throwaway host key, key-only login for the current user, everything in a temporary folder),
  - Kavri over QUIC and over TLS-over-TCP lanes, two engines run by the test driver
    (kavri_driver) through the signalling test server, QUIC also without the upgrade to a
    direct path (kavri-quic-ice: every byte over the ICE connection, as through a NAT that
    keeps the direct path closed); they run in a network namespace of
    their own that holds only loopback (needs root); the random file also into a tmpfs
    destination (the memory limit),
  - the data path alone (kavri_pair_bench: send and receive sessions over one loopback QUIC
    connection in one process, no signalling),
  - the layers alone: TLS-over-TCP lanes (kavri_transport_tcp_bench, 1 and 4 lanes), the QUIC
    layer (kavri_quic_bench, one stream, to a discarding receiver), once with the peer
    connections' settings and once with the Skyvel QUIC lane's (BBR, packets of at most 1,452
    bytes), and the ngtcp2 example
    programs (gtlsserver/gtlsclient, one HTTP/3 GET of the same amount, body discarded),
  - the sender's chunk pipeline alone (kavri_agent_chunk_pipeline_bench: read, BLAKE3, zstd -1)
    on the corpus beside `zstd -b1` in 4 MiB blocks, one thread and every core.
Each measurement is the median of 3 runs: throughput (file bytes over the wall time of the
whole transfer), CPU seconds per GiB and peak resident memory of each side (from
/usr/bin/time -v; for the SSH tools the server side is the sshd started for the run and
everything below it), for the layers as well as for the whole transfers.

--perf DIR records a profile of each Kavri side (perf record -g, or --call-graph as
--perf-call-graph says, one file per side and run:
kavri-<transport>.<send|recv>.<run>.data in DIR); the CPU and memory figures of such runs
include perf's own share.

What it needs and does not find (openssh-server, openssh-client, rsync, iperf3, time,
ngtcp2-server, ngtcp2-client) it installs with apt-get. The Kavri programs are taken from
the build folder (default: build/ at the top of the checkout), one command:

  bench/transfer/bench.py [--size-gib 4] [--runs 3] [--work DIR] [--build build]
                          [--only iperf3,dd,scp,rsync,kavri-quic,kavri-quic-ice,kavri-https,kavri-pair,tmpfs,layers,pipeline]
                          [--json out.json] [--no-install] [--perf DIR]
"""

import argparse
import atexit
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

    def run(self, transport, src, dest_dir, perf_dir=None, run_no=0):
        """`transport` "quic-ice": QUIC without the upgrade to a direct path, every byte over
        the ICE connection."""
        env = self.env
        if transport == "quic-ice":
            transport = "quic"
            env = dict(self.env, KAVRI_QUIC_DIRECT_UPGRADE="0")
        dest = os.path.join(dest_dir, os.path.basename(src))
        if os.path.exists(dest):
            os.remove(dest)
        # The test server runs until its standard input closes.
        # Like the service, the server tells a newcomer that the room has a peer, and only then
        # (told unasked, the first to join would send into an empty room and resend later).
        sig = subprocess.Popen(self.inside + [self.signal_server, "--tell-newcomer"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
        try:
            url = sig.stdout.readline().strip().split()[-1]
            code = "BENCH" + os.urandom(13).hex().upper()[:25]
            send_time = os.path.join(self.work, f"kavri-{transport}.send.time")
            recv_time = os.path.join(self.work, f"kavri-{transport}.recv.time")
            common = ["--signal", url, "--code", code, "--transport", transport]

            def profiled(side):
                if not perf_dir:
                    return []
                out = os.path.join(perf_dir, f"kavri-{transport}.{side}.{run_no}.data")
                # Without frame pointers in the build only DWARF unwinding finds the callers.
                graph = ["--call-graph", PERF_CALL_GRAPH] if PERF_CALL_GRAPH else ["-g"]
                return ["perf", "record", "-q"] + graph + ["-o", out, "--"]

            start = time.monotonic()
            sender = subprocess.Popen(self.inside + [TIME, "-v", "-o", send_time] + profiled("send") +
                                      [self.driver, "send"] + common + [src],
                                      env=env,
                                      stdout=subprocess.DEVNULL, stderr=open(send_time + ".log", "w"))
            receiver = subprocess.Popen(self.inside + [TIME, "-v", "-o", recv_time] + profiled("recv") +
                                        [self.driver, "receive"] + common +
                                        ["--dest", dest_dir], env=env,
                                        stdout=subprocess.DEVNULL, stderr=open(recv_time + ".log", "w"))
            rc_r = receiver.wait(timeout=3600)
            wall = time.monotonic() - start
            # The host serves until stopped: stop the driver under /usr/bin/time (and perf), by its id.
            for child in open(f"/proc/{sender.pid}/task/{sender.pid}/children").read().split():
                if perf_dir:
                    for grandchild in open(f"/proc/{child}/task/{child}/children").read().split():
                        os.kill(int(grandchild), signal.SIGTERM)
                else:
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


# ---------------------------------------------------------------- what the runs need

# Program -> Debian package that holds it.
NEEDED = {"sshd": "openssh-server", "ssh": "openssh-client", "scp": "openssh-client", "rsync": "rsync",
          "iperf3": "iperf3", "time": "time", "gtlsserver": "ngtcp2-server", "gtlsclient": "ngtcp2-client"}


def have(prog):
    if prog == "time":
        return os.access(TIME, os.X_OK)
    return shutil.which(prog) is not None or os.path.exists("/usr/sbin/" + prog)


def install_missing(allowed):
    missing = sorted({pkg for prog, pkg in NEEDED.items() if not have(prog)})
    if not missing:
        return
    if not allowed:
        log("missing (not installed, --no-install):", " ".join(missing))
        return
    log("installing", " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    r = subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env)
    if r.returncode != 0:
        subprocess.run(sudo + ["apt-get", "update"], env=env)
        subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env, check=True)


def find_program(build, *candidates):
    for c in candidates:
        p = os.path.join(build, c)
        if os.path.exists(p):
            return os.path.abspath(p)
    return None


# ---------------------------------------------------------------- limits and layers

def dd_limit(dest_dir, size, fsync, direct=False):
    """dd of `size` bytes from /dev/zero into the destination folder: the receiver's own
    page-cache (or with fsync, disk) limit; `direct` writes past the page cache (the disk
    alone, without what filling fresh page-cache pages costs)."""
    out = os.path.join(dest_dir, "dd.bin")
    bs = 4 << 20
    cmd = ["dd", "if=/dev/zero", f"of={out}", f"bs={bs}", f"count={max(1, size // bs)}", "status=none"]
    if direct:
        cmd.append("oflag=direct")
    if fsync:
        cmd.append("conv=fsync")
    start = time.monotonic()
    try:
        subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL if direct else None)
        wall = time.monotonic() - start
    finally:
        if os.path.exists(out):
            os.remove(out)
    return size / wall


class Tmpfs:
    """A tmpfs mounted for the run (root), else /dev/shm when it has room."""

    def __init__(self, work, size):
        self.path = os.path.join(work, "tmpfs")
        os.makedirs(self.path, exist_ok=True)
        self.mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size + (256 << 20)}", "tmpfs", self.path],
                                      stderr=subprocess.DEVNULL).returncode == 0
        if not self.mounted:
            st = os.statvfs("/dev/shm")
            if st.f_bavail * st.f_frsize < size + (256 << 20):
                raise RuntimeError("no tmpfs with room for the file (mount needs root)")
            self.path = tempfile.mkdtemp(prefix="kavri-bench-", dir="/dev/shm")

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.path])
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def tcp_lanes_layer(tcp_bench, size, lanes, work):
    """The TLS lane layer alone (one process, dialer and listener on their own runtimes)."""
    env = dict(os.environ, KAVRI_TCP_BENCH_MIB=str(max(1, size >> 20)))
    t = os.path.join(work, "tcp-layer.time")
    r = subprocess.run([TIME, "-v", "-o", t, tcp_bench, f"--benchmark_filter=BM_TcpLanes/{lanes}/",
                        "--benchmark_format=json"], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError("kavri_transport_tcp_bench failed: " + r.stderr[-300:])
    b = json.loads(r.stdout)["benchmarks"][0]
    if b.get("error_occurred"):
        raise RuntimeError("kavri_transport_tcp_bench: " + b.get("error_message", ""))
    return {"mbps": b["bytes_per_second"] / 1e6, "send_cpu_per_gib": b["cpu_s_per_GiB"],
            "recv_cpu_per_gib": 0.0, "both": True, "send_rss_mib": parse_time_v(t)["rss_kib"] / 1024}


def quic_layer(quic_bench, size, work, cc=None):
    """The QUIC layer alone: two processes, one stream, a discarding receiver; `cc` "bbr": the
    congestion control of the Skyvel QUIC lane (whose other settings, windows and packets of at
    most 1,452 bytes, are the bench's own)."""
    t = os.path.join(work, "quic-layer.time")
    env = dict(os.environ, BENCH_CC=cc) if cc else None
    r = subprocess.run([TIME, "-v", "-o", t, quic_bench, str(max(1, size >> 20)), "1"],
                       capture_output=True, text=True, env=env)
    m = re.search(r"([0-9.]+) GiB in ([0-9.]+) s = [0-9.]+ Gbit/s; CPU s/GiB sender ([0-9.]+), receiver ([0-9.]+)",
                  r.stdout)
    if r.returncode != 0 or not m:
        raise RuntimeError("kavri_quic_bench failed: " + (r.stdout + r.stderr)[-300:])
    gib, secs = float(m.group(1)), float(m.group(2))
    return {"mbps": gib * GIB / secs / 1e6, "send_cpu_per_gib": float(m.group(3)),
            "recv_cpu_per_gib": float(m.group(4)), "send_rss_mib": parse_time_v(t)["rss_kib"] / 1024}


class Ngtcp2Examples:
    """Debian's ngtcp2 example server and client (GnuTLS): one GET of `size` bytes over
    loopback, the body discarded by the client."""

    def __init__(self, work, size):
        self.dir = os.path.join(work, "ngtcp2")
        self.docs = os.path.join(self.dir, "htdocs")
        os.makedirs(self.docs, exist_ok=True)
        self.key = os.path.join(self.dir, "key.pem")
        self.cert = os.path.join(self.dir, "cert.pem")
        if not os.path.exists(self.cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.file = os.path.join(self.docs, "blob")
        if not (os.path.exists(self.file) and os.path.getsize(self.file) == size):
            with open(self.file, "wb") as f:
                f.truncate(size)  # sparse: the server reads zeros without touching the disk

    def run(self):
        port = free_udp_port()
        st = os.path.join(self.dir, "server.time")
        ct = os.path.join(self.dir, "client.time")
        server = subprocess.Popen([TIME, "-v", "-o", st, shutil.which("gtlsserver") or "/usr/sbin/gtlsserver", "-q",
                                   "-d", self.docs, "127.0.0.1", str(port), self.key, self.cert],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            wall = timed(["gtlsclient", "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                          "127.0.0.1", str(port), f"https://127.0.0.1:{port}/blob"], ct,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            # The server runs until stopped: stop it below /usr/bin/time, by its id.
            for child in open(f"/proc/{server.pid}/task/{server.pid}/children").read().split():
                os.kill(int(child), signal.SIGINT)
            server.wait(timeout=30)
        return wall, parse_time_v(ct), parse_time_v(st)


def chunk_pipeline(pipeline_bench, files, work):
    """The sender's chunk pipeline alone (read, BLAKE3, zstd -1 with the gate on) over the
    corpus, on one thread and on every core, beside `zstd -b1` on the same file in 4 MiB
    blocks (one thread, and every core)."""
    corpus_dir = os.path.join(work, "pipeline-corpus")
    os.makedirs(corpus_dir, exist_ok=True)
    link = os.path.join(corpus_dir, "compressible.bin")
    if not os.path.exists(link):
        os.symlink(files["corpus"], link)
    env = dict(os.environ, KAVRI_BENCH_CORPUS=corpus_dir)
    # `zstd -b` reports the best of its rounds; the pipeline is taken the same way (the best of
    # five repetitions), so that other work on the machine weighs on both alike.
    r = subprocess.run([pipeline_bench, "--benchmark_filter=pipeline/compressible/zstd1/",
                        "--benchmark_repetitions=5", "--benchmark_format=json"],
                       capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError("kavri_agent_chunk_pipeline_bench failed: " + r.stderr[-300:])
    out = {}
    for b in json.loads(r.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError("chunk pipeline: " + b.get("error_message", ""))
        if b.get("run_type", "iteration") != "iteration":
            continue
        key = "pipeline_threads_%d" % b["threads"]
        out[key] = max(out.get(key, 0.0), b["bytes_per_second"] / 1e6)
    for threads in (1, 0):
        z = subprocess.run(["zstd", "-b1", "-i3", "-B4MiB", f"-T{threads}", files["corpus"]],
                           capture_output=True, text=True)
        m = re.findall(r"\(x[0-9.]+\),\s*([0-9.]+) MB/s", z.stdout.replace("\r", "\n"))
        if m:
            out["zstd_T%d" % threads] = float(m[-1])
    return out


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def load_average():
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size-gib", type=float, default=4.0)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=None, help="folder for inputs and outputs (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--build", default=os.path.join(here, "..", "..", "build"),
                    help="build folder with the Kavri programs (default: build/ of this checkout)")
    ap.add_argument("--driver", default=None)
    ap.add_argument("--signal-server", default=None)
    ap.add_argument("--pair-bench", default=None)
    ap.add_argument("--only", default="iperf3,dd,scp,rsync,kavri-quic,kavri-quic-ice,kavri-https,kavri-pair,tmpfs,layers,pipeline")
    ap.add_argument("--files", default="random,corpus", help="which inputs: random, corpus or both")
    ap.add_argument("--no-install", action="store_true", help="do not apt-get what is missing")
    ap.add_argument("--json", default=None)
    ap.add_argument("--perf", default=None, help="folder for a perf profile of each Kavri side and run")
    ap.add_argument("--perf-call-graph", default=None,
                    help="perf's --call-graph for those profiles, e.g. dwarf,16384 (default: -g, frame pointers)")
    args = ap.parse_args()
    global PERF_CALL_GRAPH
    PERF_CALL_GRAPH = args.perf_call_graph
    if args.perf:
        os.makedirs(args.perf, exist_ok=True)
        args.perf = os.path.abspath(args.perf)

    only = set(args.only.split(","))
    install_missing(not args.no_install)
    build = args.build
    driver = args.driver or find_program(build, "tests/support/driver/kavri_driver")
    signal_server = args.signal_server or find_program(build, "tests/support/signal_server/kavri_signal_server")
    pair_bench = args.pair_bench or find_program(build, "tests/support/driver/kavri_pair_bench")
    tcp_bench = find_program(build, "transport/src/tcp/kavri_transport_tcp_bench", "transport/kavri_transport_tcp_bench")
    quic_bench = find_program(build, "platform/quic/kavri_quic_bench")

    size = int(args.size_gib * GIB)
    gib = size / GIB
    # Absolute: inputs are linked into folders below it by their path.
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="kavri-bench-"))
    os.makedirs(work, exist_ok=True)
    if not args.keep and not args.work:
        # Removed however the run ends, a failed transfer included: it holds GiBs of inputs.
        atexit.register(shutil.rmtree, work, ignore_errors=True)
    inputs = os.path.join(work, "in")
    outputs = os.path.join(work, "out")
    os.makedirs(inputs, exist_ok=True)
    os.makedirs(outputs, exist_ok=True)
    files = {}
    for kind in args.files.split(","):
        if kind == "random":
            files[kind] = os.path.join(inputs, "random.bin")
            make_random(files[kind], size)
        elif kind == "corpus":
            files[kind] = os.path.join(inputs, "corpus.log")
            make_corpus(files[kind], size)

    results = {"size_bytes": size, "runs": args.runs, "load_before": load_average(), "limits": {}, "rows": []}
    limits = results["limits"]
    log("load average", results["load_before"])

    # ---- limits of this machine
    if "iperf3" in only:
        limits["iperf3"] = statistics.median(iperf3_limit() for _ in range(args.runs))
        log(f"iperf3 TCP loopback: {limits['iperf3'] / 1e6:.0f} MB/s")
    if "dd" in only:
        limits["dd_cache"] = statistics.median(dd_limit(outputs, size, False) for _ in range(args.runs))
        limits["dd_fsync"] = statistics.median(dd_limit(outputs, size, True) for _ in range(args.runs))
        try:
            limits["dd_direct"] = statistics.median(dd_limit(outputs, size, True, direct=True) for _ in range(args.runs))
        except subprocess.CalledProcessError:
            log("dd with oflag=direct refused by the destination's file system: row left out")
        direct = f", {limits['dd_direct'] / 1e6:.0f} MB/s direct" if "dd_direct" in limits else ""
        log(f"dd into the destination: {limits['dd_cache'] / 1e6:.0f} MB/s page cache, "
            f"{limits['dd_fsync'] / 1e6:.0f} MB/s with fsync{direct}")

    # ---- the layers alone
    layers = []
    if "layers" in only:
        if tcp_bench:
            for lanes in (1, 4):
                runs = [tcp_lanes_layer(tcp_bench, size, lanes, work) for _ in range(args.runs)]
                layers.append({"tool": f"TLS lane layer, {lanes} lane(s) (one process)",
                               "mbps": median_of(runs, "mbps"), "send_cpu_per_gib": median_of(runs, "send_cpu_per_gib"),
                               "send_rss_mib": median_of(runs, "send_rss_mib"), "both": True})
                log(f"TLS lane layer {lanes} lane(s): {layers[-1]['mbps']:.0f} MB/s")
        if quic_bench:
            for cc, label in ((None, "QUIC layer, 1 stream (two processes)"),
                              ("bbr", "QUIC layer, Skyvel lane's settings (BBR, packets ≤ 1,452 bytes), 1 stream")):
                runs = [quic_layer(quic_bench, size, work, cc) for _ in range(args.runs)]
                layers.append({"tool": label, "mbps": median_of(runs, "mbps"),
                               "send_cpu_per_gib": median_of(runs, "send_cpu_per_gib"),
                               "recv_cpu_per_gib": median_of(runs, "recv_cpu_per_gib"),
                               "send_rss_mib": median_of(runs, "send_rss_mib")})
                log(f"{label}: {layers[-1]['mbps']:.0f} MB/s")
        if have("gtlsserver") and have("gtlsclient"):
            ng = Ngtcp2Examples(work, size)
            runs = []
            for _ in range(args.runs):
                wall, c, sv = ng.run()
                runs.append({"mbps": size / wall / 1e6, "send_cpu_per_gib": sv["cpu"] / gib,
                             "recv_cpu_per_gib": c["cpu"] / gib, "send_rss_mib": sv["rss_kib"] / 1024,
                             "recv_rss_mib": c["rss_kib"] / 1024})
            layers.append({"tool": "ngtcp2 0.12 examples (gtlsserver → gtlsclient)",
                           **{k: median_of(runs, k) for k in runs[0]}})
            log(f"ngtcp2 examples: {layers[-1]['mbps']:.0f} MB/s")
    results["layers"] = layers
    pipeline_bench = find_program(build, "agent/src/send/kavri_agent_chunk_pipeline_bench")
    if "pipeline" in only and pipeline_bench and "corpus" in files:
        results["pipeline"] = chunk_pipeline(pipeline_bench, files, work)
        log("chunk pipeline:", results["pipeline"])

    # ---- whole transfers
    tools = [t for t in ("scp", "rsync") if t in only]
    kavri = None
    if driver and signal_server:
        kavri = Kavri(driver, signal_server, work)
        tools += [t for t in ("kavri-https", "kavri-quic", "kavri-quic-ice") if t in only]
    elif any(t.startswith("kavri") for t in only):
        log("kavri_driver / kavri_signal_server not found: Kavri rows left out")
    if pair_bench and "kavri-pair" in only:
        tools.append("kavri-pair")
    sshd = Sshd(work) if any(t in ("scp", "rsync") for t in tools) else None

    def measure(kind, src, tool, dest_dir, where):
        runs = []
        for n in range(args.runs):
            if tool in ("scp", "rsync"):
                wall, a, b, dest = run_ssh_tool(tool, sshd, src, dest_dir, work)
            elif tool == "kavri-pair":
                wall, a, b, dest = run_pair(pair_bench, src, dest_dir, work)
            else:
                wall, a, b, dest = kavri.run(tool.split("-", 1)[1], src, dest_dir, args.perf, n + 1)
            if n == 0 and not same_file(src, dest):
                raise RuntimeError(f"{tool}: {dest} differs from {src}")
            os.remove(dest)
            runs.append({"wall": wall, "mbps": size / wall / 1e6,
                         "send_cpu_per_gib": a["cpu"] / gib, "recv_cpu_per_gib": b["cpu"] / gib,
                         "send_rss_mib": a["rss_kib"] / 1024, "recv_rss_mib": b["rss_kib"] / 1024})
            log(f"{kind} {tool} {where} run {n + 1}: {runs[-1]['mbps']:.0f} MB/s")
        row = {"file": kind, "tool": tool, "dest": where}
        for key in runs[0]:
            row[key] = median_of(runs, key)
        results["rows"].append(row)

    for kind, src in files.items():
        for tool in tools:
            measure(kind, src, tool, outputs, "disk")
    if "tmpfs" in only and "random" in files:
        mem = Tmpfs(work, size)
        try:
            if "dd" in only:
                limits["dd_tmpfs"] = statistics.median(dd_limit(mem.path, size, False) for _ in range(args.runs))
            for tool in tools:
                if tool.startswith("kavri"):
                    measure("random", files["random"], tool, mem.path, "tmpfs")
        finally:
            mem.close()
    results["load_after"] = load_average()

    print_table(results, size, args.runs)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    if kavri:
        kavri.close()


PERF_CALL_GRAPH = None


def print_table(results, size, runs):
    limits = results["limits"]
    iperf = limits.get("iperf3")
    cache = limits.get("dd_cache")

    def share(mbps, limit):
        return f"{mbps * 1e6 / limit:.2f}×" if limit else "-"

    print(f"\nLoopback, {size / GIB:g} GiB per file, median of {runs}; load average {results['load_before']} before, "
          f"{results['load_after']} after\n")
    print("Limits of this machine:\n")
    print("| limit | MB/s |")
    print("|---|---:|")
    names = {"iperf3": "iperf3 TCP, one stream", "dd_cache": "dd into the destination folder, page cache",
             "dd_fsync": "dd into the destination folder, with fsync",
             "dd_direct": "dd into the destination folder, direct (past the page cache) with fsync",
             "dd_tmpfs": "dd into tmpfs"}
    for k, label in names.items():
        if k in limits:
            print(f"| {label} | {limits[k] / 1e6:.0f} |")
    if results.get("layers"):
        print("\nThe layers alone (no files):\n")
        print("| layer | MB/s | × iperf3 | CPU s/GiB send | CPU s/GiB recv | peak MiB send | peak MiB recv |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for r in results["layers"]:
            if r.get("both"):
                cpu = f"{r['send_cpu_per_gib']:.2f} (both) | -"
            else:
                cpu = f"{r['send_cpu_per_gib']:.2f} | {r['recv_cpu_per_gib']:.2f}"
            peak_send = f"{r['send_rss_mib']:.0f}" if "send_rss_mib" in r else "-"
            peak_recv = f"{r['recv_rss_mib']:.0f}" if "recv_rss_mib" in r else "-"
            if r.get("both") or "recv_rss_mib" not in r:
                peak_send += " (largest process)" if "send_rss_mib" in r else ""
            print(f"| {r['tool']} | {r['mbps']:.0f} | {share(r['mbps'], iperf)} | {cpu} | {peak_send} | {peak_recv} |")
    p = results.get("pipeline")
    if p:
        print("\nThe sender's chunk pipeline alone (read, BLAKE3, zstd -1; corpus file, 4 MiB chunks):\n")
        print("| | 1 thread MB/s | every core MB/s |")
        print("|---|---:|---:|")
        many = [k for k in p if k.startswith("pipeline_threads_") and k != "pipeline_threads_1"]
        print(f"| kavri chunk pipeline | {p.get('pipeline_threads_1', 0):.0f} | "
              f"{p[many[0]] if many else 0:.0f} |")
        print(f"| zstd -b1 -B4MiB | {p.get('zstd_T1', 0):.0f} | {p.get('zstd_T0', 0):.0f} |")
        if p.get("zstd_T1"):
            print(f"| share | {p.get('pipeline_threads_1', 0) / p['zstd_T1']:.2f}× | "
                  f"{(p[many[0]] / p['zstd_T0']) if many and p.get('zstd_T0') else 0:.2f}× |")
    print("\nWhole transfers:\n")
    print("| file | tool | destination | MB/s | × dd page cache | × iperf3 | CPU s/GiB send | CPU s/GiB recv "
          "| peak MiB send | peak MiB recv |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in results["rows"]:
        ref = limits.get("dd_tmpfs") if r["dest"] == "tmpfs" else cache
        if r["tool"] == "kavri-pair":  # one process: its figures cover both sides
            print(f"| {r['file']} | kavri data path (one process) | {r['dest']} | {r['mbps']:.0f} | {share(r['mbps'], ref)} | "
                  f"{share(r['mbps'], iperf)} | {r['send_cpu_per_gib']:.2f} (both) | - | {r['send_rss_mib']:.0f} (both) | - |")
            continue
        print(f"| {r['file']} | {r['tool']} | {r['dest']} | {r['mbps']:.0f} | {share(r['mbps'], ref)} | "
              f"{share(r['mbps'], iperf)} | {r['send_cpu_per_gib']:.2f} | {r['recv_cpu_per_gib']:.2f} | "
              f"{r['send_rss_mib']:.0f} | {r['recv_rss_mib']:.0f} |")


if __name__ == "__main__":
    main()
