#!/usr/bin/env python3
"""Hostile loads on one running quorvel-server, for scripts/bench-server --hostile.

  bench-hostile.py slow PORT MODE LABEL [CONNECTIONS]
      One hostile address (127.0.0.3) holds CONNECTIONS (10,000) connections, each either idle
      (MODE idle) or sending its head one byte at a time (MODE slow-head), and opens a new one
      whenever the server closes one. Meanwhile a normal client on another address (127.0.0.2)
      sends 100 requests, each on a new connection, and prints how many were answered and the
      p50/p99 of the answered ones.

  bench-hostile.py forms PORT PID ROOT LABEL [CONNECTIONS] [PARTS]
      CONNECTIONS (511) clients, spread over four addresses, each send an upload form of PARTS
      (63) unknown text parts of 64 KiB and stall inside its file part; once the server has read
      them all (each staged file is there), the clients close. Prints the server's peak resident
      size and its resident size after the close.
"""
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


def forms(port, pid, root, label, connections=511, parts=63):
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
    print("%-9s %d stalled forms of %d unknown 64 KiB parts (%d read): peak resident %.0f MiB, "
          "while held %.0f MiB, after they closed %.0f MiB"
          % (label, connections, parts, staged, peak / 1024, held / 1024, after / 1024))


if __name__ == "__main__":
    # --help: the opening comment, as every script of scripts/ answers it.
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__.strip("\n"))
        sys.exit(0)
    what = sys.argv[1]
    if what == "slow":
        slow(int(sys.argv[2]), sys.argv[3], sys.argv[4], *map(int, sys.argv[5:]))
    elif what == "forms":
        forms(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], *map(int, sys.argv[6:]))
    else:
        sys.exit(__doc__)
