#!/usr/bin/env python3
"""Instructions per request of each desktop route, counted by callgrind: the server runs under
valgrind in a desktop workspace; for each route the counters are zeroed, N requests go over one
kept-alive connection, and the counters are dumped. Counts of instructions do not move with the
load of a shared machine, as requests per second do; the system calls a request makes are not
in them.

Usage: route_instructions.py WORKSPACE_SCRIPT QUILLMESH_BIN [BASELINE_BIN]
Prints one line per route: the instructions per request, and with a baseline, the ratio
against it (target: at most 1.05x).
"""
import glob
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from stop_and_memory import env_for, free_port

ROUTES = ["swarms", "people", "memory", "files", "loops", "jobs", "health"]
REQUESTS = 500


def per_request(exe, workspace_script, work):
    """{route: instructions per request} of one executable."""
    home, ws = f"{work}/home", f"{work}/ws"
    os.makedirs(home)
    os.makedirs(ws)
    subprocess.run(["bash", "-c", 'source "$0" && make_desktop_workspace "$1"', workspace_script,
                    ws], check=True)
    env = env_for(home)
    port = free_port()
    out = f"{work}/callgrind.out"
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", exe,
                             "serve", "--no-browser", "--port", str(port)], cwd=ws, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn = None
        for _ in range(600):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                conn.request("GET", "/api/v1/health")
                conn.getresponse().read()
                break
            except OSError:
                conn = None
                time.sleep(0.1)
        if conn is None:
            raise SystemExit(f"{exe} did not answer under valgrind")

        def get(route):
            conn.request("GET", f"/api/v1/{route}")
            reply = conn.getresponse()
            reply.read()
            if reply.status != 200:
                raise SystemExit(f"GET /api/v1/{route} answered {reply.status}")

        counts = {}
        for route in ROUTES:
            for _ in range(20):  # kept answers and the connection's buffers settle
                get(route)
            subprocess.run(["callgrind_control", "-z", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(REQUESTS):
                get(route)
            before = set(glob.glob(out + ".*"))
            subprocess.run(["callgrind_control", f"--dump={route}", str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            dumped = sorted(set(glob.glob(out + ".*")) - before)
            with open(dumped[-1]) as f:
                total = int(re.search(r"^(?:totals|summary): (\d+)", f.read(), re.M).group(1))
            counts[route] = total / REQUESTS
        conn.close()
        return counts
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    script, exe = sys.argv[1], sys.argv[2]
    baseline = sys.argv[3] if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp()
    try:
        ours = per_request(exe, script, f"{work}/ours")
        theirs = per_request(baseline, script, f"{work}/baseline") if baseline else None
        for route in ROUTES:
            line = f"GET /api/v1/{route:<16} {ours[route] / 1000:8.1f} k instructions"
            if theirs:
                ratio = ours[route] / theirs[route]
                line += (f"   baseline {theirs[route] / 1000:8.1f} k: {ratio:.2f}x baseline | "
                         f"<= 1.05x | {'met' if ratio <= 1.05 else 'missed'}")
            print(line)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
