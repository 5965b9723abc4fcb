#!/usr/bin/env python3
"""Control-member bombs against quorvel-server, for scripts/bench-bomb.

  bench-bomb.py WORK GIB LABEL=SERVER [LABEL=SERVER...]

Makes (once, in WORK) .deb files whose control member expands to GIB GiB of zeros before its
./control, compressed with gzip, xz and zstd, and one of gzip without ./control. For each server
(on a root of its own, 127.0.0.1, a free port): uploads each bomb and prints the server's
CPU-seconds (user + system, from /proc) and the wall time until the answer, with its status, and
the same for the first InRelease after the uploads (a server may read a stored package only when
its index is next made); then puts the bomb without ./control into the tree, syncs, starts the server again on that root and
prints the time and CPU-seconds until its first InRelease is answered.
"""
import io
import os
import re
import select
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request
import hashlib

TICKS = os.sysconf("SC_CLK_TCK")
CHUNK = 1 << 20


def tar_header(name, size):
    info = tarfile.TarInfo(name)
    info.size = size
    info.mode = 0o644
    return info.tobuf(format=tarfile.GNU_FORMAT)


def write_bomb_tar(out, zeros, control):
    out.write(tar_header("./md5sums", zeros))
    block = bytes(CHUNK)
    left = zeros
    while left > 0:
        n = min(left, CHUNK)
        out.write(block[:n])
        left -= n
    out.write(bytes(-zeros % 512))
    if control is not None:
        data = control.encode()
        out.write(tar_header("./control", len(data)))
        out.write(data + bytes(-len(data) % 512))
    out.write(bytes(1024))


def ar_archive(members):
    out = b"!<arch>\n"
    for name, data in members:
        out += ("%-16s%-12s%-6s%-6s%-8s%-10d`\n" % (name, "0", "0", "0", "100644", len(data))).encode()
        out += data + (b"\n" if len(data) % 2 else b"")
    return out


def small_tar_gz(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def deb(member_name, member):
    return ar_archive([("debian-binary", b"2.0\n"), (member_name, member),
                       ("data.tar.gz", small_tar_gz([]))])


def make_bombs(work, gib):
    zeros = gib << 30
    bombs = []
    for label, name, command, with_control in [
            ("gzip", "control.tar.gz", ["gzip", "-1", "-n"], True),
            ("xz", "control.tar.xz", ["xz", "-0", "-T4"], True),
            ("zstd", "control.tar.zst", ["zstd", "-1", "-T4", "-q"], True),
            ("gzip, no ./control", "control.tar.gz", ["gzip", "-1", "-n"], False)]:
        package = "bomb-" + re.sub(r"[^a-z0-9]+", "-", label).strip("-")
        path = os.path.join(work, "%s-%dg.deb" % (package, gib))
        if not os.path.exists(path):
            control = ("Package: %s\nVersion: 1.0\nArchitecture: all\n" % package
                       if with_control else None)
            with open(path + ".member", "wb") as member:
                p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=member)
                write_bomb_tar(p.stdin, zeros, control)
                p.stdin.close()
                if p.wait() != 0:
                    sys.exit("bench-bomb: %s failed" % command[0])
            with open(path + ".member", "rb") as member:
                data = deb(name, member.read())
            os.remove(path + ".member")
            with open(path, "wb") as f:
                f.write(data)
        with open(path, "rb") as f:
            bombs.append((label, package, f.read()))
    good = deb("control.tar.gz", small_tar_gz(
        [("./control", b"Package: good\nVersion: 1.0\nArchitecture: all\n")]))
    return bombs, good


class Server:
    def __init__(self, binary, root):
        self.log = open(os.path.join(os.path.dirname(root), "server-%d.log" % time.monotonic_ns()), "w+")
        self.proc = subprocess.Popen([binary, "--root", root, "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 60
        self.port = None
        while self.port is None and time.monotonic() < deadline:
            self.log.seek(0)
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.log.read())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.port is None:
            self.log.seek(0)
            sys.exit("bench-bomb: the server did not start:\n" + self.log.read())

    def cpu(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def request(url, data=None, content_type=None):
    req = urllib.request.Request(url, data=data, method="POST" if data is not None else "GET")
    if content_type:
        req.add_header("Content-Type", content_type)
    try:
        with urllib.request.urlopen(req, timeout=3600) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def upload(server, package, filename, data):
    digest = hashlib.sha256(data).hexdigest()
    boundary = "quorvelbenchbomb"
    parts = []

    def text(name, value):
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                      % (boundary, name, value)).encode())

    def file(name, fname, content):
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name, fname)).encode()
                     + content + b"\r\n")

    text("os", "linux")
    text("package", package)
    text("version", "1.0")
    file("file", filename, data)
    file("checksum_file", filename + ".checksum", ("%s  %s\n" % (digest, filename)).encode())
    text("filename", filename)
    text("checksum_filename", filename + ".checksum")
    text("distro", "debian")
    text("release", "12")
    body = b"".join(parts) + ("--%s--\r\n" % boundary).encode()
    return request(server.url("/packages/upload"), body,
                   "multipart/form-data; boundary=" + boundary)


def measure(label, binary, bombs, good, base):
    root = os.path.join(base, label, "root")
    os.makedirs(root)
    server = Server(binary, root)
    status, _ = upload(server, "good", "good_1.0_all.deb", good)
    if status != 201:
        sys.exit("bench-bomb: %s did not take the good package (%d)" % (label, status))
    rows = []
    for what, package, data in bombs:
        before = server.cpu()
        start = time.monotonic()
        status, body = upload(server, package, package + "_1.0_all.deb", data)
        wall = time.monotonic() - start
        rows.append((what, len(data), status, server.cpu() - before, wall,
                     body.decode(errors="replace").strip()[:70]))
    # What the uploads left for the next index: its first InRelease after them.
    before = server.cpu()
    start = time.monotonic()
    after_status, _ = request(server.url("/apt/debian/dists/12/InRelease"))
    after_uploads = (after_status, server.cpu() - before, time.monotonic() - start)
    # The bomb without ./control, put in the tree by hand and found by a sync.
    what, package, data = bombs[-1]
    folder = os.path.join(root, "linux", "debian", "12", package + "-tree", "1.0")
    os.makedirs(folder)
    with open(os.path.join(folder, package + "-tree_1.0_all.deb"), "wb") as f:
        f.write(data)
    before = server.cpu()
    start = time.monotonic()
    sync_status, _ = request(server.url("/packages/sync"), b"", "text/plain")
    sync = (sync_status, server.cpu() - before, time.monotonic() - start)
    server.stop()
    server = Server(binary, root)
    before = server.cpu()
    start = time.monotonic()
    release_status, _ = request(server.url("/apt/debian/dists/12/InRelease"))
    first = (release_status, server.cpu() - before, time.monotonic() - start)
    server.stop()
    return rows, after_uploads, sync, first


def main():
    work, gib = sys.argv[1], int(sys.argv[2])
    sides = [arg.split("=", 1) for arg in sys.argv[3:]]
    os.makedirs(work, exist_ok=True)
    bombs, good = make_bombs(work, gib)
    base = tempfile.mkdtemp(prefix="quorvel-bench-bomb-")
    try:
        print("control members expanding to %d GiB of zeros; server CPU-seconds (user+system) "
              "and wall time" % gib)
        print("%-16s %-20s %10s %6s %9s %9s  %s" % ("server", "bomb", "upload", "status",
                                                     "CPU s", "wall s", "answer"))
        results = {}
        for label, binary in sides:
            rows, after_uploads, sync, first = measure(label, binary, bombs, good, base)
            results[label] = (rows, after_uploads, sync, first)
            for what, size, status, cpu, wall, answer in rows:
                print("%-16s %-20s %9.2fM %6d %9.2f %9.2f  %s" % (label, what, size / 2**20, status,
                                                                  cpu, wall, answer))
        print()
        print("the first InRelease after the uploads; the bomb without ./control put in the tree, "
              "the sync that finds it, and the first InRelease after a start")
        print("%-16s %22s %16s %16s %22s %12s" % ("server", "InRelease CPU s / wall s",
                                                  "sync CPU s", "sync wall s",
                                                  "after start CPU s", "wall s"))
        for label, (rows, after, sync, first) in results.items():
            print("%-16s %11.2f / %8.2f %16.2f %16.2f %22.2f %12.2f   (statuses %d, %d, %d)"
                  % (label, after[1], after[2], sync[1], sync[2], first[1], first[2], after[0],
                     sync[0], first[0]))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    # --help: the opening comment, as every script of scripts/ answers it.
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip("\n"))
        sys.exit(0)
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    main()
