#!/usr/bin/env python3
"""Memory of the local API under a burst of maximal bodies.

Usage: bench/api_memory.py API_SERVER_BINARY [CONNECTIONS]

Starts the API server alone (bench/api_server.cpp), notes its resident set
size, opens CONNECTIONS (default 512) connections that each POST a body of
exactly 1 MiB to /api/config/network at once, samples the server's RSS every
10 ms until all are answered or closed, then waits 10 s and reads it again.
Prints one line: "api-memory connections=N before_kib=.. peak_kib=.. after_kib=..
answers=STATUS:COUNT,...".
"""
import collections
import selectors
import socket
import subprocess
import sys
import threading
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def body_of_one_mib():
    # A valid JSON object of exactly 1 MiB: an address padded with blanks.
    head = b'{"ip":"10.0.0.5","port":9000}'
    return head + b" " * (1048576 - len(head))


def burst(port, count):
    body = body_of_one_mib()
    request = (b"POST /api/config/network HTTP/1.1\r\nHost: bench\r\n"
               b"Content-Type: application/json\r\nConnection: close\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body
    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        state[s] = {"sent": 0, "reply": b""}
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    answers = collections.Counter()
    while state:
        for key, events in sel.select(timeout=30):
            s = key.fileobj
            st = state[s]
            done = False
            if events & selectors.EVENT_WRITE and st["sent"] < len(request):
                try:
                    st["sent"] += s.send(request[st["sent"]:st["sent"] + 65536])
                except (BrokenPipeError, ConnectionResetError):
                    done = True
                if st["sent"] >= len(request):
                    sel.modify(s, selectors.EVENT_READ)
            if events & selectors.EVENT_READ and not done:
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    data = b""
                st["reply"] += data
                done = not data
            if done:
                status = st["reply"][9:12].decode() if st["reply"] else "closed"
                answers[status] += 1
                sel.unregister(s)
                s.close()
                del state[s]
    return answers


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    server = subprocess.Popen([binary, "127.0.0.1:0"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    time.sleep(1)
    before = rss_kib(server.pid)
    peak = before
    stop = threading.Event()

    def sample():
        nonlocal peak
        while not stop.is_set():
            peak = max(peak, rss_kib(server.pid))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    answers = burst(port, count)
    time.sleep(0.5)
    stop.set()
    sampler.join()
    time.sleep(10)
    after = rss_kib(server.pid)
    server.stdin.close()
    server.wait(timeout=30)
    summary = ",".join(f"{k}:{v}" for k, v in sorted(answers.items()))
    print(f"api-memory connections={count} before_kib={before} peak_kib={peak} "
          f"after_kib={after} answers={summary}")


if __name__ == "__main__":
    main()
