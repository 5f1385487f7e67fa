#!/usr/bin/env python3
"""How `quillmesh serve` stops with slow readers, and its peak memory under seven loads.

Rows:
  - stop with slow readers: a 16 MB job log read 4 KiB every 100 ms and 8 KiB every 5 s, and
    the global event stream read 4 KiB every 100 ms, then SIGTERM; seconds until the port can
    be bound again and until the process has ended. Target: the end within the stop's bound
    (grace 3 s + 2 s).
  - peak resident memory, each load against a fresh server over one workspace whose memory
    listing is ~11.5 MB: 150 serial requests of that one key; 64 concurrent first reads of it;
    300 connections that ask for it and never read; 1,200 distinct files listings of ~136 KB;
    64 connections that each send a body of 8,388,596 bytes but its last byte; 2,000
    connections that each send a request line and 70 KB of header fields without the blank
    line; 32 concurrent first reads of the memory listings (~11.5 MB each) of 32 distinct
    workspaces. Target, one bound for every load: the idle baseline + the answer budget
    (64 MB) + the bytes in flight (32 MB) + the open connections (512) x what each may hold
    (64 KiB) = idle + 128 MB.

Usage: stop_and_memory.py QUILLMESH_BIN [BASELINE_BIN]
"""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BUDGET_MB = 64
IN_FLIGHT_MB = 32
CONNECTIONS = 512
CONNECTION_KB = 64
STOP_BOUND_S = 5.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def can_bind(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        return True
    except OSError:
        return False
    finally:
        s.close()


def env_for(home, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMESH_")}
    env.update(HOME=home, USERPROFILE=home, XDG_CONFIG_HOME=home + "/.config",
               XDG_DATA_HOME=home + "/.local/share", XDG_STATE_HOME=home + "/.local/state",
               XDG_CACHE_HOME=home + "/.cache")
    env.update(extra or {})
    return env


def request(port, target, timeout=60):
    """One GET on a connection of its own: (status, body)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    chunks = []
    while True:
        got = s.recv(1 << 20)
        if not got:
            break
        chunks.append(got)
    s.close()
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, body


def post(port, target, body):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    data = body.encode()
    s.sendall(f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n".encode() + data)
    raw = b""
    while True:
        got = s.recv(65536)
        if not got:
            break
        raw += got
    s.close()
    return raw.partition(b"\r\n\r\n")[2].decode()


class Server:
    def __init__(self, exe, ws, home, extra_env=None):
        self.port = free_port()
        self.proc = subprocess.Popen([exe, "serve", "--no-browser", "--port", str(self.port)],
                                     cwd=ws, env=env_for(home, extra_env),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                if request(self.port, "/api/v1/health", 2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise SystemExit("the server did not answer")

    def kib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class SlowReader(threading.Thread):
    def __init__(self, port, target, piece=4096, pause=0.1):
        super().__init__(daemon=True)
        self.piece, self.pause = piece, pause
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        self.taken = 0
        self.quit = False
        self.start()

    def run(self):
        self.sock.settimeout(0.1)
        while not self.quit:
            try:
                got = self.sock.recv(self.piece)
            except socket.timeout:
                continue
            except OSError:
                break
            if not got:
                break
            self.taken += len(got)
            end = time.monotonic() + self.pause
            while not self.quit and time.monotonic() < end:
                time.sleep(0.05)

    def close(self):
        self.quit = True
        self.join(5)
        self.sock.close()


def stop_row(exe, work, name):
    home, ws = f"{work}/{name}-stop/home", f"{work}/{name}-stop/ws"
    os.makedirs(home)
    os.makedirs(ws)
    noisy = f"{work}/{name}-noisy.sh"
    with open(noisy, "w") as f:
        f.write("#!/bin/sh\nyes 'a line of the log, read slowly' | head -c 16000000\n")
    os.chmod(noisy, 0o755)
    srv = Server(exe, ws, home, {"QUILLMESH_DESKTOP_BIN": noisy})
    job = post(srv.port, "/api/v1/jobs", '{"cmd":"gui"}')
    job_id = job.split('"id":"', 1)[1].split('"', 1)[0]
    for _ in range(600):
        if '"status":"completed"' in request(srv.port, f"/api/v1/jobs/{job_id}")[1].decode():
            break
        time.sleep(0.05)
    readers = [SlowReader(srv.port, f"/api/v1/jobs/{job_id}/events"),
               SlowReader(srv.port, f"/api/v1/jobs/{job_id}/events", 8192, 5.0),
               SlowReader(srv.port, "/api/v1/events")]
    while readers[0].taken < 64 * 1024:
        time.sleep(0.05)
    began = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    port_free = None
    ended = None
    while time.monotonic() - began < 120:
        if port_free is None and can_bind(srv.port):
            port_free = time.monotonic() - began
        if srv.proc.poll() is not None:
            ended = time.monotonic() - began
            break
        time.sleep(0.01)
    if port_free is None and ended is not None and can_bind(srv.port):
        port_free = ended
    for r in readers:
        r.close()
    if ended is None:
        srv.proc.kill()
        srv.proc.wait()
    return port_free, ended


def make_workspace(ws):
    """A memory listing of ~11.5 MB, 1,200 folders of files listed at ~136 KB each, and 32
    workspaces below it, each with the same notes (linked), so 32 distinct listings."""
    os.makedirs(f"{ws}/knowledge/learnings")
    os.makedirs(f"{ws}/knowledge/processes")
    os.makedirs(f"{ws}/knowledge/todos")
    with open(f"{ws}/AGENTS.md", "w") as f:
        f.write("# Agents\n")
    # The listing gives each note's title whole: long titles make a long listing.
    title = "what was learnt while building the shop and why " * 40
    for i in range(5200):
        kind = ("learnings", "processes", "todos")[i % 3]
        with open(f"{ws}/knowledge/{kind}/note-{i:05d}.md", "w") as f:
            f.write(f"# Note {i}: {title}\n\nA short note on the release #release #shop.\n")
    # One folder of files, and 1,200 links inside the workspace to it: distinct paths, so
    # distinct keys and answers, with one tree on disk.
    big = f"{ws}/tree/big"
    os.makedirs(big)
    # A listing gives 500 entries at most: long names make it long.
    for i in range(500):
        open(f"{big}/{'a-file-with-a-fairly-long-name-' * 3}{i:05d}.ts", "w").close()
    for i in range(1200):
        os.symlink("big", f"{ws}/tree/l{i:04d}")
    for w in range(32):
        for kind in ("learnings", "processes", "todos"):
            os.makedirs(f"{ws}/w{w:02d}/knowledge/{kind}")
        for i in range(5200):
            kind = ("learnings", "processes", "todos")[i % 3]
            name = f"knowledge/{kind}/note-{i:05d}.md"
            os.link(f"{ws}/{name}", f"{ws}/w{w:02d}/{name}")


def load_serial(port):
    for _ in range(150):
        request(port, "/api/v1/memory")


def load_concurrent(port):
    threads = [threading.Thread(target=request, args=(port, "/api/v1/memory")) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def load_never_read(port, srv):
    socks = []
    for _ in range(300):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /api/v1/memory HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        socks.append(s)
    settle(srv)  # the answers are all under way
    for s in socks:
        s.close()


def settle(srv):
    """Until what the server holds stops growing."""
    last, same = -1, 0
    while same < 10:
        now = srv.kib("VmRSS")
        same = same + 1 if now == last else 0
        last = now
        time.sleep(0.1)


def load_bodies(port, srv):
    """Bodies of 8 MB each but their last byte: each is held, or refused and its connection
    closed; the answers' statuses."""
    length = 8388596
    head = (f"PUT /api/v1/files/content HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            f"application/json\r\nContent-Length: {length}\r\n\r\n").encode()
    body = b"x" * (length - 1)
    socks = []

    def one():
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        socks.append(s)
        try:
            s.sendall(head)
            s.sendall(body)
        except OSError:
            pass

    threads = [threading.Thread(target=one) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    settle(srv)
    refused = 0
    for s in socks:
        s.setblocking(False)
        try:
            refused += b" 503 " in s.recv(4096)
        except OSError:
            pass
        s.close()
    return f"{64 - refused} held, {refused} refused 503"


def load_headers(port, srv):
    """Connections that each send a request line and 70 KB of header fields, never the blank
    line that ends them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    block = (b"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             b"".join(b"X-Field-%d: %s\r\n" % (i, b"a" * 990) for i in range(70)))
    socks = []
    for _ in range(2000):
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(block)
        except OSError:
            pass
        socks.append(s)
    settle(srv)
    for s in socks:
        s.close()


def load_workspaces(port, ws):
    """32 concurrent first reads, each of another workspace's listing; the answers' statuses."""
    statuses = []

    def one(w):
        statuses.append(request(port, f"/api/v1/memory?workspace={ws}/w{w:02d}", 300)[0])

    threads = [threading.Thread(target=one, args=(w,)) for w in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return f"{statuses.count(200)} answered, {statuses.count(503)} refused 503"


def load_distinct(port):
    sizes = []

    def some(start):
        for i in range(start, 1200, 8):
            sizes.append(len(request(port, f"/api/v1/files?path=tree/l{i:04d}")[1]))

    threads = [threading.Thread(target=some, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(sizes) / max(1, len(sizes))


def memory_rows(exe, work, name):
    home, ws = f"{work}/{name}-mem/home", f"{work}/{name}-mem/ws"
    os.makedirs(home)
    make_workspace(ws)
    out = []
    loads = [("150 serial reads of one key", lambda p, s: load_serial(p)),
             ("64 concurrent first reads", lambda p, s: load_concurrent(p)),
             ("300 connections that never read", load_never_read),
             ("1,200 distinct files listings", lambda p, s: load_distinct(p)),
             ("64 bodies of 8 MB cut one byte short", load_bodies),
             ("2,000 header blocks of 70 KB never ended", load_headers),
             ("32 first reads of 32 workspaces", lambda p, s: load_workspaces(p, ws))]
    size = None
    for label, load in loads:
        srv = Server(exe, ws, home)
        idle = srv.kib("VmRSS")
        got = load(srv.port, srv)
        if size is None:
            size = len(request(srv.port, "/api/v1/memory")[1])
        peak = srv.kib("VmHWM")
        srv.stop()
        extra = (f", listings of {got / 1024:.0f} KB" if isinstance(got, float) else
                 f" ({got})" if isinstance(got, str) else "")
        out.append((label + extra, idle, peak))
    return size, out


def main():
    exe = os.path.realpath(sys.argv[1])
    exes = [("quillmesh", exe)]
    if len(sys.argv) > 2:
        exes.append(("baseline", os.path.realpath(sys.argv[2])))
    work = tempfile.mkdtemp()
    try:
        for name, path in exes:
            port_free, ended = stop_row(path, work, name)
            fmt = lambda v: "never" if v is None else f"{v:.2f} s"
            verdict = "met" if ended is not None and ended <= STOP_BOUND_S + 1 else "missed"
            print(f"== {name}: stop with slow readers (16 MB job log at 40 KB/s and at "
                  f"8 KB per 5 s, global events)")
            print(f"port free after {fmt(port_free)}, ended after {fmt(ended)}; "
                  f"target: ended within the bound of {STOP_BOUND_S:.0f} s ({verdict})")
            size, rows = memory_rows(path, work, name)
            connections_mb = CONNECTIONS * CONNECTION_KB / 1024
            print(f"== {name}: peak resident memory, memory listing of {size / 1e6:.1f} MB; "
                  f"bound: idle + budget {BUDGET_MB} MB + in flight {IN_FLIGHT_MB} MB + "
                  f"{CONNECTIONS} connections x {CONNECTION_KB} KB = idle + "
                  f"{BUDGET_MB + IN_FLIGHT_MB + connections_mb:.0f} MB")
            for label, idle, peak in rows:
                limit = idle + (BUDGET_MB + IN_FLIGHT_MB + connections_mb) * 1024
                print(f"{label:<72} peak {peak / 1024:7.1f} MB  (idle {idle / 1024:.1f} MB, "
                      f"bound {limit / 1024:.1f} MB: {'met' if peak <= limit else 'missed'})")
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
