"""Shared pieces of the end-to-end tests: the headless host as a child process in a
temporary directory, loopback servers, and small readers. Loopback only."""
import fcntl
import http.server
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BUILD = os.environ.get("QUILLMOR_BUILD", "")
HOST_BIN = os.path.join(BUILD, "tests", "quillmor-headless")
BOM = b"\xef\xbb\xbf"
STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\.\d{3}\] ")


_PORT_LOCKS = []  # held until this process ends
_PORT_RNG = random.Random(os.getpid() ^ int(time.time() * 1000))


def _claim_port(port):
    """The machine-wide lock of a test port, in the folder the C++ tests use too."""
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "quillmor-test-ports")
    os.makedirs(folder, exist_ok=True)
    fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _PORT_LOCKS.append(fd)
    return True


def _bindable(port, kind):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port(kind=socket.SOCK_STREAM):
    """A port below the ephemeral range, free for TCP and UDP, that no other test process
    on this machine is handed while this one runs."""
    for _ in range(1000):
        port = 20000 + _PORT_RNG.randrange(12000)
        if _claim_port(port) and _bindable(port, socket.SOCK_STREAM) and _bindable(port, socket.SOCK_DGRAM):
            return port
    raise RuntimeError("no free test port")


class Headless:
    """quillmor-headless running in its own temporary directory."""

    def __init__(self, ini_bytes, env=None):
        self.dir = tempfile.mkdtemp(prefix="quillmor-e2e-")
        self.ini = os.path.join(self.dir, "Quillmor.ini")
        self.log = os.path.join(self.dir, "Quillmor.log")
        if ini_bytes is not None:
            with open(self.ini, "wb") as f:
                f.write(ini_bytes)
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = os.path.join(self.dir, "stderr.txt")
        full_env = dict(os.environ)
        full_env.pop("QUILLMOR_UPDATE_HOST", None)
        full_env.pop("QUILLMOR_UPDATE_CA", None)
        full_env.update(env or {})
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([HOST_BIN], cwd=self.dir, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, env=full_env)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=15.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.stdout():
                return True
            if self.proc.poll() is not None:
                return text in self.stdout()
            time.sleep(0.05)
        return False

    def wait_ready(self, timeout=15.0):
        """True once the host has loaded its settings and waits for SIGTERM."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if "quillmor-headless: running" in self.stderr():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def stop(self, timeout=30.0):
        """SIGTERM once the host is ready, then the exit code (killed after the time-out)."""
        self.wait_ready()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def log_texts(path):
    """Lines of a log file without their time stamps; each must carry one."""
    with open(path, "rb") as f:
        raw = f.read().decode("utf-8")
    lines = raw.split("\n")
    assert lines[-1] == "", "log does not end with a line feed"
    texts = []
    for line in lines[:-1]:
        assert STAMP.match(line), "no time stamp: %r" % line
        texts.append(STAMP.sub("", line, count=1))
    return texts


def stdout_texts(text):
    return [STAMP.sub("", l, count=1) for l in text.split("\n") if STAMP.match(l)]


class Origin:
    """A loopback HTTP origin answering every GET with a fixed body."""

    def __init__(self, body=b"hello from the origin"):
        outer = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *a):
                pass

            def do_GET(self):
                outer.requests.append((self.requestline, dict(self.headers.items())))
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Echo:
    """A loopback TCP echo server and a UDP receiver on the same port number."""

    def __init__(self):
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 0))
        self.port = self.tcp.getsockname()[1]
        self.tcp.listen(8)
        self.tcp.settimeout(0.2)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", self.port))
        self.udp.settimeout(0.2)
        self.datagrams = []
        self.running = True
        self.threads = [threading.Thread(target=self._tcp_loop, daemon=True),
                        threading.Thread(target=self._udp_loop, daemon=True)]
        for t in self.threads:
            t.start()

    def _tcp_loop(self):
        while self.running:
            try:
                conn, _ = self.tcp.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        conn.settimeout(10)
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return

    def _udp_loop(self):
        while self.running:
            try:
                data, _ = self.udp.recvfrom(65536)
                self.datagrams.append(data)
            except (socket.timeout, OSError):
                continue

    def close(self):
        self.running = False
        for t in self.threads:
            t.join(timeout=5)
        self.tcp.close()
        self.udp.close()


def curl(args, timeout=30):
    """Runs curl; returns (exit code, stdout bytes, stderr text)."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    r = subprocess.run(["curl", "-sS", "--max-time", "10"] + args, capture_output=True, timeout=timeout, env=env)
    return r.returncode, r.stdout, r.stderr.decode("utf-8", "replace")


def listening(port):
    """Whether something accepts TCP connections on 127.0.0.1:port."""
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def minimal_rules(count):
    """Settings sections of count access rules, each with only the keys a user must write."""
    return "".join("[Rule%d]\nType=Access\nOwnHost=10.%d.%d.1\nOwnPort=%d\nRemHost=0.0.0.0\nRemPort=0\n"
                   % (i, i // 256 % 256, i % 256, i // 65536) for i in range(count))


def wait_until(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()
