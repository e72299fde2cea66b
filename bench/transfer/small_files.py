#!/usr/bin/env python3
"""Many small files on loopback, side by side.

Makes a tree of N small files (4096 of 1 KiB by default, spread over 16 folders) and moves
it with
  - tar piped into ssh (tar cf - | ssh tar xf -) and rsync -a -e ssh, against an OpenSSH
    server started here on a loopback port (see bench.py),
  - Kavri's data path alone (kavri_pair_bench: send and receive sessions over one loopback
    QUIC connection in one process, every file hashed, journalled, verified and renamed
    into place as in a real transfer), when --pair-bench is given,
  - two whole Kavri engines (kavri_driver) through the signalling test server over QUIC, in
    a network namespace of their own (see bench.py; needs root), when --driver and
    --signal-server are given; the time is the receiver's whole run, signalling and
    connection set-up included.
Prints, per tool, the median wall time of the runs, files per second and milliseconds per
file. For the pair bench the time is its own "sent" figure: the transfer, without the hashing
of the offer that comes before it (reported apart as "hashed").

Needs: openssh-server, openssh-client, rsync, tar, time (Debian packages).

  bench/transfer/small_files.py [--files 4096] [--size 1024] [--runs 3] [--work DIR]
                                [--pair-bench build/tests/support/driver/kavri_pair_bench]
                                [--driver build/tests/support/driver/kavri_driver
                                 --signal-server build/tests/support/signal_server/kavri_signal_server]
                                [--only tar-ssh,rsync,kavri-pair,kavri-quic]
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
from bench import Kavri, Sshd, log  # noqa: E402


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


def run_tar_ssh(sshd, src, dest):
    fresh(dest)
    sshd.start(os.path.join(sshd.dir, "tar.server.time"))
    try:
        parent, name = os.path.split(src)
        start = time.monotonic()
        tar = subprocess.Popen(["tar", "cf", "-", "-C", parent, name], stdout=subprocess.PIPE)
        ssh = subprocess.run(["ssh"] + sshd.ssh_options() + ["-p", str(sshd.port), "127.0.0.1",
                                                            f"tar xf - -C {dest}"], stdin=tar.stdout)
        tar.stdout.close()
        rc = tar.wait()
        wall = time.monotonic() - start
        if rc != 0 or ssh.returncode != 0:
            raise RuntimeError("tar | ssh failed")
    finally:
        sshd.stop()
    return wall, os.path.join(dest, name)


def run_rsync(sshd, src, dest):
    fresh(dest)
    sshd.start(os.path.join(sshd.dir, "rsync.server.time"))
    try:
        start = time.monotonic()
        r = subprocess.run(["rsync", "-a", "--whole-file", "-e", sshd.ssh_command(), src, f"127.0.0.1:{dest}/"])
        wall = time.monotonic() - start
        if r.returncode != 0:
            raise RuntimeError("rsync failed")
    finally:
        sshd.stop()
    return wall, os.path.join(dest, os.path.basename(src))


def run_pair(pair_bench, src, dest):
    fresh(dest)
    out = subprocess.run([pair_bench, "--dest", dest, src], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("kavri_pair_bench failed: " + out.stderr[-2000:])
    sent = [l for l in out.stdout.splitlines() if l.startswith("sent ")]
    hashed = [l for l in out.stdout.splitlines() if l.startswith("hashed ")]
    log("  hashed in", hashed[0].split()[1] if hashed else "?", "s")
    return float(sent[0].split()[2]), os.path.join(dest, os.path.basename(src))


def run_engines(kavri, src, dest):
    fresh(dest)
    wall, _, _, _ = kavri.run("quic", src, dest)
    return wall, os.path.join(dest, os.path.basename(src))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=4096)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work")
    ap.add_argument("--pair-bench")
    ap.add_argument("--driver")
    ap.add_argument("--signal-server")
    ap.add_argument("--only", default="tar-ssh,rsync,kavri-pair,kavri-quic")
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
    if "tar-ssh" in only or "rsync" in only:
        sshd = Sshd(work)
    if "tar-ssh" in only:
        tools.append(("tar | ssh", lambda d: run_tar_ssh(sshd, src, d)))
    if "rsync" in only:
        tools.append(("rsync -e ssh", lambda d: run_rsync(sshd, src, d)))
    if "kavri-pair" in only and args.pair_bench:
        tools.append(("kavri pair", lambda d: run_pair(args.pair_bench, src, d)))
    kavri = None
    if "kavri-quic" in only and args.driver and args.signal_server:
        kavri = Kavri(os.path.abspath(args.driver), os.path.abspath(args.signal_server), work)
        tools.append(("kavri quic", lambda d: run_engines(kavri, src, d)))

    try:
        for name, run in tools:
            walls = []
            for i in range(args.runs):
                wall, got = run(os.path.join(work, "out"))
                n = count_files(got)
                if n != args.files:
                    raise RuntimeError(f"{name}: {n} of {args.files} files arrived")
                log(f"  {name} run {i + 1}: {wall:.2f} s")
                walls.append(wall)
            med = statistics.median(walls)
            print(f"{name:14s} {med:8.2f} s  {args.files / med:8.0f} files/s  {1000 * med / args.files:7.2f} ms/file")
    finally:
        if kavri:
            kavri.close()


if __name__ == "__main__":
    main()
