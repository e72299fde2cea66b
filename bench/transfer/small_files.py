#!/usr/bin/env python3
"""Many small files on loopback, side by side.

Makes a tree of N small files (4096 of 1 KiB by default, spread over 16 folders) and moves
it with
  - tar piped into ssh (tar cf - | ssh tar xf -), rsync -a -e ssh, and rsync -a --fsync -e ssh
    (every file synced to disk before the next, the durability Kavri gives a saved file),
    against an OpenSSH server started here on a loopback port (see bench.py),
  - Kavri's data path alone (kavri_pair_bench: send and receive sessions over one loopback
    QUIC connection in one process, every file hashed, journalled, verified and renamed
    into place as in a real transfer), when --pair-bench is given,
  - two whole Kavri engines (kavri_driver) through the signalling test server over QUIC, in
    a network namespace of their own (see bench.py; needs root), when --driver and
    --signal-server are given; the time is the receiver's whole run, signalling and
    connection set-up included.
Prints, per tool, the median wall time of the runs, files per second, milliseconds per
file, CPU seconds (user + system, both ends together) and the peak resident memory of the
largest process, each the median of the runs. --pair-bench-before and --driver-before run a
second build's programs as rows of their own in the same run, to compare builds side by side. For the pair bench the time is its own "sent" figure: the transfer, without the hashing
of the offer that comes before it (reported apart as "hashed").

Needs: openssh-server, openssh-client, rsync, tar, time (Debian packages).

  bench/transfer/small_files.py [--files 4096] [--size 1024] [--runs 3] [--work DIR]
                                [--pair-bench build/tests/support/driver/kavri_pair_bench]
                                [--driver build/tests/support/driver/kavri_driver
                                 --signal-server build/tests/support/signal_server/kavri_signal_server]
                                [--pair-bench-before OLD_PAIR_BENCH] [--driver-before OLD_DRIVER]
                                [--only tar-ssh,rsync,rsync-fsync,kavri-pair,kavri-quic]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import TIME, Kavri, Sshd, log, parse_time_v  # noqa: E402


def make_tree(root, files, size):
    os.makedirs(root, exist_ok=True)
    for i in range(files):
        d = os.path.join(root, f"d{i % 16:02d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
            f.write(os.urandom(size))


def count_files(root):
    return sum(len(fs) for _, _, fs in os.walk(root))


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def both(*reports):
    """CPU seconds of every process together, peak memory of the largest (KiB)."""
    return {"cpu": sum(r["cpu"] for r in reports), "rss_kib": max(r["rss_kib"] for r in reports)}


def run_tar_ssh(sshd, src, dest):
    fresh(dest)
    server_time = os.path.join(sshd.dir, "tar.server.time")
    tar_time = os.path.join(sshd.dir, "tar.client.time")
    ssh_time = os.path.join(sshd.dir, "tar.ssh.time")
    sshd.start(server_time)
    try:
        parent, name = os.path.split(src)
        start = time.monotonic()
        tar = subprocess.Popen([TIME, "-v", "-o", tar_time, "tar", "cf", "-", "-C", parent, name],
                               stdout=subprocess.PIPE)
        ssh = subprocess.run([TIME, "-v", "-o", ssh_time, "ssh"] + sshd.ssh_options() +
                             ["-p", str(sshd.port), "127.0.0.1", f"tar xf - -C {dest}"], stdin=tar.stdout)
        tar.stdout.close()
        rc = tar.wait()
        wall = time.monotonic() - start
        if rc != 0 or ssh.returncode != 0:
            raise RuntimeError("tar | ssh failed")
    finally:
        sshd.stop()
    return wall, os.path.join(dest, name), both(parse_time_v(tar_time), parse_time_v(ssh_time),
                                                parse_time_v(server_time))


def run_rsync(sshd, src, dest, extra=()):
    fresh(dest)
    tag = "rsync-fsync" if extra else "rsync"
    server_time = os.path.join(sshd.dir, f"{tag}.server.time")
    client_time = os.path.join(sshd.dir, f"{tag}.client.time")
    sshd.start(server_time)
    try:
        start = time.monotonic()
        r = subprocess.run([TIME, "-v", "-o", client_time, "rsync", "-a", "--whole-file"] + list(extra) +
                           ["-e", sshd.ssh_command(), src, f"127.0.0.1:{dest}/"])
        wall = time.monotonic() - start
        if r.returncode != 0:
            raise RuntimeError("rsync failed")
    finally:
        sshd.stop()
    return wall, os.path.join(dest, os.path.basename(src)), both(parse_time_v(client_time), parse_time_v(server_time))


def run_pair(pair_bench, src, dest, work):
    fresh(dest)
    time_file = os.path.join(work, "pair.time")
    out = subprocess.run([TIME, "-v", "-o", time_file, pair_bench, "--dest", dest, src], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("kavri_pair_bench failed: " + out.stderr[-2000:])
    sent = [l for l in out.stdout.splitlines() if l.startswith("sent ")]
    hashed = [l for l in out.stdout.splitlines() if l.startswith("hashed ")]
    log("  hashed in", hashed[0].split()[1] if hashed else "?", "s")
    return float(sent[0].split()[2]), os.path.join(dest, os.path.basename(src)), parse_time_v(time_file)


def run_engines(kavri, src, dest):
    fresh(dest)
    wall, send, recv, _ = kavri.run("quic", src, dest)
    return wall, os.path.join(dest, os.path.basename(src)), both(send, recv)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=4096)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work")
    ap.add_argument("--pair-bench")
    ap.add_argument("--driver")
    ap.add_argument("--signal-server")
    ap.add_argument("--pair-bench-before", help="another build's kavri_pair_bench, run as a row of its own")
    ap.add_argument("--driver-before", help="another build's kavri_driver, run as a row of its own")
    ap.add_argument("--only", default="tar-ssh,rsync,rsync-fsync,kavri-pair,kavri-quic")
    args = ap.parse_args()
    only = args.only.split(",")
    work = args.work or tempfile.mkdtemp(prefix="kavri-small-")
    src = os.path.join(work, "tree")
    if not os.path.isdir(src) or count_files(src) != args.files:
        shutil.rmtree(src, ignore_errors=True)
        make_tree(src, args.files, args.size)
    log(f"{args.files} files of {args.size} bytes in {src}")

    tools = []
    sshd = None
    if "tar-ssh" in only or "rsync" in only or "rsync-fsync" in only:
        sshd = Sshd(work)
    if "tar-ssh" in only:
        tools.append(("tar | ssh", lambda d: run_tar_ssh(sshd, src, d)))
    if "rsync" in only:
        tools.append(("rsync -e ssh", lambda d: run_rsync(sshd, src, d)))
    if "rsync-fsync" in only:
        tools.append(("rsync --fsync", lambda d: run_rsync(sshd, src, d, ["--fsync"])))
    if "kavri-pair" in only:
        if args.pair_bench_before:
            tools.append(("pair (before)", lambda d: run_pair(args.pair_bench_before, src, d, work)))
        if args.pair_bench:
            tools.append(("kavri pair", lambda d: run_pair(args.pair_bench, src, d, work)))
    kavri = None
    if "kavri-quic" in only and args.signal_server and (args.driver or args.driver_before):
        # One network namespace for both builds' rows: the row sets the driver it runs.
        kavri = Kavri(None, os.path.abspath(args.signal_server), work)

        def engines(driver):
            def run(d):
                kavri.driver = os.path.abspath(driver)
                return run_engines(kavri, src, d)
            return run
        if args.driver_before:
            tools.append(("quic (before)", engines(args.driver_before)))
        if args.driver:
            tools.append(("kavri quic", engines(args.driver)))

    try:
        # The rows take turns run by run, so a change in the machine's load falls on all of them.
        results = {name: [] for name, _ in tools}
        for i in range(args.runs):
            for name, run in tools:
                wall, got, usage = run(os.path.join(work, "out"))
                n = count_files(got)
                if n != args.files:
                    raise RuntimeError(f"{name}: {n} of {args.files} files arrived")
                log(f"  {name} run {i + 1}: {wall:.2f} s, {usage['cpu']:.2f} CPU s, "
                    f"peak {usage['rss_kib'] / 1024:.0f} MiB")
                results[name].append((wall, usage))
        print(f"{'row':14s} {'wall':>8s}    {'files/s':>8s}  {'ms/file':>7s}  {'CPU s':>7s}  {'peak MiB':>8s}")
        for name, _ in tools:
            runs = results[name]
            med = statistics.median(w for w, _ in runs)
            cpu = statistics.median(u["cpu"] for _, u in runs)
            rss = statistics.median(u["rss_kib"] for _, u in runs) / 1024
            print(f"{name:14s} {med:8.2f} s  {args.files / med:8.0f}  {1000 * med / args.files:7.2f}  "
                  f"{cpu:7.2f}  {rss:8.0f}")
    finally:
        if kavri:
            kavri.close()


if __name__ == "__main__":
    main()
