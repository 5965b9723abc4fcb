#!/usr/bin/env python3
"""Records the raw bytes of the HTTP requests that clients send, one file per request.

  capture-proxy.py PORT_FILE OUT_DIR [UPSTREAM_PORT]

Listens on a free port of 127.0.0.1 (written to PORT_FILE once listening). With UPSTREAM_PORT,
each connection is relayed byte for byte to that port of 127.0.0.1 (a real server answers);
without, every request gets 404 with an empty body. The bytes a client sends are split into
requests (the head up to its empty line, then Content-Length bytes or the chunks up to the last
one's trailer) and each is written to OUT_DIR/NNN-METHOD-PATH, exactly as sent. Runs until killed.
"""
import os
import re
import socket
import sys
import threading

# --help: the opening comment, as every script of scripts/ answers it.
if sys.argv[1:2] in (["-h"], ["--help"]):
    print(__doc__.strip("\n"))
    sys.exit(0)
port_file, out_dir = sys.argv[1], sys.argv[2]
upstream = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
os.makedirs(out_dir, exist_ok=True)
lock = threading.Lock()
count = [0]


def request_end(buf):
    """The length of the first whole request in buf, or None while it has not all arrived."""
    m = re.search(rb"\r?\n\r?\n", buf)
    if not m:
        return None
    head_end = m.end()
    head = buf[:head_end].decode("latin-1").lower()
    length = re.search(r"\ncontent-length:[ \t]*(\d+)", head)
    if re.search(r"\ntransfer-encoding:[^\n]*chunked", head):
        pos = head_end
        while True:
            nl = buf.find(b"\n", pos)
            if nl < 0:
                return None
            size = int(buf[pos:nl].split(b";")[0].strip() or b"0", 16)
            pos = nl + 1
            if size == 0:
                break
            pos += size + 2
            if pos > len(buf):
                return None
        while True:  # the trailer section, up to its empty line
            nl = buf.find(b"\n", pos)
            if nl < 0:
                return None
            line, pos = buf[pos:nl], nl + 1
            if line in (b"", b"\r"):
                return pos
    if length:
        end = head_end + int(length.group(1))
        return end if end <= len(buf) else None
    return head_end


def save(request):
    line = request.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
    name = "-".join(line[:2]) if len(line) > 1 else "request"
    name = re.sub(r"[^A-Za-z0-9._-]+", "_", name)[:80]
    with lock:
        count[0] += 1
        path = os.path.join(out_dir, "%03d-%s" % (count[0], name))
    with open(path, "wb") as f:
        f.write(request)


def take_requests(buf):
    """Saves the whole requests at the start of buf; returns the rest and how many were saved."""
    taken = 0
    while True:
        end = request_end(buf)
        if end is None:
            return buf, taken
        save(buf[:end])
        buf, taken = buf[end:], taken + 1


def relay(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client):
    buf = b""
    server = None
    if upstream:
        server = socket.create_connection(("127.0.0.1", upstream))
        threading.Thread(target=relay, args=(server, client), daemon=True).start()
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            buf, taken = take_requests(buf + data)
            if server:
                server.sendall(data)
            else:
                client.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" * taken)
    except OSError:
        pass
    finally:
        if buf:
            save(buf)  # what was left unfinished, as it came
        if server:
            server.shutdown(socket.SHUT_WR)
        else:
            client.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
