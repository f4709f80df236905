#!/usr/bin/env python3
"""Opens N TCP connections to HOST:PORT and holds them open, idle, until
standard input closes or the process is ended. Prints "held N" once they are
all open (a connection the server closes is not reopened) and, when standard
input closes, "open M": how many of them the server had not closed or reset
by then."""
import socket
import sys


def still_open(s: socket.socket) -> bool:
    s.setblocking(False)  # a socket with a time-out would wait for it first
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True  # nothing to read and no end of stream: open
    except OSError:
        return False  # reset


def main() -> int:
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    held = []
    for _ in range(count):
        s = socket.create_connection((host, port), timeout=5)
        held.append(s)
    print(f"held {len(held)}", flush=True)
    sys.stdin.read()
    print(f"open {sum(still_open(s) for s in held)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
