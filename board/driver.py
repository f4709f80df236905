#!/usr/bin/env python3
"""Host side of the emulated-board test (started by scripts/board-test).

Starts the HTTPS events service on the host's loopback (the guest reaches it
at 10.0.2.2), boots the board under qemu-system-aarch64, plays the two code
readers through qemu's socket chardevs (connecting plugs a reader in,
disconnecting unplugs it), drives the passage sensor and reads the GPIO lines
through the guest's command loop, and prints a table of the checks.

The events service is written here rather than taken from tests/support: the
checks need each request's arrival on the clock that also times the scans,
inside this process.
"""
import argparse
import base64
import json
import os
import re
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENTRY, EXIT = 0, 1
RELEASE = (66, 67)
CONFIRM = (71, 72)
PORT_PATH = ("1.2", "1.4")
SENSOR = 70
ANTIPASSBACK = 54
OUTPUTS = (54, 66, 67, 71, 72)
INPUTS = (69, 70, 73)
ANTIPASSBACK_CODE = "#PASSBCK#"


# "GL-" codes are granted with an answer of this many bytes, just inside the
# client's 4 MiB cap.
LARGE_ANSWER = (4 << 20) - 1024


def pad_answer(data, size):
    """The JSON object `data` grown to `size` bytes by a member the service
    does not read."""
    member = b',"padding":"'
    pad = size - len(data) - len(member) - 1  # the closing '"'
    return data[:-1] + member + b"x" * pad + b'"}'


def now_ns():
    return time.monotonic_ns()


def log(text):
    print(f"[board] {text}", file=sys.stderr, flush=True)


# --- Events service ----------------------------------------------------------

def make_pki(folder):
    """A private CA and a server certificate naming the addresses the guest
    and the host use; returns (ca, cert, key) paths."""
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    run = lambda *args: subprocess.run(args, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
        "-subj", "/CN=board test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=events")
    with open(p("ext.cnf"), "w", encoding="utf-8") as f:
        f.write("subjectAltName=IP:10.0.2.2,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
        p("ca.key"), "-CAcreateserial", "-out", p("server.pem"), "-days", "2",
        "-extfile", p("ext.cnf"))
    return p("ca.pem"), p("server.pem"), p("server.key")


class Events:
    """Grants every code except those beginning with DENY, as the simulated
    board's events service does; records every request."""

    def __init__(self, cert, key):
        self.requests = []  # (arrival ns, path, code, inOut, body)
        self.cond = threading.Condition()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        events = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                arrived = now_ns()
                code, in_out = "", 0
                try:
                    doc = json.loads(body)
                    in_out = doc.get("inOut", 0)
                    tags = doc["identification"]["credentials"]["tags"]
                    code = tags[0].get("number", "")
                except (ValueError, KeyError, IndexError, TypeError, AttributeError):
                    pass
                if self.path.endswith("/access"):
                    if code.startswith("DENY"):
                        answer = {"message": "refused", "action": None}
                    else:
                        answer = {"message": "welcome",
                                  "action": {"output": "2" if in_out == 2 else "1",
                                             "input": "", "timeout": 0}}
                else:
                    answer = {}
                data = json.dumps(answer).encode()
                if code.startswith("GL-"):
                    data = pad_answer(data, LARGE_ANSWER)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                with events.cond:
                    events.requests.append((arrived, self.path, code, in_out, body))
                    events.cond.notify_all()

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def finish_request(self, request, client_address):
                # The handshake runs on the request's own thread, not the acceptor's.
                try:
                    tls = context.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                super().finish_request(tls, client_address)

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def access(self, since=0):
        with self.cond:
            return [r for r in self.requests if r[1].endswith("/access") and r[0] >= since]

    def wait_code(self, code, since, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for r in self.requests:
                    if r[0] >= since and r[1].endswith("/access") and r[2] == code:
                        return r
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


# --- The emulated board -------------------------------------------------------

def connect_unix(path, timeout=60):
    end = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


class Guest:
    """The guest's command loop on the virtio port "ctl"."""

    END = re.compile(rb"\n@@END (\d+)\n")

    def __init__(self, path):
        self.sock = connect_unix(path)
        self.buf = b""

    def _read_until(self, pattern, timeout):
        self.sock.settimeout(timeout)
        end = time.monotonic() + timeout
        while True:
            m = pattern.search(self.buf)
            if m:
                return m
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                chunk = None
            if not chunk:
                raise TimeoutError(f"guest did not answer ({self.buf[-400:]!r})")
            self.buf += chunk

    def wait_booted(self, timeout):
        m = self._read_until(re.compile(rb"@@BOOTED\n"), timeout)
        self.buf = self.buf[m.end():]

    def run(self, command, timeout=30):
        self.sock.sendall(command.encode() + b"\n")
        m = self._read_until(self.END, timeout)
        out = self.buf[:m.start()]
        self.buf = self.buf[m.end():]
        return int(m.group(1)), out.decode(errors="replace")

    def out(self, command, timeout=30):
        return self.run(command, timeout)[1].strip()


class Clock:
    """Offset of the guest's CLOCK_MONOTONIC from ours, from echoes of the
    guest's probe on the virtio port "sync"; the echo with the shortest round
    trip is taken."""

    def __init__(self, path):
        self.sock = connect_unix(path)
        self.sock.settimeout(5)
        self.offset = None
        self.rtt = None

    def measure(self, rounds=5):
        best = None
        for _ in range(rounds):
            t0 = now_ns()
            self.sock.sendall(b"x")
            data = b""
            while not data.endswith(b"\n"):
                data += self.sock.recv(64)
            t1 = now_ns()
            guest = int(data.strip().split(b"\n")[-1])
            if best is None or t1 - t0 < best[0]:
                best = (t1 - t0, guest - (t0 + t1) // 2)
        self.rtt, self.offset = best
        return self.offset

    def to_host(self, guest_ns):
        return guest_ns - self.offset


class Reader:
    """A USB serial converter of the board: its qemu chardev socket."""

    def __init__(self, path):
        self.path = path
        self.sock = None

    def plug(self):
        self.sock = connect_unix(self.path, timeout=10)

    def unplug(self):
        self.sock.close()
        self.sock = None

    def scan(self, code):
        t = now_ns()
        self.sock.sendall(code.encode() + b"\r")
        return t


class Trace:
    """The guest's record of GPIO values (tracefs gpio events), by line of the
    mock chip, with guest CLOCK_MONOTONIC time stamps."""

    LINE = re.compile(r"(\d+\.\d+): gpio_value: (\d+) set (\d+)")

    def __init__(self, guest, base):
        self.guest, self.base, self.pos = guest, base, 0
        self.events = []  # (guest ns, line, value)

    def fetch(self):
        rc, out = self.guest.run(f"trace_from {self.pos}")
        data = out.encode()
        cut = data.rfind(b"\n") + 1
        self.pos += cut
        for line in data[:cut].decode(errors="replace").splitlines():
            m = self.LINE.search(line)
            if m:
                sec, _, frac = m.group(1).partition(".")
                t = int(sec) * 10**9 + int(frac.ljust(9, "0"))
                self.events.append((t, int(m.group(2)) - self.base, int(m.group(3))))
        return self.events

    def of(self, line, since_guest=0):
        return [(t, v) for t, n, v in self.events if n == line and t >= since_guest]

    def first(self, line, value, since_guest=0):
        for t, v in self.of(line, since_guest):
            if v == value:
                return t
        return None

    def last_value(self, line):
        values = self.of(line)
        return values[-1][1] if values else None


class Board:
    def __init__(self, args):
        self.args = args
        w = args.work
        self.sock = {n: os.path.join(w, f"{n}.sock") for n in ("ctl", "sync", "r12", "r14")}
        append = "console=ttyAMA0 loglevel=4 rdinit=/init panic=-1"
        disk = []
        if args.image:  # the systemd board: its root disk, writes thrown away
            append += " board.root=/dev/vda net.ifnames=0"
            disk = ["-drive", f"file={args.image},if=none,id=root,format=raw,snapshot=on",
                    "-device", "virtio-blk-pci,drive=root"]
        qemu = [
            "qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-smp", "2", "-m", "1024",
            "-display", "none", "-monitor", "none", "-serial", f"file:{w}/console.log",
            "-kernel", args.kernel, "-initrd", args.initrd, *disk,
            "-append", append, "-no-reboot",
            "-netdev", "user,id=n0", "-device", "virtio-net-pci,netdev=n0,romfile=",
            "-virtfs", f"local,path={args.share},mount_tag=host0,security_model=none",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=ctl,path={self.sock['ctl']},server=on,wait=on",
            "-device", "virtserialport,chardev=ctl,name=ctl",
            "-chardev", f"socket,id=sync,path={self.sock['sync']},server=on,wait=off",
            "-device", "virtserialport,chardev=sync,name=sync",
            "-device", "qemu-xhci,id=xhci", "-device", "usb-hub,bus=xhci.0,port=1",
            "-chardev", f"socket,id=r12,path={self.sock['r12']},server=on,wait=off",
            "-device", "usb-serial,chardev=r12,bus=xhci.0,port=1.2",
            "-chardev", f"socket,id=r14,path={self.sock['r14']},server=on,wait=off",
            "-device", "usb-serial,chardev=r14,bus=xhci.0,port=1.4",
        ]
        self.qemu = subprocess.Popen(qemu, stdin=subprocess.DEVNULL,
                                     stdout=open(os.path.join(w, "qemu.log"), "wb"),
                                     stderr=subprocess.STDOUT)
        self.booted_at = now_ns()
        try:
            self.guest = Guest(self.sock["ctl"])
            self.guest.wait_booted(300)
        except BaseException:
            self.stop()
            raise
        self.boot_s = (now_ns() - self.booted_at) / 1e9
        self.clock = Clock(self.sock["sync"])
        self.readers = (Reader(self.sock["r12"]), Reader(self.sock["r14"]))

    def stop(self):
        if self.qemu.poll() is None:
            self.qemu.terminate()
            try:
                self.qemu.wait(10)
            except subprocess.TimeoutExpired:
                self.qemu.kill()


# --- Checks -------------------------------------------------------------------

class Results:
    def __init__(self):
        self.rows = []

    def check(self, name, ok, detail=""):
        self.rows.append((name, bool(ok), detail))
        log(f"{'PASS' if ok else 'FAIL'} {name}: {detail}")
        return ok

    def table(self):
        width = max(len(r[0]) for r in self.rows)
        lines = [f"{'Check'.ljust(width)}  Result  Detail", f"{'-' * width}  ------  ------"]
        for name, ok, detail in self.rows:
            lines.append(f"{name.ljust(width)}  {'PASS' if ok else 'FAIL'}    {detail}")
        failed = sum(1 for r in self.rows if not r[1])
        lines.append(f"{len(self.rows) - failed} passed, {failed} failed")
        return "\n".join(lines)

    def failed(self):
        return any(not r[1] for r in self.rows)


class Test:
    def __init__(self, board, events, results):
        self.b, self.g, self.ev, self.r = board, board.guest, events, results
        self.trace = None
        self.scans = 0

    def mock(self, line):
        return self.g.out(f"mock_get {line}")

    def wait_mock(self, line, value, ms):
        return self.g.run(f"wait_mock {line} {value} {ms}", timeout=ms / 1000 * 3 + 30)[0] == 0

    def passage(self, hold_ms=250):
        self.g.run(f"mock_set {SENSOR} 0; usleep {hold_ms * 1000}; mock_set {SENSOR} 1")

    def guest_now(self):
        return int(self.g.out("probe now"))

    # The chip the kernel gives, and the service's view of it.
    def chips(self):
        out = self.g.out("gpiodetect")
        self.r.check("kernel: two GPIO chips, the mock is gpiochip1 with 80 lines",
                     re.search(r"gpiochip0 \[", out) and re.search(r"gpiochip1 \[gpio-mockup-A\] \(80 lines\)", out),
                     out.replace("\n", "; "))
        base = self.g.out("mock_base")
        self.trace = Trace(self.g, int(base))

    def start(self, level="Info"):
        self.g.run(f"svc_config {self.ev.port} {level}")
        mark = self.guest_now()
        pid = self.g.out("svc_start")
        rc, out = self.g.run("svc_wait_ready 120", timeout=150)
        ready_ms = int(out.strip()) / 1e6 if rc == 0 else None
        self.r.check("service starts and reports READY=1", rc == 0,
                     f"pid {pid}, start to ready {ready_ms:.0f} ms" if rc == 0 else out.strip())
        # The ready pulse of the anti-passback output: on about 1 s.
        time.sleep(1.5)
        self.trace.fetch()
        on, off = self.trace.first(ANTIPASSBACK, 1, mark), None
        if on is not None:
            off = self.trace.first(ANTIPASSBACK, 0, on + 1)
        length = (off - on) / 1e6 if on and off else None
        # The pulse's 1 s runs from before the switch-on, which emulation slows.
        self.r.check("ready pulse on line 54, at most about 1 s", length and 500 <= length <= 1600,
                     f"{length:.0f} ms" if length else "no pulse")
        return ready_ms

    def gpioinfo(self):
        out = self.g.out("gpioinfo gpiochip1")
        lines = {}
        for l in out.splitlines():
            m = re.match(r'\s*line\s+(\d+):\s+(\S+|"[^"]*")\s+("[^"]*"|unused)\s+(input|output)', l)
            if m:
                lines[int(m.group(1))] = (m.group(3).strip('"'), m.group(4))
        bad = [n for n in OUTPUTS if lines.get(n) != ("Helvox", "output")]
        bad += [n for n in INPUTS if lines.get(n) != ("Helvox", "input")]
        others = [n for n, (c, _) in lines.items() if c == "Helvox" and n not in OUTPUTS + INPUTS]
        self.r.check("gpioinfo gpiochip1: consumer Helvox, 54 66 67 71 72 out, 69 70 73 in",
                     len(lines) == 80 and not bad and not others,
                     f"{len(lines)} lines; wrong: {bad or 'none'}; extra: {others or 'none'}")
        chip0 = self.g.out("gpioinfo gpiochip0")
        self.r.check("the second chip is the one taken (nothing requested on gpiochip0)",
                     "Helvox" not in chip0 and "line" in chip0, "")

    def granted(self, side, code, label):
        rel, conf = RELEASE[side], CONFIRM[side]
        mark = self.guest_now()
        t0 = self.b.readers[side].scan(code)
        self.scans += 1
        req = self.ev.wait_code(code, t0, 10)
        self.r.check(f"{label}: code at reader {PORT_PATH[side]} -> access request, inOut {side + 1}",
                     req and req[3] == side + 1,
                     f"arrived {(req[0] - t0) / 1e6:.0f} ms after the scan" if req else "no request")
        up = self.wait_mock(rel, 1, 5000)
        self.r.check(f"{label}: release line {rel} high (debugfs, line requested)", up,
                     "reads 1" if up else f"reads {self.mock(rel)}")
        self.passage()
        down = self.wait_mock(rel, 0, 2000)
        conf_on = self.wait_mock(conf, 1, 2000)
        time.sleep(2.3)
        self.trace.fetch()
        r_on = self.trace.first(rel, 1, mark)
        r_off = self.trace.first(rel, 0, r_on + 1) if r_on else None
        c_on = self.trace.first(conf, 1, mark)
        c_off = self.trace.first(conf, 0, c_on + 1) if c_on else None
        pulse = (c_off - c_on) / 1e6 if c_on and c_off else None
        ok = down and conf_on and r_off and c_on and r_off <= c_on and pulse and 1800 <= pulse <= 2800
        self.r.check(f"{label}: sensor 70 -> release {rel} off, then confirmation {conf} ~2 s",
                     ok, f"release on {(r_off - r_on) / 1e6:.0f} ms, confirmation {pulse:.0f} ms"
                     if r_off and pulse else f"release off {down}, confirmation on {conf_on}")

    def refused(self):
        mark = self.guest_now()
        t0 = self.b.readers[ENTRY].scan("DENY-1")
        self.scans += 1
        req = self.ev.wait_code("DENY-1", t0, 10)
        time.sleep(1.5)
        self.trace.fetch()
        switched = [n for n in OUTPUTS if self.trace.first(n, 1, mark)]
        self.r.check("refused code: request sent, no output switched",
                     req is not None and not switched,
                     f"switched: {switched or 'none'}")

    def antipassback(self):
        mark = self.guest_now()
        t0 = self.b.readers[ENTRY].scan(ANTIPASSBACK_CODE)
        self.scans += 1
        up = self.wait_mock(ANTIPASSBACK, 1, 5000)
        time.sleep(2.5)
        self.trace.fetch()
        on = self.trace.first(ANTIPASSBACK, 1, mark)
        off = self.trace.first(ANTIPASSBACK, 0, on + 1) if on else None
        length = (off - on) / 1e6 if on and off else None
        asked = [r for r in self.ev.access(t0) if r[2] == ANTIPASSBACK_CODE]
        others = [n for n in (66, 67, 71, 72) if self.trace.first(n, 1, mark)]
        self.r.check("anti-passback code: line 54 ~2 s, nothing asked, no release",
                     up and length and 1800 <= length <= 2800 and not asked and not others,
                     f"54 on {length:.0f} ms; requests {len(asked)}; others {others or 'none'}"
                     if length else "no pulse")

    # Door supervision: the sensor with no release on, and the entry side's
    # exit button (controller.entry_input = "exit_button"), both driven through
    # gpio-mockup: the service sees them as the kernel's edge events.
    def forced_passage(self):
        before = self.g.out("metric tarsel_passages_without_grant_total") or "0"
        mark = self.guest_now()
        self.passage(hold_ms=500)
        time.sleep(1.5)
        after = self.g.out("metric tarsel_passages_without_grant_total")
        logged = self.g.out("log_count 'passage without a grant'")
        self.trace.fetch()
        switched = [n for n in OUTPUTS if self.trace.first(n, 1, mark)]
        self.r.check("forced passage: sensor 70 500 ms with no release -> counted and logged, "
                     "nothing switched",
                     after.isdigit() and int(after) == int(before) + 1 and logged == "1"
                     and not switched,
                     f"tarsel_passages_without_grant_total {before} -> {after}; "
                     f"log entries {logged}; switched {switched or 'none'}")

    def exit_button(self):
        mark = self.guest_now()
        t0 = now_ns()
        self.g.run("mock_set 69 0; usleep 100000; mock_set 69 1")
        up = self.wait_mock(RELEASE[ENTRY], 1, 5000)
        self.passage()
        conf_on = self.wait_mock(CONFIRM[ENTRY], 1, 3000)
        time.sleep(2.5)
        self.trace.fetch()
        r_on = self.trace.first(RELEASE[ENTRY], 1, mark)
        c_on = self.trace.first(CONFIRM[ENTRY], 1, mark)
        asked = self.ev.access(t0)
        presses = self.g.out("metric 'tarsel_exit_button_presses_total{side=\"entry\"}'")
        self.r.check("exit button: 69 low 100 ms -> release 66, sensor -> confirmation 71, "
                     "nothing asked",
                     up and conf_on and r_on and c_on and r_on < c_on and not asked
                     and presses == "1",
                     f"66 on {(r_on - mark) / 1e6:.0f} ms after the press; requests {len(asked)}; "
                     f"presses {presses}" if r_on else f"release {up}, confirmation {conf_on}")

    def replug(self):
        reader = self.b.readers[ENTRY]
        reader.unplug()
        gone = self.g.run("wait_gone 1.2 20", timeout=120)[0] == 0
        reader.plug()
        rc, tty = self.g.run("wait_open 1.2 30", timeout=180)
        self.r.check("reader 1.2 unplugged and plugged in again: service reopens it",
                     gone and rc == 0, f"unplug seen {gone}; open {tty.strip()}")
        self.granted(ENTRY, "G-REPLUG", "after replug")

    def stop_during_release(self):
        mark = self.guest_now()
        self.b.readers[ENTRY].scan("G-STOP")
        self.scans += 1
        up = self.wait_mock(66, 1, 5000)
        term = self.guest_now()
        held = self.mock(66)
        rc = self.g.out("svc_stop 20", timeout=40)
        time.sleep(0.5)
        self.trace.fetch()
        off = self.trace.first(66, 0, term)
        last = {n: self.trace.last_value(n) for n in OUTPUTS}
        after = {n: self.mock(n) for n in OUTPUTS}
        self.r.check("SIGTERM during a release: service ends with status 0", up and rc == "0",
                     f"66 read {held} before SIGTERM; exit status {rc}")
        self.r.check("SIGTERM during a release: the service wrote 0 to 66 after the signal",
                     off is not None, f"{(off - term) / 1e6:.0f} ms after SIGTERM" if off else "no write")
        self.r.check("after the stop: last value written to every output is 0, lines read 0",
                     all(v == 0 for v in last.values()) and all(v == "0" for v in after.values()),
                     f"written {last}; read {after}")

    # Figures: scan to release (against curl).
    def figures(self, n, total):
        lat, ref = [], []
        body_sent = False
        busy_until = [0, 0]
        for i in range(n):
            side = i % 2
            if busy_until[side]:
                self.wait_mock(CONFIRM[side], 0, 5000)
                time.sleep(0.3)
            self.b.clock.measure()
            mark = self.guest_now()
            code = f"G-{i}"
            t0 = self.b.readers[side].scan(code)
            self.scans += 1
            if self.wait_mock(RELEASE[side], 1, 5000):
                self.trace.fetch()
                on = self.trace.first(RELEASE[side], 1, mark)
                if on:
                    lat.append((self.b.clock.to_host(on) - t0) / 1e6)
            self.passage()
            busy_until[side] = 1
            if not body_sent:
                req = self.ev.wait_code(code, t0, 5)
                if req:
                    b64 = base64.b64encode(req[4]).decode()
                    self.g.run(f"echo {b64} | base64 -d >/tmp/access.json")
                    body_sent = True
            if body_sent and self.g.out("command -v curl"):
                out = self.g.out(f"curl_post {self.ev.port} /tmp/access.json").split()
                try:
                    ref.append((float(out[1]) * 1000, float(out[0]) * 1000))
                except (ValueError, IndexError):
                    pass
            if (i + 1) % 10 == 0:
                log(f"{i + 1} granted scans timed")
        for side in (ENTRY, EXIT):
            self.wait_mock(CONFIRM[side], 0, 5000)
        time.sleep(0.3)
        lost = 0
        refused = max(0, total - self.scans)
        for i in range(refused):
            code = f"DENY-R{i}"
            t0 = self.b.readers[i % 2].scan(code)
            self.scans += 1
            if not self.ev.wait_code(code, t0, 5):
                lost += 1
            time.sleep(0.05)
        return lat, ref, lost, refused

    def mem(self, pid="$svc_pid"):
        """RSS, anonymous memory and peak RSS (KiB), shared objects and
        threads of a process on the board."""
        keys = ("rss", "anon", "peak", "libs", "threads")
        values = self.g.out(f"mem_of {pid}").split()
        if len(values) != len(keys) or not all(v.isdigit() for v in values):
            return dict.fromkeys(keys)
        return dict(zip(keys, map(int, values)))

    # Footprint: the service's memory after the scans, the floor program's
    # beside it, and the memory 10 s after two large answers.
    def footprint(self, floor_exchanges=20):
        fp = {"after_scans": self.mem()}
        self.g.run("cp /proc/$svc_pid/smaps /share/out/smaps.txt")  # for --keep
        out = self.g.out(f"floor_mem {self.ev.port} {floor_exchanges}", timeout=300).split()
        if len(out) != 3 or not all(v.isdigit() for v in out):
            out = (0, 0, 0)
        answered, rss, anon = map(int, out)
        fp["floor"] = {"answered": answered, "exchanges": floor_exchanges, "rss": rss, "anon": anon}
        self.r.check(f"the TLS floor program answers its {floor_exchanges} exchanges",
                     answered == floor_exchanges and rss > 0, f"answered {answered}, RSS {rss} KiB")
        before = self.mem()
        granted = 0
        for side in (ENTRY, EXIT):
            self.wait_mock(CONFIRM[side], 0, 5000)
            time.sleep(0.3)
            mark = self.guest_now()
            t0 = self.b.readers[side].scan(f"GL-{side}")
            self.scans += 1
            if self.wait_mock(RELEASE[side], 1, 10000):
                self.trace.fetch()
                granted += self.trace.first(RELEASE[side], 1, mark) is not None
            self.passage()
            self.ev.wait_code(f"GL-{side}", t0, 5)
        for side in (ENTRY, EXIT):
            self.wait_mock(CONFIRM[side], 0, 5000)
        time.sleep(10)
        fp["large"] = {"before": before, "after": self.mem(), "granted": granted}
        self.r.check(f"two answers of {LARGE_ANSWER} bytes (just inside the 4 MiB cap) granted",
                     granted == 2, f"{granted} of 2 released")
        return fp


class SystemdTest(Test):
    """The service as its package installs it, under the guest's systemd."""

    UNIT = "oxa.service"

    def show(self):
        props = {}
        for line in self.g.out("sd_show").splitlines():
            k, _, v = line.partition("=")
            props[k] = v
        return props

    def install(self):
        self.g.run(f"sd_config {self.ev.port}")
        t0 = time.monotonic()
        rc, out = self.g.run("sd_install", timeout=600)
        took = time.monotonic() - t0
        self.r.check("dpkg -i of the arm64 package", rc == 0,
                     f"{took:.1f} s" if rc == 0 else out.strip().splitlines()[-3:])
        enabled = self.g.out(f"systemctl is-enabled {self.UNIT}")
        p = self.show()
        self.r.check("the package enables and starts the unit",
                     enabled == "enabled" and p.get("ActiveState") == "active"
                     and p.get("SubState") == "running",
                     f"is-enabled {enabled}; {p.get('ActiveState')}/{p.get('SubState')}, "
                     f"pid {p.get('MainPID')}")
        return took

    def watch(self, verb):
        """systemctl VERB without blocking; the states seen until active, and
        exec-to-active in ms."""
        rc, out = self.g.run(f"sd_watch {verb} 180", timeout=240)
        lines = out.strip().splitlines()
        states = [l for l in lines if not l.startswith("times")]
        times = [l.split()[1:] for l in lines if l.startswith("times")]
        ms = None
        if times and len(times[0]) == 2 and all(x.isdigit() for x in times[0]):
            ms = (int(times[0][1]) - int(times[0][0])) / 1000
        return rc == 0, states, ms

    def readiness(self):
        before = self.show()
        ok, states, ms = self.watch("restart")
        after = self.show()
        seen_start = "activating/start" in states
        self.r.check("Type=notify: activating/start until READY=1, then active/running",
                     ok and after.get("Type") == "notify" and seen_start
                     and states[-1] == "active/running" and ms and ms > 0,
                     f"Type={after.get('Type')} WatchdogUSec={after.get('WatchdogUSec')}; "
                     f"states {' -> '.join(states)}; exec to active {fmt(ms, 0)} ms")
        self.r.check("systemctl restart: new main pid, NRestarts unchanged",
                     ok and after.get("MainPID") != before.get("MainPID")
                     and after.get("NRestarts") == before.get("NRestarts"),
                     f"pid {before.get('MainPID')} -> {after.get('MainPID')}, "
                     f"NRestarts {before.get('NRestarts')} -> {after.get('NRestarts')}")
        return ms

    def stop_start(self):
        rc, _ = self.g.run(f"systemctl stop {self.UNIT}", timeout=60)
        p = self.show()
        self.r.check("systemctl stop: inactive/dead, main status 0, result success",
                     rc == 0 and p.get("ActiveState") == "inactive" and p.get("SubState") == "dead"
                     and p.get("ExecMainStatus") == "0" and p.get("Result") == "success",
                     " ".join(f"{k}={v}" for k, v in sorted(p.items())
                              if k not in ("Type", "WatchdogUSec")))
        self.trace.fetch()
        last = {n: self.trace.last_value(n) for n in OUTPUTS}
        self.r.check("after the stop: the last value written to every output is 0",
                     all(v in (0, None) for v in last.values()), f"written {last}")
        ok, states, ms = self.watch("start")
        self.r.check("systemctl start: active/running again", ok,
                     f"states {' -> '.join(states)}; exec to active {fmt(ms, 0)} ms")

    def folders(self):
        out = self.g.out("ls -l /var/log/Orbin/oxa/ | tail -n +2")
        files = [l for l in out.splitlines() if l.startswith("-") and int(l.split()[4]) > 0]
        self.r.check("sandbox: log files written under /var/log/Orbin/oxa", files,
                     "; ".join(l.split()[-1] + f" {l.split()[4]} B" for l in files) or out)

    def watchdog(self):
        before = self.show()
        pid = before.get("MainPID")
        t0 = time.monotonic()
        self.g.run(f"kill -STOP {pid}")
        want = str(int(before.get("NRestarts", "0")) + 1)
        rc, n = self.g.run(f"sd_wait NRestarts {want} 120", timeout=180)
        restarted = time.monotonic() - t0
        rc2, state = self.g.run("sd_wait SubState running 120", timeout=180)
        after = self.show()
        journal = self.g.out(f"journalctl -u {self.UNIT} --no-pager | grep -ci 'watchdog timeout'")
        self.r.check("watchdog: SIGSTOPped service killed and restarted, NRestarts + 1",
                     rc == 0 and rc2 == 0 and after.get("MainPID") not in ("0", pid)
                     and journal not in ("", "0"),
                     f"NRestarts {before.get('NRestarts')} -> {n.strip()} after {restarted:.0f} s; "
                     f"pid {pid} -> {after.get('MainPID')}; journal 'watchdog timeout' x{journal}")

    def run_all(self):
        for r in self.b.readers:
            r.plug()
        ok = self.g.run("wait_readers 20", timeout=120)
        self.r.check("USB serial readers at port paths 1.2 and 1.4", ok[0] == 0,
                     ok[1].strip().replace("\n", ", "))
        self.r.check("systemd is PID 1", self.g.out("cat /proc/1/comm") == "systemd",
                     f"system {self.g.out('systemctl is-system-running')}")
        self.chips()
        figures = {"install_s": self.install()}
        self.g.run("sd_pid")
        self.gpioinfo()
        self.granted(ENTRY, "G-SD-ENTRY", "sandboxed")
        self.folders()
        figures["ready_ms"] = self.readiness()
        self.stop_start()
        self.g.run("sd_pid")
        self.g.run("wait_open 1.4 60", timeout=120)
        self.granted(EXIT, "G-SD-EXIT", "after start")
        self.replug()  # a new device node, under the unit's device policy
        self.watchdog()
        self.g.run("sd_pid")
        self.g.run("wait_open 1.2 60", timeout=120)
        self.granted(ENTRY, "G-SD-WD", "after the watchdog restart")
        self.stop_during_release()
        figures["exposure"] = self.g.out(f"systemd-analyze security --no-pager {self.UNIT} | tail -n 1",
                                         timeout=120)
        return figures


def report_fault(results, e):
    """A board out of reach, or a fault of this driver: either way the run still
    reports what it got through."""
    if isinstance(e, (TimeoutError, OSError, subprocess.SubprocessError)):
        results.check("board reachable", False, str(e))
    else:
        results.check("test driver", False, f"{type(e).__name__}: {e}")


def keep_outputs_and_stop(board, command, timeout):
    """Runs `command` on the board to copy its outputs to the share (best
    effort), then stops it; nothing to do without a board."""
    if not board:
        return
    try:
        board.guest.run(command, timeout=timeout)
    except (TimeoutError, OSError):
        pass
    board.stop()


def systemd_main(args, events, results):
    board = None
    figures = {}
    try:
        board = Board(args)
        log(f"booted in {board.boot_s:.1f} s")
        results.check("systemd board boots to the command loop", True, f"{board.boot_s:.1f} s")
        figures = SystemdTest(board, events, results).run_all()
        figures["boot_s"] = board.boot_s
    except Exception as e:
        report_fault(results, e)
    finally:
        # for --keep: the unit's journal, the service's log, the GPIO trace
        keep_outputs_and_stop(board, "journalctl -b --no-pager >/share/out/journal.txt; "
                              "cp /tmp/gpio.trace /var/log/Orbin/oxa/* /share/out/", timeout=60)
    return figures


def revision():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def percentile(values, p):
    if not values:
        return None
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100 * len(s) + 0.5)) - 1))
    return s[k]


def fmt(v, digits=1):
    return "-" if v is None else f"{v:.{digits}f}"


def ratio(a, b):
    return "-" if a is None or not b else f"{a / b:.2f}"


def mib(kib):
    return fmt(kib / 1024 if kib is not None else None)


def footprint_rows(fp, scans):
    """The memory rows of the board section, with the goals beside them."""
    m, floor, large = fp["after_scans"], fp["floor"], fp["large"]
    goal = floor["rss"] + 2048 if floor["rss"] else None
    before, after = large["before"], large["after"]
    grew = after["rss"] - before["rss"] if after["rss"] is not None and before["rss"] else None
    rows = [
        f"| RSS after {scans} scans, steady / peak (MiB; goal ≤ the floor program + 2 MiB) | "
        f"{mib(m['rss'])} / {mib(m['peak'])} | the floor program (row below) + 2 MiB: {mib(goal)} | "
        f"{ratio(m['rss'], goal)} of the goal |",
        f"| RSS / anonymous memory of the TLS floor program after {floor['exchanges']} exchanges "
        f"(MiB; plain OpenSSL, resuming its session) | | {mib(floor['rss'])} / {mib(floor['anon'])} | |",
        f"| Private dirty memory after {scans} scans, anonymous pages only (MiB, smaps_rollup "
        f"Anonymous; goal ≤ 2) | {mib(m['anon'])} | | |",
        f"| RSS 10 s after two accepted answers of 4 MiB, before / after / peak (MiB; goal ≤ before "
        f"+ 2) | {mib(before['rss'])} / {mib(after['rss'])} / {mib(after['peak'])} | anonymous "
        f"before / after: {mib(before['anon'])} / {mib(after['anon'])}; granted: "
        f"{large['granted']} of 2 | after − before: {mib(grew)} MiB |",
        f"| Shared objects mapped (distinct .so files in /proc/PID/maps, the loader included; "
        f"goal ≤ 15) | {m['libs'] if m['libs'] is not None else '-'} | | |",
        f"| Threads after the scans | {m['threads'] if m['threads'] is not None else '-'} | | |",
    ]
    return "\n".join(rows)


def write_results(root, section):
    path = os.path.join(root, "bench", "RESULTS.md")
    start = "<!-- board-test: begin -->"
    end = "<!-- board-test: end -->"
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    block = f"{start}\n{section.rstrip()}\n{end}\n"
    if start in text and end in text:
        text = text[:text.index(start)] + block + text[text.index(end) + len(end) + 1:]
    else:
        text = text.rstrip() + "\n\n" + block
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    for name in ("work", "kernel", "initrd", "share", "root"):
        ap.add_argument(f"--{name}", required=True)
    ap.add_argument("--scans", type=int, default=40)
    ap.add_argument("--total", type=int, default=200)
    ap.add_argument("--bench", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--systemd", action="store_true")
    ap.add_argument("--image", help="root disk of the systemd board")
    args = ap.parse_args()

    ca, cert, key = make_pki(os.path.join(args.work, "pki"))
    subprocess.run(["cp", ca, os.path.join(args.share, "ca.pem")], check=True)
    events = Events(cert, key)
    log(f"events service on 127.0.0.1:{events.port} (10.0.2.2 for the guest)")
    results = Results()
    board = None
    figures = None
    started = now_ns()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # runs the clean-ups below
    if args.image:
        figures = systemd_main(args, events, results)
        events.server.shutdown()
        print()
        print(results.table())
        print()
        print("boot {0} s, package install {1} s, exec to active (restart) {2} ms".format(
            fmt(figures.get("boot_s")), fmt(figures.get("install_s")), fmt(figures.get("ready_ms"), 0)))
        if figures.get("exposure"):
            print(f"systemd-analyze security: {figures['exposure']}")
        print(f"board test took {(now_ns() - started) / 1e9:.0f} s")
        sys.exit(1 if results.failed() else 0)
    try:
        board = Board(args)
        log(f"booted in {board.boot_s:.1f} s")
        test = Test(board, events, results)
        for r in board.readers:
            r.plug()
        ok = board.guest.run("wait_readers 20", timeout=120)
        results.check("USB serial readers at port paths 1.2 and 1.4", ok[0] == 0,
                      ok[1].strip().replace("\n", ", "))
        test.chips()
        ready_ms = test.start()
        test.gpioinfo()
        test.granted(ENTRY, "G-ENTRY", "entry")
        test.granted(EXIT, "G-EXIT", "exit")
        test.refused()
        test.forced_passage()
        test.exit_button()
        test.antipassback()
        test.replug()
        if args.scans > 0:
            lat, ref, lost, refused = test.figures(args.scans, args.total)
            scans = test.scans
            results.check(f"figures: {len(lat)} of {args.scans} granted scans timed, "
                          f"{refused} refused scans answered",
                          len(lat) == args.scans and lost == 0, f"lost {lost}")
            figures = (ready_ms, lat, ref, lost, refused, scans, test.footprint())
        test.stop_during_release()
    except Exception as e:
        report_fault(results, e)
    finally:
        # for --keep: the service's output and log, the GPIO trace
        keep_outputs_and_stop(board, "cp /tmp/tarsel.out /tmp/gpio.trace "
                              "/var/log/Orbin/oxa/error.log /share/out/", timeout=30)
        events.server.shutdown()
    elapsed = (now_ns() - started) / 1e9

    print()
    print(results.table())
    if figures:
        ready_ms, lat, ref, lost, refused, scans, fp = figures
        med, p99 = percentile(lat, 50), percentile(lat, 99)
        total = [t for t, _ in ref]
        tls = [h for _, h in ref]
        rmed, rp99 = percentile(total, 50), percentile(total, 99)
        hmed = percentile(tls, 50)
        section = f"""## Emulated arm64 board (TCG emulation figures)

Produced by `scripts/board-test --bench` on {time.strftime('%Y-%m-%dT%H:%MZ', time.gmtime())}:
the arm64 Release `tarsel run` on Debian's arm64 kernel under `qemu-system-aarch64 -M virt
-cpu cortex-a57 -smp 2` with **TCG (no KVM), on an x86_64 host**: every figure is emulated
and several times slower than on a real board; compare the ratios, not the milliseconds.
Scan to release: from the host's write of the code into the USB serial converter's chardev to
the kernel's record of line 66/67 switching to 1 (tracefs `gpio_value`, guest clock mapped to
the host's by echo probes over a virtio port); the reference is `curl` (arm64, same guest)
POSTing the same body to the same events service on a fresh connection (`time_total`), once
after each scan. Start to ready: from exec to `READY=1` on a notify socket, in the guest.
Ratios are Tarsel / reference. Under emulation most of curl's time goes before its request is
sent (`time_appconnect`: its TLS set-up, the CA file and the handshake), so the ratio says more
about that set-up than about the exchange; with {len(lat)} scans the 99th percentile (nearest
rank) is the largest. Memory: the service's after the scans (`/proc/PID/smaps_rollup` Rss and
Anonymous, VmHWM, the distinct `.so` files of its maps); the floor program is bench/tls_floor.cpp
cross-built, run in the same guest against the same events service; the large answers are two
granted scans, one a side, answered with {LARGE_ANSWER} bytes, and "after" is read 10 s after
the second release. Run at commit {revision()}.

| Figure | Tarsel | Reference | Ratio |
|---|---|---|---|
| Start to ready (ms) | {fmt(ready_ms, 0)} | | |
| Scan to release, median (ms), {len(lat)} scans | {fmt(med)} | curl POST, fresh connection: {fmt(rmed)} | {ratio(med, rmed)} |
| Scan to release, 99th percentile (ms) | {fmt(p99)} | curl: {fmt(rp99)} | {ratio(p99, rp99)} |
| of which curl's set-up and TLS handshake, median (ms) | | curl `time_appconnect`: {fmt(hmed)} | |
| Refused scans answered / lost | {refused - lost} / {lost} | | |
{footprint_rows(fp, scans)}
"""
        print()
        print(section)
        if args.bench:
            write_results(args.root, section)
            log("board section written to bench/RESULTS.md")
    print(f"board test took {elapsed:.0f} s")
    sys.exit(1 if results.failed() else 0)


if __name__ == "__main__":
    main()
