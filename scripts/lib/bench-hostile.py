#!/usr/bin/env python3
"""Hostile loads on one running quorvel-server, for scripts/bench-server --hostile.

  bench-hostile.py slow PORT MODE LABEL [CONNECTIONS]
      One hostile address (127.0.0.3) holds CONNECTIONS (10,000) connections, each either idle
      (MODE idle) or sending its head one byte at a time (MODE slow-head), and opens a new one
      whenever the server closes one. Meanwhile a normal client on another address (127.0.0.2)
      sends 100 requests, each on a new connection, and prints how many were answered and the
      p50/p99 of the answered ones.

  bench-hostile.py forms PORT PID ROOT LABEL [CONNECTIONS] [PARTS] [ROUNDS]
      CONNECTIONS (200) clients, spread over four addresses, each send an upload form of PARTS
      (63) unknown text parts of 64 KiB and stall inside its file part; once the server has read
      them all (each staged file is there), the clients close; ROUNDS (4) times. Prints the
      server's resident size before the first round, and for each round its peak resident size,
      its resident size while the forms are held and after they closed.

  bench-hostile.py pins PORT PID LABEL [CLIENTS] [PACKAGES]
      The server runs with --trusted-proxy 127.0.0.1: each client is an X-Forwarded-For address.
      PACKAGES (200) Debian packages with 5 KiB descriptions (a Packages index of about 1 MiB) go
      into linux/debian/12; then CLIENTS (300) IPv4 clients each read its InRelease (one state,
      pinned to all of them); then for each of CLIENTS more, one package is uploaded and a new
      IPv4 client reads InRelease (a state each), and the same for CLIENTS clients of one IPv6
      /64; then the pins lapse (60 s) with no request. Prints the resident size after each step,
      the growth per pin, and what is left after the lapse.
"""
import gzip
import io
import tarfile
import urllib.request
import os
import resource
import selectors
import socket
import sys
import threading
import time

SERVER = "127.0.0.1"


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect_from(source, port, blocking=True):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    if blocking:
        s.connect((SERVER, port))
    else:
        s.setblocking(False)
        s.connect_ex((SERVER, port))
    return s


# --- many slow or idle connections from one address ---------------------------------------------

def hostile(port, mode, connections, stop, opened):
    sel = selectors.DefaultSelector()
    live = {}

    def open_one():
        try:
            s = connect_from("127.0.0.3", port, blocking=False)
        except OSError:
            return False
        live[s] = 0
        sel.register(s, selectors.EVENT_READ)
        opened[0] += 1
        return True

    def drop(s):
        sel.unregister(s)
        live.pop(s, None)
        s.close()

    head = b"GET /packages/filters HTTP/1.1\r\nX-Slow: "
    next_byte = time.monotonic()
    while not stop.is_set():
        while len(live) < connections and open_one():
            pass
        for key, _ in sel.select(timeout=0.05):
            try:
                if not key.fileobj.recv(65536):
                    drop(key.fileobj)
            except OSError:
                drop(key.fileobj)
        if mode == "slow-head" and time.monotonic() >= next_byte:
            next_byte = time.monotonic() + 2.0
            for s in list(live):
                try:
                    s.send(head if live[s] == 0 else b"a")
                    live[s] += 1
                except BlockingIOError:
                    pass
                except OSError:
                    drop(s)
    for s in list(live):
        drop(s)


def normal_client(port, tries, timeout):
    request = (b"GET /packages/filters? HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               b"Connection: close\r\n\r\n" % port)
    answered = []
    for _ in range(tries):
        t = time.perf_counter()
        try:
            s = connect_from("127.0.0.2", port)
            s.settimeout(timeout)
            s.sendall(request)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            s.close()
            if got.startswith(b"HTTP/1.1 200"):
                answered.append(time.perf_counter() - t)
        except OSError:
            pass
    return answered


def slow(port, mode, label, connections=10000):
    raise_file_limit()
    # The hostile address runs in a process of its own, so that the normal client's timing does
    # not wait for the hostile loop's turn.
    ready_r, ready_w = os.pipe()
    stop_r, stop_w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready_r)
        os.close(stop_w)
        stop = threading.Event()
        opened = [0]
        t = threading.Thread(target=hostile, args=(port, mode, connections, stop, opened))
        t.start()
        while opened[0] < connections:
            time.sleep(0.1)
        os.write(ready_w, b"x")
        os.read(stop_r, 1)
        stop.set()
        t.join()
        os._exit(0)
    os.close(ready_w)
    os.close(stop_r)
    os.read(ready_r, 1)
    time.sleep(1.0)  # the server takes in the last of them
    tries = 100
    answered = normal_client(port, tries, timeout=1.0)
    os.write(stop_w, b"x")
    os.waitpid(child, 0)
    answered.sort()
    p = lambda q: answered[min(len(answered) - 1, int(q * len(answered)))] * 1000
    if answered:
        print("%-9s %d %s connections from one address: another address got %d of %d answered, "
              "p50 %.1f ms, p99 %.1f ms" % (label, connections, mode, len(answered), tries,
                                             p(0.5), p(0.99)))
    else:
        print("%-9s %d %s connections from one address: another address got 0 of %d answered"
              % (label, connections, mode, tries))


# --- stalled forms full of unknown parts --------------------------------------------------------

def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def forms(port, pid, root, label, connections=200, parts=63, rounds=4):
    raise_file_limit()
    boundary = b"----benchboundary7MA4YWxkTrZu0gW"
    body = b""
    for i in range(parts):
        body += (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"note%d\"\r\n\r\n"
                 % i + b"n" * 65536 + b"\r\n")
    body += (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; "
             b"filename=\"k.msi\"\r\n\r\nx")
    head = (b"POST /packages/upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Origin: quorvel://localhost\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
            b"Content-Length: %d\r\n\r\n" % (port, boundary, len(body) + (64 << 20)))
    staging = os.path.join(root, ".staging")
    start = status_kib(pid, "VmRSS")
    print("%-9s resident before the stalled forms: %.0f MiB" % (label, start / 1024))
    for round in range(1, rounds + 1):
        clients = []
        lock = threading.Lock()

        def send(i):
            s = connect_from("127.0.0.%d" % (10 + i % 4), port)
            s.sendall(head + body)
            with lock:
                clients.append(s)

        threads = [threading.Thread(target=send, args=(i,)) for i in range(connections)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        deadline = time.monotonic() + 120
        while len(os.listdir(staging)) < connections and time.monotonic() < deadline:
            time.sleep(0.1)
        staged = len(os.listdir(staging))
        peak = status_kib(pid, "VmHWM")
        held = status_kib(pid, "VmRSS")
        for s in clients:
            s.close()
        deadline = time.monotonic() + 30
        while os.listdir(staging) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(2.5)  # the server's once-a-second tick gives freed memory back
        after = status_kib(pid, "VmRSS")
        print("%-9s round %d: %d stalled forms of %d unknown 64 KiB parts (%d read): peak "
              "resident %.0f MiB, while held %.0f MiB, after they closed %.0f MiB (%+.1f MiB "
              "from the start)" % (label, round, connections, parts, staged, peak / 1024,
                                   held / 1024, after / 1024, (after - start) / 1024))


# --- client pins ----------------------------------------------------------------------------------

def deb_bytes(name, version, description_bytes):
    """A Debian package of the given name and version: a control file with a long description
    and no files."""
    words = ("pins share the states they name " * (description_bytes // 32 + 1))[:description_bytes]
    lines = [words[i:i + 70] for i in range(0, len(words), 70)]
    control = ("Package: %s\nVersion: %s\nArchitecture: amd64\nMaintainer: Bench <b@example.org>\n"
               "Description: a package of the pins benchmark\n" % (name, version) +
               "".join(" %s\n" % l.strip() or " .\n" for l in lines)).encode()

    def targz(members):
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w:gz") as t:
            for path, data in members:
                info = tarfile.TarInfo(path)
                info.size = len(data)
                info.mtime = 0
                t.addfile(info, io.BytesIO(data))
        return out.getvalue()

    def member(name, data):
        head = b"%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name, 0, 0, 0, b"100644", len(data))
        return head + data + (b"\n" if len(data) % 2 else b"")

    return (b"!<arch>\n" + member(b"debian-binary", b"2.0\n") +
            member(b"control.tar.gz", targz([("./control", control)])) +
            member(b"data.tar.gz", targz([])))


def upload(port, name, version, data):
    import hashlib
    filename = "%s_%s_amd64.deb" % (name, version)
    boundary = b"----benchpins7MA4YWxkTrZu0gW"
    parts = [("os", b"linux"), ("distro", b"debian"), ("release", b"12"), ("package", name.encode()),
             ("version", version.encode()), ("filename", filename.encode()),
             ("checksum_filename", (filename + ".checksum").encode())]
    body = b""
    for k, v in parts:
        body += b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" % k.encode() + v + b"\r\n"
    checksum = ("%s  %s\n" % (hashlib.sha256(data).hexdigest(), filename)).encode()
    for k, fn, v in [("file", filename, data), ("checksum_file", filename + ".checksum", checksum)]:
        body += (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                 b"Content-Type: application/octet-stream\r\n\r\n" % (k.encode(), fn.encode()) + v + b"\r\n")
    body += b"--" + boundary + b"--\r\n"
    req = urllib.request.Request("http://127.0.0.1:%d/packages/upload" % port, data=body, method="POST",
                                 headers={"Content-Type": "multipart/form-data; boundary=" + boundary.decode(),
                                          "Origin": "quorvel://localhost"})
    with urllib.request.urlopen(req, timeout=120) as r:
        if r.status != 201:
            sys.exit("upload of %s answered %d" % (filename, r.status))


def in_release(port, client):
    req = urllib.request.Request("http://127.0.0.1:%d/apt/debian/dists/12/InRelease" % port,
                                 headers={"X-Forwarded-For": client})
    with urllib.request.urlopen(req, timeout=120) as r:
        r.read()
        if r.status != 200:
            sys.exit("InRelease answered %d" % r.status)


def pins(port, pid, label, clients=300, packages=200):
    for i in range(packages):
        upload(port, "bench-pkg%03d" % i, "1.0", deb_bytes("bench-pkg%03d" % i, "1.0", 5000))
    in_release(port, "192.0.2.1")
    size = lambda: status_kib(pid, "VmRSS") / 1024

    start = size()
    print("%-9s %d packages, resident %.0f MiB" % (label, packages, start))
    for i in range(clients):
        in_release(port, "10.1.%d.%d" % (i // 250, 1 + i % 250))
    one = size()
    print("%-9s %d IPv4 clients pinned to one state: resident %.0f MiB (%+.2f MiB per pin)"
          % (label, clients, one, (one - start) / clients))
    before = one
    for i in range(clients):
        upload(port, "bench-new%03d" % i, "1.0", deb_bytes("bench-new%03d" % i, "1.0", 100))
        in_release(port, "10.2.%d.%d" % (i // 250, 1 + i % 250))
    each = size()
    print("%-9s %d IPv4 clients pinned to a state each: resident %.0f MiB (%+.2f MiB per pin)"
          % (label, clients, each, (each - before) / clients))
    before = each
    for i in range(clients):
        upload(port, "bench-six%03d" % i, "1.0", deb_bytes("bench-six%03d" % i, "1.0", 100))
        in_release(port, "2001:db8:77:1:%x::1" % (i + 1))
    six = size()
    print("%-9s %d IPv6 clients of one /64, a state each: resident %.0f MiB (%+.2f MiB per "
          "client)" % (label, clients, six, (six - before) / clients))
    time.sleep(65)  # the pins last 60 s; no request meanwhile
    lapsed = size()
    print("%-9s 65 s later, with no request: resident %.0f MiB (%+.0f MiB from %d packages' start)"
          % (label, lapsed, lapsed - start, packages))


if __name__ == "__main__":
    # --help: the opening comment, as every script of scripts/ answers it.
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip("\n"))
        sys.exit(0)
    what = sys.argv[1]
    if what == "slow":
        slow(int(sys.argv[2]), sys.argv[3], sys.argv[4], *map(int, sys.argv[5:]))
    elif what == "pins":
        pins(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], *map(int, sys.argv[5:]))
    elif what == "forms":
        forms(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], *map(int, sys.argv[6:]))
    else:
        sys.exit(__doc__)
