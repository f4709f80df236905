#!/usr/bin/env python3
"""Checks the delay relay against the link it claims to make.

    bench/delay_proxy_check.py build-bench/bench/delay-proxy [ONE_WAY_MS]

Behind the relay: an echo server, one that reads nothing for a second, and one
that answers with a reset. Fails (exit 1) when bytes are lost or reordered, an
end of stream or a reset is not passed on, a delay is shorter than the model
says (a delay can only grow under load, so the lower bounds hold on a busy
machine), or the relay holds more than its queues allow while a receiver is
not reading. Prints the measured times beside the model's.
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def serve(mode):
    """A server on a free loopback port; returns the port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def one(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if mode == "reset":
            conn.recv(100)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        if mode == "slow":
            time.sleep(1.0)
            total = 0
            while chunk := conn.recv(1 << 20):
                total += len(chunk)
            conn.sendall(str(total).encode())
            conn.close()
            return
        while chunk := conn.recv(65536):
            conn.sendall(chunk)
        conn.sendall(b"bye")  # after the client's end of stream only
        conn.shutdown(socket.SHUT_WR)
        conn.close()

    def accept_all():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_all, daemon=True).start()
    return listener.getsockname()[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_relay(program, target_port, one_way_ms):
    port = free_port()
    relay = subprocess.Popen([program, "--listen", f"127.0.0.1:{port}", "--to",
                              f"127.0.0.1:{target_port}", "--delay-ms", str(one_way_ms)],
                             stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return relay, port
        except OSError:
            time.sleep(0.02)
    raise SystemExit("the relay did not start")


def ms_since(t):
    return (time.monotonic() - t) * 1000


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def check_timing_and_end(port, one_way):
    rtt = 2 * one_way
    started = time.monotonic()
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.sendall(b"x")
    first = recv_exactly(conn, 1)
    took = ms_since(started)
    check(first == b"x" and took >= 2 * rtt,
          f"the first answer on a new connection after {took:.1f} ms (model: 2 round trips, {2 * rtt:.0f})")
    for i in range(3):
        started = time.monotonic()
        conn.sendall(b"y%d" % i)
        got = recv_exactly(conn, 2)
        took = ms_since(started)
        check(got == b"y%d" % i and took >= rtt,
              f"an echo on the open connection after {took:.1f} ms (model: 1 round trip, {rtt:.0f})")
    started = time.monotonic()
    conn.shutdown(socket.SHUT_WR)
    tail = recv_exactly(conn, 4)
    took = ms_since(started)
    check(tail == b"bye" and took >= rtt,
          f"end of stream passed on and answered after {took:.1f} ms (model: {rtt:.0f})")
    conn.close()


def check_bulk(port):
    conn = socket.create_connection(("127.0.0.1", port))
    data = os.urandom(16 << 20)
    got = bytearray()

    def read_all():
        while chunk := conn.recv(1 << 20):
            got.extend(chunk)

    reader = threading.Thread(target=read_all)
    reader.start()
    conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)
    reader.join()
    check(bytes(got) == data + b"bye", "16 MiB echoed whole and in order, both ways")


def check_back_pressure(program, one_way):
    relay, port = start_relay(program, serve("slow"), one_way)
    conn = socket.create_connection(("127.0.0.1", port))
    sent = 0
    block = os.urandom(1 << 20)
    conn.settimeout(0.5)
    try:  # the server reads nothing for a second: what fits before sending blocks
        while sent < (64 << 20):
            sent += conn.send(block)
    except socket.timeout:
        pass
    with open(f"/proc/{relay.pid}/status") as f:
        peak_kib = int(f.read().split("VmHWM:")[1].split()[0])
    conn.settimeout(None)
    conn.shutdown(socket.SHUT_WR)
    counted = int(conn.recv(64) or b"0")
    check(counted == sent, f"{sent >> 20} MiB sent while the receiver waited, all of it arrived")
    check(peak_kib < 16 * 1024 and sent < (64 << 20),
          f"the relay's peak RSS {peak_kib / 1024:.1f} MiB while the receiver did not read")
    conn.close()
    stop(relay)


def check_reset(program, one_way):
    relay, port = start_relay(program, serve("reset"), one_way)
    conn = socket.create_connection(("127.0.0.1", port))
    started = time.monotonic()
    conn.sendall(b"z")
    try:
        conn.recv(10)
        check(False, "a reset from the server is passed on as a reset")
    except ConnectionResetError:
        took = ms_since(started)
        check(took >= 4 * one_way,
              f"a reset from the server is passed on as a reset, after {took:.1f} ms "
              f"(model: the bytes' way there and the reset's way back, {4 * one_way:.0f})")
    conn.close()
    stop(relay)


def stop(relay):
    relay.send_signal(2)
    check(relay.wait(timeout=5) == 0, "the relay stops on SIGINT")


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: delay_proxy_check.py DELAY_PROXY [ONE_WAY_MS]")
    program = sys.argv[1]
    one_way = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    relay, port = start_relay(program, serve("echo"), one_way)
    check_timing_and_end(port, one_way)
    check_bulk(port)
    stop(relay)
    check_back_pressure(program, one_way)
    check_reset(program, one_way)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
