#!/usr/bin/env python3
"""Opens N TCP connections to HOST:PORT and holds them open, idle, until
standard input closes or the process is ended. Prints "held N" once they are
all open (a connection the server closes is not reopened)."""
import socket
import sys


def main() -> int:
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    held = []
    for _ in range(count):
        s = socket.create_connection((host, port), timeout=5)
        held.append(s)
    print(f"held {len(held)}", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
