"""Allocations per health request of a server running under the malloc counter: requests
on one kept-alive connection, counted between SIGUSR1 and SIGUSR2, once with the headers
of curl and once with those of a browser."""
import http.client
import os
import signal
import sys
import time

port, pid, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
count = 2000
shapes = {
    "curl": {"User-Agent": "curl/7.88.1", "Accept": "*/*"},
    "browser": {
        "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36",
        "Accept": "application/json, text/plain, */*",
        "Accept-Language": "en-GB,en-US;q=0.9,en;q=0.8",
        "Accept-Encoding": "gzip, deflate, br",
        "Referer": f"http://127.0.0.1:{port}/",
        "Sec-Fetch-Dest": "empty",
        "Sec-Fetch-Mode": "cors",
        "Sec-Fetch-Site": "same-origin",
        "sec-ch-ua": '"Not_A Brand";v="8", "Chromium";v="120"',
        "sec-ch-ua-platform": '"Linux"',
        "Connection": "keep-alive",
    },
}
for name, headers in shapes.items():
    conn = http.client.HTTPConnection("127.0.0.1", port)

    def get():
        conn.request("GET", "/api/v1/health", headers=headers)
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            sys.exit(f"health answered {reply.status}")

    for _ in range(50):  # the connection's buffers take their room
        get()
    os.kill(pid, signal.SIGUSR1)
    time.sleep(0.3)
    for _ in range(count):
        get()
    os.kill(pid, signal.SIGUSR2)
    time.sleep(0.3)
    with open(out) as f:
        allocations = int(f.read().strip() or "0")
    conn.close()
    print(f"{name} {allocations / count:.2f}")
